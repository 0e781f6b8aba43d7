// The test receiver: plays the presentation on this computer with a libmpv
// handle of its own, without picture or sound, and reports what libmpv
// says ("time-pos", "duration", "pause", the seekable ranges of
// "demuxer-cache-state", "eof-reached") as a receiver on the network would.
// It lets the whole AirPlay hand-over run where no receiver exists.
#pragma once

#include <QHash>
#include <QStringList>
#include <optional>

#include "shell/airplay/receiver.h"

struct mpv_handle;

class TovaliAirPlayLocalReceiver : public TovaliAirPlayReceiver {
  Q_OBJECT

 public:
  explicit TovaliAirPlayLocalReceiver(QObject* parent = nullptr);
  ~TovaliAirPlayLocalReceiver() override;

  void play(const QUrl& url, double startSeconds, double durationSeconds, Done done) override;
  void scrub(double seconds, Done done) override;
  void rate(double value) override;
  // libmpv reports changes by itself; there is nothing to ask for.
  void poll() override {}
  void stop() override;
  void setBufferSeconds(double seconds) override;
  void setSubtitle(int index) override { subtitle_ = index; }

  // Handles every event libmpv has queued; its wakeup callback queues this
  // on the GUI thread.
  void drainEvents();

 private:
  struct Scrub {
    double seconds;
    Done done;
  };

  // Queues a libmpv command; done, when given, gets whether it succeeded.
  void command(const QStringList& args, Done done = {});
  void seekNow(const Scrub& scrub);
  void propertyChanged(quint64 id, int format, void* data);

  mpv_handle* mpv_ = nullptr;
  bool loaded_ = false;
  bool stopped_ = false;
  int subtitle_ = -1;
  // A scrub asked for before the file is loaded, when libmpv cannot seek yet.
  std::optional<Scrub> pendingScrub_;
  QHash<quint64, Done> replies_;
  quint64 nextReply_ = 1;
};
