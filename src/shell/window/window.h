// The main window's widgets, built with Qt layouts: the menu bar, the header
// with the source buttons, the sidebar with the folder list, the stage with
// the video, its playback bar, the seek cards and the AirPlay placeholder,
// and the status line. It says nothing about what the widgets do: the
// controller wires them. The stage's overlays (controls over the picture in
// video-only full screen, the seek cards, the empty-stage message) are
// placed by the stage's own grid.
#pragma once

#include <QList>
#include <QMainWindow>

class QAction;
class QCheckBox;
class QComboBox;
class QGraphicsOpacityEffect;
class QGridLayout;
class QLabel;
class QListView;
class QMenu;
class QPropertyAnimation;
class QPushButton;
class QSlider;
class QSplitter;
class TovaliAirPlayPlaceholder;
class TovaliListModel;
class TovaliSeekPanel;
class TovaliVideo;

class TovaliWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The menu items the controller acts on.
  struct Actions {
    QAction* connect = nullptr;
    QAction* openLocal = nullptr;
    QAction* openUrl = nullptr;
    QAction* openTorrent = nullptr;
    QAction* screenshot = nullptr;
    QAction* fullscreen = nullptr;
    QAction* airplay = nullptr;
  };

  explicit TovaliWindow(TovaliListModel* model);

  const Actions& actions() const { return actions_; }

  // Header.
  QLabel* connectionLabel() const { return connectionLabel_; }
  QPushButton* openLocalButton() const { return headerButtons_[0]; }
  QPushButton* connectButton() const { return headerButtons_[1]; }
  QPushButton* torrentButton() const { return headerButtons_[2]; }
  QPushButton* urlButton() const { return headerButtons_[3]; }
  QWidget* header() const { return header_; }

  // Sidebar.
  QWidget* sidebar() const { return sidebar_; }
  QListView* table() const { return table_; }
  QPushButton* upButton() const { return upButton_; }
  QPushButton* refreshButton() const { return refreshButton_; }
  QLabel* pathLabel() const { return pathLabel_; }
  QComboBox* sourcePopup() const { return sourcePopup_; }
  QCheckBox* preloadButton() const { return preloadButton_; }
  QCheckBox* previewsButton() const { return previewsButton_; }
  QMenu* contextMenu() const { return contextMenu_; }
  QAction* moveItem() const { return moveItem_; }
  QAction* openItem() const { return openItem_; }
  QAction* downloadItem() const { return downloadItem_; }

  // Stage.
  QWidget* stage() const { return stage_; }
  TovaliVideo* video() const { return video_; }
  QLabel* emptyTitle() const { return emptyTitle_; }
  QLabel* emptyDetail() const { return emptyDetail_; }
  QWidget* controls() const { return controls_; }
  QLabel* videoTitle() const { return videoTitle_; }
  QLabel* bufferLabel() const { return bufferLabel_; }
  QPushButton* playButton() const { return playButton_; }
  QSlider* seekSlider() const { return seekSlider_; }
  QLabel* timeLabel() const { return timeLabel_; }
  QPushButton* screenshotButton() const { return controlButtons_[0]; }
  QPushButton* fullscreenButton() const { return controlButtons_[1]; }
  QPushButton* airplayButton() const { return controlButtons_[2]; }
  TovaliSeekPanel* seekPanel() const { return seekPanel_; }
  TovaliAirPlayPlaceholder* airplayPlaceholder() const { return airplayPlaceholder_; }
  QGraphicsOpacityEffect* controlsOpacity() const { return controlsOpacity_; }

  // Status line.
  QWidget* root() const { return root_; }
  QLabel* status() const { return status_; }
  QCheckBox* resilientButton() const { return resilientButton_; }

  // The message of an empty stage, shown until a video loads.
  void showEmptyMessage(bool shown);
  // Video-only full screen: the video fills the window and the playback
  // bar lies over its bottom edge; everything else hides.
  void setVideoFullscreen(bool on);
  bool videoFullscreen() const { return videoFullscreen_; }
  // The placeholder stands in for the video while a receiver plays it.
  void showAirPlayPlaceholder(bool shown);
  // The playback bar comes back at once / fades out (video-only full screen).
  void showChrome();
  void fadeChrome();
  bool chromeVisible() const { return chromeVisible_; }

 signals:
  // The folder list's visible area changed size.
  void listResized();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createMenu();
  QWidget* createHeader();
  QWidget* createSidebar(TovaliListModel* model);
  QWidget* createStage();
  QWidget* createControls();
  QWidget* createStatusLine();
  // Where the video and the placeholder lie in the stage's grid.
  void placeVideo();

  Actions actions_;
  QWidget* root_ = nullptr;
  QWidget* header_ = nullptr;
  QLabel* connectionLabel_ = nullptr;
  QList<QPushButton*> headerButtons_;  // Open Local, Connect, Torrent, Open URL
  QSplitter* split_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QListView* table_ = nullptr;
  QPushButton* upButton_ = nullptr;
  QPushButton* refreshButton_ = nullptr;
  QLabel* pathLabel_ = nullptr;
  QComboBox* sourcePopup_ = nullptr;
  QCheckBox* preloadButton_ = nullptr;
  QCheckBox* previewsButton_ = nullptr;
  QMenu* contextMenu_ = nullptr;
  QAction* openItem_ = nullptr;
  QAction* downloadItem_ = nullptr;
  QAction* moveItem_ = nullptr;
  QWidget* stage_ = nullptr;
  QGridLayout* stageGrid_ = nullptr;
  TovaliVideo* video_ = nullptr;
  QWidget* emptyMessage_ = nullptr;
  QLabel* emptyTitle_ = nullptr;
  QLabel* emptyDetail_ = nullptr;
  QWidget* controls_ = nullptr;
  QLabel* videoTitle_ = nullptr;
  QLabel* bufferLabel_ = nullptr;
  QPushButton* playButton_ = nullptr;
  QSlider* seekSlider_ = nullptr;
  QLabel* timeLabel_ = nullptr;
  QList<QPushButton*> controlButtons_;  // screenshot, full screen, AirPlay
  TovaliSeekPanel* seekPanel_ = nullptr;
  TovaliAirPlayPlaceholder* airplayPlaceholder_ = nullptr;
  QWidget* statusLine_ = nullptr;
  QLabel* status_ = nullptr;
  QCheckBox* resilientButton_ = nullptr;
  QGraphicsOpacityEffect* controlsOpacity_ = nullptr;  // made by the first fade
  QPropertyAnimation* controlsFade_ = nullptr;
  bool videoFullscreen_ = false;
  bool chromeVisible_ = true;
};
