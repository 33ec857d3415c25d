# GoogleTest executables as ctest tests. By default one ctest test per GoogleTest test, so `ctest
# -R Suite.Name` runs one. With ZIMBREL_TEST_BATCHES=ON in ctest's environment (scripts/test sets
# it) the tests run in batches of whole suites instead, one process per batch: a sanitizer
# executable's start costs more than most of its tests (cmake/run-test-batch says what a failing
# batch does). The choice is made each time ctest starts.

set(ZIMBREL_TEST_BATCH_SIZE 25 CACHE STRING "GoogleTest tests in one batch (ZIMBREL_TEST_BATCHES=ON)")

# gtest_discover_tests with LABELS `label` and `timeout` seconds for one test.
function(zimbrel_gtest_tests target label timeout)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  # gtest_discover_tests appended its ctest script last; this one includes it only when the
  # tests run one per process.
  get_property(_includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK _includes _per_test)
  set(_base ${CMAKE_CURRENT_BINARY_DIR}/${target}-batches)
  file(GENERATE OUTPUT ${_base}-include.cmake CONTENT
"if(\"\$ENV{ZIMBREL_TEST_BATCHES}\" MATCHES \"^(ON|1)$\")
  include([==[${PROJECT_SOURCE_DIR}/cmake/TestBatchesAdd.cmake]==])
  zimbrel_add_test_batches(
    [==[$<TARGET_FILE:${target}>]==] [==[${target}]==] [==[${_base}-${ZIMBREL_TEST_BATCH_SIZE}.cmake]==]
    ${ZIMBREL_TEST_BATCH_SIZE} [==[${label}]==] ${timeout} [==[${CMAKE_CURRENT_BINARY_DIR}]==]
    [==[${PROJECT_SOURCE_DIR}/cmake/run-test-batch]==])
else()
  include([==[${_per_test}]==])
endif()
")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${_includes} ${_base}-include.cmake)
endfunction()
