// A receiver the test drives by hand: it records what the output asks of
// it, answers when told to, and reports whatever state the test gives it.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>

#include "shell/airplay/receiver.h"

class TovaliFakeReceiver : public TovaliAirPlayReceiver {
 public:
  struct Call {
    QString name;
    double value = 0;
  };

  void play(const QUrl& url, double startSeconds, double, Done done) override {
    calls.append({"play", startSeconds});
    played = url;
    playDone = std::move(done);
  }
  void scrub(double seconds, Done done) override {
    calls.append({"scrub", seconds});
    scrubs.append({seconds, std::move(done)});
  }
  void rate(double value) override {
    calls.append({"rate", value});
    info_.rate = value;
  }
  void poll() override { polls += 1; }
  void stop() override { calls.append({"stop", 0}); }

  // The receiver takes the presentation.
  void accept() {
    if (playDone) playDone(true);
  }
  // Answers the oldest scrub still open; the receiver is then there.
  void finishScrub() {
    if (scrubs.isEmpty()) return;
    Scrub scrub = scrubs.takeFirst();
    info_.position = scrub.seconds;
    if (scrub.done) scrub.done(true);
  }
  // Reports this state, and lets the output hear of it.
  void report(const TovaliAirPlayPlaybackInfo& info) {
    info_ = info;
    emit infoChanged();
    QCoreApplication::processEvents();
  }
  // The values of every call of this name, oldest first.
  QList<double> values(const QString& name) const {
    QList<double> found;
    for (const Call& call : calls) {
      if (call.name == name) found.append(call.value);
    }
    return found;
  }

  QList<Call> calls;
  QUrl played;
  Done playDone;
  struct Scrub {
    double seconds;
    Done done;
  };
  QList<Scrub> scrubs;
  int polls = 0;
};

// What a receiver playing the presentation says.
inline TovaliAirPlayPlaybackInfo playingInfo(double position, double duration, double rate = 1) {
  TovaliAirPlayPlaybackInfo info;
  info.readyToPlay = true;
  info.position = position;
  info.duration = duration;
  info.rate = rate;
  info.seekable = {{0, duration}};
  info.loaded = {{position, 20}};
  return info;
}
