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
// SettleDirectUploads). While uploads are awaited, looks follow each other every `interval` (and at
// once after one that settled something), so that a device's change reaches the others soon after its
// upload; while none is, every `idle_interval`, and at once when this service hands out an upload URL.
// (The idle pace bounds how late an upload whose URL another instance handed out is seen here; that
// instance's own settler sees it at once.)
//
// Threads: one thread of its own between Start and Stop.
// Ownership: borrows the service, which outlives it.
// Stop: the look under way ends after the uploads being settled; none is begun after Stop.
// Errors: a failed look, or an upload that could not be settled, is printed once (until it succeeds)
// and tried again at the next look.
class UploadSettler {
 public:
  explicit UploadSettler(Service& service,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                         std::chrono::milliseconds idle_interval = std::chrono::milliseconds(2000))
      : service_(service), interval_(interval), idle_interval_(idle_interval) {}
  ~UploadSettler() { Stop(); }
  UploadSettler(const UploadSettler&) = delete;
  UploadSettler& operator=(const UploadSettler&) = delete;

  // Starts the looks, and has the service wake them at each upload URL it hands out.
  void Start();
  void Stop();
  // The next look happens at once.
  void Wake();

 private:
  void run();

  Service& service_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds idle_interval_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  bool woken_ = false;     // guarded by mu_
};

}  // namespace server
