# A clock whose time the test advances, for every delay of the daemon.
add_library(nimbrel_testing_fake_clock STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_clock.cpp)
target_include_directories(nimbrel_testing_fake_clock PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(nimbrel_testing_fake_clock PUBLIC nimbrel_base)
nimbrel_warnings(nimbrel_testing_fake_clock)
