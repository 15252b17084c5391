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

# The heavy headers that most translation units of a larger target include (the standard
# library, logging, the generated API messages with gRPC, JSON, GoogleTest) can be parsed
# once per target into a precompiled header instead of once per file. It only moves where
# those headers are read; scripts/test turns it on for its builds.
option(LUMRA_PCH "Precompile the common heavy headers of the larger targets" OFF)
set(LUMRA_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
set(LUMRA_PCH_LOG <spdlog/spdlog.h>)
set(LUMRA_PCH_API <grpcpp/grpcpp.h> <lumraapi_public.pb.h> <lumraapi_private.pb.h>)
set(LUMRA_PCH_JSON <nlohmann/json.hpp>)
set(LUMRA_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# lumra_precompile(TARGET [LOG] [API] [JSON] [TEST] [HEADERS ...]): the target's C++ files
# start from one precompiled header of the standard set and the groups named.
function(lumra_precompile target)
  cmake_parse_arguments(P "LOG;API;JSON;TEST" "" "HEADERS" ${ARGN})
  if(NOT LUMRA_PCH OR NOT TARGET ${target})
    return()
  endif()
  set(headers ${LUMRA_PCH_STD})
  foreach(group LOG API JSON TEST)
    if(P_${group})
      list(APPEND headers ${LUMRA_PCH_${group}})
    endif()
  endforeach()
  list(APPEND headers ${P_HEADERS})
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# lumra_add_gtest(NAME SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest binary whose cases ctest runs one by one. Every test carries the label
# "unit" unless LABELS says otherwise (whole-system tests say "e2e"); the sanitizer
# step runs the "unit" label.
#
# The unit tests that also run under ThreadSanitizer are labelled "unit-tsan" (the executor and
# the GPU kernels) or "unit-tsan-core" (the service core), which the label pattern "unit" still
# selects: scripts/test --tsan runs those two labels in a ThreadSanitizer build, every case in a
# process of its own. (One label a test: the discovered tests cannot carry a list.) A case there
# is given three times its usual limit, and a report in its output fails it even where the
# process that reported was a child whose exit nobody looks at.
set(LUMRA_TSAN_PROGRAMS sim_cuda_executor_test lumra_gpu_kernels_test)
set(LUMRA_TSAN_CORE_PROGRAMS lumra_core_test)
function(lumra_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_LABELS MATCHES "unit")
    set_property(GLOBAL APPEND PROPERTY LUMRA_UNIT_TEST_PROGRAMS ${name})
  endif()
  if(T_LABELS STREQUAL "unit" AND name IN_LIST LUMRA_TSAN_PROGRAMS)
    set(T_LABELS unit-tsan)
  elseif(T_LABELS STREQUAL "unit" AND name IN_LIST LUMRA_TSAN_CORE_PROGRAMS)
    set(T_LABELS unit-tsan-core)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(fail_regex "")
  # The sanitizers' builds run several times slower: the longest tests (a few minutes in
  # the AddressSanitizer build) would meet the plain build's limit on a busy machine.
  if(LUMRA_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  if(LUMRA_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
    set(fail_regex FAIL_REGULAR_EXPRESSION "(WARNING|ERROR): ThreadSanitizer")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  if(LUMRA_TSAN AND T_LABELS MATCHES "unit-tsan")
    # Its cases start when the machine has memory for them (scripts/tsan-slot).
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/tsan-slot)
  endif()
  list(LENGTH T_SOURCES source_count)
  if(source_count GREATER 2)
    lumra_precompile(${name} TEST)
  endif()
  # ChildProcess.ActsWhenAsked is the entry of a test's own child process, not a test.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    TEST_FILTER "-ChildProcess.ActsWhenAsked"
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${LUMRA_TEST_ENVIRONMENT}"
               ${fail_regex})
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
# NAME_test, and every benchmark, kept in the directory's bench/ folder, is a program of its own
# (NAME of the file), run by hand, that sees the directory's headers as its own.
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
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_benchmark.cpp)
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
  # Shared by the test binary and the benchmarks, the support is compiled once.
  if(support_sources AND bench_sources)
    add_library(${name}_test_support OBJECT ${support_sources})
    target_link_libraries(${name}_test_support PUBLIC ${name} ${S_TEST_LIBS}
                          GTest::gmock GTest::gtest Threads::Threads)
    set(support_sources $<TARGET_OBJECTS:${name}_test_support>)
  endif()
  if(test_sources)
    lumra_add_gtest(${name}_test SOURCES ${test_sources} ${support_sources}
                    LIBS ${name} ${S_TEST_LIBS})
  endif()
  foreach(src IN LISTS bench_sources)
    get_filename_component(bench ${src} NAME_WE)
    add_executable(${bench} ${src} ${support_sources})
    target_include_directories(${bench} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${bench} PRIVATE ${name} ${S_TEST_LIBS} benchmark::benchmark
                          GTest::gmock GTest::gtest Threads::Threads)
  endforeach()
endfunction()
