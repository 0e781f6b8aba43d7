// Keeps the screen saver and idle sleep away while a receiver plays, through
// org.freedesktop.ScreenSaver Inhibit/UnInhibit on the session bus. Without
// that service nothing is held and nothing is reported.
#pragma once

#include <QDBusConnection>
#include <QString>

class TovaliKeepAwake {
 public:
  TovaliKeepAwake();
  explicit TovaliKeepAwake(const QDBusConnection& bus);
  ~TovaliKeepAwake();  // end()

  TovaliKeepAwake(const TovaliKeepAwake&) = delete;
  TovaliKeepAwake& operator=(const TovaliKeepAwake&) = delete;

  // "Streaming a video over AirPlay"; a second begin keeps the first hold.
  void begin(const QString& reason);
  void end();
  bool held() const;

 private:
  QDBusConnection bus_;
  bool held_ = false;
  uint cookie_ = 0;
};
