#include "console.h"

#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed report
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Out(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void Err(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace base
