#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "change_feed.h"
#include "metadata_store.h"

namespace server {

// FaultRules lets a test make the running service fail on purpose (`serve --fault-rules`). A rule is a
// JSON object in a file "FOLDER/NAME.json" (DATA/faults unless
// `--fault-folder` names another); the service applies each such file within 100 ms, in
// name order, and removes it, so that a test knows a rule is in force once its file is gone. Rules:
//
//   {"kind":"fail","path":"/api/v1/sync/manifest","method":"GET","count":2,"status":503}
//       the next `count` requests to the path (any method when "method" is absent) are answered with
//       `status`, or, with "drop":true instead of a status, their connection is closed unanswered;
//   {"kind":"cut","transfer":"download","afterBytes":1000,"count":1}
//       the next `count` pre-signed downloads (or uploads) break off after that many bytes of the body;
//   {"kind":"close_streams","user":"ada@example.com"}
//       every open event stream of the account is closed at once;
//   {"kind":"refuse_streams","user":"ada@example.com","seconds":5}
//       new event streams of the account are refused with 503 for that long.
//
// A later rule of the same kind and target replaces the earlier one. A file that is not a valid rule is
// removed with a line on standard error.
//
// Threads: one thread of its own between Start and Stop; the queries from any thread.
class FaultRules {
 public:
  struct Failure {
    int status = 0;  // 0: close the connection without an answer
  };

  // Rules are read from `folder` (serve's default: DATA/faults).
  FaultRules(std::string folder, MetadataStore& store, ChangeFeed& feed);
  ~FaultRules() { Stop(); }

  void Start();
  void Stop();

  // Applies one rule given as JSON text (what the thread does for each file).
  base::Status Apply(std::string_view rule_json);

  // Each Take* uses up one count of a matching rule.
  std::optional<Failure> TakeFailure(std::string_view method, std::string_view path);
  std::optional<std::int64_t> TakeCut(bool upload);
  bool StreamsRefused(const std::string& user_id);

 private:
  void run();
  void scan();

  const std::string folder_;
  MetadataStore& store_;
  ChangeFeed& feed_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  struct FailRule {
    std::string method;  // empty: any
    int count = 0;
    int status = 0;
  };
  std::map<std::string, FailRule> fail_;  // by path; guarded by mu_
  struct CutRule {
    int count = 0;
    std::int64_t after_bytes = 0;
  };
  CutRule cut_upload_, cut_download_;                                    // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> refuse_;  // user id -> until; guarded by mu_
};

}  // namespace server
