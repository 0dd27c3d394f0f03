# Run by `cmake --install` (and by CPack): installs the systemd unit and the settings file with
# paths fitted to the prefix of this install. Expects MBX_PACKAGING_DIR and MBX_INSTALL_WORK_DIR.
# The settings go to <etc>/default/ (Debian's place) unless the environment of the install says
# MBX_SETTINGS_DIR=sysconfig (the place of Enterprise Linux and Fedora).
set(_mbx_prefix "${CMAKE_INSTALL_PREFIX}")
if(_mbx_prefix STREQUAL "/usr")
    set(_mbx_etc /etc)
else()
    set(_mbx_etc "${_mbx_prefix}/etc")
endif()
set(_mbx_settings_dir "$ENV{MBX_SETTINGS_DIR}")
if(_mbx_settings_dir STREQUAL "")
    set(_mbx_settings_dir default)
elseif(NOT _mbx_settings_dir MATCHES "^(default|sysconfig)$")
    message(FATAL_ERROR "MBX_SETTINGS_DIR must be default or sysconfig, not '${_mbx_settings_dir}'")
endif()

# The unit in packaging/ is written for the prefix /usr; other prefixes get their own paths.
file(READ "${MBX_PACKAGING_DIR}/mailbox-bridge.service" _mbx_unit)
string(REPLACE "/usr/bin/mailbox-bridge" "${_mbx_prefix}/bin/mailbox-bridge" _mbx_unit "${_mbx_unit}")
string(REPLACE "/usr/share/doc/" "${_mbx_prefix}/share/doc/" _mbx_unit "${_mbx_unit}")
string(REPLACE "/etc/default/mailbox-bridge" "${_mbx_etc}/${_mbx_settings_dir}/mailbox-bridge" _mbx_unit "${_mbx_unit}")
file(MAKE_DIRECTORY "${MBX_INSTALL_WORK_DIR}")
file(WRITE "${MBX_INSTALL_WORK_DIR}/mailbox-bridge.service" "${_mbx_unit}")
file(INSTALL "${MBX_INSTALL_WORK_DIR}/mailbox-bridge.service"
     DESTINATION "${_mbx_prefix}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Settings: never overwrite what the user has set.
set(_mbx_settings "$ENV{DESTDIR}${_mbx_etc}/${_mbx_settings_dir}/mailbox-bridge")
if(EXISTS "${_mbx_settings}")
    set(_mbx_settings_name mailbox-bridge.new)
    message(STATUS "Kept: ${_mbx_settings} (the default settings are in mailbox-bridge.new beside it)")
else()
    set(_mbx_settings_name mailbox-bridge)
endif()
file(INSTALL "${MBX_PACKAGING_DIR}/mailbox-bridge.default"
     DESTINATION "${_mbx_etc}/${_mbx_settings_dir}" RENAME ${_mbx_settings_name}
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The system user, for systems that create users with systemd-sysusers.
file(INSTALL "${MBX_PACKAGING_DIR}/mailbox-bridge.sysusers"
     DESTINATION "${_mbx_prefix}/lib/sysusers.d" RENAME mailbox-bridge.conf
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
