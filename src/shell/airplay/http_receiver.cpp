#include "shell/airplay/http_receiver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <QVariant>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>

namespace {

// Generous for a device on the same network, short enough that a receiver
// switched off is noticed long before a user gives up on it.
constexpr int kRequestTimeoutMs = 10000;
// A receiver answers without a presentation for a moment while it seeks or
// reloads, so only this many such polls in a row mean it has stopped.
constexpr int kMissesBeforeGone = 4;

bool succeeded(QNetworkReply* reply) {
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

// One value of an Apple XML property list, the reader standing on its start
// element; numbers become doubles, and types this protocol never sends an
// invalid QVariant.
QVariant readValue(QXmlStreamReader& xml) {
  const QString name = xml.name().toString();
  if (name == "dict") {
    QVariantMap map;
    QString key;
    while (xml.readNextStartElement()) {
      if (xml.name() == QStringLiteral("key")) key = xml.readElementText();
      else map.insert(key, readValue(xml));
    }
    return map;
  }
  if (name == "array") {
    QVariantList list;
    while (xml.readNextStartElement()) list.append(readValue(xml));
    return list;
  }
  if (name == "true" || name == "false") {
    xml.skipCurrentElement();
    return name == "true";
  }
  if (name == "real" || name == "integer") {
    bool ok = false;
    double value = xml.readElementText().trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? QVariant(value) : QVariant();
  }
  if (name == "string") return xml.readElementText();
  xml.skipCurrentElement();
  return {};
}

QList<TovaliAirPlayTimeRange> ranges(const QVariant& value) {
  QList<TovaliAirPlayTimeRange> list;
  for (const QVariant& item : value.toList()) {
    QVariantMap range = item.toMap();
    if (!range.contains("start") || !range.contains("duration")) continue;
    list.append({range.value("start").toDouble(), range.value("duration").toDouble()});
  }
  return list;
}

}  // namespace

TovaliAirPlayHttpReceiver::TovaliAirPlayHttpReceiver(const QString& host, quint16 port, QObject* parent)
    : TovaliAirPlayReceiver(parent), session_(QUuid::createUuid().toByteArray(QUuid::WithoutBraces).toUpper()) {
  base_.setScheme("http");
  base_.setHost(host);
  base_.setPort(port);
}

TovaliAirPlayPlaybackInfo TovaliAirPlayHttpReceiver::parsePlaybackInfo(const QByteArray& body) {
  TovaliAirPlayPlaybackInfo info;
  QXmlStreamReader xml(body);
  QVariantMap top;
  if (xml.readNextStartElement() && xml.name() == QStringLiteral("plist") && xml.readNextStartElement() &&
      xml.name() == QStringLiteral("dict")) {
    top = readValue(xml).toMap();
  }
  if (xml.hasError()) return info;
  info.duration = std::max(top.value("duration").toDouble(), 0.0);
  if (QVariant position = top.value("position"); position.isValid()) info.position = position.toDouble();
  info.rate = top.value("rate").toDouble();
  info.readyToPlay = top.contains("readyToPlay") ? top.value("readyToPlay").toBool() : info.duration > 0;
  info.loaded = ranges(top.value("loadedTimeRanges"));
  info.seekable = ranges(top.value("seekableTimeRanges"));
  // The protocol has no word for the end: a receiver that finishes closes
  // its player, which reads as a receiver that went away.
  return info;
}

QNetworkRequest TovaliAirPlayHttpReceiver::request(const QString& path) const {
  QNetworkRequest request(base_.resolved(QUrl(path)));
  request.setHeader(QNetworkRequest::UserAgentHeader, "Tovali");
  request.setRawHeader("Accept-Encoding", "identity");
  request.setRawHeader("X-Apple-Session-ID", session_);
  request.setTransferTimeout(kRequestTimeoutMs);
  return request;
}

QNetworkReply* TovaliAirPlayHttpReceiver::post(const QString& path, const QByteArray& type, const QByteArray& body) {
  QNetworkRequest posted = request(path);
  if (!type.isEmpty()) posted.setHeader(QNetworkRequest::ContentTypeHeader, type);
  posted.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
  QNetworkReply* reply = tovaliNetwork()->sendCustomRequest(posted, "POST", body);
  inFlight_ += 1;
  QObject::connect(reply, &QNetworkReply::finished, this, [this] { inFlight_ -= 1; });
  // Deletion waits for the loop, so the caller's handlers still read the reply.
  QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
  return reply;
}

void TovaliAirPlayHttpReceiver::play(const QUrl& url, double startSeconds, double durationSeconds, Done done) {
  commands_ += 1;
  // The protocol places the start as a fraction of the presentation.
  double fraction = 0;
  if (durationSeconds > 0 && std::isfinite(startSeconds)) {
    fraction = std::clamp(startSeconds / durationSeconds, 0.0, 1.0);
  }
  QByteArray body =
      "Content-Location: " + url.toEncoded() + "\nStart-Position: " + QByteArray::number(fraction, 'f', 6) + "\n";
  QNetworkReply* reply = post("/play", "text/parameters", body);
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, done] {
    bool accepted = succeeded(reply);
    if (!accepted && !stopped_) {
      info_.failed = true;
      emit infoChanged();
    }
    if (done) done(accepted);
  });
}

void TovaliAirPlayHttpReceiver::scrub(double seconds, Done done) {
  commands_ += 1;
  QNetworkReply* reply = post(QString::asprintf("/scrub?position=%.6f", seconds));
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, seconds, done] {
    bool accepted = succeeded(reply);
    // The next report will say so too; until then the position is the one asked for.
    if (accepted) info_.position = seconds;
    if (done) done(accepted);
  });
}

void TovaliAirPlayHttpReceiver::rate(double value) {
  commands_ += 1;
  info_.rate = value;
  post(QString::asprintf("/rate?value=%.6f", value));
}

void TovaliAirPlayHttpReceiver::poll() {
  // While a command is out, the receiver may answer with the state before it.
  if (stopped_ || polling_ || inFlight_ > 0) return;
  polling_ = true;
  const quint64 asked = commands_;
  QNetworkReply* reply = tovaliNetwork()->get(request("/playback-info"));
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, asked] {
    polling_ = false;
    if (stopped_ || asked != commands_) return;
    TovaliAirPlayPlaybackInfo fresh;
    if (succeeded(reply)) fresh = parsePlaybackInfo(reply->readAll());
    if (!fresh.readyToPlay) {
      missed();
      return;
    }
    misses_ = 0;
    fresh.failed = info_.failed;
    info_ = fresh;
    emit infoChanged();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

void TovaliAirPlayHttpReceiver::missed() {
  misses_ += 1;
  if (!info_.readyToPlay || misses_ < kMissesBeforeGone) return;
  info_.readyToPlay = false;
  emit infoChanged();
}

void TovaliAirPlayHttpReceiver::stop() {
  if (stopped_) return;
  stopped_ = true;
  commands_ += 1;
  post("/stop");
}
