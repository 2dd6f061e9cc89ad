#pragma once

#include <sys/types.h>

#include <string>

namespace testing {

// A TLS server for tests of certificate checking: `openssl s_server` on 127.0.0.1 port 0 with a
// fresh self-signed certificate for the address 127.0.0.1, answering HTTP with a status page.
// port() is 0 when it could not start (openssl missing, no certificate). The destructor ends the
// process by its pid and removes the certificate's folder.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  int port() const { return port_; }
  // The certificate's PEM file, for a client that should trust it.
  const std::string& cert() const { return cert_; }

 private:
  std::string dir_, cert_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing
