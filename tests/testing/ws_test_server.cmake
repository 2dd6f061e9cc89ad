# nimbrel_testing_ws_server: testing::WsTestServer, a bare WebSocket server for the event-stream
# faults the real service does not produce on demand.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
add_library(nimbrel_testing_ws_server STATIC ${CMAKE_CURRENT_LIST_DIR}/ws_test_server.cpp)
target_include_directories(nimbrel_testing_ws_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(nimbrel_testing_ws_server PUBLIC Threads::Threads PRIVATE OpenSSL::Crypto)
nimbrel_warnings(nimbrel_testing_ws_server)
