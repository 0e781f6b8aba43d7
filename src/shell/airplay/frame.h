// A still frame of a file that a receiver plays as it is served: decoded on
// this computer by the ffmpeg executable from the presentation's address,
// since receivers keep their pictures to themselves and the presentation
// server cuts frames only from presentations it produces.
#pragma once

#include <QImage>
#include <QUrl>
#include <functional>

class QObject;
class QProcess;

namespace tovali::shell {

// Starts decoding the frame at `seconds`. `done` runs once on the GUI
// thread with the frame, or with a null image when ffmpeg gives none within
// `timeoutMs` (or was killed). The returned process, a child of `parent`,
// deletes itself after `done`; killing it ends the decoding early.
QProcess* decodeFrame(const QUrl& url, double seconds, int timeoutMs, QObject* parent,
                      std::function<void(const QImage&)> done);

}  // namespace tovali::shell
