/*
 * Turns JSON rule files found in a folder into faults that the running service asks about. A
 * polling thread passes each file's text to Apply, which either stores a rule or closes streams at
 * once. The query methods read the stored rules from other threads and use them up or let them
 * expire. mu_ guards those rules and the stop flag, and is not held during calls to the store or
 * the feed.
 */
#include "fault_rules.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/console.h"

namespace server {

using nlohmann::json;

FaultRules::FaultRules(std::string folder, MetadataStore& store, ChangeFeed& feed)
    : folder_(std::move(folder)), store_(store), feed_(feed) {}

void FaultRules::Start() {
  scan();  // rules written before the start apply from the first request on
  thread_ = std::thread([this] { run(); });
}

void FaultRules::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the thread cannot check the flag, miss the notification and then
    // sleep out its full wait.
    stopping_ = true;
  }
  cv_.notify_all();
  // The check lets Stop run twice, or without Start, as happens when the destructor follows an
  // explicit Stop.
  if (thread_.joinable()) thread_.join();
}

void FaultRules::run() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
      if (stopping_) return;
    }
    scan();
  }
}

void FaultRules::scan() {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::directory_iterator(folder_, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes a later name win when two files set the same
  // rule.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    if (auto s = Apply(text.str()); !s)
      base::Err("fault rule " + f.filename().string() + ": " + s.error().message() + "\n");
    // Removal comes after Apply, since a vanished file signals that its rule is in force. Rejected
    // files go too, or their error would be printed again on each scan.
    std::filesystem::remove(f, ec);
  }
}

base::Status FaultRules::Apply(std::string_view rule_json) {
  json j;
  try {
    j = json::parse(rule_json);
  } catch (const json::exception& e) {
    return base::Error(std::string("not JSON: ") + e.what());
  }
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return base::Error("no \"kind\"");
  std::string kind = j["kind"];
  // Missing fields and wrong JSON types throw inside this block and come back as a "bad rule"
  // error. Fields are read before the lock is taken, so a bad rule leaves the earlier one in
  // place.
  try {
    if (kind == "fail") {
      FailRule r;
      std::string path = j.at("path");
      r.method = j.value("method", "");
      r.count = j.value("count", 1);
      r.status = j.value("drop", false) ? 0 : j.value("status", 503);
      if (r.status != 0 && (r.status < 100 || r.status > 599)) return base::Error("status out of range");
      std::lock_guard lock(mu_);
      // The path alone is the key, so a POST rule replaces a GET rule for the same path. A count
      // of 0 cancels the earlier rule.
      fail_[path] = r;
      return {};
    }
    if (kind == "cut") {
      std::string transfer = j.at("transfer");
      if (transfer != "upload" && transfer != "download")
        return base::Error("\"transfer\" must be upload or download");
      CutRule r{j.value("count", 1), j.at("afterBytes").get<std::int64_t>()};
      std::lock_guard lock(mu_);
      (transfer == "upload" ? cut_upload_ : cut_download_) = r;
      return {};
    }
    if (kind == "close_streams" || kind == "refuse_streams") {
      auto user = store_.FindUserByEmail(j.at("user"));
      if (!user) return user.error();
      if (kind == "close_streams") {
        feed_.CloseStreams(user->id);
        return {};
      }
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<std::int64_t>(j.at("seconds").get<double>() * 1000));
      std::lock_guard lock(mu_);
      refuse_[user->id] = until;
      return {};
    }
  } catch (const json::exception& e) {
    return base::Error(std::string("bad rule: ") + e.what());
  }
  return base::Error("unknown kind " + kind);
}

std::optional<FaultRules::Failure> FaultRules::TakeFailure(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  if (fail_.empty()) return std::nullopt;
  auto it = fail_.find(std::string(path));
  if (it == fail_.end() || it->second.count <= 0) return std::nullopt;
  // A request with another method passes without using up a count.
  if (!it->second.method.empty() && it->second.method != method) return std::nullopt;
  Failure f{it->second.status};
  // With a count of 2, the first match leaves 1 and the second erases the rule, so a third request
  // goes through.
  if (--it->second.count == 0) fail_.erase(it);
  return f;
}

std::optional<std::int64_t> FaultRules::TakeCut(bool upload) {
  std::lock_guard lock(mu_);
  CutRule& r = upload ? cut_upload_ : cut_download_;
  // Used-up cut rules stay in place with a count of 0, which is also the state before any rule
  // arrives.
  if (r.count <= 0) return std::nullopt;
  --r.count;
  return r.after_bytes;
}

bool FaultRules::StreamsRefused(const std::string& user_id) {
  std::lock_guard lock(mu_);
  auto it = refuse_.find(user_id);
  if (it == refuse_.end()) return false;
  if (std::chrono::steady_clock::now() < it->second) return true;
  // Expired entries are removed only when that user is asked about again.
  refuse_.erase(it);
  return false;
}

}  // namespace server
