#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace testing {

// SwiftStore runs a one-node OpenStack Swift with its S3 interface on loopback for a test, through
// scripts/swift-store.sh: a fresh temporary folder, free ports, an access key made for the run.
// Start() returns once the store answers.
//
// Ownership: the store runs until Stop() or the destructor, which close the script's input; the
// script then stops each server by its process id and removes the folder. A test process that dies
// closes that input too, so no store outlives its test.
// Errors: a store that does not answer within the start timeout is an error holding its last output.
class SwiftStore {
 public:
  struct Options {
    std::chrono::milliseconds start_timeout{60000};
  };

  static base::Result<std::unique_ptr<SwiftStore>> Start(Options options);
  static base::Result<std::unique_ptr<SwiftStore>> Start() { return Start(Options{}); }
  ~SwiftStore();
  SwiftStore(const SwiftStore&) = delete;
  SwiftStore& operator=(const SwiftStore&) = delete;

  // "http://127.0.0.1:PORT", the S3 endpoint.
  const std::string& endpoint() const { return endpoint_; }
  // The file with the access key, for nimbrel-server's --objects-key-file.
  std::string keyFile() const { return folder_ + "/s3.key"; }
  // The value of --objects for `bucket` (made by the service when it is missing).
  std::string ObjectsUrl(const std::string& bucket) const {
    return "s3://" + bucket + "?endpoint=" + endpoint_;
  }
  // The serve options for a nimbrel-server on this store.
  std::vector<std::string> ServeArgs(const std::string& bucket) const {
    return {"--objects", ObjectsUrl(bucket), "--objects-key-file", keyFile()};
  }

  // Stops every server and removes the folder; waits at most 30 seconds.
  base::Status Stop();

 private:
  SwiftStore() = default;

  pid_t pid_ = -1;  // the script's
  int input_ = -1;  // its standard input: closing it stops the store
  std::string folder_;
  std::string endpoint_;
};

}  // namespace testing
