// One Tovali per desktop session. The first start serves a name on the
// session bus; a later start hands what it was asked to open to that one and
// ends, so files and links opened from the desktop land in the open window.
#pragma once

#include <QObject>
#include <QString>

class TovaliController;

class TovaliInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.tovali.Tovali")

 public:
  explicit TovaliInstance(TovaliController* controller) : controller_(controller) {}

  // Serves the name for this process. False when another Tovali serves it
  // already; true also when there is no session bus (then every start stands alone).
  bool claim();
  // Asks the Tovali that serves the name to open `text`; false when it does not answer.
  static bool handOver(const QString& text);

 public slots:
  // A file path, a folder, or a file:, http(s): or magnet: link.
  void Open(const QString& text);

 private:
  TovaliController* controller_;
};
