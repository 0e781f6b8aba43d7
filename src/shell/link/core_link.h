// The shell's commands to the core, one typed method each. Every command
// leaves as one JSON object whose "action" names it (docs/protocol.md lists
// them with their fields); nothing else in the shell writes one.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class TovaliLinkTransport;

// The playback figures the core follows for read-ahead and seek points.
struct TovaliPlaybackFigures {
  QString session;
  bool loaded = false;
  bool playing = false;
  double position = 0;
  double duration = 0;
  double buffered = 0;
};

class TovaliCoreLink {
 public:
  explicit TovaliCoreLink(TovaliLinkTransport* transport) : transport_(transport) {}

  // The window is up: the core answers with the saved sources and settings.
  void ready();
  // A local file or folder.
  void openLocal(const QString& path);
  // A saved or entered source; the core connects and lists its start folder.
  void connectTo(const QJsonObject& config);
  // A magnet link, or the path of a .torrent file.
  void openTorrent(const QString& linkOrPath);
  void browse(const QString& folder);
  void play(const QString& path);
  // The next (+1) or previous (-1) video of the listing the playing one came from.
  void playNext(int direction);
  void download(const QString& path, const QString& destination);
  void move(const QString& path, const QString& destination);
  void setPreload(bool enabled);
  void setPreviews(bool enabled);
  // The unstable-connection mode.
  void setBufferMode(bool resilient);
  // The listing's rows on screen, whose thumbnails come first.
  void visible(const QStringList& paths);
  // The next (+1) or previous (-1) scene change from `position`.
  void scene(const QString& session, quint64 query, double position, int direction);
  // The twice-a-second report of the playback state.
  void metrics(const TovaliPlaybackFigures& figures);
  // Playback ended here: nothing plays and nothing is buffered.
  void playbackEnded();
  // A seek was asked for; the core moves its read-ahead at once.
  void seekPosition(const TovaliPlaybackFigures& figures);
  void airplayPrepare(const QString& session, quint64 query, bool resilient);
  void airplayStop(const QString& session, quint64 query);

 private:
  void send(const QJsonObject& command);

  TovaliLinkTransport* transport_;
};
