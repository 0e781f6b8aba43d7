// The Open video URL dialog, also shown when an HTTP server asks for a login.
#pragma once

#include <QDialog>
#include <QJsonObject>

class QCheckBox;
class QLineEdit;

class TovaliUrlDialog : public QDialog {
  Q_OBJECT

 public:
  // Prefilled from config; message replaces the usual explanation when set.
  TovaliUrlDialog(const QJsonObject& config, const QString& message, QWidget* parent);

  QJsonObject config() const;

  QLineEdit* fields[3] = {};  // URL, user name, password
  QCheckBox* remember = nullptr;
};
