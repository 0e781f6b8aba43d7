// Where the window's video plays: libmpv in the window, or an AirPlay
// receiver. The window seeks, pauses and reads the figures of the playback
// bar through this one interface, whichever plays; `changed` says the
// figures may have moved. Everything here runs on the GUI thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <functional>

class TovaliPlaybackTarget : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Receives the picture shown now, or a null image and the sentence to
  // show when there is none.
  using FrameCallback = std::function<void(const QImage& frame, const QString& failure)>;

  virtual void seekTo(double seconds) = 0;
  virtual void setPaused(bool pause) = 0;
  virtual void togglePause() { setPaused(!paused()); }

  virtual double position() const = 0;
  virtual double duration() const = 0;
  // Seconds ahead of the position that are buffered.
  virtual double buffered() const = 0;
  virtual bool paused() const = 0;
  // The video played to its end.
  virtual bool ended() const = 0;
  // What decodes the picture, as the playback bar names it.
  virtual QString decoder() const = 0;
  // What the target waits for before it plays on, for the playback bar;
  // empty when it waits for nothing.
  virtual QString waitingFor() const { return {}; }
  virtual void captureFrame(FrameCallback completion) = 0;

 signals:
  void changed();
};
