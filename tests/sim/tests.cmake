# Tests of mailbox-sim: the IPbus target, options and geometry as tables, the endpoint on a real
# shared file with a bridge-like peer, then the program alone and together with mailbox-bridge.
add_library(sim_test_support STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/sim/IpbusPackets.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sim/MailboxPeer.cpp)
target_include_directories(sim_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/sim)
target_link_libraries(sim_test_support PUBLIC ipbus_headers)

mbx_add_test(sim_unit_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/IpbusTargetTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/SimOptionsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/SparseMemoryTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/WriteRefusalReportTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/MailboxEndpointTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/AddressTableTest.cpp
    LIBS ipbus_sim sim_test_support
    LABELS unit)
target_compile_definitions(sim_unit_tests PRIVATE MBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

mbx_add_test(sim_program_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sim/SimProgramTest.cpp
    LIBS sim_test_support
    LABELS e2e)
add_dependencies(sim_program_tests mailbox-sim)

mbx_add_test(sim_bridge_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/SimBridgeTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/sim/SimAddressSpaceTest.cpp
    LIBS sim_test_support
    LABELS e2e)
add_dependencies(sim_bridge_tests mailbox-sim mailbox-bridge)

# Figures, not a test: what the IPbus target costs per word (see the program's header).
add_executable(ipbus_target_bench ${CMAKE_CURRENT_SOURCE_DIR}/sim/IpbusTargetBench.cpp)
target_link_libraries(ipbus_target_bench PRIVATE ipbus_sim ipbus_headers tool_command_line)
set_target_properties(ipbus_target_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
