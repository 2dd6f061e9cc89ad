# nimbrel_testing_postgres: testing::PostgresProcess, a private PostgreSQL server for a test.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
add_library(nimbrel_testing_postgres STATIC ${CMAKE_CURRENT_LIST_DIR}/postgres_launcher.cpp)
target_include_directories(nimbrel_testing_postgres PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(nimbrel_testing_postgres PUBLIC nimbrel_base PkgConfig::LIBPQ Threads::Threads)
nimbrel_warnings(nimbrel_testing_postgres)
