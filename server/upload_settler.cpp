#include "upload_settler.h"

#include <optional>

#include "base/console.h"

namespace server {

void UploadSettler::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  service_.SetUploadUrlListener([this] { Wake(); });
  thread_ = std::thread([this] { run(); });
}

void UploadSettler::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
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
  bool waiting = true;  // the first look soon after start: uploads sent while the service was down
  // Most looks ask only for the uploads that arrived; a whole look, which lists every ticket (to find
  // those of other instances that are still awaited, and those whose URL ended long ago), at most
  // once each idle interval.
  std::optional<std::chrono::steady_clock::time_point> last_whole;
  SettleLook look;
  look.stop = [this] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!more)
        cv_.wait_for(lock, waiting ? interval_ : idle_interval_, [this] { return stopping_ || woken_; });
      if (stopping_) return;
      woken_ = false;
    }
    auto now = std::chrono::steady_clock::now();
    look.arrived_only = last_whole && now - *last_whole < idle_interval_;
    if (!look.arrived_only) last_whole = now;
    auto report = service_.SettleDirectUploads(look);
    if (report && report->stopped) return;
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
    waiting = report->waiting > 0;
  }
}

}  // namespace server
