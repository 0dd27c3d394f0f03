# Reliability: load, faults and shutdown against the real bridge and simulator processes. They
# wait on the events they test, with time-outs only as guards, and run beside the other tests:
# the bounds they assert (a bystander's round trip, an accept, a stop) are far above what the
# work takes, also when another suite runs on the same processors.
add_library(reliability_support STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/reliability/BridgeRig.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/reliability/Clients.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ReliabilityFixture.cpp)
target_include_directories(reliability_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/reliability)
target_link_libraries(reliability_support PUBLIC test_support)

mbx_add_test(bridge_reliability_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/SoakTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ConnectionLoadTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ShutdownTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/BadInputTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/IsolationTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/UdpLoadTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/LateReplySoakTest.cpp
    LIBS reliability_support bridge_core
    LABELS e2e reliability)
add_dependencies(bridge_reliability_tests mailbox-bridge mailbox-sim)

# Capacity: a thousand connections, or thousands a second, whose memory and log the tests measure.
# Each runs alone, so that it leaves the other tests their descriptors, threads and processors
# and its figures are the bridge's own.
mbx_add_test(bridge_capacity_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/OutputLoadTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ReplyMemoryTest.cpp
    LIBS reliability_support bridge_core
    LABELS e2e reliability
    SERIAL)
add_dependencies(bridge_capacity_tests mailbox-bridge mailbox-sim)
