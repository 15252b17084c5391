# Windows syntax check: every source of lumraserver/host and lumraserver/platform (tests aside)
# is compiled with the MinGW-w64 compiler against its real Windows headers, -fsyntax-only, one
# ctest per file. The stand-in declares the same names; this keeps the sources valid against
# the real platform. The check does not depend on how the build is compiled, so it carries
# the label "windows" and not "unit": the sanitizer builds do not repeat it.
#
# Third-party headers come from the Debian include tree, which cannot be put on a MinGW include
# path as a whole (its C library headers would shadow MinGW's), so the needed library folders
# are linked into a folder of their own.

find_program(LUMRA_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)

if(LUMRA_MINGW_CXX)
  set(_win_inc ${CMAKE_BINARY_DIR}/windows_syntax/include)
  file(MAKE_DIRECTORY ${_win_inc})
  foreach(dir spdlog fmt nlohmann google grpc grpcpp grpc++ absl)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${_win_inc}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${_win_inc}/${dir} SYMBOLIC)
    endif()
  endforeach()

  # SPDLOG_COMPILED_LIB: check against spdlog's declarations, not its whole implementation.
  set(_win_flags -std=c++20 -fsyntax-only -DUNICODE -D_UNICODE -DNOMINMAX -D_WIN32_WINNT=0x0A00
    -DSPDLOG_FMT_EXTERNAL -DSPDLOG_COMPILED_LIB -Wall -Wextra
    -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/lumraserver/platform
    -isystem ${_win_inc}
    # the schema's generated code
    -isystem ${CMAKE_BINARY_DIR}/proto/gen -I${PROJECT_SOURCE_DIR}/proto)

  file(GLOB _win_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/lumraserver/host/*.cpp
    ${PROJECT_SOURCE_DIR}/lumraserver/platform/*.cpp)
  list(FILTER _win_sources EXCLUDE REGEX "_test\\.cpp$")
  foreach(src ${_win_sources})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    add_test(NAME windows_syntax:${rel} COMMAND ${LUMRA_MINGW_CXX} ${_win_flags} ${src})
    set_tests_properties(windows_syntax:${rel} PROPERTIES LABELS "windows" TIMEOUT 300)
  endforeach()
else()
  message(STATUS "MinGW-w64 compiler not found: the Windows syntax check is not run")
endif()
