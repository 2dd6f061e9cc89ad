# nimbrel_testing_tcp_relay: a loopback relay in front of a real server that counts the connections a
# client opens.
add_library(nimbrel_testing_tcp_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_relay.cpp)
target_include_directories(nimbrel_testing_tcp_relay PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(nimbrel_testing_tcp_relay PUBLIC Threads::Threads)
nimbrel_warnings(nimbrel_testing_tcp_relay)
