#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "service.h"

namespace server {

// UploadSettler looks, in the background of the serving process, for uploads that devices sent
// straight to the object store, and has the service check and commit them (Service::
// SettleDirectUploads). Looks follow each other every `interval`, and at once after one that settled
// something, so that a device's change reaches the others soon after its upload.
//
// Threads: one thread of its own between Start and Stop.
// Ownership: borrows the service, which outlives it.
// Errors: a failed look, or an upload that could not be settled, is printed once (until it succeeds)
// and tried again at the next look.
class UploadSettler {
 public:
  explicit UploadSettler(Service& service,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : service_(service), interval_(interval) {}
  ~UploadSettler() { Stop(); }
  UploadSettler(const UploadSettler&) = delete;
  UploadSettler& operator=(const UploadSettler&) = delete;

  void Start();
  void Stop();

 private:
  void run();

  Service& service_;
  const std::chrono::milliseconds interval_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace server
