# nivra_add_test(NAME <target> LABEL <top-level folder> SOURCES ... LIBS ...)
# One GoogleTest program; each of its tests becomes a ctest test labelled after the folder it
# protects, so that `ctest -L kernel` runs that part of the suite alone. Every test program links
# the test support library, which boots a fresh kernel per test and runs the verifier's checks.
include(GoogleTest)
function(nivra_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
  if(TARGET nivra_test_support)
    target_link_libraries(${T_NAME} PRIVATE nivra_test_support)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT 120)
endfunction()
