// Peers of the AirPlay output for its tests, on 127.0.0.1: a small HTTP
// server that answers each request through a handler (the presentation
// server's stand-in), and a receiver double written from the AirPlay HTTP
// video protocol that really fetches the presentation it is handed.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSet>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>
#include <functional>

struct TovaliHttpRequest {
  QByteArray method;
  QByteArray target;                    // path and query
  QHash<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;

  QString path() const { return QUrl(QString::fromUtf8(target)).path(); }
  QUrlQuery query() const { return QUrlQuery(QUrl(QString::fromUtf8(target))); }
};

struct TovaliHttpResponse {
  int status = 200;
  QByteArray type;
  QByteArray body;
  bool answered = true;  // false: the connection is held open without an answer
};

// One request per connection, answered and closed, which every client
// handles and which keeps the server simple.
class TovaliHttpDouble : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<TovaliHttpResponse(const TovaliHttpRequest&)>;

  explicit TovaliHttpDouble(Handler handler, QObject* parent = nullptr);
  // Listens on 127.0.0.1 at a free port.
  bool listen();
  void close();
  quint16 port() const { return server_.serverPort(); }
  QUrl url(const QString& path) const;

  QList<TovaliHttpRequest> requests;  // every request handled, oldest first

 private:
  void accept();

  Handler handler_;
  QTcpServer server_;
};

// A receiver as the protocol describes it: POST /play (text/parameters with
// Content-Location and Start-Position) fetches the presentation and, once
// it arrived, plays it from the start fraction; /scrub, /rate and /stop move
// it; GET /playback-info reports it as an Apple property list (an empty
// dictionary while nothing plays).
class TovaliAirPlayReceiverDouble : public QObject {
  Q_OBJECT

 public:
  explicit TovaliAirPlayReceiverDouble(double duration, QObject* parent = nullptr);
  bool listen() { return server_.listen(); }
  void close() { server_.close(); }
  quint16 port() const { return server_.port(); }
  const QList<TovaliHttpRequest>& requests() const { return server_.requests; }

  int playStatus = 200;  // the answer to /play
  // What /play brought.
  QUrl contentLocation;
  double startPosition = -1;
  // The presentation as fetched: its status and body, once the fetch ended.
  bool fetched = false;
  int fetchStatus = 0;
  QByteArray fetchedBody;
  // The playback the receiver reports.
  bool playing = false;
  double duration = 0, position = 0, rate = 0;

 private:
  TovaliHttpResponse answer(const TovaliHttpRequest& request);
  QByteArray playbackInfo() const;

  TovaliHttpDouble server_;
  QNetworkAccessManager network_;
};
