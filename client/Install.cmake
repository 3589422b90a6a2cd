# Installs the program as a Debian package lays it out: the program with
# everything it finds beside itself (pictures, skin, its helper) in a folder
# of its own under the library folder, the command "ovantis" in the commands'
# folder as a relative link to it, and the desktop entry and themed icons in
# the shared data folder. The translations are compiled into the program.
include(GNUInstallDirs)
set(KORVEL_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_LIBDIR}/ovantis)
set(KORVEL_DESKTOP_RESOURCES ${PROJECT_SOURCE_DIR}/resources/desktop)

install(TARGETS korvel_client RUNTIME DESTINATION ${KORVEL_INSTALL_PROGRAM_DIR})
install(DIRECTORY ${KORVEL_SKIN_DIR} DESTINATION ${KORVEL_INSTALL_PROGRAM_DIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bg.png DESTINATION ${KORVEL_INSTALL_PROGRAM_DIR})
install(PROGRAMS ${KORVEL_DESKTOP_RESOURCES}/restart DESTINATION ${KORVEL_INSTALL_PROGRAM_DIR})

# Relative links keep the tree movable: the same install works under any
# prefix and inside a package's staging folder.
set(_root /korvel-install-root)
file(RELATIVE_PATH _to_program ${_root}/${CMAKE_INSTALL_BINDIR} ${_root}/${KORVEL_INSTALL_PROGRAM_DIR}/Ovantis)
file(RELATIVE_PATH _to_launcher ${_root}/${KORVEL_INSTALL_PROGRAM_DIR} ${_root}/${CMAKE_INSTALL_BINDIR}/ovantis)
install(CODE "
  set(_top \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_top}/${CMAKE_INSTALL_BINDIR}\")
  foreach(_link \"${CMAKE_INSTALL_BINDIR}/ovantis=${_to_program}\" \"${KORVEL_INSTALL_PROGRAM_DIR}/Skin=skin\")
    string(REPLACE \"=\" \";\" _link \"\${_link}\")
    list(GET _link 0 _name)
    list(GET _link 1 _target)
    message(STATUS \"Installing: \${_top}/\${_name} -> \${_target}\")
    file(CREATE_LINK \"\${_target}\" \"\${_top}/\${_name}\" SYMBOLIC)
  endforeach()
")
# The autostart entry names that command when the program runs installed.
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/platform/AutoStart.cpp APPEND
             PROPERTY COMPILE_DEFINITIONS KORVEL_LAUNCHER_FROM_PROGRAM_DIR="${_to_launcher}")

install(FILES ${KORVEL_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${KORVEL_DESKTOP_RESOURCES}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The manual page and the package's copyright and changelog, compressed as
# Debian keeps them: gzip -9 without a name or time stamp, so every build
# gives the same bytes.
set(KORVEL_PACKAGE_RESOURCES ${PROJECT_SOURCE_DIR}/resources/package)
set(_compressed)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package)
foreach(_file ovantis.1 changelog)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/package/${_file}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" gzip ${KORVEL_PACKAGE_RESOURCES}/${_file} ${_out}
    DEPENDS ${KORVEL_PACKAGE_RESOURCES}/${_file} VERBATIM)
  list(APPEND _compressed ${_out})
endforeach()
add_custom_target(korvel_package_files ALL DEPENDS ${_compressed})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/ovantis.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/ovantis)
install(FILES ${KORVEL_PACKAGE_RESOURCES}/copyright DESTINATION ${_doc})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/changelog.gz DESTINATION ${_doc})

if(KORVEL_BUILD_TESTS)
  # Installs into a folder of the test's own and uses the tree from there.
  add_test(NAME client_install_tree
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/install-tree.sh
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/install-tree ${PROJECT_VERSION})
  set_tests_properties(client_install_tree PROPERTIES LABELS client TIMEOUT 120)
endif()

# "cpack -G DEB" in the build folder: a package of the above, its
# dependencies found by dpkg-shlibdeps from the libraries the program links.
set(CPACK_PACKAGE_NAME ovantis)
set(CPACK_PACKAGE_VENDOR Korvel)
set(CPACK_PACKAGE_CONTACT "Korvel developers <korvel-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client for a cloud camera service")
# Lines of the long description stay within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Shows the camera service's pages in an embedded browser,\n\
with native window, file, push and tunnel functions.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every web address, file or folder a page opens goes to the desktop's
# xdg-open; a desktop gives it, a bare system may not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei, xdg-utils")
include(CPack)

# Building the package takes about a minute: the test that reads it back runs
# only when asked for (-DKORVEL_PACKAGE_TEST=ON, then ctest -R client_debian_package).
option(KORVEL_PACKAGE_TEST "Register the test that builds and reads the Debian package" OFF)
if(KORVEL_BUILD_TESTS AND KORVEL_PACKAGE_TEST)
  add_test(NAME client_debian_package
    COMMAND bash ${PROJECT_SOURCE_DIR}/client/tests/e2e/debian-package.sh ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_BINARY_DIR}/debian-package)
  set_tests_properties(client_debian_package PROPERTIES LABELS client TIMEOUT 600)
endif()
