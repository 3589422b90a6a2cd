# korvel_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [TIMEOUT s]
#                 [ENVIRONMENT VAR=value ...])
# Builds one GoogleTest executable and registers its tests with CTest.
# LABELS "threaded" marks suites that the thread-sanitizer run picks up.
# ENVIRONMENT is set for every test of the executable (not for listing them).
include(GoogleTest)

function(korvel_add_test)
  cmake_parse_arguments(KT "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  if(NOT KT_TIMEOUT)
    set(KT_TIMEOUT 300)
  endif()
  add_executable(${KT_NAME} ${KT_SOURCES})
  target_link_libraries(${KT_NAME} PRIVATE ${KT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  korvel_target_warnings(${KT_NAME})
  gtest_discover_tests(${KT_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${KT_TIMEOUT} LABELS "${KT_LABELS}" ENVIRONMENT "${KT_ENVIRONMENT}")
endfunction()
