# Reliability: load, faults and shutdown against the real bridge and simulator processes. They
# wait on the events they test, with time-outs only as guards, and run beside the other tests:
# the bounds they assert (a bystander's round trip, an accept, a stop) are far above what the
# work takes, also when another suite runs on the same processors.
mbx_add_test(bridge_reliability_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/BridgeRig.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/Clients.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ReliabilityFixture.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/SoakTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ConnectionLoadTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/ShutdownTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/BadInputTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/IsolationTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/reliability/LateReplySoakTest.cpp
    LIBS bridge_core
    LABELS e2e reliability)
add_dependencies(bridge_reliability_tests mailbox-bridge mailbox-sim)
