// The Connect dialog for SFTP, FTP, File Browser, WebDAV and SMB servers. It only turns
// what was typed into a configuration; the core checks and connects.
#pragma once

#include <QDBusConnection>
#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "shell/dialogs/nearby.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;

class TovaliConnectDialog : public QDialog {
  Q_OBJECT

 public:
  // Prefilled from this configuration when it is an FTP, SFTP, File Browser,
  // WebDAV or SMB one, else empty. Default ports come from the core's table of
  // source kinds.
  TovaliConnectDialog(const QJsonObject& profile, const QJsonArray& kinds, QWidget* parent);

  // Rearranges the rows for the protocol chosen in the pop-up.
  void protocolChanged();
  // The configuration to send as it stands now.
  QJsonObject config() const;
  // Lists under "Nearby" the servers announced on the local network, as
  // avahi-daemon on `bus` reports them, for as long as the dialog is open.
  void browseNearby(const QDBusConnection& bus);
  // Fills protocol, address and port from the nearby server in this row.
  void chooseNearby(int row);

  QComboBox* protocol = nullptr;
  QLabel* labels[6] = {};      // tags 100 to 105
  QLineEdit* fields[6] = {};   // tags 1 to 5; index 0 is unused
  QCheckBox* remember = nullptr;
  QLabel* help = nullptr;      // tag 110
  QWidget* accessory = nullptr;
  QLabel* nearbyTitle = nullptr;
  QListWidget* nearby = nullptr;  // one row per server in nearbyServers_; hidden while empty

 private:
  void showNearby();

  QJsonArray kinds_;
  QString defaultPorts_[5];  // per pop-up row; empty where the kind has no port of its own
  TovaliNearbyServers* nearbyBrowser_ = nullptr;
  QList<TovaliNearbyServer> nearbyServers_;  // those the pop-up can choose, as listed
};
