// The window's controller: it holds the window's widgets and state, reacts to
// the core's events and the user's actions, and hands the work with its own
// state to collaborators: TovaliPlayer (libmpv), TovaliEventTable (which
// handler takes which event), TovaliListModel (the listing's entries),
// TovaliSeekPanel (the seek cards), TovaliVideo (the surface) and
// TovaliAirPlayOutput (a receiver playing in its place). Its methods are spread by concern over
// controller_*.cpp; everything here runs on the GUI thread.
#pragma once

#include <QCache>
#include <QElapsedTimer>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QPropertyAnimation>
#include <QSet>
#include <QString>

#include "shell/event_table.h"

class QAction;
class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;
class QSlider;
class QSplitter;
class QListView;
class QTimer;
class QWidget;
class TovaliAirPlayOutput;
class TovaliAirPlayPlaceholder;
class TovaliListModel;
class TovaliPlayer;
class TovaliSeekCard;
class TovaliSeekPanel;
class TovaliSmokeRunner;
class TovaliVideo;

// What one decoded thumbnail costs in the image cache.
inline constexpr int kThumbnailCost = 82944;

class TovaliController : public QObject {
  Q_OBJECT

 public:
  TovaliController(QString initial, QString smoke, QString report, QString snapshot);
  ~TovaliController() override;

  // Start-up once the loop runs: window, player, timer, "ready", initial open.
  void start();
  // The menu bar and the window with every view, without the player.
  void createWindow();
  // One parsed event from the core.
  void receive(const QJsonObject& event);
  // The loop has ended: libmpv stops and is destroyed.
  void closePlayer();

  // The window's actions, as its buttons, menus and keys trigger them.
  void openSelected();
  void up();
  void refresh();
  void connect();
  void openTorrent();
  void selectSource(int index);
  // A file, folder or link handed over by the desktop.
  void openFile(const QString& path);
  void openURLs(const QStringList& urls);
  void seekTo(double target);
  // A playback key; true when the player took it.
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

  // Window.
  QMainWindow* window = nullptr;
  QWidget* header = nullptr;
  QWidget* sidebar = nullptr;
  QWidget* stage = nullptr;
  QWidget* controls = nullptr;
  QListView* table = nullptr;
  QLabel* status = nullptr;
  QLabel* connectionLabel = nullptr;
  QLabel* pathLabel = nullptr;
  QLabel* emptyTitle = nullptr;
  QComboBox* sourcePopup = nullptr;
  QCheckBox* preloadButton = nullptr;
  QCheckBox* previewsButton = nullptr;
  QCheckBox* resilientButton = nullptr;
  TovaliListModel* model = nullptr;  // owns the entries of the current listing
  TovaliVideo* video = nullptr;
  TovaliSeekPanel* seekPanel = nullptr;
  QGraphicsOpacityEffect* controlsOpacity = nullptr;  // made by the first fade

  // Browsing.
  QCache<QString, QImage> images;
  QHash<QString, QString> thumbnailPaths;
  QSet<QString> imageLoads;
  quint64 generation = 0;
  QString folder;
  bool readOnly = false;

  // Playback.
  double position = 0, duration = 0;
  bool paused = true, ended = false, loaded = false;
  bool loadingVideo = false, preparingVideo = false;
  bool videoFullscreen = false;
  bool seekPending = false;
  QString transferSummary;
  QString playbackSession;
  quint64 sceneQuery = 0;

  // AirPlay: the output while one exists (AirPlay chosen and not yet
  // stopped), and whether a receiver plays in place of the local player.
  QPointer<TovaliAirPlayOutput> airplayOutput;
  TovaliAirPlayPlaceholder* airplayPlaceholder = nullptr;  // made when first needed
  bool usingAirPlay = false;
  quint64 airplayQuery = 0;

  // Sources.
  QJsonObject profile;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The smoke run drives the window with input events and reads its state.
  friend class TovaliSmokeRunner;

  // Window and list (controller_window.cpp, controller_list.cpp).
  void createMenu();
  void layout();
  void layoutChildren();
  void layoutControls(int width);
  // Puts the AirPlay placeholder over the video while a receiver plays.
  void layoutAirPlay();
  void scrolled();
  QImage thumbnail(const QString& path);
  void loadThumbnail(const QString& path);
  void thumbnailLoaded(const QString& path, quint64 forGeneration, const QImage& image);
  const QJsonObject* selected() const;
  void preload();
  void previews();
  // The shell's one way of showing an error: the status line and an alert.
  void error(const QString& text);

  // Player (controller_player.cpp).
  void createPlayer();
  void fileLoaded();
  void fileEnded(const QString& failure);
  void refreshPlaybackBar();
  void playPause();
  void scrub();
  // The position the user sees: the target of a seek in flight, else the player's.
  double playbackNow() const;
  // The player's "pause" option, which the AirPlay output takes while in use.
  void setPaused(bool pause);

  // Keys, full screen and screenshots (controller_keys.cpp).
  void restoreVideoLayout();
  void resilient();
  void screenshot();
  void saveScreenshot(const QString& path);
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

  // Dialogs and saved sources (controller_dialogs.cpp).
  void openURL();
  void showURL(const QJsonObject& config, const QString& message);
  void openLocal();
  void download();
  void move();
  void rebuildSources();
  // AirPlay: the button and menu item, and the hand-over in both directions.
  void airplay();
  void airplayConnected(TovaliAirPlayOutput* output, const QString& session);
  void airplayStopped(TovaliAirPlayOutput* output, const QString& session, bool returning, bool pause,
                      const QString& failure, double at);

  // The core's events (controller_events.cpp).
  void addEventHandlers();
  // Whether the event belongs to the playback session shown now.
  bool sameSession(const QJsonObject& event) const;
  // The AirPlay output an "airplay-…" event is for: none unless it is of
  // this session and of the latest AirPlay query.
  TovaliAirPlayOutput* airplayFor(const QJsonObject& event) const;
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
  void receiveTrust(const QJsonObject& event);

  // Start-up strings.
  QString initial_, smoke_, report_, snapshot_;

  TovaliEventTable events_;
  TovaliPlayer* player_ = nullptr;
  TovaliSmokeRunner* smokeRunner_ = nullptr;  // only for a smoke start

  // Window.
  QWidget* root_ = nullptr;
  QSplitter* split_ = nullptr;
  QLabel* emptyDetail_ = nullptr;
  QList<QPushButton*> headerButtons_;  // Open Local, Connect, Torrent, Open URL
  QPushButton* upButton_ = nullptr;
  QPushButton* refreshButton_ = nullptr;
  QMenu* contextMenu_ = nullptr;
  QAction* moveItem_ = nullptr;
  int clickedRow_ = -1;  // the row under the last right click, -1 for none

  // Playback bar.
  QPushButton* playButton_ = nullptr;
  QSlider* seekSlider_ = nullptr;
  QLabel* timeLabel_ = nullptr;
  QLabel* bufferLabel_ = nullptr;
  QLabel* videoTitle_ = nullptr;
  QList<QPushButton*> controlButtons_;  // screenshot, full screen, AirPlay
  QPropertyAnimation* controlsFade_ = nullptr;
  QTimer* metricsTimer_ = nullptr;

  // Playback.
  double buffered_ = 0;
  QString hwdec_ = "none";
  double pendingSeek_ = 0;
  QElapsedTimer seekRequestedAt_;
  // The swarm's figures last shown, and the other status message standing since when.
  QString torrentCounts_;
  QString statusSeen_;
  QElapsedTimer statusSeenFor_;
  QString sceneStatus_;
  bool videoEnteredWindowFullscreen_ = false;
  bool chromeVisible_ = true;
  QElapsedTimer lastInteraction_;

  // Sources.
  QJsonArray hosts_;
  QJsonArray sourceKinds_;  // the kinds of source the core was built with
};
