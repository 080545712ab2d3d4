# The service unit, the manual pages, the example configuration, and the Debian
# package that carries them with the program (make deb).

set(VNL_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
# Debian keeps units under /lib until its /usr merge is through; make install
# under /usr/local puts them under the prefix, where systemd looks as well.
set(VNL_SYSTEMD_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
    CACHE PATH "Where the service unit is installed")
set(VNL_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})

set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/vemtanilologger@.service.in
               ${pkg_out}/vemtanilologger@.service @ONLY)

# Manual pages are installed compressed, without a time stamp in the gzip header
# so that the package is the same for the same sources.
set(man_pages "")
foreach(page VemtaNiloLogger vemtasim)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${page}.1.in ${pkg_out}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${pkg_out}/${page}.1.gz
                     COMMAND gzip -9nc ${pkg_out}/${page}.1 > ${pkg_out}/${page}.1.gz
                     DEPENDS ${pkg_out}/${page}.1)
  list(APPEND man_pages ${pkg_out}/${page}.1.gz)
endforeach()
add_custom_target(vnl_man_pages ALL DEPENDS ${man_pages})

if(TARGET VemtaNiloLogger)
  install(FILES ${pkg_out}/VemtaNiloLogger.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${pkg_out}/vemtanilologger@.service DESTINATION ${VNL_SYSTEMD_UNITDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/vemtanilologger.ini
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vemtanilologger/examples)
endif()
if(TARGET vemtasim)
  install(TARGETS vemtasim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${pkg_out}/vemtasim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemtanilologger)
set(CPACK_PACKAGE_VERSION ${VNL_VERSION})
set(CPACK_PACKAGE_CONTACT "VemtaNiloLogger developers <vemtanilologger@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "data logger for Vemta programmable logic controllers")
# CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "VemtaNiloLogger reads variables of Vemta controllers over UDP (the Q-link
protocol) at fixed clock periods and whenever a trigger variable is set, and
appends one row per read cycle to a text or CSV data file with size rotation.

It runs in the notification area of a desktop, or headless as the systemd
service vemtanilologger@NAME, one per configuration. The package also holds
vemtasim, a simulator of the controllers for trying the logger out.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link decide the dependencies (dpkg-shlibdeps);
# adduser creates the service user; procps has /bin/kill, which the unit's
# ExecReload runs (a minimal Debian has no /bin/kill without it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)

# Debian's own documents: the copyright and a changelog for this version.
string(TIMESTAMP VNL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(deb_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/vemtanilologger)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${pkg_out}/changelog @ONLY)
add_custom_command(OUTPUT ${pkg_out}/changelog.gz
                   COMMAND gzip -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
                   DEPENDS ${pkg_out}/changelog)
add_custom_target(vnl_deb_changelog ALL DEPENDS ${pkg_out}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${pkg_out}/changelog.gz
        DESTINATION ${deb_doc_dir})

include(CPack)
