// The window's controller: it holds the window's state and wires the core's
// events and the user's actions to the rooms that do the work: the window
// (widgets and layout), the playback target (libmpv here, or an AirPlay
// receiver through the hand-over), the dialogs, the folder list's model and
// the seek cards. Commands leave through the core link. Its methods are
// spread by concern over controller_*.cpp; everything runs on the GUI thread.
#pragma once

#include <QCache>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointF>
#include <QString>

#include "shell/link/event_table.h"
#include "shell/window/window_state.h"

class QKeyEvent;
class QTimer;
class TovaliAirPlayHandover;
class TovaliCoreLink;
class TovaliDialogs;
class TovaliListModel;
class TovaliLocalPlayback;
class TovaliPlaybackTarget;
class TovaliPlayer;
class TovaliResumeNote;
class TovaliSeekCard;
class TovaliShortcutOverlay;
class TovaliWindow;

// What one decoded thumbnail costs in the image cache.
inline constexpr int kThumbnailCost = 82944;

class TovaliController : public QObject {
  Q_OBJECT

 public:
  // How this start behaves.
  struct Options {
    QString initial;        // opened once the window is up
    bool selfTest = false;  // errors go to standard error, seeks are logged
    bool testReceiver = false;  // AirPlay plays on the test receiver
  };

  TovaliController(TovaliCoreLink* link, Options options);
  ~TovaliController() override;

  // Start-up once the loop runs: window, player, timer, "ready", initial open.
  void start();
  // The window with every view, without the player.
  void createWindow();
  // One parsed event from the core.
  void receive(const QJsonObject& event);
  // The loop has ended: libmpv stops and is destroyed.
  void closePlayer();

  // The window's actions, as its buttons, menus, keys and the desktop trigger them.
  void openSelected();
  void up();
  void refresh();
  void connect();
  void openTorrent();
  void selectSource(int index);
  // A file, folder or link handed over by the desktop.
  void openFile(const QString& path);
  void openUrls(const QStringList& urls);
  void seekTo(double target);
  // A playback key; true when it was one.
  bool videoKey(QKeyEvent* event);
  void fullscreen();
  // Fades the controls out in video-only full screen after a quiet spell.
  void hideChrome();
  // The twice-a-second report of the playback state to the core.
  void metrics();
  // Shows the playback bar, and the seek cards when there are some to show.
  void showVideoControls();
  // A mouse press or move anywhere in the window, at this window position.
  void pointerEvent(QEvent::Type type, QPointF at);

  // Read-only views for the self-test, the desktop services and tests.
  TovaliWindow* window() const { return window_; }
  const TovaliWindowState& state() const { return state_; }
  TovaliListModel* model() const { return model_; }
  // Where the video plays now: here, or on an AirPlay receiver.
  TovaliPlaybackTarget* target() const;
  TovaliLocalPlayback* localPlayback() const { return local_; }
  TovaliAirPlayHandover* airplay() const { return handover_; }
  const QCache<QString, QImage>& images() const { return images_; }
  // The position the user sees: the target of a seek in flight, else the player's.
  double playbackNow() const;

 signals:
  // A listing was shown in the folder list.
  void listingShown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Window and list (controller_window.cpp, controller_list.cpp).
  void wireWindow();
  void scrolled();
  QImage thumbnail(const QString& path);
  void loadThumbnail(const QString& path);
  void thumbnailLoaded(const QString& path, quint64 forGeneration, const QImage& image);
  const QJsonObject* selected() const;
  void preload();
  void previews();
  // The shell's one way of showing an error: the status line and an alert.
  void error(const QString& text);

  // Playback (controller_player.cpp).
  void createPlayer();
  // The window follows the player's events, and the playback bar the
  // figures of whichever target plays.
  void followTargets();
  void fileLoaded();
  void fileEnded(const QString& failure);
  void refreshPlaybackBar();
  void playPause();
  void scrub();
  void chooseAirPlay();
  void airplayTargetChanged();

  // Keys, full screen and screenshots (controller_keys.cpp).
  void restoreVideoLayout();
  void resilient();
  void screenshot();
  void writeScreenshot(const QImage& frame, const QString& path);

  // Seek cards and scenes: the cards' events (controller_events.cpp), the
  // keys that step between them (controller_keys.cpp).
  // Removes the cards, hides the panel and forgets a seek in flight.
  void resetSeekPanel();
  void receiveSeekPoints(const QJsonObject& event);
  void receiveSeekPoint(const QJsonObject& event);
  void seekCard(const TovaliSeekCard* card);
  void seekBuffered(int direction);
  void requestScene(int direction);

  // Saved sources (controller_dialogs.cpp).
  void rebuildSources();

  // The core's events (controller_events.cpp).
  void addEventHandlers();
  // Whether the event belongs to the playback session shown now.
  bool sameSession(const QJsonObject& event) const;
  void receiveLoading(const QJsonObject& event);
  void receiveListing(const QJsonObject& event);
  void receiveThumbnail(const QJsonObject& event);
  void receiveSceneStatus(const QJsonObject& event);
  void receiveSceneSeek(const QJsonObject& event);
  void receiveTorrentBuffering(const QJsonObject& event);
  void receiveTorrentStatus(const QJsonObject& event);
  void receivePrepareError(const QJsonObject& event);
  void receiveStop();
  void receivePreparing(const QJsonObject& event);
  void receivePlay(const QJsonObject& event);

  TovaliCoreLink* link_;
  Options options_;
  TovaliWindowState state_;
  TovaliEventTable events_;

  // Collaborators.
  TovaliWindow* window_ = nullptr;
  TovaliListModel* model_ = nullptr;  // owns the entries of the current listing
  TovaliPlayer* player_ = nullptr;
  TovaliLocalPlayback* local_ = nullptr;
  TovaliAirPlayHandover* handover_ = nullptr;
  TovaliDialogs* dialogs_ = nullptr;
  TovaliResumeNote* resumeNote_ = nullptr;  // "Resumed at … · Start over"
  TovaliShortcutOverlay* shortcuts_ = nullptr;  // every key, on ? and F1
  QTimer* metricsTimer_ = nullptr;

  QCache<QString, QImage> images_;
  int clickedRow_ = -1;  // the row under the last right click, -1 for none
  QElapsedTimer seekRequestedAt_;
  // The swarm's figures last shown, and the other status message standing since when.
  QString torrentCounts_;
  QString statusSeen_;
  QElapsedTimer statusSeenFor_;
  bool videoEnteredWindowFullscreen_ = false;
  QElapsedTimer lastInteraction_;
};
