# Unit tests of the load generator's pieces (no other program needed).
mbx_add_test(bench_unit_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/BenchOptionsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/FaultyEchoServer.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/FaultyUdpTarget.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/FrameEchoServerTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/LatencyRecorderTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/TargetSessionTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/UdpRelayTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/UdpSessionTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/WorkloadTest.cpp
    LIBS mailbox_bench_core ipbus_sim
    LABELS unit)
target_include_directories(bench_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)

# The program end to end, against its own --serve stand-in and against faulty servers; over UDP
# against a faulty UDP target, through its own relay.
mbx_add_test(bench_program_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/BenchProcess.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/BenchProgramTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/FaultyEchoServer.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/FaultyUdpTarget.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/UdpProgramTest.cpp
    LIBS mailbox_bench_core ipbus_sim mbx_header_libraries
    LABELS e2e)
target_include_directories(bench_program_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)
add_dependencies(bench_program_tests mailbox-bench)

# The program through mailbox-bridge and mailbox-sim, over TCP and UDP.
mbx_add_test(bench_bridge_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/BenchBridgeTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/BenchProcess.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bench/BenchUdpBridgeTest.cpp
    LIBS mbx_header_libraries
    LABELS e2e)
target_include_directories(bench_bridge_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/bench)
add_dependencies(bench_bridge_tests mailbox-bench mailbox-bridge mailbox-sim)
