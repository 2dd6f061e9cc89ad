#include "upload_settler.h"

#include "base/console.h"

namespace server {

void UploadSettler::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void UploadSettler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UploadSettler::run() {
  bool list_failed = false;
  std::set<std::string> reported;  // uploads whose failure has been printed
  bool more = false;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!more) cv_.wait_for(lock, interval_, [this] { return stopping_; });
      if (stopping_) return;
    }
    auto report = service_.SettleDirectUploads();
    if (!report) {
      if (!list_failed) base::Err("nimbrel-server: " + report.error().message() + "\n");
      list_failed = true;
      more = false;
      continue;
    }
    list_failed = false;
    std::set<std::string> failing;
    for (const auto& [id, error] : report->failed) {
      if (!reported.contains(id)) base::Err("nimbrel-server: " + error.message() + "\n");
      failing.insert(id);
    }
    reported = std::move(failing);
    more = report->committed > 0;
  }
}

}  // namespace server
