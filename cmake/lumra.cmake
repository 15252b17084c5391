# Build helpers shared by every directory.

add_compile_options(-Wall -Wextra)

if(LUMRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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
