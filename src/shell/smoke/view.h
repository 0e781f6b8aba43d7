// What the self-test may see of the window: the widgets it sends input to or
// looks at, and the state it checks, all read-only. The application adapts
// the window's controller to it, so the self-test never reaches into the
// window itself.
#pragma once

#include <QString>

class QLabel;
class QListView;
class QMainWindow;
class QPushButton;
class QSlider;
class QWidget;
class TovaliAirPlayHandover;
class TovaliListModel;
class TovaliPlaybackTarget;
class TovaliSeekPanel;

class TovaliSmokeView {
 public:
  virtual ~TovaliSmokeView() = default;

  // Widgets.
  virtual QMainWindow* window() const = 0;
  virtual QWidget* root() const = 0;  // everything below the menu bar
  virtual QWidget* header() const = 0;
  virtual QWidget* sidebar() const = 0;
  virtual QWidget* stage() const = 0;
  virtual QWidget* video() const = 0;
  virtual QWidget* controls() const = 0;
  virtual QLabel* status() const = 0;
  virtual QLabel* videoTitle() const = 0;
  virtual QSlider* seekSlider() const = 0;
  virtual QPushButton* playButton() const = 0;
  virtual QPushButton* connectButton() const = 0;
  virtual QPushButton* urlButton() const = 0;
  virtual QPushButton* airplayButton() const = 0;
  virtual QListView* table() const = 0;
  virtual TovaliSeekPanel* seekPanel() const = 0;
  virtual TovaliListModel* model() const = 0;

  // State.
  virtual bool videoFullscreen() const = 0;
  // Whichever plays now: here, or on a receiver.
  virtual const TovaliPlaybackTarget* target() const = 0;
  virtual const TovaliAirPlayHandover* airplay() const = 0;
  // libmpv's decoder name, and whether it draws into the video view.
  virtual QString hwdec() const = 0;
  virtual bool videoRenders() const = 0;
  virtual bool loaded() const = 0;
  virtual bool seekPending() const = 0;
  virtual double pendingSeek() const = 0;
  // The position the user sees: a seek in flight counts as landed.
  virtual double playbackNow() const = 0;
  virtual quint64 generation() const = 0;  // of the listing shown
  virtual quint64 sceneQuery() const = 0;
  virtual int thumbnails() const = 0;      // thumbnails the core announced for the listing
  virtual int savedSources() const = 0;
};
