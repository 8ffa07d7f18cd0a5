# Installation (programs, manual pages, documents) and the Debian package built with CPack.
# The version comes from pkg/wire/version.h, the one place the programs read it from.
include(GNUInstallDirs)

file(STRINGS ${PROJECT_SOURCE_DIR}/pkg/wire/version.h version_line
     REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" QUADREL_VERSION "${version_line}")
if(NOT QUADREL_VERSION)
  message(FATAL_ERROR "no kVersion in pkg/wire/version.h")
endif()

# Both programs, each as soon as its target exists (the client's appears with its main.cpp).
set(QUADREL_PROGRAMS "")
foreach(program quadrel quadrel-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND QUADREL_PROGRAMS ${program})
  endif()
endforeach()

# Manual pages carry the version and are installed compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
set(man_pages "")
foreach(page quadrel.6 quadrel-server.6)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/quadrel)
install(FILES README.md docs/protocol.md docs/fleet.md docs/example-session.txt DESTINATION ${doc_dir})
install(FILES contrib/quadrel-server.service DESTINATION ${doc_dir}/examples)
install(PROGRAMS contrib/quadrel_bot.py DESTINATION ${doc_dir}/examples)

# The installed tree: programs, pages that render without warnings, the documents.
add_test(NAME install_tree
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_install.sh ${CMAKE_BINARY_DIR} ${QUADREL_VERSION}
          ${QUADREL_PROGRAMS})
set_tests_properties(install_tree PROPERTIES TIMEOUT 120)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quadrel)
set(CPACK_PACKAGE_VERSION ${QUADREL_VERSION})
set(CPACK_PACKAGE_VENDOR "The quadrel developers")
set(CPACK_PACKAGE_CONTACT "The quadrel developers <quadrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multiplayer falling-block puzzle game for the text terminal")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Pieces of four cells fall into a playfield of 10 columns and 20 rows; clear rows to send\n"
    "garbage to your opponents and be the last one standing. Play alone or with friends.\n"
    "This package holds the terminal client quadrel and the dedicated server quadrel-server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from the linked shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
