// Texts and small decisions of the shell that depend on nothing but their
// inputs: sizes, times, the rows worth reporting as visible, seek targets and
// the titles and outcomes of saved sources.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace tovali::shell {

// "1.5 GB", "12.0 MB" or "512 KB" for a file of this many bytes.
QString sizeText(qint64 bytes);

// The detail line of a listing row: "Folder", or "MKV  ·  1.5 GB".
QString detailText(const QJsonObject& entry);

// Whole seconds as "m:ss" below an hour, "h:mm:ss" from then on; negative,
// infinite and NaN times read as 0.
QString timeText(double seconds);

// The swarm's figures of a "torrent-buffering" or "torrent-status" event:
// "12 peers · 3 seeders · 45.2 MiB received".
QString torrentCounts(const QJsonObject& event);

// The rows reported as visible: from the first row on screen up to, not
// including, min(total, first + shown + margin).
struct RowRange {
  int first = 0;
  int end = 0;  // exclusive
};
RowRange visibleRows(int first, int shown, int total, int margin);

// A seek target kept inside the video: at most 0.05 s before its end, never
// below 0. Without a known duration every target becomes 0.
double clampSeek(double target, double duration);

// The folder that "↑" browses from this one: "/" when the parent is empty.
QString parentFolder(const QString& folder);

// The kind of source a saved host is, from the table the core sends with
// its saved sources ({"protocol","title","port","readonly","route"}); empty
// when the core did not name it.
QJsonObject sourceKind(const QJsonArray& kinds, const QString& protocol);

// The title of one saved source in the "Saved sources" menu.
QString sourceTitle(const QJsonObject& host, const QJsonArray& kinds);

// What choosing a saved source does.
enum class SourceChoice {
  Connect,         // send it as it is
  ConnectDialog,   // ask for the password in the Connect dialog
  UrlDialog,       // ask for the password in the Open video URL dialog
};
SourceChoice sourceChoice(const QJsonObject& host, const QJsonArray& kinds);

// Text pasted into the torrent dialog without surrounding white space.
QString trimmedLink(const QString& text);

// A text read as a flag the way the platform reads settings: true when,
// after leading white space and zeros, it begins with Y, y, T, t or a digit
// from 1 to 9. An empty text is false.
bool textReadsTrue(const QString& text);

// Where screenshots go: "Tovali" in the user's Pictures folder.
QString screenshotFolder();

}  // namespace tovali::shell
