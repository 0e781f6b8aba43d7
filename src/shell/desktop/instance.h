// One Tovali per desktop session. The first start serves a name on the
// session bus; a later start hands what it was asked to open to that one and
// ends, so files and links opened from the desktop land in the open window.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class TovaliInstance : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.tovali.Tovali")

 public:
  // What the running instance does with a later start's request.
  struct Handlers {
    std::function<void()> raise;                         // brings the window to the front
    std::function<void(const QStringList& urls)> openUrls;  // file:, http(s): and magnet: links
    std::function<void(const QString& path)> openFile;   // a path
  };

  explicit TovaliInstance(Handlers handlers, QObject* parent = nullptr)
      : QObject(parent), handlers_(std::move(handlers)) {}

  // Serves the name for this process. False when another Tovali serves it
  // already; true also when there is no session bus (then every start stands alone).
  bool claim();
  // Asks the Tovali that serves the name to open `text`; false when it does not answer.
  static bool handOver(const QString& text);

 public slots:
  // A file path, a folder, or a file:, http(s): or magnet: link. The
  // interface's method, under its D-Bus name.
  void Open(const QString& text);  // NOLINT(readability-identifier-naming)

 private:
  Handlers handlers_;
};
