# Where an install puts each piece, by Debian's conventions (relative to the prefix, /usr
# for the package): the programs on PATH, the modules in a folder of the package's own, the
# check in the monitoring plugins' folder, man pages, the desktop entry and its icon, the
# Icinga 2 command definition, and the systemd units of the Prometheus textfile (installed,
# not enabled). The programs find their modules relative to their own folder
# (app/diag/OwnModule.h), so nothing installed names the build or the prefix.
set(ZP_INSTALL_BINDIR bin)
set(ZP_INSTALL_MODULEDIR lib/varnexdiag)
set(ZP_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
# scripts/package builds what the package holds, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Everything but the units lies under the prefix; the units go where systemd of Debian 12
# looks for a package's units.
set(ZP_SYSTEMD_UNITDIR /lib/systemd/system CACHE PATH "Where the systemd units are installed")
set(ZP_SYSCONFDIR /etc CACHE PATH "Where the settings of the Prometheus textfile timer are installed")

function(zp_install_package_files)
  set(share share)
  set(doc ${share}/doc/varnexdiag)
  # Man pages and the changelog are installed compressed, as Debian wants them (gzip -9n:
  # no name or time inside, so the same sources give the same package).
  find_program(ZP_GZIP gzip REQUIRED)
  set(compressed)
  foreach(source varnexdiag.1 varnexdiag-check.1 changelog)
    set(out ${CMAKE_BINARY_DIR}/packaging/${source}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
      COMMAND ${ZP_GZIP} -9nc ${ZP_PACKAGING_DIR}/${source} > ${out}
      DEPENDS ${ZP_PACKAGING_DIR}/${source} VERBATIM)
    list(APPEND compressed ${out})
  endforeach()
  add_custom_target(zp_package_files ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/varnexdiag.1.gz ${CMAKE_BINARY_DIR}/packaging/varnexdiag-check.1.gz
          DESTINATION ${share}/man/man1 COMPONENT programs)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${ZP_PACKAGING_DIR}/copyright
          DESTINATION ${doc} COMPONENT programs)
  install(FILES ${ZP_PACKAGING_DIR}/varnexdiag.desktop DESTINATION ${share}/applications COMPONENT programs)
  install(FILES ${ZP_PACKAGING_DIR}/varnexdiag.svg DESTINATION ${share}/icons/hicolor/scalable/apps COMPONENT programs)
  # Icinga 2's template library includes every file of this folder (include <plugins-contrib>).
  install(FILES ${ZP_PACKAGING_DIR}/varnexdiag.conf DESTINATION ${share}/icinga2/include/plugins-contrib.d
          COMPONENT programs)
  install(FILES ${ZP_PACKAGING_DIR}/varnexdiag-prometheus.service ${ZP_PACKAGING_DIR}/varnexdiag-prometheus.timer
          DESTINATION ${ZP_SYSTEMD_UNITDIR} COMPONENT programs)
  install(FILES ${ZP_PACKAGING_DIR}/varnexdiag-prometheus.default DESTINATION ${ZP_SYSCONFDIR}/default
          RENAME varnexdiag-prometheus COMPONENT programs)
  # The monitoring plugins' folder holds the check under a plugin's name: a relative link,
  # so that it holds under any prefix and inside the package's staging folder.
  file(RELATIVE_PATH link_target "/lib/nagios/plugins" "/${ZP_INSTALL_BINDIR}/varnexdiag-check")
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/nagios/plugins\")
    file(CREATE_LINK \"${link_target}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/nagios/plugins/check_varnexdiag\" SYMBOLIC)
    " COMPONENT programs)
endfunction()

# The Debian package (scripts/package): CPack's DEB generator over the install above, with
# its library dependencies computed by dpkg-shlibdeps.
function(zp_debian_package)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME varnexdiag)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};programs;/")
  set(CPACK_STRIP_FILES ON)
  # The units and the settings file lie outside the prefix: staged like the rest.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kel diagnostics team <diagnostics@kel.example.org>")
  # setcap gives the check its echo for a user outside the ping group range.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "monitoring-plugins-basic | nagios4 | icinga2, prometheus-node-exporter")
  file(READ ${ZP_PACKAGING_DIR}/description description)
  string(STRIP "${description}" description)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${ZP_PACKAGING_DIR}/postinst ${ZP_PACKAGING_DIR}/prerm ${ZP_PACKAGING_DIR}/postrm
      ${ZP_PACKAGING_DIR}/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
  include(CPack)
endfunction()
