#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// Relative paths of a user's store: "/" separated with a leading "/", e.g. "/docs/report.pdf".
namespace server {

// Accepts a path only when it starts with "/", has no empty, "." or ".." segment, holds no control
// character (bytes 0x00-0x1f and 0x7f), is valid UTF-8 and is at most 4096 bytes long. Everything the service
// stores or hands to devices has passed this check, so a device never meets a path that could leave its sync
// folder.
base::Status ValidatePath(std::string_view path);

// True for the bytes 0x00-0x1f and 0x7f.
bool IsControl(char c);

// Accepts a content type (a file's MIME type as devices send it) of at most 255 bytes without control
// characters; the empty text stands for "unknown".
base::Status ValidateContentType(std::string_view type);

// "/a/b/c" -> "/a/b"; "/a" -> "" (the root has no record).
std::string ParentPath(std::string_view path);

// True when `path` lies strictly below `folder` ("/a/b" is below "/a", "/ab" is not).
bool IsBelow(std::string_view path, std::string_view folder);

}  // namespace server
