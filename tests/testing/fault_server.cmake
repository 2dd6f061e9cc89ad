# A small fault-injecting HTTP server on a loopback port (statuses, short or endless bodies, stalls).
add_library(nimbrel_testing_fault_server STATIC ${CMAKE_CURRENT_LIST_DIR}/fault_http_server.cpp)
target_include_directories(nimbrel_testing_fault_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(nimbrel_testing_fault_server PUBLIC Threads::Threads)
nimbrel_warnings(nimbrel_testing_fault_server)
