#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <optional>

#include "ipc_client.h"

namespace nimbrel {

// The selective-sync lists as the daemon keeps them: prefixes of paths relative to the sync
// folder ("/Vault/"). A path syncs when no exclude entry is a prefix of it and, if the include
// list is not empty, an include entry is.
struct SelectiveLists {
  QStringList include;
  QStringList exclude;

  bool syncs(const QString& folder) const;  // folder: "/a/b", no trailing "/"
  // Ticks or unticks one folder, keeping the lists short. Unticking the last included folder
  // excludes it instead of emptying the include list (an empty list would sync everything).
  void setSynced(const QString& folder, bool on);

  bool operator==(const SelectiveLists&) const = default;
};

// SettingsModel is the settings window's model: the daemon's configuration as "get_config"
// reports it, changed only through "set_config" (never by writing the file), and a tree of the
// folders that selective sync can tick.
//
// Threads: main thread; answers from the control client are moved here, and dropped when the
//   model is gone. Ownership: borrows the client, which outlives it.
// Errors: a failed request leaves the values as they were and says why in `error`.
class SettingsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString syncFolder READ syncFolder NOTIFY changed)
  Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY changed)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY changed)
  // One entry per folder, parents before children: path, name, depth, checked, enabled.
  Q_PROPERTY(QVariantList folders READ folders NOTIFY changed)
  Q_PROPERTY(bool selectionEdited READ selectionEdited NOTIFY changed)
  // The transfer caps in KiB per second (0: none), and whether the built-in ignore list applies.
  Q_PROPERTY(int maxUploadKiBps READ maxUploadKiBps NOTIFY changed)
  Q_PROPERTY(int maxDownloadKiBps READ maxDownloadKiBps NOTIFY changed)
  Q_PROPERTY(bool ignoreDefaults READ ignoreDefaults NOTIFY changed)
  // The sync folder's own ignore patterns (its ignore file at the root), and that file's path.
  Q_PROPERTY(QString ignorePatterns READ ignorePatterns NOTIFY changed)
  Q_PROPERTY(QString ignoreFilePath READ ignoreFilePath NOTIFY changed)

 public:
  static constexpr int kMaxFolderDepth = 3;
  static constexpr int kMaxFolders = 500;
  // The service's folders are asked for level by level, at most this many requests per load.
  static constexpr int kMaxFolderRequests = 64;
  // The ignore file at the sync folder's root, which the daemon reads again whenever it changes.
  static constexpr char kIgnoreFileName[] = ".nimbrelignore";
  static constexpr qint64 kMaxIgnoreFileBytes = 1 << 20;

  // home: the folder that "~/" stands for in the sync folder setting.
  explicit SettingsModel(IPCClient& client, QString home, QObject* parent = nullptr);
  ~SettingsModel() override;

  bool loaded() const { return loaded_; }
  bool busy() const { return in_flight_ > 0; }
  QString error() const { return error_; }
  QString message() const { return message_; }
  QString syncFolder() const { return sync_folder_; }
  QString serverUrl() const { return server_url_; }
  QString deviceId() const { return device_id_; }
  QVariantList folders() const;
  bool selectionEdited() const { return edited_ != saved_; }
  const SelectiveLists& editedLists() const { return edited_; }
  int maxUploadKiBps() const { return max_upload_kibps_; }
  int maxDownloadKiBps() const { return max_download_kibps_; }
  bool ignoreDefaults() const { return ignore_defaults_; }
  QString ignorePatterns() const { return ignore_patterns_; }
  QString ignoreFilePath() const;

  // Asks the daemon for its configuration and lists the folders.
  Q_INVOKABLE void load();
  // Why `folder` cannot be the sync folder, or empty when it can.
  Q_INVOKABLE QString checkSyncFolder(const QString& folder) const;
  // What changing to `folder` does, for the confirmation the user gives before it happens.
  Q_INVOKABLE QString describeFolderChange(const QString& folder) const;
  // Sends the new sync folder (after the user confirmed it).
  Q_INVOKABLE void setSyncFolder(const QString& folder);
  Q_INVOKABLE void setFolderChecked(const QString& path, bool checked);
  Q_INVOKABLE void applySelection();
  Q_INVOKABLE void revertSelection();
  // The caps in KiB per second; 0 (or less) lifts one. They take effect at once.
  Q_INVOKABLE void setBandwidth(int uploadKiBps, int downloadKiBps);
  Q_INVOKABLE void setIgnoreDefaults(bool on);
  // Writes the ignore file (a whole new file in one step, so the daemon never reads half of it).
  Q_INVOKABLE void saveIgnorePatterns(const QString& text);
  // The service to sign in to next; the daemon takes it only while nobody is signed in.
  Q_INVOKABLE void setServerUrl(const QString& url);

  // The result of "get_config" (also how tests and the renderer feed it).
  bool applyConfig(const QJsonValue& result);
  // Folders the tree offers, relative to the sync folder ("/a", "/a/b").
  void setKnownFolders(QStringList folders);
  // The result of "list_folders" for `parent` (also how tests and the renderer feed it).
  void applyServiceFolders(const QString& parent, const QJsonValue& result, int depth);
  // A note for the user about what happened after a change (the app's part in it).
  void setMessage(const QString& text);

 signals:
  void changed();
  // The sync folder setting was changed on the daemon.
  void syncFolderChanged(const QString& folder);

 private:
  struct Liveness;
  void send(const QString& method, std::optional<QJsonObject> params,
            std::function<void(const IPCResult&)> done);
  QStringList listLocalFolders() const;
  void listServiceFolders();
  void requestServiceFolders(const QString& parent, int depth);
  void readIgnoreFile();
  void setError(const QString& text);

  IPCClient& client_;
  const QString home_;
  std::shared_ptr<Liveness> liveness_;
  int in_flight_ = 0;
  bool loaded_ = false;
  QString error_;
  QString message_;
  QString sync_folder_;
  QString server_url_;
  QString device_id_;
  bool include_null_ = false;  // the daemon holds no include list (everything syncs)
  SelectiveLists saved_;
  SelectiveLists edited_;
  QStringList known_folders_;
  // Folders the service holds, as the daemon's stored rows know them; and which of those this
  // device has as well.
  QStringList service_folders_;
  QStringList service_only_;
  int folder_requests_ = 0;
  int folder_generation_ = 0;  // a new load leaves the answers of the one before unread
  int max_upload_kibps_ = 0;
  int max_download_kibps_ = 0;
  bool ignore_defaults_ = true;
  QString ignore_patterns_;
};

}  // namespace nimbrel
