/*
 * Reads the daemon's configuration over the control client, keeps a copy for the settings window
 * and sends edits back as set_config requests that hold just the keys concerned. After load,
 * applyConfig fills the fields and scans the local folders, then listServiceFolders asks for the
 * service's folders level by level and merges them into the same tree. Requests go through send,
 * which counts them for the busy flag and moves the answers to the model's thread. A field tied to
 * a set_config request changes once the daemon has accepted it. Ticks gather in edited_ and reach
 * saved_ when applySelection succeeds.
 */
#include "settings_model.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMetaObject>
#include <QSaveFile>
#include <QVariantMap>
#include <algorithm>
#include <mutex>
#include <utility>

#include "error_text.h"

namespace nimbrel {

namespace {

// An empty list never matches, so callers have to treat an empty include list on their own.
bool anyPrefix(const QStringList& prefixes, const QString& path) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const QString& p) { return path.startsWith(p); });
}

// The lists hold folders as "/a/" so that "/a" does not also cover "/ab".
QString asPrefix(const QString& folder) { return folder.endsWith('/') ? folder : folder + '/'; }

// The entry equal to the prefix goes too: for "/a/" both "/a/" and "/a/b/" are removed, while
// "/ab/" stays.
void removeBelow(QStringList& list, const QString& prefix) {
  list.removeIf([&](const QString& e) { return e.startsWith(prefix); });
}

// Null and absent give nullopt with ok untouched, which keeps "no list" apart from an empty array.
// A wrong type, even in one item, clears ok. Nothing here sets ok to true, so one flag can pass
// through several calls and be checked once at the end.
std::optional<QStringList> textList(const QJsonValue& value, bool& ok) {
  if (value.isNull() || value.isUndefined()) return std::nullopt;
  if (!value.isArray()) {
    ok = false;
    return std::nullopt;
  }
  QStringList out;
  for (const auto& item : value.toArray()) {
    if (!item.isString()) {
      ok = false;
      return std::nullopt;
    }
    out << item.toString();
  }
  return out;
}

// Replaces "~" alone or before a slash: with home "/home/u", "~/Sync" becomes "/home/u/Sync",
// while "~x/Sync" comes back as it is.
QString expandHome(const QString& folder, const QString& home) {
  if (folder == "~") return home;
  if (folder.startsWith("~/")) return home + folder.mid(1);
  return folder;
}

}  // namespace

bool SelectiveLists::syncs(const QString& folder) const {
  const QString prefix = asPrefix(folder);
  // Exclusion is tested first and wins: with include "/a/" and exclude "/a/b/", "/a" syncs and
  // "/a/b" does not.
  if (anyPrefix(exclude, prefix)) return false;
  return include.isEmpty() || anyPrefix(include, prefix);
}

void SelectiveLists::setSynced(const QString& folder, bool on) {
  const QString prefix = asPrefix(folder);
  if (on) {
    // Exclusions at or under the folder would contradict the tick; one on a parent folder stays in
    // force.
    removeBelow(exclude, prefix);
    // With an empty include list, or a parent already in it, nothing needs adding. Otherwise the
    // entries beneath become redundant: ticking "/a" turns include "/a/b/", "/c/" into "/c/",
    // "/a/".
    if (!include.isEmpty() && !anyPrefix(include, prefix)) {
      removeBelow(include, prefix);
      include << prefix;
    }
    return;
  }
  removeBelow(exclude, prefix);
  QStringList narrowed = include;
  removeBelow(narrowed, prefix);
  // An empty include list means "everything": never get there by unticking.
  if (!narrowed.isEmpty()) include = narrowed;
  // An exclusion is needed only where the include list still covers the folder. Unticking "/a" in
  // include "/a/", "/b/" leaves "/b/" and adds no exclusion; with "/a/" alone, include stays as it
  // was and exclude gains "/a/".
  if (include.isEmpty() || anyPrefix(include, prefix)) exclude << prefix;
}

// Shared by the model and the callbacks still under way, so it outlives the model: a late answer
// finds a null pointer here instead of a destroyed object.
struct SettingsModel::Liveness {
  std::mutex mu;
  SettingsModel* model = nullptr;  // guarded by mu; cleared by the model's destructor
};

SettingsModel::SettingsModel(IPCClient& client, QString home, QObject* parent)
    : QObject(parent), client_(client), home_(std::move(home)), liveness_(std::make_shared<Liveness>()) {
  liveness_->model = this;
}

SettingsModel::~SettingsModel() {
  // Waits for a callback that is just posting to the model; later ones find null.
  std::lock_guard lock(liveness_->mu);
  liveness_->model = nullptr;
}

// Runs done in the model's thread, and not at all once the model is gone. The handlers can
// therefore capture this bare and set fields without a lock.
void SettingsModel::send(const QString& method, std::optional<QJsonObject> params,
                         std::function<void(const IPCResult&)> done) {
  ++in_flight_;
  emit changed();
  std::shared_ptr<Liveness> liveness = liveness_;
  client_.Send(method, std::move(params), [liveness, done = std::move(done)](const IPCResult& result) {
    // Held across invokeMethod, so the model cannot be destroyed between the null check and the
    // posting.
    std::lock_guard lock(liveness->mu);
    SettingsModel* model = liveness->model;
    if (!model) return;
    QMetaObject::invokeMethod(
        model,
        [liveness, done, result] {
          if (!liveness->model) return;
          // Counted down before done, because a handler may emit changed through setError and busy
          // must be right by then. The emit after done serves the handlers that just set fields.
          --liveness->model->in_flight_;
          done(result);
          emit liveness->model->changed();
        },
        Qt::QueuedConnection);
  });
}

void SettingsModel::setError(const QString& text) {
  // Empty text clears the error and leaves the message; a real error also removes an older success
  // note, so the two never contradict each other.
  error_ = text.isEmpty() ? QString() : ReadableError(text);
  if (!text.isEmpty()) message_.clear();
  emit changed();
}

void SettingsModel::load() {
  send("get_config", std::nullopt, [this](const IPCResult& result) {
    if (!result.ok()) {
      setError("Could not read the settings: " + result.error().message());
      return;
    }
    if (!applyConfig(result.value())) {
      setError("The daemon's settings could not be read");
      return;
    }
    // Has to follow applyConfig, which replaces known_folders_; the service's folders are added to
    // that list as they arrive.
    listServiceFolders();
  });
}

// Whatever can fail is checked before the first assignment, so a false return leaves the model as
// it was. The folder, the server and the two path lists are checked this way; the other keys fall
// back to defaults.
bool SettingsModel::applyConfig(const QJsonValue& result) {
  if (!result.isObject()) return false;
  const QJsonObject o = result.toObject();
  if (!o.value("syncFolder").isString() || !o.value("serverUrl").isString()) return false;
  bool ok = true;
  const auto include = textList(o.value("includePaths"), ok);
  const auto exclude = textList(o.value("excludePaths"), ok);
  if (!ok) return false;
  sync_folder_ = o.value("syncFolder").toString();
  server_url_ = o.value("serverUrl").toString();
  device_id_ = o.value("deviceId").toString();
  // Remembered apart from saved_, where null and an empty list look the same; applySelection needs
  // the difference.
  include_null_ = !include.has_value();
  saved_ = {include.value_or(QStringList()), exclude.value_or(QStringList())};
  // Ticks not yet applied are dropped here.
  edited_ = saved_;
  max_upload_kibps_ = static_cast<int>(std::max<qint64>(0, o.value("maxUploadKiBps").toInteger(0)));
  max_download_kibps_ = static_cast<int>(std::max<qint64>(0, o.value("maxDownloadKiBps").toInteger(0)));
  ignore_defaults_ = o.value("ignoreDefaults").toBool(true);
  loaded_ = true;
  error_.clear();
  // Needs sync_folder_ and saved_ from above: the scan starts at the one and adds the folders
  // named in the other.
  known_folders_ = listLocalFolders();
  readIgnoreFile();
  emit changed();
  return true;
}

void SettingsModel::listServiceFolders() {
  // Answers to earlier requests carry the old number and are ignored, so they cannot mix into the
  // lists cleared here.
  ++folder_generation_;
  folder_requests_ = 0;
  service_folders_.clear();
  service_only_.clear();
  requestServiceFolders("/", 1);
}

void SettingsModel::requestServiceFolders(const QString& parent, int depth) {
  // The cap of 64 includes the root's own request, which leaves 63 for subfolders; folders past it
  // are listed but not looked into.
  if (folder_requests_ >= kMaxFolderRequests) return;
  ++folder_requests_;
  const int generation = folder_generation_;
  send("list_folders", QJsonObject{{"path", parent}},
       [this, parent, depth, generation](const IPCResult& result) {
         // A daemon without the method (or one that fails) leaves the tree to the local folders.
         if (generation != folder_generation_ || !result.ok()) return;
         applyServiceFolders(parent, result.value(), depth);
       });
}

void SettingsModel::applyServiceFolders(const QString& parent, const QJsonValue& result, int depth) {
  // For "/a" the prefix is "/a/", so "/a/b" yields the name "b". The root is its own prefix and
  // would otherwise become "//".
  const QString prefix = parent == "/" ? QString("/") : parent + "/";
  QStringList added;
  for (const QJsonValue& v : result.toObject().value("folders").toArray()) {
    const QJsonObject f = v.toObject();
    const QString path = f.value("path").toString();
    // Only what lies directly inside the folder asked about, with a name that syncs.
    const QString name = path.mid(prefix.size());
    if (!path.startsWith(prefix) || name.isEmpty() || name.contains('/') || name == "." || name == ".." ||
        name.startsWith('.') || name.startsWith('~'))
      continue;
    if (!f.value("service").toBool()) continue;
    // Leaves the loop but not the method, so the folders taken so far are still merged below.
    if (service_folders_.size() >= kMaxFolders) break;
    if (service_folders_.contains(path)) continue;
    service_folders_ << path;
    if (!f.value("local").toBool()) service_only_ << path;
    added << path;
  }
  if (added.isEmpty()) return;
  known_folders_ << added;
  // A folder on both sides is already known from the local scan, hence the duplicates. Sorting
  // puts "/a" ahead of "/a/b", the parent-first order that the folders property promises.
  known_folders_.removeDuplicates();
  std::sort(known_folders_.begin(), known_folders_.end());
  emit changed();
  // depth is the level of the folders just added: 1 for the root's answer. At kMaxFolderDepth
  // nothing deeper is asked for.
  if (depth >= kMaxFolderDepth) return;
  for (const QString& path : added) requestServiceFolders(path, depth + 1);
}

QString SettingsModel::ignoreFilePath() const {
  // Without this, an unset folder would give a path at the root of the file system.
  if (sync_folder_.isEmpty()) return {};
  return QDir::cleanPath(expandHome(sync_folder_, home_)) + "/" + kIgnoreFileName;
}

void SettingsModel::readIgnoreFile() {
  // Cleared first, so a file that is missing or cannot be opened shows as no patterns.
  ignore_patterns_.clear();
  QFile file(ignoreFilePath());
  if (file.open(QIODevice::ReadOnly)) ignore_patterns_ = QString::fromUtf8(file.read(kMaxIgnoreFileBytes));
}

void SettingsModel::setBandwidth(int uploadKiBps, int downloadKiBps) {
  // The clamped values are both sent and later stored: -5 goes out as 0 and shows as 0.
  const int up = std::max(0, uploadKiBps);
  const int down = std::max(0, downloadKiBps);
  send("set_config", QJsonObject{{"maxUploadKiBps", up}, {"maxDownloadKiBps", down}},
       [this, up, down](const IPCResult& result) {
         if (!result.ok()) {
           setError("The limits were not changed: " + result.error().message());
           return;
         }
         max_upload_kibps_ = up;
         max_download_kibps_ = down;
         error_.clear();
         message_ = "Saved. The limits apply at once.";
       });
}

void SettingsModel::setIgnoreDefaults(bool on) {
  send("set_config", QJsonObject{{"ignoreDefaults", on}}, [this, on](const IPCResult& result) {
    if (!result.ok()) {
      setError("The built-in ignore list was not changed: " + result.error().message());
      return;
    }
    ignore_defaults_ = on;
    error_.clear();
    message_ = on ? "The built-in ignore list applies again." : "The built-in ignore list no longer applies.";
  });
}

void SettingsModel::saveIgnorePatterns(const QString& text) {
  const QString path = ignoreFilePath();
  // The limit applies to the UTF-8 bytes that the file will hold, not to characters.
  const QByteArray bytes = text.toUtf8();
  if (path.isEmpty() || !QFileInfo(QFileInfo(path).path()).isDir()) {
    setError("The ignore patterns were not saved: the sync folder is not there");
    return;
  }
  if (bytes.size() > kMaxIgnoreFileBytes) {
    setError("The ignore patterns were not saved: they are longer than 1 MB");
    return;
  }
  // Never through a link: the file is the sync folder's own.
  if (QFileInfo(path).isSymLink()) {
    setError("The ignore patterns were not saved: " + path + " is a link");
    return;
  }
  // QSaveFile writes to a temporary file and puts it in place in commit, so a failure in any of
  // these steps leaves the old file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    setError("The ignore patterns were not saved: " + file.errorString());
    return;
  }
  ignore_patterns_ = text;
  error_.clear();
  message_ = "Saved. Nimbrel leaves out what the patterns match from the next change on.";
  // Emitted by hand, as no request is sent whose completion would do it.
  emit changed();
}

void SettingsModel::setServerUrl(const QString& url) {
  const QString server = url.trimmed();
  if (server.isEmpty() || server == server_url_) return;
  send("set_config", QJsonObject{{"serverUrl", server}}, [this, server](const IPCResult& result) {
    if (!result.ok()) {
      setError("The server was not changed: " + result.error().message());
      return;
    }
    server_url_ = server;
    error_.clear();
    message_ = "The server is now " + server + ". Log in to use it.";
  });
}

void SettingsModel::setMessage(const QString& text) {
  message_ = text;
  emit changed();
}

void SettingsModel::setKnownFolders(QStringList folders) {
  known_folders_ = std::move(folders);
  emit changed();
}

// The folders the tree offers from this device: what the sync folder has here (to kMaxFolderDepth
// levels, names that sync) and the folders the lists name. The service's folders join them as the
// daemon lists them (listServiceFolders).
QStringList SettingsModel::listLocalFolders() const {
  QStringList found;
  const QString root = QDir::cleanPath(expandHome(sync_folder_, home_));
  // Level by level, so a deep or huge folder costs no more than its first levels: folders only,
  // no links (nothing is followed out of the folder), no names the daemon never syncs (a
  // leading "." or "~").
  QStringList level{QString()};
  // rel is empty for the root, so its children become "/a" and theirs "/a/b".
  for (int depth = 1; depth <= kMaxFolderDepth && !level.isEmpty() && found.size() < kMaxFolders; ++depth) {
    QStringList next;
    for (const QString& rel : level) {
      const QStringList names =
          QDir(root + rel)
              .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
      for (const QString& name : names) {
        if (name.startsWith('.') || name.startsWith('~')) continue;
        if (found.size() >= kMaxFolders) break;
        found << rel + '/' + name;
        next << rel + '/' + name;
      }
    }
    level = next;
  }
  // These entries are added regardless of the limits above, so a saved choice shows even when its
  // folder is deeper or gone from the disk. "/a/b/" adds "/a" and "/a/b".
  for (const auto* list : {&saved_.include, &saved_.exclude}) {
    for (QString entry : *list) {
      while (entry.endsWith('/')) entry.chop(1);
      // Every ancestor too, so the tree has a parent for each entry.
      const QStringList parts = entry.split('/', Qt::SkipEmptyParts);
      QString path;
      for (const auto& part : parts) {
        path += '/' + part;
        found << path;
      }
    }
  }
  found.removeDuplicates();
  std::sort(found.begin(), found.end());
  return found;
}

QVariantList SettingsModel::folders() const {
  QVariantList out;
  for (const QString& path : known_folders_) {
    // "/a" has depth 0 and an empty parent; "/a/b" has depth 1 and the parent "/a".
    const int depth = static_cast<int>(path.count('/')) - 1;
    const QString parent = path.left(path.lastIndexOf('/'));
    out << QVariantMap{{"path", path},
                       {"name", path.mid(path.lastIndexOf('/') + 1)},
                       {"depth", depth},
                       {"checked", edited_.syncs(path)},
                       // A folder inside an unticked one cannot sync on its own.
                       {"enabled", parent.isEmpty() || edited_.syncs(parent)},
                       {"serviceOnly", service_only_.contains(path) &&
                                           !QFileInfo(expandHome(sync_folder_, home_) + path).isDir()}};
  }
  return out;
}

void SettingsModel::setFolderChecked(const QString& path, bool checked) {
  edited_.setSynced(path, checked);
  message_.clear();
  emit changed();
}

void SettingsModel::revertSelection() {
  edited_ = saved_;
  emit changed();
}

void SettingsModel::applySelection() {
  if (!selectionEdited()) return;
  // A copy of what is sent: ticks made while the request is under way stay in edited_ and still
  // count as unsaved once saved_ takes the copy.
  const SelectiveLists lists = edited_;
  QJsonObject params{{"excludePaths", QJsonArray::fromStringList(lists.exclude)}};
  // An untouched "no list" stays null on the daemon rather than become an empty list.
  if (!(include_null_ && lists.include.isEmpty())) {
    params.insert("includePaths", QJsonArray::fromStringList(lists.include));
  }
  send("set_config", params, [this, lists](const IPCResult& result) {
    if (!result.ok()) {
      setError("The selection was not saved: " + result.error().message());
      return;
    }
    saved_ = lists;
    include_null_ = include_null_ && lists.include.isEmpty();
    error_.clear();
    message_ = "Saved. Unticked folders stop syncing; their files stay here and on the service.";
  });
}

QString SettingsModel::checkSyncFolder(const QString& folder) const {
  // Expanded and cleaned before the comparisons, so with home "/home/u" both "~/Sync/" and
  // "/home/u/Sync" count as the same folder.
  const QString path = QDir::cleanPath(expandHome(folder.trimmed(), home_));
  if (folder.trimmed().isEmpty()) return "Choose a folder.";
  if (!QDir::isAbsolutePath(path)) return "The sync folder must be an absolute path.";
  if (path == QDir::cleanPath(expandHome(sync_folder_, home_))) return "This is the sync folder already.";
  if (path == "/" || path == QDir::cleanPath(home_)) return "Choose a folder of its own, not " + path + ".";
  const QString config = QDir::cleanPath(home_ + "/.nimbrel");
  // The added slash limits this to the folder's contents; a neighbour whose name merely starts the
  // same passes.
  if (path == config || path.startsWith(config + '/'))
    return "Nimbrel keeps its own files in " + config + ".";
  const QFileInfo info(path);
  // A folder that does not exist yet passes.
  if (info.exists() && !info.isDir()) return path + " is not a folder.";
  return {};
}

QString SettingsModel::describeFolderChange(const QString& folder) const {
  // Resolved as setSyncFolder does it, so the text names the very path that would be sent.
  const QString path = QDir::cleanPath(expandHome(folder.trimmed(), home_));
  const QString old = QDir::cleanPath(expandHome(sync_folder_, home_));
  const bool hasFiles =
      QFileInfo(path).isDir() && !QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);
  QString text =
      "Nimbrel will sync " + path + " in place of " + old +
      ". This starts a first sync of the new folder: the files on the service are downloaded into it";
  text +=
      hasFiles
          ? ", and the files it holds already are uploaded; where both have a file, both versions are kept."
          : ".";
  text += " Nothing is deleted, and " + old +
          " stays on this computer as it is, no longer synced."
          " The Nimbrel daemon starts again to take up the new folder.";
  return text;
}

void SettingsModel::setSyncFolder(const QString& folder) {
  // Checked here whatever the caller did before, so a refused folder is not sent.
  const QString problem = checkSyncFolder(folder);
  if (!problem.isEmpty()) {
    setError(problem);
    return;
  }
  const QString path = QDir::cleanPath(expandHome(folder.trimmed(), home_));
  send("set_config", QJsonObject{{"syncFolder", path}}, [this, path](const IPCResult& result) {
    if (!result.ok()) {
      setError("The sync folder was not changed: " + result.error().message());
      return;
    }
    sync_folder_ = path;
    error_.clear();
    message_ = "The sync folder is now " + path + ".";
    // Comes after sync_folder_ is set, because the scan starts there.
    known_folders_ = listLocalFolders();
    emit syncFolderChanged(path);
  });
}

}  // namespace nimbrel
