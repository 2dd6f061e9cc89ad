# nimbrel_testing_tls_server: testing::SelfSignedTlsServer, an openssl s_server with a throw-away
# certificate, for tests that a client refuses or accepts a certificate as it should.
add_library(nimbrel_testing_tls_server STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_server.cpp)
target_include_directories(nimbrel_testing_tls_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
nimbrel_warnings(nimbrel_testing_tls_server)
