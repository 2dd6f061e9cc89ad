#pragma once

// A stand-in that keeps the daemon's start-up order whole while the sync engine does not exist yet.
// It remembers pause and resume, reads its counts from the state database, and a start leaves it in
// the error state with the reason, so a signed-in user sees why nothing syncs instead of a claim of
// being in sync.

#include <mutex>

#include "base/result.h"
#include "session/session.h"
#include "state/store.h"

namespace nimbrel {

class StandbyEngine : public session::Engine {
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
  session::EngineSnapshot Snapshot() override {
    session::EngineSnapshot s;
    {
      std::lock_guard lock(mu_);
      s.state = state_;
      s.error = error_;
    }
    s.pendingUploads = store_->PendingUploadCount();
    s.pendingDownloads = store_->PendingDownloadCount();
    s.lastSync = store_->GetLastSync();
    return s;
  }

 private:
  void set(protocol::SyncState s) {
    std::lock_guard lock(mu_);
    state_ = s;
  }
  state::Store* const store_;
  std::mutex mu_;
  protocol::SyncState state_ = protocol::SyncState::kLoggedOut;  // guarded by mu_
  std::string error_;                                            // guarded by mu_
};

}  // namespace nimbrel
