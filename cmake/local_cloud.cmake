# The test of the local-cloud fixture (tests/support/local_cloud.*), which
# starts the Python server of tools/local-cloud.
add_executable(itest_local_cloud ${PROJECT_SOURCE_DIR}/tests/local_cloud/fixture_integration_test.cpp)
target_include_directories(itest_local_cloud PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(itest_local_cloud PRIVATE ${QUILLBAY_WARNINGS})
target_link_libraries(itest_local_cloud PRIVATE qb_test_support qb_records GTest::gtest_main)
gtest_discover_tests(itest_local_cloud PROPERTIES LABELS "local_cloud/integration" DISCOVERY_TIMEOUT 60)
