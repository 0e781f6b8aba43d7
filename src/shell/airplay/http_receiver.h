// A receiver on the local network, driven with the AirPlay HTTP video
// protocol: POST /play hands it the presentation's address, POST /scrub and
// POST /rate move and pause it, GET /playback-info reports its state as an
// Apple property list, POST /stop ends it. Every request carries the same
// X-Apple-Session-ID, which is how the receiver tells its senders apart.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "shell/airplay/receiver.h"

class QNetworkReply;
class QNetworkRequest;

class TovaliAirPlayHttpReceiver : public TovaliAirPlayReceiver {
  Q_OBJECT

 public:
  TovaliAirPlayHttpReceiver(const QString& host, quint16 port, QObject* parent = nullptr);

  void play(const QUrl& url, double startSeconds, double durationSeconds, Done done) override;
  void scrub(double seconds, Done done) override;
  void rate(double value) override;
  // Skipped while a command is unanswered: the receiver may still report
  // the state before it.
  void poll() override;
  void stop() override;

  QByteArray sessionId() const { return session_; }

  // The state in a /playback-info answer. An answer without readyToPlay
  // counts as ready when it names a duration; one without a duration
  // (the receiver plays nothing) is not ready.
  static TovaliAirPlayPlaybackInfo parsePlaybackInfo(const QByteArray& body);

 private:
  QNetworkRequest request(const QString& path) const;
  QNetworkReply* post(const QString& path, const QByteArray& type = {}, const QByteArray& body = {});
  // A poll that did not bring a playing report.
  void missed();

  QUrl base_;
  QByteArray session_;
  bool polling_ = false;
  bool stopped_ = false;
  // Commands sent so far: a report asked for before the latest one may
  // show the state before it, and is dropped.
  quint64 commands_ = 0;
  int misses_ = 0;  // polls in a row without a playing report
  int inFlight_ = 0;  // commands sent and not yet answered
};
