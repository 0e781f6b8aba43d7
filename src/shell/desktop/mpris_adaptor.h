// The two MPRIS 2 interfaces TovaliMpris exports: the root one, which only
// names the application, and the player, which turns calls into commands for
// TovaliMpris's handler and reads its published state. D-Bus names are
// PascalCase because the interfaces define them so.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

#include "shell/desktop/mpris.h"

class TovaliMprisRootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ no)
  Q_PROPERTY(bool CanRaise READ no)
  Q_PROPERTY(bool HasTrackList READ no)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ none)
  Q_PROPERTY(QStringList SupportedMimeTypes READ none)

 public:
  explicit TovaliMprisRootAdaptor(TovaliMpris* mpris) : QDBusAbstractAdaptor(mpris) {}

  bool no() const { return false; }
  QString identity() const { return QStringLiteral("Tovali"); }
  QString desktopEntry() const { return QStringLiteral("tovali"); }
  QStringList none() const { return {}; }

 public slots:
  // CanRaise and CanQuit are false, so these have no effect. The slots are
  // the interface's methods, so they carry its names.
  // NOLINTBEGIN(readability-identifier-naming)
  void Raise() {}
  void Quit() {}
  // NOLINTEND(readability-identifier-naming)
};

class TovaliMprisPlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ rate)
  Q_PROPERTY(double MinimumRate READ one)
  Q_PROPERTY(double MaximumRate READ one)
  Q_PROPERTY(double Volume READ one)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ canControl)
  Q_PROPERTY(bool CanGoPrevious READ canControl)
  Q_PROPERTY(bool CanPlay READ canControl)
  Q_PROPERTY(bool CanPause READ canControl)
  Q_PROPERTY(bool CanSeek READ canControl)
  Q_PROPERTY(bool CanControl READ canControl)

 public:
  explicit TovaliMprisPlayerAdaptor(TovaliMpris* mpris);

  QString playbackStatus() const { return mpris_->playbackStatus(); }
  double rate() const { return mpris_->rate(); }
  double one() const { return 1; }
  QVariantMap metadata() const { return mpris_->metadata(); }
  qlonglong position() const;
  bool no() const { return false; }
  bool canControl() const { return mpris_->active(); }

 public slots:
  // The interface's methods and signal, under their D-Bus names.
  // NOLINTBEGIN(readability-identifier-naming)
  void Play(const QDBusMessage& message);
  void Pause(const QDBusMessage& message);
  void PlayPause(const QDBusMessage& message);
  void Stop(const QDBusMessage& message);
  void Next(const QDBusMessage& message);
  void Previous(const QDBusMessage& message);
  void Seek(qlonglong offset, const QDBusMessage& message);
  void SetPosition(const QDBusObjectPath& trackId, qlonglong position, const QDBusMessage& message);
  void OpenUri(const QString& uri, const QDBusMessage& message);

 signals:
  void Seeked(qlonglong Position);
  // NOLINTEND(readability-identifier-naming)

 private:
  // Runs the command and turns a status other than success into an error reply.
  void run(const QDBusMessage& message, TovaliMpris::Command command, std::optional<double> value = std::nullopt);
  void answer(const QDBusMessage& message, int status);

  TovaliMpris* mpris_;
};
