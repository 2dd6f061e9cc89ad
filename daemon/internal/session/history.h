#pragma once

// The service's history as this device sees it, for the control methods "history", "trash" and
// "restore": a path's kept versions, what was deleted below a folder, and restores of a version or
// of deleted entries.
//
// A restore names, as the version it replaces, what this device's stored remote row holds for the
// path (the empty text when it holds none), so that the service refuses it (409) when another
// device wrote a version this device has not seen: a restore never replaces a version unseen
// here. A restore is an ordinary change on the service; the engine receives it like any other.
// Restoring deleted entries restores folders before what is inside them, each path once, and goes
// on after a path fails; an outage or a refused sign-in ends it early, and the paths it did not
// try are reported as failed with that cause.
//
// Paths and folders are relative to the sync folder and checked before anything is sent ("/" or
// empty: the whole folder). Answer lists are cut to keep a control answer line well below its
// limit; the counts stay whole.
//
// Threads: the functions keep no state; they may run on several threads at once.
// Ownership: borrows the client and the store for the call.
// Blocking: one service exchange per path (each bounded by the client's limit); a restore of many
// entries checks `stop` between paths.

#include <chrono>
#include <cstddef>

#include "base/result.h"
#include "base/stop_signal.h"
#include "protocol/control.h"
#include "remote/client.h"
#include "state/store.h"

namespace session {

// The encoded entries of one answer list add up to at most this many bytes.
inline constexpr std::size_t kMaxListedBytes = 768 * 1024;

using WallTime = std::chrono::system_clock::time_point;

// Errors: "invalid path: %w", the client's.
base::Result<protocol::HistoryResult> ListVersions(const remote::Client& client,
                                                   const protocol::HistoryParams& p);

// Entries deleted in the `p.sinceSeconds` before `now`. Errors: "invalid folder: %w", the client's.
base::Result<protocol::TrashResult> ListTrash(const remote::Client& client, const protocol::TrashParams& p,
                                              WallTime now);

// Errors (nothing was restored): "invalid path: %w", "invalid folder: %w", the trash listing's.
base::Result<protocol::RestoreResult> RestoreEntries(const remote::Client& client, state::Store& store,
                                                     const protocol::RestoreParams& p, WallTime now,
                                                     const base::StopSignal& stop);

}  // namespace session
