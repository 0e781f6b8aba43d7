// The Connect dialog for SFTP, FTP, File Browser and SMB servers. It only turns
// what was typed into a configuration; the core checks and connects.
#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class TovaliConnectDialog : public QDialog {
  Q_OBJECT

 public:
  // Prefilled from this configuration when it is an FTP, SFTP, File Browser
  // or SMB one, else empty. Default ports come from the core's table of
  // source kinds.
  TovaliConnectDialog(const QJsonObject& profile, const QJsonArray& kinds, QWidget* parent);

  // Rearranges the rows for the protocol chosen in the pop-up.
  void protocolChanged();
  // The configuration to send as it stands now.
  QJsonObject config() const;

  QComboBox* protocol = nullptr;
  QLabel* labels[6] = {};      // tags 100 to 105
  QLineEdit* fields[6] = {};   // tags 1 to 5; index 0 is unused
  QCheckBox* remember = nullptr;
  QLabel* help = nullptr;      // tag 110
  QWidget* accessory = nullptr;

 private:
  QString defaultPorts_[4];  // per pop-up row; empty where the kind has no port of its own
};
