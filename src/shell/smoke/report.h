// What a smoke run found and the report it leaves: one JSON object of 39
// keys, each check a JSON boolean or the number 0 or 1. The checks of the
// AirPlay and File Browser modes read 1 when their mode is off, so a report
// with every check passed looks the same whichever modes ran.
#pragma once

#include <QJsonObject>
#include <QString>

namespace tovali::shell {

// The run's own findings; every flag starts false and is set by its step.
struct SmokeChecks {
  // Modes of the run.
  bool airPlay = false;
  bool fileBrowser = false;
  // File Browser: the Connect dialog answered "Connect", the first folder
  // was opened and the first video in it played.
  bool serverSubmitted = false;
  bool folderOpened = false;
  bool browserPlayed = false;
  // AirPlay: the output became ready, a receiver played, the controls and
  // Now Playing followed it, and playback came back here where it was.
  bool airPlayReady = false;
  bool airPlayActive = false;
  bool airPlayControls = false;
  bool airPlayReturned = false;
  // Playback and the window.
  bool seeked = false;
  bool enteredFullscreen = false;
  bool exitedFullscreen = false;
  bool videoFullscreenVerified = false;
  bool cardClicked = false;
  bool shiftSeek = false;
  bool minuteSeek = false;
  bool minuteBack = false;
  bool sceneForward = false;
  bool sceneBackward = false;
  bool commandThumbnail = false;
  bool previousGrace = false;
  bool previousRestart = false;
  bool eof = false;
  bool replay = false;
  bool eofSeek = false;
  bool clickDismiss = false;
  bool stripHidden = false;
};

// The window as the report finds it at the end of the run.
struct SmokeState {
  bool loaded = false;
  double position = 0;
  double duration = 0;
  double buffered = 0;
  QString hwdec;
  bool screenshotSaved = false;  // "playback.png" lies next to the report
  int entries = 0;               // rows of the list
  int thumbnails = 0;            // thumbnail files the core announced
  bool renderer = false;         // the video surface has a render context
  int seekPoints = 0;
  int seekPointsReady = 0;
  int seekImages = 0;  // cards showing a preview
  int savedSources = 0;
  bool seekStripVisible = false;
};

QJsonObject smokeReport(const SmokeChecks& checks, const SmokeState& state);

// Writes the report as indented JSON, whole or not at all; false when it could not.
bool writeSmokeReport(const QString& path, const QJsonObject& report);

}  // namespace tovali::shell
