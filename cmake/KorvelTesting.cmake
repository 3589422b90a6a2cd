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

# _korvel_own_static_libraries(<out> target...): our own static libraries
# the targets link, directly or through others, so their objects are checked
# where the program's debug information does not name them.
function(_korvel_own_static_libraries out)
  set(_seen)
  set(_static)
  set(_todo ${ARGN})
  while(_todo)
    list(POP_FRONT _todo _target)
    get_target_property(_links ${_target} LINK_LIBRARIES)
    get_target_property(_interface ${_target} INTERFACE_LINK_LIBRARIES)
    foreach(_lib IN LISTS _links _interface)
      # A static library's private links are kept as $<LINK_ONLY:...>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _lib "${_lib}")
      if(NOT TARGET "${_lib}")
        continue()
      endif()
      get_target_property(_aliased ${_lib} ALIASED_TARGET)
      if(_aliased)
        set(_lib ${_aliased})
      endif()
      get_target_property(_imported ${_lib} IMPORTED)
      get_target_property(_type ${_lib} TYPE)
      if(_imported OR _lib IN_LIST _seen OR NOT _type MATCHES "^(STATIC|INTERFACE)_LIBRARY$")
        continue()
      endif()
      list(APPEND _seen ${_lib})
      list(APPEND _todo ${_lib})
      if(_type STREQUAL "STATIC_LIBRARY")
        list(APPEND _static ${_lib})
      endif()
    endforeach()
  endwhile()
  set(${out} ${_static} PARENT_SCOPE)
endfunction()

# korvel_add_hardening_test(): checks that what ships or faces the network was
# built hardened (cmake/KorvelCompiler.cmake): every compile that went into
# the program, the device program and the tunnel's libraries, read from the
# compile commands and the objects' debug information, and the programs as
# linked. Called once every target exists; skipped (with the reason) in
# builds that are not hardened. build_hardening_checker tests the check
# itself on programs and libraries it builds.
function(korvel_add_hardening_test)
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  set(_checked)
  foreach(_target korvel_client korvel-device korvel_tou korvel_nattraver korvel_base)
    if(TARGET ${_target})
      list(APPEND _checked ${_target})
    endif()
  endforeach()
  _korvel_own_static_libraries(_libraries ${_checked})
  list(APPEND _checked ${_libraries})
  list(REMOVE_DUPLICATES _checked)
  set(_files)
  foreach(_target IN LISTS _checked)
    list(APPEND _files $<TARGET_FILE:${_target}>)
    get_target_property(_type ${_target} TYPE)
    # A program's own objects, for builds without debug information.
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _files $<TARGET_OBJECTS:${_target}>)
    endif()
  endforeach()
  add_test(NAME build_hardening
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-hardening.sh --config=$<CONFIG>
            "--sanitize=${KORVEL_SANITIZE}" --harden=${KORVEL_HARDEN}
            --compile-commands=${PROJECT_BINARY_DIR}/compile_commands.json ${_files}
    COMMAND_EXPAND_LISTS)
  set_tests_properties(build_hardening PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
  add_test(NAME build_hardening_checker
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-hardening-test.sh
            ${PROJECT_SOURCE_DIR}/scripts/check-hardening.sh)
  # It compiles and links some sixty small files and runs the check as often:
  # seconds on an idle machine, many times that on a busy one.
  set_tests_properties(build_hardening_checker PROPERTIES TIMEOUT 300)
endfunction()
