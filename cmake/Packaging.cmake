# Install layout of the board's service files, and the Debian packages (CPack, generator DEB).
#
# The programs install themselves to <prefix>/bin (their own CMakeLists), their manual pages to
# <prefix>/share/man (ManualPages.cmake). Added here:
#   <prefix>/lib/systemd/system/mailbox-bridge.service   the service (paths fitted to the prefix)
#   <prefix>/lib/sysusers.d/mailbox-bridge.conf          its system user, for systemd-sysusers
#   <etc>/default/mailbox-bridge                        its settings (port, mailbox address, ...)
#   <prefix>/share/doc/mailbox-bridge/                  README.md, copyright, changelog.gz
#   <prefix>/share/doc/mailbox-bridge/docs/             the documents that README.md links to
#   <prefix>/share/lintian/overrides/mailbox-bridge     static builds: what lintian may not flag
# where <etc> is /etc for the prefix /usr (the packages) and <prefix>/etc otherwise. An existing
# settings file is never overwritten by `cmake --install`: the new one is put beside it as
# mailbox-bridge.new. With MBX_SETTINGS_DIR=sysconfig in the environment of `cmake --install`,
# the settings go to <etc>/sysconfig/ instead, and the unit reads them there (the RPM's layout).
# The lintian overrides are the component "debian"; everything else is "Unspecified".
#
# Packages: configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then `cpack -G DEB` in the build
# tree; scripts/package.sh does this for amd64 and arm64, and builds the RPMs from
# packaging/rpm/mailbox-bridge.spec on a staged install.

include(GNUInstallDirs)

set(MBX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
get_filename_component(MBX_PACKAGING_DIR ${MBX_PACKAGING_DIR} ABSOLUTE)

# --- Install rules -------------------------------------------------------------------------
# The unit and the settings file are placed by a script run at install time, so that their
# paths follow the prefix given then (`cmake --install <dir> --prefix <p>`), and DESTDIR.
install(CODE "set(MBX_PACKAGING_DIR \"${MBX_PACKAGING_DIR}\")
set(MBX_INSTALL_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/mbx-install\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/InstallServiceFiles.cmake)

set(MBX_DOC_FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${MBX_PACKAGING_DIR}/copyright)
foreach(doc IN LISTS MBX_DOC_FILES)
    if(EXISTS ${doc})
        install(FILES ${doc} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mailbox-bridge)
    endif()
endforeach()
# Beside the README, where its links (docs/...) find them.
set(MBX_DOC_PAGES board.md mailbox.md bad-input.md developing.md performance.md)
list(TRANSFORM MBX_DOC_PAGES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/docs/)
install(FILES ${MBX_DOC_PAGES} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mailbox-bridge/docs)

# The changelog, compressed as Debian wants a native package's (gzip -9n: the same bytes for the
# same text; MBX_GZIP comes from ManualPages.cmake).
set(MBX_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/mbx-doc/changelog.gz)
add_custom_command(
    OUTPUT ${MBX_CHANGELOG_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/mbx-doc
    COMMAND ${CMAKE_COMMAND} -E copy ${MBX_PACKAGING_DIR}/changelog ${CMAKE_CURRENT_BINARY_DIR}/mbx-doc/changelog
    COMMAND ${MBX_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/mbx-doc/changelog
    DEPENDS ${MBX_PACKAGING_DIR}/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS ${MBX_CHANGELOG_GZ})
install(FILES ${MBX_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mailbox-bridge)

if(MBX_STATIC)
    install(FILES ${MBX_PACKAGING_DIR}/debian/lintian-overrides.static
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME mailbox-bridge
            COMPONENT debian)
endif()

# --- Debian package --------------------------------------------------------------------------
set(MBX_DEB_MAINTAINER "mailbox-bridge developers <mailbox-bridge@example.org>"
    CACHE STRING "Maintainer field of the Debian package (Name <address>)")
set(MBX_DEB_CROSS_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)"
    CACHE STRING "Depends of a dynamically linked package built with a cross compiler")

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(MBX_SETTINGS_FILE /etc/default/mailbox-bridge)
else()
    set(MBX_SETTINGS_FILE ${CMAKE_INSTALL_PREFIX}/etc/default/mailbox-bridge)
endif()
set(MBX_DEB_CONTROL_DIR ${CMAKE_CURRENT_BINARY_DIR}/mbx-deb-control)
file(MAKE_DIRECTORY ${MBX_DEB_CONTROL_DIR})
file(WRITE ${MBX_DEB_CONTROL_DIR}/conffiles "${MBX_SETTINGS_FILE}\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mailbox-bridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mailbox-bridge developers")
set(CPACK_PACKAGE_CONTACT "${MBX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Long description, wrapped as dpkg shows it.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "mailbox-bridge serves IPbus control software over TCP and UDP and passes each\n"
    "packet to the firmware through a mailbox in physical memory, mapped from\n"
    "/dev/mem. It runs on the board as the systemd service mailbox-bridge, with\n"
    "its port and mailbox address in /etc/default/mailbox-bridge.\n"
    "The package also carries mailbox-sim, a firmware simulator over a file,\n"
    "and mailbox-bench, a load and latency client.")
# Stage with DESTDIR at the configured prefix, so /etc/default lands in the package as /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MBX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

# Depends: none for static programs; computed by dpkg-shlibdeps for a native dynamic build; a
# fixed list for a dynamic cross build (dpkg-shlibdeps cannot read the target's libraries here).
# passwd: the postinst creates the service's system user with useradd.
if(MBX_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
elseif(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${MBX_DEB_CROSS_DEPENDS}, passwd")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
endif()

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${MBX_DEB_CONTROL_DIR}/conffiles
    ${MBX_PACKAGING_DIR}/debian/postinst
    ${MBX_PACKAGING_DIR}/debian/prerm
    ${MBX_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `cpack --config CPackSourceConfig.cmake`: the sources alone, without build trees or git data.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "^${PROJECT_SOURCE_DIR}/build" "^${PROJECT_SOURCE_DIR}/out/" "\\\\.swp$")

include(CPack)
