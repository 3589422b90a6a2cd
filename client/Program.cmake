# The program's translations, compiled from their .ts sources into its
# resources at :/skin/<name>.qm, and the files that ship beside it (the window
# skin, the skin folder's pictures) copied next to the executable.
find_package(Qt6 REQUIRED COMPONENTS LinguistTools)
set(KORVEL_PROGRAM_RESOURCES ${PROJECT_SOURCE_DIR}/resources)
qt_add_translations(korvel_client
  TS_FILES ${KORVEL_PROGRAM_RESOURCES}/translations/Ovantis_en.ts
           ${KORVEL_PROGRAM_RESOURCES}/translations/viewkitdll_en.ts
           ${KORVEL_PROGRAM_RESOURCES}/translations/gridshell_en.ts
  RESOURCE_PREFIX /skin
  LRELEASE_OPTIONS -silent)

file(GLOB_RECURSE _beside CONFIGURE_DEPENDS RELATIVE ${KORVEL_PROGRAM_RESOURCES}/program
     ${KORVEL_PROGRAM_RESOURCES}/program/*)
set(_copied)
foreach(_file ${_beside})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${_file})
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVEL_PROGRAM_RESOURCES}/program/${_file} ${_out}
    DEPENDS ${KORVEL_PROGRAM_RESOURCES}/program/${_file} VERBATIM)
  list(APPEND _copied ${_out})
endforeach()
# The pan/tilt pictures are looked up as "Skin/PTZ/..."; one folder serves both spellings.
set(_skin_link ${CMAKE_CURRENT_BINARY_DIR}/Skin)
add_custom_command(OUTPUT ${_skin_link}
  COMMAND ${CMAKE_COMMAND} -E create_symlink skin ${_skin_link} VERBATIM)
add_custom_target(korvel_client_files ALL DEPENDS ${_copied} ${_skin_link})
add_dependencies(korvel_client korvel_client_files)

# The real program under Xvfb against the stand-in, through the run command.
if(KORVEL_BUILD_TESTS)
  # Each of these runs a whole program with its web engine under Xvfb; counted
  # as two processors each, a parallel run starts fewer of them at once, so a
  # loaded machine does not stretch their page loads past the tests' limits.
  set(_KORVEL_BROWSER_CPUS 2)
  add_test(NAME client_program_end_to_end
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/program-end-to-end.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/end-to-end)
  set_tests_properties(client_program_end_to_end PROPERTIES LABELS client PROCESSORS ${_KORVEL_BROWSER_CPUS} TIMEOUT 400)
  # The main window's tool bar, pan/tilt pad, message and account windows,
  # used with real mouse and keyboard input.
  add_test(NAME client_furniture_end_to_end
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/furniture-end-to-end.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/furniture-end-to-end)
  set_tests_properties(client_furniture_end_to_end PROPERTIES LABELS client PROCESSORS ${_KORVEL_BROWSER_CPUS} TIMEOUT 300)
  # A start with a missing or broken url/Domain, traced: it names the setting
  # and looks no host up.
  add_test(NAME client_settings_domain_trace
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/settings-domain-trace.sh
            ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/settings-domain-trace)
  set_tests_properties(client_settings_domain_trace PROPERTIES LABELS client PROCESSORS ${_KORVEL_BROWSER_CPUS} TIMEOUT 500 SKIP_RETURN_CODE 77)
  # A start as root with the sandbox on ends with status 1 wherever its box
  # cannot be shown.
  add_test(NAME client_root_start
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/root-start.sh
            ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/root-start)
  set_tests_properties(client_root_start PROPERTIES LABELS client TIMEOUT 300 SKIP_RETURN_CODE 77)
  # The run command's folder and the stand-in's settings file, without a display.
  add_test(NAME client_run_script_folders
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/run-script-folders.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/run-script-folders)
  set_tests_properties(client_run_script_folders PROPERTIES LABELS client TIMEOUT 60)
  # A logout under the run command whose run folder is named through a link
  # or relative to where it starts.
  foreach(_how linked relative)
    add_test(NAME client_run_script_${_how}_folder
      COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/run-script-paths.sh
              ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/run-script-${_how} ${_how})
    set_tests_properties(client_run_script_${_how}_folder PROPERTIES LABELS client PROCESSORS ${_KORVEL_BROWSER_CPUS} TIMEOUT 400)
  endforeach()
  # The installed tree as a user who cannot write it: first start without
  # settings, sign in, Log out and in again, and the folders it keeps.
  add_test(NAME client_installed_as_user
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/installed-as-user.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/installed-as-user)
  set_tests_properties(client_installed_as_user PROPERTIES LABELS client PROCESSORS ${_KORVEL_BROWSER_CPUS} TIMEOUT 480)
endif()
