# nimbrel_testing_server: testing::ServerProcess, which runs the real nimbrel-server for a test.
# Linking it is all a test needs: the binary's path comes with it as NIMBREL_SERVER_BIN.
if(TARGET nimbrel-server)
  add_library(nimbrel_testing_server STATIC ${CMAKE_CURRENT_LIST_DIR}/server_launcher.cpp)
  target_include_directories(nimbrel_testing_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(nimbrel_testing_server PUBLIC nimbrel_base nimbrel_testing_postgres)
  target_compile_definitions(nimbrel_testing_server PUBLIC NIMBREL_SERVER_BIN="$<TARGET_FILE:nimbrel-server>")
  add_dependencies(nimbrel_testing_server nimbrel-server)
  nimbrel_warnings(nimbrel_testing_server)
endif()
