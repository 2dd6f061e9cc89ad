#pragma once

// TransferProgress is the table of the transfers under way: for each its path, direction, the
// bytes moved of its total, and from those and the time since it began its rate and the time left.
// The transfer queue adds a row when a file body starts to move, counts bytes as the upload's read
// callback hands them out or the download's sink takes them, and drops the row when the transfer
// ends in any way. The status reads it without touching the state database.
//
// Threads: every call may come from any thread. Ownership: the engine owns the table for its whole
// life; a Handle borrows it and must end before it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace engine {

// One transfer under way, as status shows it.
struct TransferInfo {
  std::string path;
  std::string direction;  // "up" (to the service) or "down" (to this device)
  int64_t doneBytes = 0;
  int64_t totalBytes = 0;
  int64_t bytesPerSecond = 0;  // 0 while not yet known
  int64_t secondsLeft = -1;    // -1 while not known (no rate yet)
};

// Rate and time left are not given before a transfer has run this long: the first moments of a
// transfer (the connection, the first buffer) say little about its pace.
inline constexpr std::chrono::milliseconds kRateSettleTime{500};

class TransferProgress {
 public:
  explicit TransferProgress(base::Clock* clock) : clock_(clock) {}
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // A transfer's row, from Begin until the handle is destroyed. Move-only.
  class Handle {
   public:
    Handle(Handle&& other) noexcept : table_(other.table_), id_(other.id_) { other.table_ = nullptr; }
    Handle& operator=(Handle&&) = delete;
    Handle(const Handle&) = delete;
    ~Handle();
    // Counts `bytes` more as moved.
    void Add(int64_t bytes);

   private:
    friend class TransferProgress;
    Handle(TransferProgress* table, uint64_t id) : table_(table), id_(id) {}
    TransferProgress* table_;
    uint64_t id_;
  };

  Handle Begin(const std::string& path, const std::string& direction, int64_t totalBytes);

  // The transfers under way, oldest first.
  std::vector<TransferInfo> Snapshot() const;

 private:
  struct Row {
    TransferInfo info;
    base::SteadyTime startedAt;
  };
  base::Clock* clock_;
  mutable base::Mutex mu_;
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Row> rows_ GUARDED_BY(mu_);
};

}  // namespace engine
