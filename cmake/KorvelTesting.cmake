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

# korvel_add_hardening_test(): checks that what ships or faces the network was
# built hardened (cmake/KorvelCompiler.cmake): the program and the device
# program as linked, and the tunnel's libraries, which are static and so
# inside both. Called once every target exists; skipped (with the reason) in
# builds that are not hardened.
function(korvel_add_hardening_test)
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  set(_files)
  foreach(_target korvel_client korvel-device korvel_tou korvel_nattraver korvel_base)
    if(TARGET ${_target})
      list(APPEND _files $<TARGET_FILE:${_target}>)
    endif()
  endforeach()
  add_test(NAME build_hardening
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-hardening.sh --config=$<CONFIG>
            "--sanitize=${KORVEL_SANITIZE}" --harden=${KORVEL_HARDEN} ${_files})
  set_tests_properties(build_hardening PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endfunction()
