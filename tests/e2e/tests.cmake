mbx_add_test(bridge_e2e_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/CommandLineTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/LifecycleTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/HandlerTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/OutputTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ScriptsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/OperationsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ManualPageTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/DocsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/SettingsFileTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/UdpTest.cpp
    LIBS ipbus_headers
    LABELS e2e)
add_dependencies(bridge_e2e_tests mailbox-bridge mailbox-sim mailbox-bench)
target_compile_definitions(bridge_e2e_tests PRIVATE MBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                    MBX_PROJECT_VERSION="${PROJECT_VERSION}"
                                                    MBX_MAN_DIR="${MBX_MAN_DIR}")

# Figures, not a test: the UDP side's round trips beside the TCP side's, and the TCP side beside
# a UDP flood (see the program's header).
add_executable(udp_bridge_bench ${CMAKE_CURRENT_SOURCE_DIR}/e2e/UdpBench.cpp)
target_link_libraries(udp_bridge_bench PRIVATE test_support)
set_target_properties(udp_bridge_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(udp_bridge_bench mailbox-bridge mailbox-sim)

# Loaded into the bridge by LifecycleTest: a request for statistics before any constructor runs.
# A statically linked bridge loads no library (and a shared one cannot be linked with -static).
if(MBX_STATIC)
    target_compile_definitions(bridge_e2e_tests PRIVATE MBX_EARLY_REQUEST_PATH="")
else()
    add_library(mbx_early_request SHARED ${CMAKE_CURRENT_SOURCE_DIR}/e2e/EarlyStatisticsRequest.cpp)
    add_dependencies(bridge_e2e_tests mbx_early_request)
    target_compile_definitions(bridge_e2e_tests PRIVATE
        MBX_EARLY_REQUEST_PATH="$<TARGET_FILE:mbx_early_request>")
endif()
