// The one controller of the shell: it owns the window, the browsing state,
// the player state and the dialogs. Its work is split by concern over
// controller_*.cpp files; everything here runs on the GUI thread.
#pragma once

#include <QCache>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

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
struct mpv_handle;

// What one decoded thumbnail costs in the image cache.
inline constexpr int kThumbnailCost = 82944;

class TovaliVideo;
class TovaliListModel;

class TovaliController : public QObject {
  Q_OBJECT

 public:
  TovaliController(QString initial, QString smoke, QString report, QString snapshot);
  ~TovaliController() override;

  // Start-up once the loop runs: window, player, timer, "ready", initial open.
  void start();
  // One parsed event from the core.
  void receive(const QJsonObject& event);

  // Window and list.
  void createMenu();
  void createWindow();
  void layout();
  void layoutChildren();
  void scrolled();
  void loadThumbnail(const QString& path);
  const QJsonObject* selected() const;
  void openSelected();
  void up();
  void refresh();
  void preload();
  void previews();
  void error(const QString& text);

  // Player.
  void createPlayer();
  void command(const QStringList& args);
  void setOption(const QString& name, const QString& value);
  void drainEvents();
  void refreshPlaybackBar();
  void metrics();
  void seekTo(double target);
  void playPause();
  void scrub();
  bool videoKey(QKeyEvent* event);
  void showVideoControls();
  // Fades the controls out in video-only full screen after a quiet spell.
  void hideChrome();
  void fullscreen();
  void restoreVideoLayout();
  void resilient();
  void screenshot();
  void saveScreenshot(const QString& path);
  void layoutControls(int width);

  // Dialogs and saved sources.
  void connect();
  void openURL();
  void showURL(const QJsonObject& config, const QString& message);
  void openTorrent();
  void openLocal();
  void download();
  void move();
  void selectSource(int index);
  void rebuildSources();
  void openFile(const QString& path);
  void openURLs(const QStringList& urls);

  // Later features of the stage: the seek panel and the AirPlay output.
  void resetSeekPanel();
  void seekBuffered(int direction);
  void requestScene(int direction);
  void airplay();
  bool airplayInUse() const { return false; }

  // Start-up strings.
  QString initial, smoke, report, snapshot;

  // Window.
  QMainWindow* window = nullptr;
  QWidget* root = nullptr;
  QWidget* header = nullptr;
  QSplitter* split = nullptr;
  QWidget* sidebar = nullptr;
  QWidget* stage = nullptr;
  QWidget* controls = nullptr;
  QListView* table = nullptr;
  QLabel* status = nullptr;
  QLabel* connectionLabel = nullptr;
  QLabel* pathLabel = nullptr;
  QLabel* emptyTitle = nullptr;
  QLabel* emptyDetail = nullptr;
  QComboBox* sourcePopup = nullptr;
  QCheckBox* preloadButton = nullptr;
  QCheckBox* previewsButton = nullptr;
  QCheckBox* resilientButton = nullptr;
  QList<QPushButton*> headerButtons;  // tags 1 to 4
  QPushButton* upButton = nullptr;
  QPushButton* refreshButton = nullptr;
  QMenu* contextMenu = nullptr;
  QAction* moveItem = nullptr;
  TovaliListModel* model = nullptr;

  // Browsing.
  QList<QJsonObject> entries;
  QCache<QString, QImage> images;
  QHash<QString, QString> thumbnailPaths;
  QSet<QString> imageLoads;
  quint64 generation = 0;
  QString folder;
  bool readOnly = false;
  int clickedRow = -1;  // the row under the last right click, -1 for none

  // Player.
  TovaliVideo* video = nullptr;
  mpv_handle* mpv = nullptr;
  double position = 0, duration = 0, buffered = 0;
  bool paused = true, ended = false, loaded = false;
  bool loadingVideo = false, preparingVideo = false;
  QString hwdec = "none";
  QString transferSummary;
  QString playbackSession;
  bool seekPending = false;
  double pendingSeek = 0, lastSeekTarget = 0;
  QElapsedTimer seekRequestedAt;
  quint64 sceneQuery = 0;
  QString sceneStatus;
  bool videoFullscreen = false, videoEnteredWindowFullscreen = false;
  bool chromeVisible = true;
  QGraphicsOpacityEffect* controlsOpacity = nullptr;  // made by the first fade
  QPropertyAnimation* controlsFade = nullptr;
  QElapsedTimer lastInteraction;
  QTimer* metricsTimer = nullptr;
  QPushButton* playButton = nullptr;
  QSlider* seekSlider = nullptr;
  QLabel* timeLabel = nullptr;
  QLabel* bufferLabel = nullptr;
  QLabel* videoTitle = nullptr;
  QList<QPushButton*> controlButtons;  // tags 21 (screenshot), 22 (full screen), 23 (AirPlay)
  bool previewDismissed = false;
  quint64 airplayQuery = 0;

  // Sources.
  QJsonObject profile;
  QJsonArray hosts;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void receivePlay(const QJsonObject& event);
  void receivePreparing(const QJsonObject& event);
  void receiveStop();
  void receiveTrust(const QJsonObject& event);
  void receiveThumbnail(const QJsonObject& event);
  void receiveListing(const QJsonObject& event);
  void thumbnailLoaded(const QString& path, quint64 forGeneration, const QImage& image);
  void writeScreenshot(const QImage& frame, const QString& path);
};
