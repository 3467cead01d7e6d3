# Installation layout and the Debian package (scripts/package runs cpack with it).
include(GNUInstallDirs)

install(TARGETS tavo-openapi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tavo-openapi-bind)
  install(TARGETS tavo-openapi-bind RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/tavo-openapi.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/tavo-openapi.sysusers
        DESTINATION lib/sysusers.d RENAME tavo-openapi.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The operators' pages; the developers' one stays in the source tree.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md"
        PATTERN "developing.md" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog and the manual pages, compressed as Debian has them (gzip -9n: no name, no time).
set(TAVO_PACKAGE_GZ ${CMAKE_BINARY_DIR}/package-gz)
set(TAVO_PACKAGE_GZ_FILES changelog:${CMAKE_SOURCE_DIR}/packaging/debian/changelog
    tavo-openapi.1:${CMAKE_SOURCE_DIR}/packaging/debian/man/tavo-openapi.1
    tavo-openapi-bind.1:${CMAKE_SOURCE_DIR}/packaging/debian/man/tavo-openapi-bind.1)
set(TAVO_PACKAGE_GZ_OUTPUTS "")
foreach(entry ${TAVO_PACKAGE_GZ_FILES})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 source)
  add_custom_command(OUTPUT ${TAVO_PACKAGE_GZ}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVO_PACKAGE_GZ}
                     COMMAND gzip -9nc ${source} > ${TAVO_PACKAGE_GZ}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  list(APPEND TAVO_PACKAGE_GZ_OUTPUTS ${TAVO_PACKAGE_GZ}/${name}.gz)
endforeach()
add_custom_target(tavo-package-docs ALL DEPENDS ${TAVO_PACKAGE_GZ_OUTPUTS})
install(FILES ${TAVO_PACKAGE_GZ}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${TAVO_PACKAGE_GZ}/tavo-openapi.1.gz ${TAVO_PACKAGE_GZ}/tavo-openapi-bind.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Sections a program does not need at run time (compiler notes and identifications).
foreach(program tavo-openapi tavo-openapi-bind)
  install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo-openapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TAVO OpenAPI local query gateway for the store's POS devices")
set(CPACK_PACKAGE_CONTACT "TAVO OpenAPI maintainers <maintainers@tavo-openapi.example>")
set(CPACK_PACKAGE_DESCRIPTION "The gateway finds the POS devices of its store on the local network by
UDP multicast and by asking a POS, signs store staff in through the
platform's cloud gateway, and answers read-only OpenAPI queries (HTTP
Basic) from the store's accounting and reporting programs by relaying
them, signed, to the POS that holds the data. Its bilingual web console
lists the devices, documents the queries and manages the OpenAPI
credentials.

The package installs the service as a systemd unit run by its own user,
with its state in /var/lib/tavo-openapi, and the tool that binds it to
its store.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/dist)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
