/*
 * Builds an Error from an errno value, leaving out the space and the path when the path is empty.
 */
#include "error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // tolower is undefined for negative char values, hence the cast.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  message.append(": ").append(reason);
  return Error(std::move(message), err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kOther);
}

}  // namespace base
