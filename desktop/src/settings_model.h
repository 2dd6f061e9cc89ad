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

 public:
  static constexpr int kMaxFolderDepth = 3;
  static constexpr int kMaxFolders = 500;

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

  // The result of "get_config" (also how tests and the renderer feed it).
  bool applyConfig(const QJsonValue& result);
  // Folders the tree offers, relative to the sync folder ("/a", "/a/b").
  void setKnownFolders(QStringList folders);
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
};

}  // namespace nimbrel
