#pragma once

// The sync folder setting and the selective-sync filter.

#include <string>
#include <string_view>

#include "config/config.h"

namespace engine {

// The sync folder setting as a folder: a leading "~/" becomes the user's home folder (HOME, or the
// password database when HOME is unset or empty), and the result is cleaned ("~/a/../b/" gives
// "<home>/b"). Any other text, a lone "~" and "~user/..." included, is returned unchanged, and so is
// "~/..." when no home folder can be found.
std::string expandPath(std::string_view path);

// Whether a relative path takes part in sync under `lists`, as they are at the moment of the call.
// Entries are plain text prefixes, compared byte by byte without regard to "/" boundaries: any
// exclude entry that is a prefix of the path excludes it (an empty entry excludes everything);
// otherwise the path is included when the include list is empty or absent, or when one of its
// entries is a prefix. So the include entry "/Vault/" admits /Vault/a.txt but not /Vault itself, and
// the exclude entry "/Doc" excludes /Docs/x and /Doc.txt too.
bool shouldSync(const config::SelectiveSync& lists, std::string_view path);

}  // namespace engine
