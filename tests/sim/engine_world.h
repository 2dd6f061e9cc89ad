#pragma once

// Worlds whose devices are the daemon's real engine (engine::Engine): each with its own state
// database in a file of its own, its sync folder in memory (MemFileSystem, which loses unflushed
// writes at a power loss), a simulated watcher, the daemon's REST client and authentication over
// the simulated network, the simulated event stream, and the world's clock and scheduler running
// every task of the engine (its loop, its transfers, its fetches and dials).
//
// What happens: the users of the devices create, edit in place, save atomically, append to,
// delete and move files and folders on colliding names; the service is a writer of its own (a
// client of its own writes new versions; moves, deletions and restores made on the service
// itself); devices crash (the engine stops, the folder loses what was not flushed, a new engine
// starts from the same folder and database), go offline and come back, pause and resume; the
// network delays, reorders, drops and cuts.
//
// What is checked once the world is quiet (the last action done, the faults ended, every device
// online and resumed, time run on until every engine is idle and says "synced", and then on
// again past a poll): every folder holds the service's tree; every version a user wrote and did
// not replace is in some folder or on the service (at a path, in a conflict copy, in a path's
// history or in the trash); no file holds bytes nobody wrote; no temporary download file is
// left; nothing outside the folders was touched; every device says "synced", and none says so
// while its folder differs from the service.
//
// Threads: one (the caller's).

#include <cstdint>
#include <vector>

#include "world.h"

namespace sim {

std::vector<Action> GenerateEngineActions(uint64_t seed, const WorldOptions& options);
WorldResult RunEngineWorld(uint64_t seed, const std::vector<Action>& actions, const WorldOptions& options);

}  // namespace sim
