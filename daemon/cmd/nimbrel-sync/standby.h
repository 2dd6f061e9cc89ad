#pragma once

// A stand-in that keeps the daemon's start-up order whole while the sync engine does not exist yet.
// It remembers pause and resume, reads its counts from the state database, and a start leaves it in
// the error state with the reason, so a signed-in user sees why nothing syncs instead of a claim of
// being in sync.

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
  base::Status Start() override {
    base::Error e("the sync engine is not available in this build");
    std::lock_guard lock(mu_);
    state_ = protocol::SyncState::kError;
    error_ = e.message();
    return e;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    state_ = protocol::SyncState::kLoggedOut;
    error_.clear();
  }
  protocol::SyncState GetState() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  std::string GetError() override {
    std::lock_guard lock(mu_);
    return error_;
  }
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
  std::string error_;                                           // guarded by mu_
};

}  // namespace nimbrel
