// The window's controller seen through the self-test's read-only view.
#pragma once

#include "shell/smoke/view.h"

// Only a pointer is kept, so this header does not need the controller's definition.
class TovaliController;

// Deleted by hand once the self-test runner is destroyed, so the runner can use it for its whole
// life.
class TovaliControllerSmokeView : public TovaliSmokeView {
 public:
  explicit TovaliControllerSmokeView(const TovaliController* controller) : controller_(controller) {}

  // The widgets come back non-const although the controller is const: the self-test can drive the
  // window through them.
  QMainWindow* window() const override;
  QWidget* root() const override;
  QWidget* header() const override;
  QWidget* sidebar() const override;
  QWidget* stage() const override;
  QWidget* video() const override;
  QWidget* controls() const override;
  QLabel* status() const override;
  QLabel* videoTitle() const override;
  QSlider* seekSlider() const override;
  QPushButton* playButton() const override;
  QPushButton* connectButton() const override;
  QPushButton* urlButton() const override;
  QPushButton* airplayButton() const override;
  QListView* table() const override;
  TovaliSeekPanel* seekPanel() const override;
  TovaliListModel* model() const override;

  bool videoFullscreen() const override;
  // Const, unlike the widgets, so the self-test can read playback but not call anything that
  // changes it.
  const TovaliPlaybackTarget* target() const override;
  const TovaliAirPlayHandover* airplay() const override;
  QString hwdec() const override;
  bool videoRenders() const override;
  bool loaded() const override;
  bool seekPending() const override;
  double pendingSeek() const override;
  double playbackNow() const override;
  quint64 generation() const override;
  quint64 sceneQuery() const override;
  int thumbnails() const override;
  int savedSources() const override;

 private:
  // Not owned; it must outlive this view.
  const TovaliController* controller_;
};
