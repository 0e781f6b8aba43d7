#include "shell/airplay/frame.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace {

// A PNG of any sensible video frame fits; more means something is wrong.
constexpr qint64 kMaxFrameBytes = 16 * 1024 * 1024;

// The ffmpeg next to the program, as the core uses, else the system's.
QString ffmpegPath() {
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath("ffmpeg");
  return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("/usr/bin/ffmpeg");
}

}  // namespace

namespace tovali::shell {

QProcess* decodeFrame(const QUrl& url, double seconds, int timeoutMs, QObject* parent,
                      std::function<void(const QImage&)> done) {
  auto* process = new QProcess(parent);
  process->setProgram(ffmpegPath());
  process->setArguments({"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", QString::asprintf("%.3f", seconds),
                         "-i", url.toString(QUrl::FullyEncoded), "-map", "0:v:0", "-frames:v", "1", "-f", "image2pipe",
                         "-c:v", "png", "-"});
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto* limit = new QTimer(process);
  limit->setSingleShot(true);
  QObject::connect(limit, &QTimer::timeout, process, &QProcess::kill);
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process] {
    if (process->bytesAvailable() > kMaxFrameBytes) process->kill();
  });
  QObject::connect(process, &QProcess::finished, process, [process, done](int code, QProcess::ExitStatus status) {
    QImage frame;
    if (status == QProcess::NormalExit && code == 0) frame = QImage::fromData(process->readAllStandardOutput(), "PNG");
    process->deleteLater();
    done(frame);
  });
  // A program that never started reports no end.
  QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    done({});
  });
  process->start();
  limit->start(timeoutMs);
  return process;
}

}  // namespace tovali::shell
