# What `cmake --install` puts in place, and the Debian package CPack makes of it
# (scripts/package). Only the client and its documentation: no test, benchmark or test server.
include(GNUInstallDirs)

set(_contact "zimbrel Drive client developers <drive-client@zimbrel.example>")

# The client's own rule is beside its target (clients/linux); the documentation is the project's.
# Debian names a package's licence file "copyright".
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(_licence LICENSE LICENSE.md COPYING)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${_licence})
    install(FILES ${CMAKE_SOURCE_DIR}/${_licence} DESTINATION ${CMAKE_INSTALL_DOCDIR}
            RENAME copyright)
    break()
  endif()
endforeach()

# Debian wants a changelog beside them, in its own format, compressed without a time stamp. The
# day of the configure (or of SOURCE_DATE_EPOCH) dates the one entry.
string(TIMESTAMP _today "%a, %d %b %Y 00:00:00 +0000" UTC)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog CONTENT
"zimbrel-drive-client (${PROJECT_VERSION}) stable; urgency=medium

  * Version ${PROJECT_VERSION}.

 -- ${_contact}  ${_today}
")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/doc/changelog -c
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/doc/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zimbrel-drive-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${_contact})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-sync client for the zimbrel drive service")
# Debian's description lines stay within 80 columns; CPack does not wrap them.
set(CPACK_PACKAGE_DESCRIPTION
    "One program, zimbrel-drive-client, is both a command-line tool and the
per-user daemon that keeps local folders in step with the user's personal
drive and team folders: it splits changed files into content-defined chunks,
uploads only what the server lacks and follows the server's change feeds.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A umask of the build machine must not leak into the package's folders.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zimbrel.example/drive)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Secret Service store runs secret-tool; without it the client keeps secrets in a file.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libsecret-tools)

include(CPack)

if(ZIMBREL_BUILD_TESTS)
  # Packages this build's client, unpacks it in a temp folder and runs it from there. A sanitizer
  # build's client is large: packing, stripping and lintian take minutes on a busy machine.
  add_test(NAME package COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package --check ${CMAKE_BINARY_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 900)
endif()
