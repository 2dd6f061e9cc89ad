/*
 * Writes and reads the marker of a sync folder and judges the folder by it. LookAtFolder first
 * examines the root itself, then reads the marker through ReadMark and DecodeMark, and last
 * compares it by FolderMark::Names; the first step that fails decides the problem, which
 * DescribeFolderProblem turns into text. FolderGuard keeps an accepted mark with the folder's
 * device and inode, and Verify repeats the whole look against them. HoldsSyncedFiles needs no
 * marker: it judges a folder by stored rows.
 */
#include "engine/folder_marker.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/config.h"

namespace engine {

namespace {

constexpr mode_t kMarkerMode = 0644;
// A marker is a few hundred bytes; anything much larger is not one of ours.
constexpr size_t kMaxMarkerSize = 64 * 1024;
constexpr std::string_view kWhatToDo = "nothing is changed until it is back or you choose Retry Sync";

// The folder's device and inode, links in its path followed; the cause when there is no folder.
struct RootInfo {
  bool isFolder = false;
  std::string cause;
  dev_t device = 0;
  ino_t inode = 0;
};

RootInfo statRoot(const std::string& root) {
  RootInfo r;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    r.cause = std::strerror(errno);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.cause = "not a folder";
    return r;
  }
  r.isFolder = true;
  r.device = st.st_dev;
  r.inode = st.st_ino;
  return r;
}

}  // namespace

bool FolderMark::Names(const FolderMark& found) const {
  // These three must be equal even when empty; only the account may be unknown. The test reads the
  // same from both sides, so swapping the two marks gives the same answer.
  if (id != found.id || server != found.server || folder != found.folder) return false;
  return account.empty() || found.account.empty() || account == found.account;
}

std::string EncodeMark(const FolderMark& mark) {
  nlohmann::ordered_json j;
  j["note"] = "Nimbrel keeps this file to recognise its sync folder. Please leave it here.";
  j["version"] = 1;
  j["id"] = mark.id;
  j["account"] = mark.account;
  j["server"] = mark.server;
  j["folder"] = mark.folder;
  // Replacement of invalid UTF-8 keeps a folder path of any bytes from failing the write; such a
  // path then reads back different and the marker names another sync, which is the safe side.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<FolderMark> DecodeMark(std::string_view text) {
  try {
    // Malformed text, the empty text included, throws here and becomes an error in the catch
    // below.
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Error("parse folder marker: not an object");
    FolderMark m;
    // Each key is paired with the member it fills. "note" and "version" are written but not looked
    // at here, so a marker without them still decodes.
    for (auto [key, field] : {std::pair{"id", &m.id}, std::pair{"account", &m.account},
                              std::pair{"server", &m.server}, std::pair{"folder", &m.folder}}) {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) {
        return base::Error(std::string("parse folder marker: \"") + key + "\" is missing or not a text");
      }
      *field = it->get<std::string>();
    }
    // An empty account, server or folder passes; an empty id would let two unrelated markers agree
    // on it.
    if (m.id.empty()) return base::Error("parse folder marker: \"id\" is empty");
    return m;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("parse folder marker: ") + e.what());
  }
}

base::Status WriteMark(fs::FileSystem& folder, const FolderMark& mark) {
  // The temporary file lies beside the marker, so the rename stays within one folder, and its name
  // starts with the marker's own, leading "." included.
  const std::string temp = std::string(kMarkerPath) + "." + config::NewDeviceID();
  const std::string text = EncodeMark(mark);
  // The result of the removal is dropped so that the caller gets the error that stopped the write.
  auto fail = [&](const base::Error& e) -> base::Status {
    (void)folder.Remove(temp);
    return e.Wrap("write folder marker");
  };
  auto file = folder.CreateFile(temp, kMarkerMode, fs::Create::kExclusive);
  // This does not go through fail: nothing was created, and a file that already has this name
  // belongs to someone else.
  if (!file) return file.error().Wrap("write folder marker");
  if (auto s = fs::WriteAll(**file, temp, text); !s) return fail(s.error());
  // The bytes must be on the disk before the rename; otherwise a crash could leave the marker's
  // name on an empty or partial file.
  if (auto s = (*file)->Sync(); !s) return fail(s.error());
  if (auto s = (*file)->Close(); !s) return fail(s.error());
  if (auto s = folder.Rename(temp, kMarkerPath); !s) return fail(s.error());
  return {};
}

base::Result<FolderMark> ReadMark(fs::FileSystem& folder) {
  auto file = folder.OpenRead(kMarkerPath, fs::Follow::kNo);
  if (!file) return file.error().Wrap("read folder marker");
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = (*file)->Read(buf);
    if (!n) return n.error().Wrap("read folder marker");
    if (*n == 0) break;
    text.append(buf, *n);
    // Checked after each piece, so at most 65536 + 4096 = 69632 bytes are ever held. A text of
    // exactly 65536 bytes still passes.
    if (text.size() > kMaxMarkerSize) return base::Error("read folder marker: the file is too large");
  }
  auto mark = DecodeMark(text);
  if (!mark) return mark.error().Wrap("read folder marker");
  return mark;
}

FolderLook LookAtFolder(const std::string& root, fs::FileSystem& folder, const FolderMark& expected) {
  FolderLook look;
  const RootInfo info = statRoot(root);
  if (!info.isFolder) {
    look.problem = FolderProblem::kMissing;
    look.cause = info.cause;
    return look;
  }
  // Set before the marker is read, so a look that ends in kUnmarked or kUnreadable carries the
  // folder's identity too.
  look.device = info.device;
  look.inode = info.inode;
  auto mark = ReadMark(folder);
  if (!mark) {
    // Only a marker that is not there counts as unmarked. Any other failure, a text that does not
    // decode included, is kUnreadable, because it says nothing about whose folder this is.
    look.problem =
        mark.error().Is(base::ErrorCode::kNotFound) ? FolderProblem::kUnmarked : FolderProblem::kUnreadable;
    look.cause = mark.error().message();
    return look;
  }
  // Kept for kOtherSync as well, so the caller can see which sync the marker names.
  look.found = *mark;
  if (!expected.Names(*mark)) look.problem = FolderProblem::kOtherSync;
  return look;
}

std::string DescribeFolderProblem(const std::string& root, const FolderLook& look) {
  const std::string head = "The sync folder " + root;
  switch (look.problem) {
    case FolderProblem::kNone:
      break;
    case FolderProblem::kMissing:
      return head + " is missing (" + look.cause + ": is a drive unmounted, or was it moved?); " +
             std::string(kWhatToDo);
    case FolderProblem::kUnmarked:
      return head + " is not the one synced before (its marker is missing: is a drive unmounted?); " +
             std::string(kWhatToDo);
    case FolderProblem::kOtherSync:
      return head +
             " is not the one synced before (its marker names another sync: was it replaced by another "
             "folder?); " +
             std::string(kWhatToDo);
    case FolderProblem::kUnreadable:
      return head + " could not be checked (" + look.cause + "); " + std::string(kWhatToDo);
  }
  return head + " is the one synced before";
}

// Counts matching rows and stops as soon as they make up half. With 3 rows, one match gives 2 >= 3
// and goes on, a second gives 4 >= 3 and returns true. Rows with an invalid path or a failed Stat
// still count in rows.size(), so they weigh against the folder. Without rows the loop never runs
// and the answer is false.
bool HoldsSyncedFiles(fs::FileSystem& folder, const std::vector<state::FileEntry>& rows) {
  size_t present = 0;
  for (const auto& row : rows) {
    if (!fs::ValidateRelativePath(row.Path)) continue;
    auto info = folder.Stat(row.Path, fs::Follow::kNo);
    if (!info) continue;
    // A folder's size is not compared. Links are not followed, so a link standing where a file was
    // stored does not match.
    const bool same = row.IsDirectory ? info->isDir() : info->isRegular() && info->size == row.SizeBytes;
    if (same) ++present;
    if (present > 0 && present * 2 >= rows.size()) return true;
  }
  return false;
}

// Mark and identity change under one lock, so Verify never pairs the mark of one folder with the
// inode of another. `look.problem` is not examined here: the caller passes a look that found the
// right folder.
void FolderGuard::Accept(const FolderMark& mark, const FolderLook& look) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  device_ = look.device;
  inode_ = look.inode;
}

void FolderGuard::Reject() {
  std::lock_guard lock(mu_);
  // The device and inode may stay, since Verify returns on the empty mark before it compares them.
  mark_.reset();
}

base::Status FolderGuard::Verify() {
  std::optional<FolderMark> mark;
  dev_t device = 0;
  ino_t inode = 0;
  {
    // Copied out so that the lock is not held during the file-system calls below. An Accept or
    // Reject that comes in meanwhile counts from the next Verify.
    std::lock_guard lock(mu_);
    mark = mark_;
    device = device_;
    inode = inode_;
  }
  if (!mark) return base::Error("The sync folder " + root_ + " has not been checked yet");
  const FolderLook look = LookAtFolder(root_, *folder_, *mark);
  if (look.problem != FolderProblem::kNone) return base::Error(DescribeFolderProblem(root_, look));
  // Reached only when the marker fits, so this catches a different folder that holds a copy of it.
  if (look.device != device || look.inode != inode) {
    return base::Error("The sync folder " + root_ + " was replaced by another folder");
  }
  return {};
}

}  // namespace engine
