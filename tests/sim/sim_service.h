#pragma once

// SimService is the world's sync service: the reference server's own service logic (server::Service
// over its SQLite metadata store in a file of its own and its blob folder) answering requests handed
// to it in memory, without a socket or a thread. The change feed is read by the world itself: after
// every request that appended to the change log, each open event stream of that user gets the new
// changes as the real stream sends them ("file_change" messages, in log order).
//
// Sessions are made straight in the store (no password is hashed), and the service's background jobs
// (history expiry, collection of unreferenced contents) do not run.
//
// Threads: one thread (the world's). Ownership: owns its stores and folder; borrows the scheduler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "blob_store.h"
#include "change_feed.h"
#include "http/client.h"
#include "protocol/signin.h"
#include "service.h"
#include "sqlite_store.h"

namespace sim {

// The base URL of the simulated service; requests to any other host fail as unreachable.
inline constexpr const char* kServiceURL = "http://sim.service";

class SimService {
 public:
  // A service whose data lives in the existing empty folder `dir`.
  static base::Result<std::unique_ptr<SimService>> Open(const std::string& dir);
  ~SimService();

  // Makes an account and signs it in once: the tokens a device starts with.
  base::Result<protocol::Tokens> AddAccount(const std::string& email);
  // A further sign-in of the account of `email`, for another device.
  base::Result<protocol::Tokens> SignIn(const std::string& email);
  const std::string& UserId(const std::string& email) const { return users_.at(email); }

  // Handles one exchange as the HTTP layer would: `url` must be on kServiceURL. Uploads (`body`
  // the whole content) and downloads (the object read whole) included.
  http::Response Handle(const http::Request& request);

  // Called with every change appended to the log, in order, once per change (after the request
  // that made it). The world's event streams subscribe here.
  using ChangeListener = std::function<void(const server::Change& change, const std::string& message)>;
  void OnChange(ChangeListener listener) { listener_ = std::move(listener); }

  server::MetadataStore& store() { return *store_; }
  // Hands the changes appended since the last call to the listener; for writes made straight in
  // the store (as the service's administrative commands make them).
  void Publish() { publish(); }
  // The sequence number of the last change of `userId` handed to the listener (0: none yet).
  int64_t LastSeq(const std::string& userId) const {
    auto it = last_seq_.find(userId);
    return it == last_seq_.end() ? 0 : it->second;
  }
  // The content of a stored object, or kNotFound.
  base::Result<std::string> Object(const std::string& sha256);

 private:
  SimService() = default;
  void publish();

  std::string dir_;
  std::unique_ptr<server::SqliteStore> store_;
  std::unique_ptr<server::FolderBlobStore> blobs_;
  std::unique_ptr<server::ChangeFeed> feed_;  // never started: publish() reads the log instead
  std::unique_ptr<server::Service> service_;
  std::map<std::string, std::string> users_;  // e-mail -> user id
  std::int64_t last_change_ = 0;
  std::map<std::string, std::int64_t> last_seq_;  // user id -> seq of the last change published
  ChangeListener listener_;
};

}  // namespace sim
