#pragma once

// Runs a check as an unprivileged user. Root examines and reads every folder whatever its
// permissions, and the suite runs as root, so a test of a folder that may not be searched or read
// would meet no such folder. As root, the check runs in a forked child that has handed `tree` (the
// test's temporary folder, with everything in it) to the user and group "nobody" and given up root
// for them; otherwise it runs here. Either way it runs with permissions that bind.
//
// The check reports what went wrong as text (empty: all went well) rather than through gtest
// assertions, which a child would record where nobody sees them. Only this thread is copied into
// the child: the check must not need another thread of the test process.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace testing {

inline constexpr uid_t kNobody = 65534;

// The check's text; or, when the child could not give up root or ended abnormally, what happened.
inline std::string RunUnprivileged(const std::filesystem::path& tree,
                                   const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  std::error_code ec;
  if (::lchown(tree.c_str(), kNobody, kNobody) != 0)
    return "chown " + tree.string() + ": " + std::strerror(errno);
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0)
      return "chown " + it->path().string() + ": " + std::strerror(errno);
  }
  if (ec) return "walk " + tree.string() + ": " + ec.message();

  int fds[2];
  if (::pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() == 0) {
      out = std::string("could not give up root: ") + std::strerror(errno);
    } else {
      out = check();
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return out + "(the unprivileged child ended with status " + std::to_string(status) + ")";
  return out;
}

}  // namespace testing
