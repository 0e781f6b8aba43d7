// Reads a smoke run's report and says which checks failed.
//   smoke_check <report.json> all          every check passed, 12 seek points
//   smoke_check <report.json> filebrowser  the File Browser checks passed and a video loaded
// Exits 0 when the report passes, 1 with one line per failure otherwise.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <cstdio>

namespace {

// Checks reported as JSON booleans.
const QStringList kFlags = {
    "loaded",
    "seek_requested",
    "screenshot_saved",
    "entered_fullscreen",
    "exited_fullscreen",
    "video_only_fullscreen",
    "thumbnail_click_seek",
    "shift_buffered_seek",
    "option_minute_forward",
    "option_minute_backward",
    "detected_scene_forward",
    "detected_scene_backward",
    "command_option_thumbnail",
    "previous_within_two_seconds",
    "previous_after_two_seconds",
    "eof_keeps_video_loaded",
    "replay_after_eof",
    "seek_after_eof",
    "click_dismisses_previews",
    "seek_strip_hidden",
};
// Checks reported as the numbers 0 and 1.
const QStringList kNumberChecks = {
    "airplay_native_ready",         "airplay_handoff",           "airplay_controls",           "airplay_local_return",
    "filebrowser_dialog_submitted", "filebrowser_folder_opened", "filebrowser_video_selected", "renderer",
    "seek_strip_visible",
};
// Figures, which only have to be there.
const QStringList kFigures = {
    "position",   "duration",    "buffered",          "hardware_decoder", "entries",
    "thumbnails", "seek_points", "seek_points_ready", "seek_images",      "saved_sources",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <report.json> all|filebrowser\n", argv[0]);
    return 2;
  }
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::printf("no report at %s\n", argv[1]);
    return 1;
  }
  const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
  const QString mode = QString::fromLocal8Bit(argv[2]);
  QStringList failures;
  if (report.size() != kFlags.size() + kNumberChecks.size() + kFigures.size()) {
    failures << QString("the report has %1 keys").arg(report.size());
  }
  for (const QStringList* keys : {&kFlags, &kNumberChecks, &kFigures}) {
    for (const QString& key : *keys) {
      if (!report.contains(key)) failures << key + " is missing";
    }
  }
  auto flag = [&](const QString& key) {
    if (!report.value(key).isBool() || !report.value(key).toBool()) failures << key + " is not true";
  };
  auto one = [&](const QString& key) {
    if (!report.value(key).isDouble() || report.value(key).toDouble() != 1) failures << key + " is not 1";
  };
  if (mode == "all") {
    for (const QString& key : kFlags) flag(key);
    for (const QString& key : kNumberChecks) one(key);
    if (report.value("seek_points").toDouble() != 12) failures << "seek_points is not 12";
  } else if (mode == "filebrowser") {
    flag("loaded");
    for (const QString& key : kNumberChecks) {
      if (key.startsWith("filebrowser_") || key.startsWith("airplay_")) one(key);
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[2]);
    return 2;
  }
  for (const QString& failure : failures) std::printf("%s\n", failure.toUtf8().constData());
  return failures.isEmpty() ? 0 : 1;
}
