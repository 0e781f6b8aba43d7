/*
 * Answers HTTP over loopback and plays an AirPlay receiver's part on top of that. Bytes from a
 * socket gather in a per-connection buffer until a whole request can be cut from it; the request
 * is recorded, passed to the handler, and the response written before the connection closes. The
 * receiver's handler turns /play into a fetch whose later completion sets the playback fields, and
 * /scrub, /rate and /stop change those same fields. Reports for /playback-info are built from them
 * at each request, so a test that writes the public fields changes the next report too.
 */
#include "shell/airplay_receiver_double.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <algorithm>
#include <memory>
#include <optional>

namespace {

// Request heads beyond this are not something these tests send.
constexpr qsizetype kHeadLimit = 65536;

QByteArray reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A whole request at the front of the buffer, or nothing yet.
std::optional<TovaliHttpRequest> takeRequest(QByteArray& buffer) {
  // Nothing leaves the buffer until head and body are both there, so a request arriving in pieces
  // is parsed again from its start at each read.
  qsizetype headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return std::nullopt;
  QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  TovaliHttpRequest request;
  QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  request.method = first.value(0);
  request.target = first.value(1);
  for (qsizetype i = 1; i < lines.size(); ++i) {
    qsizetype colon = lines[i].indexOf(':');
    if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  qsizetype length = request.headers.value("content-length", "0").toLongLong();
  // The 4 is the blank line's bytes: a head ending at 100 with a length of 20 needs 124 bytes.
  if (buffer.size() < headEnd + 4 + length) return std::nullopt;
  request.body = buffer.mid(headEnd + 4, length);
  buffer.remove(0, headEnd + 4 + length);
  return request;
}

}  // namespace

TovaliHttpDouble::TovaliHttpDouble(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
  QObject::connect(&server_, &QTcpServer::newConnection, this, &TovaliHttpDouble::accept);
}

bool TovaliHttpDouble::listen() { return server_.listen(QHostAddress::LocalHost, 0); }

void TovaliHttpDouble::close() { server_.close(); }

// Needs a listening server, because the port reads 0 once it is closed.
QUrl TovaliHttpDouble::url(const QString& path) const {
  return QUrl(QString("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void TovaliHttpDouble::accept() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      // Head and body count together here; over the limit the connection is dropped before the
      // request is recorded or answered.
      if (buffer->size() > kHeadLimit) {
        socket->abort();
        return;
      }
      std::optional<TovaliHttpRequest> request = takeRequest(*buffer);
      if (!request) return;
      // Recorded before the handler runs, so a request is listed even when it is left unanswered.
      requests.append(*request);
      TovaliHttpResponse response = handler_(*request);
      if (!response.answered) return;
      QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason(response.status) + "\r\n";
      if (!response.type.isEmpty()) head += "Content-Type: " + response.type + "\r\n";
      head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n\r\n";
      socket->write(head);
      if (request->method != "HEAD") socket->write(response.body);
      // Bytes still waiting are written out before the socket closes; its deletion then follows
      // from the disconnected signal.
      socket->disconnectFromHost();
    });
  }
}

TovaliAirPlayReceiverDouble::TovaliAirPlayReceiverDouble(double duration, QObject* parent)
    : QObject(parent),
      duration(duration),
      server_([this](const TovaliHttpRequest& request) { return answer(request); }) {
  network_.setProxy(QNetworkProxy::NoProxy);
}

TovaliHttpResponse TovaliAirPlayReceiverDouble::answer(const TovaliHttpRequest& request) {
  const QString path = request.path();
  if (request.method == "POST" && path == "/play") {
    // A refusal returns before the body is read, so no address is stored and nothing is fetched.
    if (playStatus != 200) return {playStatus, {}, {}};
    for (const QByteArray& line : request.body.split('\n')) {
      if (line.startsWith("Content-Location: ")) contentLocation = QUrl::fromEncoded(line.mid(18).trimmed());
      if (line.startsWith("Start-Position: ")) startPosition = line.mid(16).trimmed().toDouble();
    }
    // The receiver plays only what it could fetch itself.
    QNetworkReply* reply = network_.get(QNetworkRequest(contentLocation));
    // Runs from the event loop after /play was answered with 200, so an accepted /play does not
    // yet mean playback.
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] {
      reply->deleteLater();
      fetched = true;
      // Without an HTTP answer the attribute is empty and the status becomes 0, while fetched is
      // still true.
      fetchStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      fetchedBody = reply->readAll();
      if (fetchStatus != 200) return;
      playing = true;
      // The start is a fraction of the duration: 0.25 of 120 s gives 30 s. The initial -1, left
      // when no Start-Position came, clamps to 0.
      position = std::clamp(startPosition, 0.0, 1.0) * duration;
      rate = 1;
    });
    return {};
  }
  if (request.method == "POST" && path == "/scrub") {
    position = request.query().queryItemValue("position").toDouble();
    return {};
  }
  if (request.method == "POST" && path == "/rate") {
    rate = request.query().queryItemValue("value").toDouble();
    return {};
  }
  if (request.method == "POST" && path == "/stop") {
    playing = false;
    rate = 0;
    return {};
  }
  if (request.method == "GET" && path == "/playback-info") return {200, "text/x-apple-plist+xml", playbackInfo()};
  return {404, "text/plain", "404 page not found"};
}

QByteArray TovaliAirPlayReceiverDouble::playbackInfo() const {
  QByteArray info =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  if (!playing) return info + "<dict/>\n</plist>\n";
  auto real = [](double value) { return "<real>" + QByteArray::number(value, 'f', 6) + "</real>"; };
  // Reports at most 30 s as loaded, less near the end: at 110 s of 120 s it is 10 s.
  double ahead = std::min(30.0, duration - position);
  info += "<dict>\n<key>duration</key>" + real(duration) + "\n";
  info += "<key>loadedTimeRanges</key><array><dict><key>duration</key>" + real(ahead) + "<key>start</key>" +
          real(position) + "</dict></array>\n";
  info += "<key>playbackBufferEmpty</key><false/>\n<key>playbackLikelyToKeepUp</key><true/>\n";
  info += "<key>position</key>" + real(position) + "\n<key>rate</key>" + real(rate) + "\n";
  info += "<key>readyToPlay</key><true/>\n";
  info += "<key>seekableTimeRanges</key><array><dict><key>duration</key>" + real(duration) +
          "<key>start</key>" + real(0) + "</dict></array>\n";
  return info + "</dict>\n</plist>\n";
}
