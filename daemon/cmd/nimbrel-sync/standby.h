#pragma once

// Stand-ins that keep the daemon's start-up order whole while the sync engine does not exist yet:
// an engine that only remembers pause and resume and reads its counts from the state database.

#include <mutex>

#include "base/result.h"
#include "ipc/server.h"
#include "state/store.h"

namespace nimbrel {

class StandbyEngine : public ipc::Engine {
 public:
  explicit StandbyEngine(state::Store* store) : store_(store) {}

  void Pause() override { set(protocol::SyncState::kPaused); }
  void Resume() override { set(protocol::SyncState::kSynced); }
  base::Status Start() override { return base::Error("the sync engine is not available in this build"); }
  void Stop() override {}
  protocol::SyncState GetState() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  std::string GetError() override { return ""; }
  int64_t PendingUploads() override { return store_->PendingUploadCount(); }
  int64_t PendingDownloads() override { return store_->PendingDownloadCount(); }
  std::string GetLastSync() override { return store_->GetLastSync(); }

 private:
  void set(protocol::SyncState s) {
    std::lock_guard lock(mu_);
    state_ = s;
  }
  state::Store* const store_;
  std::mutex mu_;
  protocol::SyncState state_ = protocol::SyncState::kLoggedOut;  // guarded by mu_
};

}  // namespace nimbrel
