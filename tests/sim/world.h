#pragma once

// A world: one service, several devices and the network between them, driven through a list of
// actions drawn from one seed, and checked once it is quiet.
//
// The devices of this world follow the service as a sync client's remote side does: each writes
// through the daemon's real REST client with conditional writes (naming the version it last saw),
// follows the event stream, and fetches the change log since its cursor after a gap, a dropped
// change or a reconnect; it crashes (forgetting what it has not stored), goes offline and comes back.
// The service is a writer of its own too (moves, deletions and restores of kept versions made on
// the service itself), and a device may leave a file's record without its content.
//
// What is checked once the world is quiet:
//   - every device's view of the tree equals the service's manifest (a device that follows the
//     stream and the log misses nothing and keeps nothing stale);
//   - replaying the change log from the start gives the manifest;
//   - every version the service confirmed to a writer is at its path or in the service's history;
//   - no stored file holds bytes nobody wrote, and every object is the content its hash names;
//   - every stream delivered changes in log order.
//
// Threads: one (the caller's); a world owns everything it makes and removes its folder at the end.

#include <cstdint>
#include <string>
#include <vector>

#include "sim_network.h"
#include "sim_watcher.h"

namespace sim {

enum class ActionKind {
  kWrite,           // a new version of a file (create, edit in place, atomic save and append alike)
  kDelete,          // a file or folder deleted by a device
  kServiceMove,     // the service moves an entry (a third writer)
  kServiceDelete,   // the service deletes an entry (a third writer)
  kCrash,           // the device stops at once and starts again, remembering only its stored cursor
  kOffline,         // the device loses the network
  kOnline,          // and gets it back
  kQuiet,           // time passes
  kServiceRestore,  // the service makes the newest kept version (or a deleted folder) current again
  kRecordOnly,      // a device makes a file's record and never sends its content
  // The user's own actions on a device's folder, in worlds of engines (a kWrite there creates or
  // edits a file in place, a kDelete deletes a file or a folder in the folder):
  kAtomicSave,    // a new version written beside the file and renamed over it
  kAppend,        // a line added at the end
  kMove,          // a file or folder moved or renamed
  kServiceWrite,  // a new version written on the service by a client of its own (a third device)
  kPause,         // the user pauses the sync
  kResume,        // and resumes it
};

struct Action {
  ActionKind kind = ActionKind::kQuiet;
  int device = 0;
  std::string path, to;
  // When it starts, in milliseconds from the world's start (not from the action before, so that
  // leaving actions out moves no other).
  uint64_t atMillis = 0;
  // Its place in the list the seed gave. The world's random source is seeded afresh from it when
  // the action starts, so that an action draws the same faults and interleavings when actions
  // before it are left out (as the shrinking does).
  uint32_t id = 0;

  bool operator==(const Action&) const = default;
};

struct WorldOptions {
  // What a device of the world is: a model of a sync client's remote side that follows the
  // service (kFollowers), or the daemon's real engine over a folder of its own (kEngines; see
  // engine_world.h).
  enum class Kind { kFollowers, kEngines };
  Kind kind = Kind::kFollowers;
  // Worlds of engines: whether the users also make a file where another device has a folder of the
  // same name, or the other way round (the file makes way as a conflict copy; see engine_world.h).
  bool typeCollisions = false;
  // Worlds of engines: each device's state database in memory (kept open across its crashes)
  // instead of a file of its own; faster, and it tests no reopening of the file.
  bool memoryDatabases = false;
  int devices = 3;
  int actions = 200;
  // Faults put into the devices on purpose, to show that the checks catch them.
  enum class Flaw {
    kNone,
    kNoCatchUp,        // a gap in the stream's sequence numbers is skipped over, not fetched
    kLoseRowsAtCrash,  // a crash keeps the cursor but not the rows it was stored with
  };
  Flaw flawForTest = Flaw::kNone;
  NetworkFaults faults{.maxDelay = std::chrono::milliseconds(40),
                       .dropRequest = 0.02,
                       .dropAnswer = 0.02,
                       .cutBody = 0.02,
                       .serverError = 0.02,
                       .dropStream = 0.01};
};

// The actions of a seed.
std::vector<Action> GenerateActions(uint64_t seed, const WorldOptions& options);
// One line for an action, as the runner prints a shortest failing list.
std::string Describe(const Action& a);
// The actions of `all` whose ids are listed ("3,17,45"); false on a malformed list.
bool SelectActions(const std::vector<Action>& all, const std::string& ids, std::vector<Action>& out);
// The ids of `actions` in that form.
std::string ActionIds(const std::vector<Action>& actions);

struct WorldResult {
  bool ok = true;
  std::vector<std::string> failures;  // what the checks found, one line each
  uint64_t digest = 0;                // of every step the world took
  uint64_t steps = 0;
  NetworkCounts network;
};

// Runs the world of `seed` through `actions` (the seed also decides the network's faults and every
// interleaving) and checks it.
WorldResult RunWorld(uint64_t seed, const std::vector<Action>& actions, const WorldOptions& options);

// The shortest list found (by removing ever smaller runs of actions) on which the world of `seed`
// still fails in the same way (its first failure says the same in its first words); at most
// `budget` worlds are run.
std::vector<Action> Shrink(uint64_t seed, std::vector<Action> actions, const WorldOptions& options,
                           int budget = 300);

}  // namespace sim
