# nimbrel_testing_memory_secrets: testing::MemorySecrets, a secret store held in memory.
if(TARGET nimbrel_auth)
  add_library(nimbrel_testing_memory_secrets INTERFACE)
  target_include_directories(nimbrel_testing_memory_secrets INTERFACE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(nimbrel_testing_memory_secrets INTERFACE nimbrel_auth)
endif()
