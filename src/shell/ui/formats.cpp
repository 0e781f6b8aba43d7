#include "shell/ui/formats.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <cmath>

namespace tovali::shell {

QString sizeText(qint64 bytes) {
  constexpr qint64 kMiB = 1048576;
  constexpr qint64 kGiB = 1073741824;
  if (bytes >= kGiB) return QString::asprintf("%.1f GB", double(bytes) / double(kGiB));
  if (bytes < kMiB) return QString::asprintf("%lld KB", static_cast<long long>(bytes / 1024));
  return QString::asprintf("%.1f MB", double(bytes) / double(kMiB));
}

QString detailText(const QJsonObject& entry) {
  if (entry.value("dir").toBool()) return QStringLiteral("Folder");
  QString extension = QFileInfo(entry.value("name").toString()).suffix().toUpper();
  qint64 size = static_cast<qint64>(entry.value("size").toDouble());
  return extension + QStringLiteral("  ·  ") + sizeText(size);
}

QString timeText(double seconds) {
  long long whole = 0;
  if (std::isfinite(seconds) && seconds > 0) whole = static_cast<long long>(seconds);
  long long hours = whole / 3600, minutes = whole % 3600 / 60, rest = whole % 60;
  if (whole < 3600) return QString::asprintf("%lld:%02lld", whole / 60, rest);
  return QString::asprintf("%lld:%02lld:%02lld", hours, minutes, rest);
}

RowRange visibleRows(int first, int shown, int total, int margin) {
  if (total <= 0 || shown <= 0) return {};
  first = std::clamp(first, 0, total);
  return {first, std::min(total, first + shown + margin)};
}

double clampSeek(double target, double duration) {
  double end = std::max(duration - 0.05, 0.0);
  return std::max(std::min(target, end), 0.0);
}

QString parentFolder(const QString& folder) {
  QString trimmed = folder;
  while (trimmed.size() > 1 && trimmed.endsWith('/')) trimmed.chop(1);
  int slash = trimmed.lastIndexOf('/');
  QString parent = slash <= 0 ? QString() : trimmed.left(slash);
  return parent.isEmpty() ? QStringLiteral("/") : parent;
}

QJsonObject sourceKind(const QJsonArray& kinds, const QString& protocol) {
  for (const QJsonValue& kind : kinds) {
    if (kind.toObject().value("protocol").toString() == protocol) return kind.toObject();
  }
  return {};
}

QString sourceTitle(const QJsonObject& host, const QJsonArray& kinds) {
  QString protocol = host.value("protocol").toString();
  QJsonObject kind = sourceKind(kinds, protocol);
  QString title = kind.value("title").toString(protocol.toUpper());
  QString route = kind.value("route").toString();
  QString label = host.value("label").toString();
  QString user = host.value("user").toString();
  QString address = host.value("host").toString();
  if (route == "torrent") return label.isEmpty() ? title : title + " · " + label;
  if (route == "video-url") return title + " · " + (label.isEmpty() ? QStringLiteral("Video URL") : label) + " · " + address;
  // Servers named by a label (File Browser) show it in place of the address.
  return title + " · " + user + "@" + (label.isEmpty() ? address : label);
}

SourceChoice sourceChoice(const QJsonObject& host, const QJsonArray& kinds) {
  QString route = sourceKind(kinds, host.value("protocol").toString()).value("route").toString();
  bool remember = host.value("remember").toBool();
  if (route == "video-url") {
    bool needsPassword = !remember && !host.value("user").toString().isEmpty();
    return needsPassword ? SourceChoice::UrlDialog : SourceChoice::Connect;
  }
  if (route == "torrent") return SourceChoice::Connect;
  bool hasPassword = !host.value("password").toString().isEmpty();
  return remember && hasPassword ? SourceChoice::Connect : SourceChoice::ConnectDialog;
}

QString trimmedLink(const QString& text) { return text.trimmed(); }

bool textReadsTrue(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const QChar first = text[i];
  return QStringLiteral("YyTt").contains(first) || (first >= '1' && first <= '9');
}

QString screenshotFolder() {
  QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (pictures.isEmpty()) pictures = QDir::home().filePath("Pictures");
  return QDir(pictures).filePath("Tovali");
}

QString torrentCounts(const QJsonObject& event) {
  const int peers = event.value("peers").toInt();
  const int seeders = event.value("seeders").toInt();
  const double mebibytes = event.value("downloaded").toDouble() / 1048576.0;
  return QString("%1 %2 · %3 %4 · %5 MiB received")
      .arg(peers)
      .arg(peers == 1 ? "peer" : "peers")
      .arg(seeders)
      .arg(seeders == 1 ? "seeder" : "seeders")
      .arg(mebibytes, 0, 'f', 1);
}

}  // namespace tovali::shell
