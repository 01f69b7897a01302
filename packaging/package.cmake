# The Debian package: documentation files as Debian keeps them (compressed
# manual page and changelog, the copyright file) and CPack's DEB settings.
# `make package` builds it with Debian's hardening flags and checks it.
include(GNUInstallDirs)

set(TOVRAKS_MAINTAINER "Tovraks Developers <tovraks@example.org>" CACHE STRING
    "Name <address> of the package's maintainer")

set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${pkg_out}/changelog.Debian @ONLY)
# gzip -n: no name or time stamp inside, so the same sources give the same bytes.
add_custom_command(OUTPUT ${pkg_out}/tovraks.1.gz
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/docs/tovraks.1' > '${pkg_out}/tovraks.1.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/tovraks.1 VERBATIM)
add_custom_command(OUTPUT ${pkg_out}/changelog.Debian.gz
  COMMAND sh -c "gzip -9n -c '${pkg_out}/changelog.Debian' > '${pkg_out}/changelog.Debian.gz'"
  DEPENDS ${pkg_out}/changelog.Debian VERBATIM)
# The README, and its hardware notes on their own (which ports suit the
# meter, RTS and DTR at the opening, permissions, calibrating), compressed
# as Debian keeps documentation; the notes the README sends its readers to
# beside it, under docs/ as its links name them.
add_custom_command(OUTPUT ${pkg_out}/README.md.gz
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/README.md' > '${pkg_out}/README.md.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md VERBATIM)
add_custom_command(OUTPUT ${pkg_out}/hardware.md.gz
  COMMAND sh -c "awk '/^## /{on = $0 == \"## Hardware\"} on' '${CMAKE_SOURCE_DIR}/README.md' | gzip -9n > '${pkg_out}/hardware.md.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md VERBATIM)
set(user_notes running remote-control web timing exit-statuses testing-without-a-port)
set(user_notes_gz "")
foreach(note ${user_notes})
  add_custom_command(OUTPUT ${pkg_out}/docs/${note}.md.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/docs
    COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/docs/${note}.md' > '${pkg_out}/docs/${note}.md.gz'"
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${note}.md VERBATIM)
  list(APPEND user_notes_gz ${pkg_out}/docs/${note}.md.gz)
endforeach()
add_custom_target(tovraks_docs ALL DEPENDS ${pkg_out}/tovraks.1.gz ${pkg_out}/changelog.Debian.gz
                  ${pkg_out}/README.md.gz ${pkg_out}/hardware.md.gz ${user_notes_gz})

install(FILES ${pkg_out}/tovraks.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${pkg_out}/changelog.Debian.gz ${pkg_out}/README.md.gz
        ${pkg_out}/hardware.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${user_notes_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tovraks)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovraks)
set(CPACK_PACKAGE_CONTACT "${TOVRAKS_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOVRAKS_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "capacitance meter on a serial port's RTS and DCD lines")
set(CPACK_PACKAGE_DESCRIPTION "tovraks measures a capacitor wired straight between the RTS and DCD lines
of a PC serial port, with no other hardware. It raises RTS, counts in a
tight loop how long DCD stays active while the capacitor charges, averages
the counts of consecutive cycles and divides by a calibration factor.

The value is shown in picofarads, nanofarads or microfarads on a
seven-segment indicator drawn on a 640x480, 16-colour instrument panel
with Russian texts. The factor is trimmed against a capacitor of known
value and kept in a small text file. Without hardware the meter runs on a
simulated probe; a headless mode with scripted keys serves automated use.")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web page's strip chart is Chart.js, the system's copy; the page works
# without it (no chart, said on the page). The message box of an error is
# drawn with the X server's core fonts. --vxi11 registers with rpcbind, and
# a page or VXI-11 beyond loopback is announced through avahi-daemon: each
# only for those options.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjs-chart.js, xfonts-base")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rpcbind, avahi-daemon")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)
