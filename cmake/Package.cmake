# Installation (programs, manual pages, documents) and the Debian package built with CPack.
# The version comes from pkg/wire/version.h, the one place the programs read it from.
include(GNUInstallDirs)

file(STRINGS ${PROJECT_SOURCE_DIR}/pkg/wire/version.h version_line
     REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" QUADREL_VERSION "${version_line}")
if(NOT QUADREL_VERSION)
  message(FATAL_ERROR "no kVersion in pkg/wire/version.h")
endif()

# Where the programs go under the prefix: bin by default (`make install`); the package sets
# games, where Debian keeps games (/usr/games).
set(QUADREL_PROGRAM_DIR ${CMAKE_INSTALL_BINDIR} CACHE STRING
    "folder of the installed programs under the prefix: bin, or games for the package")

# Both programs, each as soon as its target exists (the client's appears with its main.cpp).
set(QUADREL_PROGRAMS "")
foreach(program quadrel quadrel-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${QUADREL_PROGRAM_DIR})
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

# The Debian package's own documents: the changelog (whose last entry names the maintainer)
# and the machine-readable copyright, made from LICENSE so that the licence has one text.
set(deb_changelog ${PROJECT_SOURCE_DIR}/cmake/deb/changelog)
file(STRINGS ${deb_changelog} maintainer_line REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*" "\\1" changelog_maintainer "${maintainer_line}")
set(QUADREL_MAINTAINER "${changelog_maintainer}" CACHE STRING
    "the package's maintainer, Name <address>; by default the one of the changelog")
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright_line REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) " "" QUADREL_COPYRIGHT "${copyright_line}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^.*\n(Permission is hereby granted)" "\\1" license "${license}")
string(STRIP "${license}" license)
# A field's continuation lines start with a space; an empty line is written " .".
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
set(QUADREL_LICENSE_TEXT " ${license}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/copyright.in ${CMAKE_BINARY_DIR}/deb/copyright @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.gz
  COMMAND ${GZIP} -9nc ${deb_changelog} > ${CMAKE_BINARY_DIR}/deb/changelog.gz
  DEPENDS ${deb_changelog}
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.gz)

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/quadrel)
install(FILES README.md docs/protocol.md docs/fleet.md docs/example-session.txt
              ${CMAKE_BINARY_DIR}/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.gz
        DESTINATION ${doc_dir})
# The README shows it by this relative path.
install(FILES docs/screenshot.png DESTINATION ${doc_dir}/docs)
install(FILES contrib/quadrel-server.service DESTINATION ${doc_dir}/examples)
install(PROGRAMS contrib/quadrel_bot.py DESTINATION ${doc_dir}/examples)

# Everything the install rules take, for a build that makes only the package (the Makefile's
# `package` configures with CMAKE_SKIP_INSTALL_ALL_DEPENDENCY and builds this target).
add_custom_target(package_files)
add_dependencies(package_files ${QUADREL_PROGRAMS} man_pages deb_changelog)

# The installed tree: programs, pages that render without warnings, the documents.
add_test(NAME install_tree
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_install.sh ${CMAKE_BINARY_DIR} ${QUADREL_VERSION}
          ${QUADREL_PROGRAM_DIR} ${QUADREL_PROGRAMS})
set_tests_properties(install_tree PROPERTIES TIMEOUT 120)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quadrel)
set(CPACK_PACKAGE_VERSION ${QUADREL_VERSION})
set(CPACK_PACKAGE_VENDOR "The quadrel developers")
set(CPACK_PACKAGE_CONTACT "${QUADREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUADREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multiplayer falling-block puzzle game for the text terminal")
# Lines of at most 80 columns, as Debian's tools show them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Pieces of four cells fall into a playfield of 10 columns and 20 rows; clear\n"
    "rows to send garbage to your opponents and be the last one standing. Play\n"
    "alone, against bots or with friends. This package holds the terminal client\n"
    "quadrel and the dedicated server quadrel-server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from the linked shared libraries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
