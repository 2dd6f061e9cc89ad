# testing::FaultFileSystem: the sync folder's file system with chosen calls failing (full disk,
# short writes, I/O errors), wrapped around the real one.
if(TARGET nimbrel_fs)
  add_library(nimbrel_testing_fault_fs STATIC ${CMAKE_CURRENT_LIST_DIR}/fault_file_system.cpp)
  target_include_directories(nimbrel_testing_fault_fs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(nimbrel_testing_fault_fs PUBLIC nimbrel_fs)
  nimbrel_warnings(nimbrel_testing_fault_fs)
endif()
