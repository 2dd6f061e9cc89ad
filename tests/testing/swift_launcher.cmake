# nimbrel_testing_swift: testing::SwiftStore, a one-node Swift with its S3 interface for a test.
add_library(nimbrel_testing_swift STATIC ${CMAKE_CURRENT_LIST_DIR}/swift_launcher.cpp)
target_include_directories(nimbrel_testing_swift PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(nimbrel_testing_swift PUBLIC nimbrel_base)
target_compile_definitions(nimbrel_testing_swift
                           PRIVATE NIMBREL_SWIFT_STORE_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/swift-store.sh")
nimbrel_warnings(nimbrel_testing_swift)
