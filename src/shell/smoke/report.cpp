#include "shell/smoke/report.h"

#include <QJsonDocument>
#include <QSaveFile>

namespace tovali::shell {

namespace {

// A check of a mode as a number: its result in that mode, else 1.
int modeCheck(bool mode, bool passed) { return !mode || passed ? 1 : 0; }

}  // namespace

QJsonObject smokeReport(const SmokeChecks& checks, const SmokeState& state) {
  return QJsonObject{
      {"airplay_native_ready", modeCheck(checks.airPlay, checks.airPlayReady)},
      {"airplay_handoff", modeCheck(checks.airPlay, checks.airPlayActive)},
      {"airplay_controls", modeCheck(checks.airPlay, checks.airPlayControls)},
      {"airplay_local_return", modeCheck(checks.airPlay, checks.airPlayReturned)},
      {"filebrowser_dialog_submitted", modeCheck(checks.fileBrowser, checks.serverSubmitted)},
      {"filebrowser_folder_opened", modeCheck(checks.fileBrowser, checks.folderOpened)},
      {"filebrowser_video_selected", modeCheck(checks.fileBrowser, checks.browserPlayed)},
      {"loaded", state.loaded},
      {"position", state.position},
      {"duration", state.duration},
      {"buffered", state.buffered},
      {"hardware_decoder", state.hwdec},
      {"seek_requested", checks.seeked},
      {"screenshot_saved", state.screenshotSaved},
      {"entered_fullscreen", checks.enteredFullscreen},
      {"exited_fullscreen", checks.exitedFullscreen},
      {"video_only_fullscreen", checks.videoFullscreenVerified},
      {"entries", state.entries},
      {"thumbnails", state.thumbnails},
      {"renderer", state.renderer ? 1 : 0},
      {"seek_points", state.seekPoints},
      {"seek_points_ready", state.seekPointsReady},
      {"seek_images", state.seekImages},
      {"thumbnail_click_seek", checks.cardClicked},
      {"shift_buffered_seek", checks.shiftSeek},
      {"option_minute_forward", checks.minuteSeek},
      {"option_minute_backward", checks.minuteBack},
      {"detected_scene_forward", checks.sceneForward},
      {"detected_scene_backward", checks.sceneBackward},
      {"command_option_thumbnail", checks.commandThumbnail},
      {"previous_within_two_seconds", checks.previousGrace},
      {"previous_after_two_seconds", checks.previousRestart},
      {"eof_keeps_video_loaded", checks.eof},
      {"replay_after_eof", checks.replay},
      {"seek_after_eof", checks.eofSeek},
      {"click_dismisses_previews", checks.clickDismiss},
      {"saved_sources", state.savedSources},
      {"seek_strip_hidden", checks.stripHidden},
      {"seek_strip_visible", state.seekStripVisible ? 1 : 0},
  };
}

bool writeSmokeReport(const QString& path, const QJsonObject& report) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray text = QJsonDocument(report).toJson(QJsonDocument::Indented);
  return file.write(text) == text.size() && file.commit();
}

}  // namespace tovali::shell
