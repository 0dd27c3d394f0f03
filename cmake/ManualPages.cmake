# Manual pages: docs/man/<page>.<section>.in, with the project's version filled in, land in
# <build>/man/<page>.<section>, and compressed (gzip -9n, as both package formats want them) in
# <build>/man/<page>.<section>.gz, which installs to <prefix>/share/man/man<section>/.
# The test ManualPages compares each page's options with its program's --help.

include(GNUInstallDirs)

find_program(MBX_GZIP gzip)
if(NOT MBX_GZIP)
    message(FATAL_ERROR "gzip not found: it compresses the manual pages (apt-get install gzip)")
endif()

set(MBX_MAN_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../docs/man)
get_filename_component(MBX_MAN_SOURCE_DIR ${MBX_MAN_SOURCE_DIR} ABSOLUTE)
set(MBX_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(MBX_MAN_PAGES mailbox-bridge.8 mailbox-sim.1 mailbox-bench.1)

set(_mbx_compressed_pages "")
foreach(page IN LISTS MBX_MAN_PAGES)
    configure_file(${MBX_MAN_SOURCE_DIR}/${page}.in ${MBX_MAN_DIR}/${page} @ONLY)
    # -n keeps the name and time out of the header, so the same page compresses to the same bytes.
    add_custom_command(
        OUTPUT ${MBX_MAN_DIR}/${page}.gz
        COMMAND ${MBX_GZIP} -9nf -k ${MBX_MAN_DIR}/${page}
        DEPENDS ${MBX_MAN_DIR}/${page}
        COMMENT "Compressing manual page ${page}"
        VERBATIM)
    list(APPEND _mbx_compressed_pages ${MBX_MAN_DIR}/${page}.gz)
    string(REGEX REPLACE "^.*\\." "" section ${page})
    install(FILES ${MBX_MAN_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manual-pages ALL DEPENDS ${_mbx_compressed_pages})
