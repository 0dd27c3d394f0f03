# The tools and their tests use two header-only libraries from Debian: CLI11 (libcli11-dev) for
# the command lines and nlohmann/json (nlohmann-json3-dev) for JSON. The bridge uses neither.
#
# Both install into the host's /usr/include, which a cross compiler must not search: its C
# library headers would shadow the target's. So the target mbx_header_libraries puts a directory
# of the build tree on the include path (-isystem) that holds only two symlinks, CLI and
# nlohmann; native and cross builds take them the same way.
set(MBX_CLI11_INCLUDE_DIR "" CACHE PATH "Directory holding CLI/CLI.hpp (default: found in /usr/include)")
set(MBX_JSON_INCLUDE_DIR "" CACHE PATH "Directory holding nlohmann/json.hpp (default: found in /usr/include)")

# Sets <variable> to the directory that holds <header>, or stops with the package to install.
function(mbx_find_header_library variable header package)
    if(${variable})
        set(found_directory ${${variable}})
    else()
        # Searched outside the cross build's root path: these headers come from the host.
        find_path(found_directory ${header} PATHS /usr/include /usr/local/include
                  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    endif()
    if(NOT found_directory OR NOT EXISTS "${found_directory}/${header}")
        message(FATAL_ERROR "${header} not found: install Debian's ${package} "
                            "(apt-get install ${package}), or set ${variable}")
    endif()
    set(${variable} ${found_directory} PARENT_SCOPE)
    unset(found_directory CACHE)
endfunction()

mbx_find_header_library(MBX_CLI11_INCLUDE_DIR CLI/CLI.hpp libcli11-dev)
mbx_find_header_library(MBX_JSON_INCLUDE_DIR nlohmann/json.hpp nlohmann-json3-dev)

set(MBX_HEADER_LINKS_DIR ${CMAKE_BINARY_DIR}/header-libraries)
file(MAKE_DIRECTORY ${MBX_HEADER_LINKS_DIR})
file(CREATE_LINK ${MBX_CLI11_INCLUDE_DIR}/CLI ${MBX_HEADER_LINKS_DIR}/CLI SYMBOLIC)
file(CREATE_LINK ${MBX_JSON_INCLUDE_DIR}/nlohmann ${MBX_HEADER_LINKS_DIR}/nlohmann SYMBOLIC)

add_library(mbx_header_libraries INTERFACE)
target_include_directories(mbx_header_libraries SYSTEM INTERFACE ${MBX_HEADER_LINKS_DIR})
