# Install rules and the Debian package (cpack -G DEB, or scripts/package.sh).
#
# With the prefix /usr (the package's) the files land as a Debian system expects them:
#   /usr/sbin/sitedrop-server, /usr/bin/sitedrop-check, /usr/sbin/sitedrop-check-service
#   /usr/lib/sitedrop/sitedrop.so and sitedrop.ini, a link to the settings in /etc/sitedrop/
#   /etc/sitedrop/{sitedrop.ini,ok.html,error.html,413.html}, /etc/default/sitedrop, /etc/logrotate.d/sitedrop
#   /lib/systemd/system/sitedrop.service
#   /var/lib/sitedrop/www (the served root, with the example form; uploads/ below it is made by postinst)
#   /usr/share/man/man{1,5,8}: sitedrop-check(1), sitedrop.ini(5), sitedrop-server(8)
#   /usr/share/doc/sitedrop: README.md, docs/*.md (where the README's links lead), changelog.Debian.gz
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
# The example site's unfinished resumable uploads: on the storage root's file system, outside the served root.
set(SITEDROP_RESUME_DIR "${SITEDROP_STATE_DIR}/resume")
set(SITEDROP_LOG_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/sitedrop")
set(SITEDROP_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(SITEDROP_SERVER_PATH "${CMAKE_INSTALL_FULL_SBINDIR}/sitedrop-server")
set(SITEDROP_CHECK_PATH "${CMAKE_INSTALL_FULL_BINDIR}/sitedrop-check")
# The service checks its settings before it starts, as the user it runs as and in its sandbox (so DirRoot's
# write access is the service's own), when the checker is part of the build.
if(TARGET sitedrop-check)
  set(SITEDROP_EXEC_START_PRE "ExecStartPre=${SITEDROP_CHECK_PATH} --root \${SITEDROP_ROOT} ${SITEDROP_SETTINGS_FILE}\n")
else()
  set(SITEDROP_EXEC_START_PRE "")
endif()

# The package's version: the project's, and for a build from a git clone the time (UTC) and the hash of its
# commit, so that the package of a later commit upgrades an earlier one: 1.0+git20261224232521.27f8324.
# Without git (a tree without history) it is the project's version alone; SITEDROP_PACKAGE_VERSION, when
# given, is taken as it is (a release).
set(SITEDROP_PACKAGE_VERSION "" CACHE STRING "The package's version; empty: the project's with the commit's")
find_package(Git QUIET)
set(commit "")
if(GIT_FOUND)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1
                          --format=%cd|%cD|%h|%H --date=format-local:%Y%m%d%H%M%S
                  OUTPUT_VARIABLE commit RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9]+\\|")
    set(commit "")
  endif()
endif()
if(commit)
  string(REPLACE "|" ";" commit "${commit}")
  list(GET commit 0 commit_stamp)
  list(GET commit 1 commit_date)
  list(GET commit 2 commit_short)
  list(GET commit 3 commit_hash)
  set(package_version "${PROJECT_VERSION}+git${commit_stamp}.${commit_short}")
else()
  set(package_version "${PROJECT_VERSION}")
endif()
if(SITEDROP_PACKAGE_VERSION)
  set(package_version "${SITEDROP_PACKAGE_VERSION}")
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
foreach(file sitedrop.ini sitedrop.default sitedrop.logrotate sitedrop.service postinst prerm postrm
             sitedrop-check-service)
  configure_file(${packaging}/${file}.in ${generated}/${file} @ONLY)
endforeach()

# Debian's changelog: packaging/changelog, under an entry for this very build when it is a commit's.
file(READ ${packaging}/changelog changelog)
if(commit AND NOT SITEDROP_PACKAGE_VERSION)
  string(PREPEND changelog "sitedrop (${package_version}) UNRELEASED; urgency=medium\n\n"
         "  * Built from commit ${commit_hash}.\n\n -- sitedrop developers <sitedrop@localhost>  ${commit_date}\n\n")
endif()
file(WRITE ${generated}/changelog.Debian "${changelog}")
execute_process(COMMAND gzip -9nf ${generated}/changelog.Debian COMMAND_ERROR_IS_FATAL ANY)

# The man pages, from docs/man/*.md (the programs' own --help text in them) by go-md2man, compressed as
# Debian has them. Without go-md2man (scripts/deps.sh package installs it) the build has none.
find_program(SITEDROP_MD2MAN go-md2man)
set(man_pages "")
if(SITEDROP_MD2MAN)
  # The pages' date: the commit's month ("December 2026").
  set(man_date "")
  if(commit)
    string(SUBSTRING "${commit_stamp}" 0 4 year)
    string(SUBSTRING "${commit_stamp}" 4 2 month)
    math(EXPR month "${month} - 1")
    set(month_names January February March April May June July August September October November December)
    list(GET month_names ${month} month)
    set(man_date "${month} ${year}")
  endif()
  foreach(page sitedrop-server.8 sitedrop-check.1 sitedrop.ini.5)
    set(help "")
    if(page STREQUAL "sitedrop-server.8")
      set(help $<TARGET_FILE:sitedrop-server>)
    elseif(page STREQUAL "sitedrop-check.1" AND TARGET sitedrop-check)
      set(help $<TARGET_FILE:sitedrop-check>)
    endif()
    add_custom_command(OUTPUT ${generated}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/docs/man/${page}.md -DOUTPUT=${generated}/man/${page}
              -DMD2MAN=${SITEDROP_MD2MAN} "-DHELP=${help}" "-DVERSION=${PROJECT_VERSION}" "-DDATE=${man_date}"
              -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.md ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake ${help}
      VERBATIM)
    list(APPEND man_pages ${generated}/man/${page}.gz)
    string(REGEX REPLACE ".*\\." "" section "${page}")
    install(FILES ${generated}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(man ALL DEPENDS ${man_pages})
else()
  message(STATUS "go-md2man not found: no man pages")
endif()
file(CREATE_LINK "${SITEDROP_SETTINGS_FILE}" "${generated}/sitedrop.ini.link" SYMBOLIC)
file(WRITE ${generated}/conffiles
     "${SITEDROP_SETTINGS_FILE}\n${SITEDROP_CONFIG_DIR}/ok.html\n${SITEDROP_CONFIG_DIR}/error.html\n"
     "${SITEDROP_CONFIG_DIR}/413.html\n"
     "${SITEDROP_DEFAULT_FILE}\n${SITEDROP_LOGROTATE_DIR}/sitedrop\n")

install(TARGETS sitedrop-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET sitedrop-check)
  install(TARGETS sitedrop-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(PROGRAMS ${generated}/sitedrop-check-service DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()
install(TARGETS sitedrop LIBRARY DESTINATION ${SITEDROP_MODULE_INSTALL_DIR})
install(FILES ${generated}/sitedrop.ini.link DESTINATION ${SITEDROP_MODULE_INSTALL_DIR} RENAME sitedrop.ini)
install(FILES ${generated}/sitedrop.ini ${PROJECT_SOURCE_DIR}/site/ok.html ${PROJECT_SOURCE_DIR}/site/error.html
              ${PROJECT_SOURCE_DIR}/site/413.html
        DESTINATION ${SITEDROP_CONFIG_DIR})
install(FILES ${generated}/sitedrop.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME sitedrop)
install(FILES ${generated}/sitedrop.logrotate DESTINATION ${SITEDROP_LOGROTATE_DIR} RENAME sitedrop)
install(FILES ${generated}/sitedrop.service DESTINATION ${SITEDROP_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/site/index.html ${PROJECT_SOURCE_DIR}/site/tus.min.js
              ${PROJECT_SOURCE_DIR}/site/tus-js-client.LICENSE
        DESTINATION ${SITEDROP_WWW_DIR})
# The documents keep the repository's layout, so that the README's links lead to them.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${generated}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md ${PROJECT_SOURCE_DIR}/docs/server.md
              ${PROJECT_SOURCE_DIR}/docs/extension.md ${PROJECT_SOURCE_DIR}/docs/windows.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sitedrop)
set(CPACK_PACKAGE_VERSION ${package_version})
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
