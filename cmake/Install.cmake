# Install rules and the Debian package (cpack -G DEB, or scripts/package.sh).
#
# With the prefix /usr (the package's) the files land as a Debian system expects them:
#   /usr/sbin/sitedrop-server, /usr/bin/sitedrop-check
#   /usr/lib/sitedrop/sitedrop.so and sitedrop.ini, a link to the settings in /etc/sitedrop/
#   /etc/sitedrop/{sitedrop.ini,ok.html,error.html,413.html}, /etc/default/sitedrop, /etc/logrotate.d/sitedrop
#   /lib/systemd/system/sitedrop.service
#   /var/lib/sitedrop/www (the served root, with the example form; uploads/ below it is made by postinst)
include(GNUInstallDirs)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
else()
  set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(SITEDROP_SYSTEMD_UNIT_DIR "${unit_dir}" CACHE PATH "Where the systemd unit is installed")

# The library finds its settings beside the path it was loaded from, so the link lies beside it and the
# file itself in the configuration folder, where the package manager keeps an operator's edits.
set(SITEDROP_MODULE_INSTALL_DIR lib/sitedrop)
set(SITEDROP_MODULE_DIR "${CMAKE_INSTALL_PREFIX}/${SITEDROP_MODULE_INSTALL_DIR}")
set(SITEDROP_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/sitedrop")
set(SITEDROP_SETTINGS_FILE "${SITEDROP_CONFIG_DIR}/sitedrop.ini")
set(SITEDROP_DEFAULT_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/sitedrop")
set(SITEDROP_LOGROTATE_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d")
set(SITEDROP_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/sitedrop")
set(SITEDROP_WWW_DIR "${SITEDROP_STATE_DIR}/www")
set(SITEDROP_STORAGE_DIR "${SITEDROP_WWW_DIR}/uploads")
set(SITEDROP_LOG_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/sitedrop")
set(SITEDROP_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(SITEDROP_SERVER_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/sitedrop-server")
set(SITEDROP_CHECK_PATH "${CMAKE_INSTALL_FULL_BINDIR}/sitedrop-check")
# The service checks its settings before it starts, as the user it runs as (so DirRoot's write access is
# the service's own), when the checker is part of the build.
if(TARGET sitedrop-check)
  set(SITEDROP_EXEC_START_PRE "ExecStartPre=${SITEDROP_CHECK_PATH} ${SITEDROP_MODULE_DIR}/sitedrop.ini\n")
else()
  set(SITEDROP_EXEC_START_PRE "")
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
foreach(file sitedrop.ini sitedrop.default sitedrop.logrotate sitedrop.service postinst prerm postrm)
  configure_file(${packaging}/${file}.in ${generated}/${file} @ONLY)
endforeach()
file(CREATE_LINK "${SITEDROP_SETTINGS_FILE}" "${generated}/sitedrop.ini.link" SYMBOLIC)
file(WRITE ${generated}/conffiles
     "${SITEDROP_SETTINGS_FILE}\n${SITEDROP_CONFIG_DIR}/ok.html\n${SITEDROP_CONFIG_DIR}/error.html\n"
     "${SITEDROP_CONFIG_DIR}/413.html\n"
     "${SITEDROP_DEFAULT_FILE}\n${SITEDROP_LOGROTATE_DIR}/sitedrop\n")

install(TARGETS sitedrop-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET sitedrop-check)
  install(TARGETS sitedrop-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS sitedrop LIBRARY DESTINATION ${SITEDROP_MODULE_INSTALL_DIR})
install(FILES ${generated}/sitedrop.ini.link DESTINATION ${SITEDROP_MODULE_INSTALL_DIR} RENAME sitedrop.ini)
install(FILES ${generated}/sitedrop.ini ${PROJECT_SOURCE_DIR}/site/ok.html ${PROJECT_SOURCE_DIR}/site/error.html
              ${PROJECT_SOURCE_DIR}/site/413.html
        DESTINATION ${SITEDROP_CONFIG_DIR})
install(FILES ${generated}/sitedrop.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME sitedrop)
install(FILES ${generated}/sitedrop.logrotate DESTINATION ${SITEDROP_LOGROTATE_DIR} RENAME sitedrop)
install(FILES ${generated}/sitedrop.service DESTINATION ${SITEDROP_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/site/index.html DESTINATION ${SITEDROP_WWW_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/deploy.md ${PROJECT_SOURCE_DIR}/docs/server.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sitedrop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "sitedrop developers <sitedrop@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stores files uploaded from an HTML form (ISAPI extension and HTTP server)")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "sitedrop stores one file uploaded from an HTML form under the rules of the site that the\n"
       "request's Host header names, and answers with a page made from the site's templates.\n"
       "This package holds the extension library, sitedrop-server and a systemd service.")
# sitedrop_<version>_<architecture>.deb, the architecture dpkg's own (amd64 here).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the binaries need, found by dpkg-shlibdeps; adduser makes the service's user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${generated}/conffiles ${generated}/postinst ${generated}/prerm
    ${generated}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package's paths are absolute (/etc, /var): install them below the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
