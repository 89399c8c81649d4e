# The Debian package vx-station: every file `cmake --install` puts in place, and the control
# fields CPack's DEB generator gives the package. Only the two programs and their files are
# installed; the test programs, benchmarks, fuzzers, the virtual fob bridge and the key server
# simulator stay in the build tree. scripts/package.sh builds the package (configured with
# CMAKE_INSTALL_PREFIX=/usr, so the sample configuration lands in /etc) and
# scripts/package-check.sh checks it.

set(VX_PACKAGE_MAINTAINER "VX Station Developers <vx-station@vx-fob.example>"
  CACHE STRING "Maintainer field of the package and its changelog")
set(VX_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package")

set(_vx_packaging_src "${PROJECT_SOURCE_DIR}/packaging")
set(_vx_packaging_gen "${PROJECT_BINARY_DIR}/packaging")
set(_vx_docdir "${CMAKE_INSTALL_DATADIR}/doc/vx-station")
file(MAKE_DIRECTORY "${_vx_packaging_gen}")

# VX_PACKAGE_VERSION, VX_PACKAGE_DATE and VX_PACKAGE_SOURCE come from cmake/Version.cmake.
set(VX_DEBIAN_VERSION "${VX_PACKAGE_VERSION}-${VX_PACKAGE_REVISION}")

# vx_gzip(SOURCE OUTPUT): a compressed copy as Debian wants it (best compression, no name or
# time stamp inside, so the same input gives the same bytes).
function(vx_gzip source output)
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${output}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
endfunction()

configure_file("${_vx_packaging_src}/changelog.in" "${_vx_packaging_gen}/changelog.Debian" @ONLY)
vx_gzip("${_vx_packaging_gen}/changelog.Debian" "${_vx_packaging_gen}/changelog.Debian.gz")

# The programs, with their manual pages. The command line's page and its bash completion are
# made at build time from its command table.
install(TARGETS vx-station-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${VX_CLI_MANPAGE}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${VX_CLI_COMPLETION}" DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME vx-station-cli)
set(_vx_manpages)
if(TARGET vx-dev-station)
  install(TARGETS vx-dev-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${_vx_packaging_src}/vx-dev-station.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES "${_vx_packaging_src}/vx-dev-station.svg"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  list(APPEND _vx_manpages vx-dev-station)
endif()
foreach(page IN LISTS _vx_manpages)
  vx_gzip("${_vx_packaging_src}/${page}.1" "${_vx_packaging_gen}/${page}.1.gz")
  install(FILES "${_vx_packaging_gen}/${page}.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The sample configuration, a conffile: dpkg keeps the administrator's changes on upgrades.
install(FILES "${_vx_packaging_src}/station.toml" DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/vx-station)
file(WRITE "${_vx_packaging_gen}/conffiles" "${CMAKE_INSTALL_FULL_SYSCONFDIR}/vx-station/station.toml\n")

# The documentation. The development key profiles are an example only: keys everyone knows,
# for virtual and development fobs, never a live file a station would read.
install(FILES "${_vx_packaging_src}/copyright" "${_vx_packaging_gen}/changelog.Debian.gz" DESTINATION ${_vx_docdir})
install(FILES "${PROJECT_SOURCE_DIR}/data/dev_profiles.toml" DESTINATION ${_vx_docdir}/examples)
# What lintian is told to accept, each with its reason.
install(FILES "${_vx_packaging_src}/lintian-overrides" DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME vx-station)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vx-station)
set(CPACK_PACKAGE_VERSION "${VX_PACKAGE_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VX_PACKAGE_REVISION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_VENDOR "VX Station Developers")
set(CPACK_PACKAGE_CONTACT "${VX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "end-of-line provisioning station for NFC key fobs")
# The long description, wrapped as dpkg shows it (lines of at most 80 characters).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The station an operator at the end of the key fob line works at. It talks to"
  "each fob on a PC/SC contactless reader over SCP03, installs and personalizes"
  "the fob applet from container folders or a key server, reads the fob back and"
  "has it sign a challenge, and records every operation with its audit record in"
  "a production journal (SQLite, or a line's PostgreSQL database)."
  ""
  "The package holds the operator window (vx-dev-station) and the command-line"
  "station (vx-station-cli).")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link are found by dpkg-shlibdeps; what they load or run
# by name is listed here: the window's DejaVu fonts, the PC/SC service for a real reader, and
# zenity for the folder pickers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, zenity")
# postinst: the vx-station group, which alone may read /etc/vx-station.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_vx_packaging_gen}/conffiles" "${_vx_packaging_src}/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
