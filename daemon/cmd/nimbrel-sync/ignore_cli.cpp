// The command line's "ignore": what the daemon leaves out of sync by its built-in list.

#include <string>
#include <vector>

#include "base/console.h"
#include "fs/sync_names.h"
#include "nimbrel_sync.h"

namespace nimbrel {

int cmdIgnore(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "--defaults") {
    base::Err("Usage: nimbrel-sync ignore --defaults\n");
    return 1;
  }
  base::Out(std::string(fs::BuiltinIgnorePatterns()));
  return 0;
}

}  // namespace nimbrel
