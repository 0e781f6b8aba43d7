// The libmpv player. It owns the handle from creation to
// mpv_terminate_destroy, sends commands without waiting for them, and turns
// libmpv's events into calls on the GUI thread: one handler per observed
// property, and signals for the rest. Everything here runs on the GUI thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

struct mpv_handle;
class TovaliVideo;

class TovaliPlayer : public QObject {
  Q_OBJECT

 public:
  explicit TovaliPlayer(QObject* parent = nullptr);
  ~TovaliPlayer() override;

  // Creates libmpv with the shell's options, initialises it and hands it to
  // the video surface. Returns the sentence to show when that fails, and an
  // empty text when the player is ready.
  QString open(TovaliVideo* surface);
  bool isOpen() const { return handle_ != nullptr; }
  // Ends the player: the surface's render context goes first, as libmpv
  // requires, then the handle. Later calls do nothing.
  void close();

  // Queues a command; failures to queue it arrive through failed(), failures
  // of the command itself through commandFailed(). Without an open player
  // nothing happens.
  void command(const QStringList& args);
  // Sets a property while playing, as the command "set" does.
  void setOption(const QString& name, const QString& value);

  // Calls the handler with every new value of the property, while draining
  // events; observations made before open() start with it. Values libmpv
  // reports as unavailable are skipped.
  void observeDouble(const char* name, std::function<void(double)> handler);
  void observeFlag(const char* name, std::function<void(bool)> handler);
  void observeText(const char* name, std::function<void(const QString&)> handler);

  // Handles every event libmpv has queued; libmpv's wakeup callback queues
  // this on the GUI thread.
  void drainEvents();
  // While set, events other than log messages are drained and dropped: the
  // window follows another player meanwhile.
  void setIgnoringEvents(bool ignoring) { ignoring_ = ignoring; }

 signals:
  void fileLoaded();
  // `failure` is libmpv's reason when the file ended in an error, else empty.
  void fileEnded(const QString& failure);
  // A queued command failed; `reason` is libmpv's text.
  void commandFailed(const QString& reason);
  // A command could not be queued, or the player could not start.
  void failed(const QString& text);
  // Sent after every drain, whether or not anything changed.
  void drained();

 private:
  struct Terminate {
    void operator()(mpv_handle* handle) const;
  };

  void observe(const char* name, int format, std::function<void(void*)> handler);
  void watch(std::size_t index);

  std::unique_ptr<mpv_handle, Terminate> handle_;
  bool ignoring_ = false;
  QPointer<TovaliVideo> surface_;
  struct Observer {
    QByteArray name;
    int format;
    std::function<void(void*)> handler;
  };

  // An observation's reply id is its index here plus one, so 0 never names one.
  std::vector<Observer> observers_;
};
