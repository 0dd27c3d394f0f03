mbx_add_test(bridge_unit_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/BusErrorReportTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/ConnectionMemoryTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/MemoryWindowTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/TCPSocketTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/TimedLockTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/FramingTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/IpbusReplyCheckTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/MailboxTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/TraceTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/OperationsUnitTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/UdpUnitTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/OutputLogTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/bridge/SignalBlockTest.cpp
    LIBS bridge_core
    LABELS unit)

# The fill character is process-wide and changes once; its test needs a process of its own.
mbx_add_test(bridge_trace_fill_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge/TraceFillTest.cpp
    LIBS bridge_core
    LABELS unit)
