mbx_add_test(bridge_e2e_tests
    SOURCES
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/CommandLineTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/LifecycleTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/HandlerTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/OutputTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ScriptsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/OperationsTest.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ManualPageTest.cpp
    LABELS e2e)
add_dependencies(bridge_e2e_tests mailbox-bridge mailbox-sim mailbox-bench)
target_compile_definitions(bridge_e2e_tests PRIVATE MBX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                    MBX_PROJECT_VERSION="${PROJECT_VERSION}"
                                                    MBX_MAN_DIR="${MBX_MAN_DIR}")

# Loaded into the bridge by LifecycleTest: a request for statistics before any constructor runs.
add_library(mbx_early_request SHARED ${CMAKE_CURRENT_SOURCE_DIR}/e2e/EarlyStatisticsRequest.cpp)
add_dependencies(bridge_e2e_tests mbx_early_request)
target_compile_definitions(bridge_e2e_tests PRIVATE
    MBX_EARLY_REQUEST_PATH="$<TARGET_FILE:mbx_early_request>")
