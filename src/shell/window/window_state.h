// What the window knows besides its widgets: the listing shown, the
// playback session and the seek in flight, the saved sources. The
// controller alone changes it; everyone else reads it.
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

struct TovaliWindowState {
  // Browsing.
  QString folder;
  quint64 generation = 0;  // of the listing shown; older results are dropped
  bool readOnly = false;
  QHash<QString, QString> thumbnailPaths;  // entry path → thumbnail file
  QSet<QString> imageLoads;                // thumbnails being decoded

  // Playback.
  QString playbackSession;
  bool loaded = false;
  bool loadingVideo = false;
  bool preparingVideo = false;
  bool seekPending = false;  // a seek was asked for and has not landed yet
  double pendingSeek = 0;
  quint64 sceneQuery = 0;
  QString sceneStatus;
  QString transferSummary;

  // Sources.
  QJsonObject profile;      // the source the next dialog is filled with
  QJsonArray hosts;         // the saved sources
  QJsonArray sourceKinds;   // the kinds of source the core was built with
};
