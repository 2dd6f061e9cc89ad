/*
 * Keeps one row per running transfer under a rising id, which the handle uses to add bytes and
 * finally to erase the row. Rates are worked out when a snapshot is taken, so nothing has to
 * update them in between.
 */
#include "engine/progress.h"

#include <algorithm>
#include <chrono>

namespace engine {

TransferProgress::Handle::~Handle() {
  // A moved-from handle has no table, so only the last owner erases the row.
  if (table_ == nullptr) return;
  base::MutexLock lock(table_->mu_);
  table_->rows_.erase(id_);
}

void TransferProgress::Handle::Add(int64_t bytes) {
  if (table_ == nullptr || bytes <= 0) return;
  base::MutexLock lock(table_->mu_);
  auto it = table_->rows_.find(id_);
  if (it != table_->rows_.end()) it->second.info.doneBytes += bytes;
}

TransferProgress::Handle TransferProgress::Begin(const std::string& path, const std::string& direction,
                                                 int64_t totalBytes) {
  const base::SteadyTime now = clock_->SteadyNow();
  base::MutexLock lock(mu_);
  const uint64_t id = nextID_++;
  rows_[id] =
      Row{.info = {.path = path, .direction = direction, .totalBytes = std::max<int64_t>(totalBytes, 0)},
          .startedAt = now};
  return Handle(this, id);
}

std::vector<TransferInfo> TransferProgress::Snapshot() const {
  const base::SteadyTime now = clock_->SteadyNow();
  std::vector<TransferInfo> out;
  base::MutexLock lock(mu_);
  out.reserve(rows_.size());
  // Ids only rise, so the map's order is oldest first.
  for (const auto& [id, row] : rows_) {
    TransferInfo info = row.info;
    const auto elapsed = now - row.startedAt;
    if (elapsed >= kRateSettleTime && info.doneBytes > 0) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      // 1000 bytes in 2 seconds give 500 a second; with 1200 left, (1200 + 499) / 500 gives 3
      // seconds. The floor of 1 prevents a division by zero.
      info.bytesPerSecond =
          std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(info.doneBytes) / seconds));
      const int64_t left = std::max<int64_t>(0, info.totalBytes - info.doneBytes);
      // Rounded up: a transfer with bytes still to move is never shown as having no time left.
      info.secondsLeft = (left + info.bytesPerSecond - 1) / info.bytesPerSecond;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace engine
