#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Relative paths of a user's store: "/" separated with a leading "/", e.g. "/docs/report.pdf".
namespace server {

// Accepts a path only when it starts with "/", has no empty, "." or ".." segment, holds no NUL
// byte, is valid UTF-8 and is at most 4096 bytes long. Everything the service stores or hands to
// devices has passed this check, so a device never meets a path that could leave its sync folder.
base::Status ValidatePath(std::string_view path);

// "/a/b/c" -> "/a/b"; "/a" -> "" (the root has no record).
std::string ParentPath(std::string_view path);

// True when `path` lies strictly below `folder` ("/a/b" is below "/a", "/ab" is not).
bool IsBelow(std::string_view path, std::string_view folder);

}  // namespace server
