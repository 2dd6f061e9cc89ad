#include "watcher/watcher.h"

namespace watcher {

std::string_view ToString(EventType type) {
  switch (type) {
    case EventType::kCreate:
      return "create";
    case EventType::kModify:
      return "modify";
    case EventType::kDelete:
      return "delete";
    case EventType::kRename:
      return "rename";
    case EventType::kRescan:
      return "rescan";
  }
  return "unknown";
}

std::unique_ptr<Watcher> New(Options /*options*/) { return nullptr; }

}  // namespace watcher
