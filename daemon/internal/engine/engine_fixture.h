#pragma once

// An engine on a test's folder and state database, driven by a fake clock, with a fake folder
// watcher that the test feeds with events, and optionally a real event-stream client.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fake_clock.h"
#include "remote/websocket.h"
#include "service_fixture.h"
#include "watcher/watcher.h"

namespace engine::test {

using protocol::SyncState;

// A folder watcher whose events the test pushes; Close closes the queue as the real one does.
class FakeWatcher final : public watcher::Watcher {
 public:
  base::Status Close() override {
    queue_.Close();
    return {};
  }
  base::Result<base::BoundedQueue<watcher::Event>*> Watch(const std::string& root) override {
    std::lock_guard lock(mu_);
    if (!failWith_.empty()) return base::Error(failWith_);
    root_ = root;
    return &queue_;
  }
  std::vector<std::string> UnwatchedFolders() const override {
    std::lock_guard lock(mu_);
    return unwatched_;
  }

  void Push(const std::string& path, watcher::EventType type = watcher::EventType::kModify) {
    queue_.Push({.Path = path, .Type = type});
  }
  void SetUnwatched(std::vector<std::string> folders) {
    std::lock_guard lock(mu_);
    unwatched_ = std::move(folders);
  }
  void FailWatch(std::string message) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(message);
  }

 private:
  base::BoundedQueue<watcher::Event> queue_{watcher::Watcher::kQueueCapacity};
  mutable std::mutex mu_;
  std::string root_;                    // guarded by mu_
  std::vector<std::string> unwatched_;  // guarded by mu_
  std::string failWith_;                // guarded by mu_
};

// One engine on the test's folder and store, with its printed lines captured per start.
template <typename Base>
class EngineTest : public Base {
 protected:
  void TearDown() override {
    engine_.reset();
    Base::TearDown();
  }

  config::Config settings() {
    config::Config c = config::DefaultConfig();
    c.SyncFolder = this->root().string();
    c.DeviceID = "device-1";
    c.Selective = {};  // the defaults admit only one folder
    return c;
  }
  void makeEngine(auth::Manager* auth, remote::Client* client, config::Config c) {
    engine_.reset();
    cfg_ = std::make_unique<config::Shared>((this->base_ / "config.json").string(), std::move(c));
    const std::string testRoot = this->root().string();
    engine_ = std::make_unique<Engine>(Engine::Deps{
        .cfg = cfg_.get(),
        .store = this->store_.get(),
        .auth = auth,
        .client = client,
        .clock = &clock_,
        .openFolder = [this, testRoot](const std::string& root) -> std::unique_ptr<fs::FileSystem> {
          if (root == testRoot) return std::make_unique<test::BorrowedFolder>(*this->faults_);
          return std::make_unique<fs::LocalFileSystem>(root);
        },
        .events = events_,
        .newWatcher = [this]() -> std::unique_ptr<watcher::Watcher> {
          if (realWatcher_) return realWatcher_();
          auto w = std::make_unique<FakeWatcher>();
          std::lock_guard lock(mu_);
          if (!watchFailure_.empty()) w->FailWatch(watchFailure_);
          watcher_ = w.get();
          return w;
        },
        .pollInterval = kPoll});
    engine_->OnStateChange = [this](SyncState s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
    };
  }
  // Starts the engine and waits until the start-up sync ended in `want`; returns what it printed.
  std::string startAndWait(SyncState want = SyncState::kSynced) {
    ::testing::internal::CaptureStdout();
    auto s = engine_->Start();
    EXPECT_TRUE(s) << s.error().message();
    const bool ended = test::eventually([&] {
      auto st = engine_->GetState();
      return st == SyncState::kSynced || st == SyncState::kError;
    });
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << out;
    EXPECT_EQ(engine_->GetState(), want) << engine_->GetError() << "\n" << out;
    return out;
  }
  // Waits until the engine's loop waits on the clock with nothing to do before its next deadline
  // (its inbox empty, no transfer or dial running); false when that does not happen in time.
  bool idle() {
    return test::eventually([&] { return engine_->IdleForTest(); }) && clock_.WaitForWaiters(1);
  }
  std::vector<SyncState> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // The watcher of the engine's current start; valid until the engine stops.
  FakeWatcher& watcher() {
    std::lock_guard lock(mu_);
    EXPECT_NE(watcher_, nullptr);
    return *watcher_;
  }

  static constexpr std::chrono::seconds kPoll{60};

  ::testing::FakeClock clock_;
  std::unique_ptr<config::Shared> cfg_;
  std::unique_ptr<Engine> engine_;
  std::mutex mu_;
  std::vector<SyncState> states_;       // guarded by mu_
  FakeWatcher* watcher_ = nullptr;      // guarded by mu_
  std::string watchFailure_;            // guarded by mu_; makes the next watchers fail to start
  remote::WSClient* events_ = nullptr;  // set before makeEngine for a run with the event stream
  // Set before makeEngine for a run with a real folder watcher in place of the fake one (watcher()
  // is then not available).
  Engine::WatcherFactory realWatcher_;
};

}  // namespace engine::test
