# Build helpers shared by every directory.

add_compile_options(-Wall -Wextra)

# Debug information is most of the size of the test programs: linked compressed, a build takes
# less than half the disk. lld links them several times faster than the default linker.
find_program(LUMRA_LLD ld.lld)
if(LUMRA_LLD)
  add_link_options(-fuse-ld=lld)
endif()
add_link_options(LINKER:--compress-debug-sections=zlib)

if(LUMRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMRA_TSAN)
  if(LUMRA_SANITIZE)
    message(FATAL_ERROR "LUMRA_TSAN and LUMRA_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

include(GoogleTest)

# lumra_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest binary whose cases ctest runs one by one. Every test carries the label
# "unit" unless LABELS says otherwise (whole-system tests say "e2e"); the sanitizer
# step runs the "unit" label.
function(lumra_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # ChildProcess.ActsWhenAsked is the entry of a test's own child process, not a test.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    TEST_FILTER "-ChildProcess.ActsWhenAsked"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${LUMRA_TEST_ENVIRONMENT}")
endfunction()

# Every test runs with LUMRA_TEST_ENVIRONMENT: the simulated host then refuses its default state
# directory (~/.local/state/lumra-sim), so a test without a state directory of its own fails
# instead of touching the developer's. add_test is wrapped so the tests added directly get it too.
set(LUMRA_TEST_ENVIRONMENT "LUMRA_SIM_REQUIRE_ROOT=1")
function(add_test)
  _add_test(${ARGV})
  if(ARGV0 STREQUAL "NAME")
    set_property(TEST ${ARGV1} APPEND PROPERTY ENVIRONMENT "${LUMRA_TEST_ENVIRONMENT}")
  endif()
endfunction()

# lumra_add_subsystem(NAME [LIBS ...] [TEST_LIBS ...])
# One library of the storage service from every source of the calling directory: *.cpp, and
# *.cu compiled as C++ in the sim flavour. Files named *_test.cpp, *_test_support.cpp and
# *_benchmark.cpp are not part of it: the tests and their support make one test binary
# NAME_test, and every benchmark is a program of its own (NAME of the file), run by hand.
# A new file joins the build by its name alone, so that a directory can grow without its
# list being edited.
function(lumra_add_subsystem name)
  cmake_parse_arguments(S "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cu)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_(test|test_support|benchmark)\\.(cpp|cu)$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_(test|test_support)\\.(cpp|cu)$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_benchmark\\.cpp$")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "\\.cu$")
      set_source_files_properties(${src} PROPERTIES LANGUAGE CXX)
    endif()
  endforeach()

  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    set(visibility PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(visibility INTERFACE)
  endif()
  target_include_directories(${name} ${visibility} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${visibility} ${S_LIBS})

  # Support files that are not tests themselves are linked into every benchmark too.
  set(support_sources ${test_sources})
  list(FILTER support_sources INCLUDE REGEX "_test_support\\.(cpp|cu)$")
  list(FILTER test_sources EXCLUDE REGEX "_test_support\\.(cpp|cu)$")
  if(test_sources)
    lumra_add_gtest(${name}_test SOURCES ${test_sources} ${support_sources}
                    LIBS ${name} ${S_TEST_LIBS})
  endif()
  foreach(src IN LISTS bench_sources)
    get_filename_component(bench ${src} NAME_WE)
    add_executable(${bench} ${src} ${support_sources})
    target_link_libraries(${bench} PRIVATE ${name} ${S_TEST_LIBS} benchmark::benchmark
                          GTest::gmock GTest::gtest Threads::Threads)
  endforeach()
endfunction()
