/*
 * Answers the self-test's questions by asking the controller, its window or its state anew on each
 * call; nothing is cached, so two calls in a row may differ. The widget getters go through the
 * controller's window and need it to exist, which is why the self-test is set up after the
 * controller's start().
 */
#include "shell/app/smoke_view.h"

#include "shell/player/local_playback.h"
#include "shell/player/video.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

// Hands the window pointer on as it is, even when null; the getters below that go through the
// window dereference it unchecked.
QMainWindow* TovaliControllerSmokeView::window() const { return controller_->window(); }
QWidget* TovaliControllerSmokeView::root() const { return controller_->window()->root(); }
QWidget* TovaliControllerSmokeView::header() const { return controller_->window()->header(); }
QWidget* TovaliControllerSmokeView::sidebar() const { return controller_->window()->sidebar(); }
QWidget* TovaliControllerSmokeView::stage() const { return controller_->window()->stage(); }
// Turning the video widget into a QWidget pointer needs its full class, not just a forward
// declaration.
QWidget* TovaliControllerSmokeView::video() const { return controller_->window()->video(); }
QWidget* TovaliControllerSmokeView::controls() const { return controller_->window()->controls(); }
QLabel* TovaliControllerSmokeView::status() const { return controller_->window()->status(); }
QLabel* TovaliControllerSmokeView::videoTitle() const { return controller_->window()->videoTitle(); }
QSlider* TovaliControllerSmokeView::seekSlider() const { return controller_->window()->seekSlider(); }
QPushButton* TovaliControllerSmokeView::playButton() const { return controller_->window()->playButton(); }
QPushButton* TovaliControllerSmokeView::connectButton() const { return controller_->window()->connectButton(); }
QPushButton* TovaliControllerSmokeView::urlButton() const { return controller_->window()->urlButton(); }
QPushButton* TovaliControllerSmokeView::airplayButton() const { return controller_->window()->airplayButton(); }
QListView* TovaliControllerSmokeView::table() const { return controller_->window()->table(); }
TovaliSeekPanel* TovaliControllerSmokeView::seekPanel() const { return controller_->window()->seekPanel(); }
// The model comes from the controller, so unlike table() it needs no window.
TovaliListModel* TovaliControllerSmokeView::model() const { return controller_->model(); }

bool TovaliControllerSmokeView::videoFullscreen() const { return controller_->window()->videoFullscreen(); }
const TovaliPlaybackTarget* TovaliControllerSmokeView::target() const { return controller_->target(); }
const TovaliAirPlayHandover* TovaliControllerSmokeView::airplay() const { return controller_->airplay(); }
// Asks the local player whatever target() is, so during AirPlay it still describes local playback.
QString TovaliControllerSmokeView::hwdec() const { return controller_->localPlayback()->hwdec(); }
bool TovaliControllerSmokeView::videoRenders() const { return controller_->window()->video()->hasRenderer(); }
bool TovaliControllerSmokeView::loaded() const { return controller_->state().loaded; }
bool TovaliControllerSmokeView::seekPending() const { return controller_->state().seekPending; }
// Returns the stored position without looking at the flag; read seekPending() first to know
// whether a seek is waiting.
double TovaliControllerSmokeView::pendingSeek() const { return controller_->state().pendingSeek; }
double TovaliControllerSmokeView::playbackNow() const { return controller_->playbackNow(); }
quint64 TovaliControllerSmokeView::generation() const { return controller_->state().generation; }
quint64 TovaliControllerSmokeView::sceneQuery() const { return controller_->state().sceneQuery; }
// Counts the recorded paths, not images on screen. Container sizes are wider than int in Qt 6,
// hence the explicit cast.
int TovaliControllerSmokeView::thumbnails() const { return static_cast<int>(controller_->state().thumbnailPaths.size()); }
int TovaliControllerSmokeView::savedSources() const { return static_cast<int>(controller_->state().hosts.size()); }
