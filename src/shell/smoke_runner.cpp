// The smoke run's start, its way into the video and the timetable's steps
// up to the checks that wait (smoke_runner_checks.cpp).
#include "shell/smoke_runner.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QUrl>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "shell/airplay_output.h"
#include "shell/airplay_popover.h"
#include "shell/connect_dialog.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/list_model.h"
#include "shell/seek_panel.h"
#include "shell/smoke_input.h"
#include "shell/url_dialog.h"
#include "shell/video.h"

using tovali::shell::click;
using tovali::shell::clickAt;
using tovali::shell::pressKey;
using tovali::shell::typeText;

namespace {

// The dialogs answer through QDialog's accept and reject; these codes are
// what their first and second buttons stand for in the printed lines.
constexpr long kFirstButton = 1000;
constexpr long kSecondButton = 1001;
// Only a video longer than this gets the minute and scene steps.
constexpr double kLongVideo = 120;
// How near a minute step must land, and how long the AirPlay check waits
// for the steps up to it to end.
constexpr double kMinuteTolerance = 0.5;
constexpr double kMinuteStepsWaitSeconds = 2.5;
// The time the dialogs get to show before they are typed into.
constexpr int kDialogShownMs = 200;
// How often, and how many times, the screenshot folder is looked at.
constexpr int kScreenshotPollMs = 100;
constexpr int kScreenshotPolls = 250;
// How often, and how long at most, an open popup is waited for before a click.
constexpr int kPopupPollMs = 50;
constexpr int kPopupWaitMs = 3000;

QPushButton* buttonTitled(QDialog* dialog, const QString& title) {
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

// The dialog of this type the window shows now, the latest one if several.
template <typename Dialog>
Dialog* shownDialog(QWidget* window) {
  QList<Dialog*> dialogs = window->findChildren<Dialog*>(QString(), Qt::FindDirectChildrenOnly);
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    if ((*it)->isVisible()) return *it;
  }
  return nullptr;
}

QStringList screenshotsNow() {
  return QDir(tovali::shell::screenshotFolder()).entryList({"Tovali *.png"}, QDir::Files);
}

}  // namespace

TovaliSmokeRunner::TovaliSmokeRunner(TovaliController* controller) : QObject(controller), controller_(controller) {
  checks_.airPlay = TovaliAirPlayOutput::testReceiverRequested(controller_->smoke_);
  checks_.fileBrowser = tovali::shell::textReadsTrue(qEnvironmentVariable("TOVALI_SMOKE_FILEBROWSER"));
  // The screenshots go next to the report, so its folder must be there.
  if (!controller_->report_.isEmpty()) QDir().mkpath(QFileInfo(controller_->report_).absolutePath());
}

void TovaliSmokeRunner::schedule() {
  controller_->window->installEventFilter(this);
  struct Step {
    int at;  // milliseconds from now
    void (TovaliSmokeRunner::*run)();
  };
  static constexpr Step kSteps[] = {
      {2000, &TovaliSmokeRunner::chooseAirPlay},
      {3000, &TovaliSmokeRunner::seekToEight},
      {4000, &TovaliSmokeRunner::cardSteps},
      {8000, &TovaliSmokeRunner::enterVideoFullscreen},
      {9000, &TovaliSmokeRunner::checkAirPlayControls},
      {10000, &TovaliSmokeRunner::checkVideoFullscreen},
      {12000, &TovaliSmokeRunner::leaveVideoFullscreen},
      {12500, &TovaliSmokeRunner::returnFromAirPlay},
      {13000, &TovaliSmokeRunner::hideSeekStrip},
      {13500, &TovaliSmokeRunner::checkAirPlayReturned},
      {14500, &TovaliSmokeRunner::sceneForward},
      {17000, &TovaliSmokeRunner::sceneBackward},
      {20000, &TovaliSmokeRunner::commandOptionRight},
      {21000, &TovaliSmokeRunner::checkCommandOptionRight},
      {22000, &TovaliSmokeRunner::previousChecks},
      {39000, &TovaliSmokeRunner::showStripAgain},
      {40000, &TovaliSmokeRunner::finish},
  };
  // Precise timers: coarse ones may fire long steps out of order.
  for (const Step& step : kSteps) {
    QTimer::singleShot(step.at, Qt::PreciseTimer, this, [this, run = step.run] { (this->*run)(); });
  }
}

bool TovaliSmokeRunner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == controller_->window && event->type() == QEvent::WindowStateChange) {
    const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowFullScreen;
    const bool now = controller_->window->isFullScreen();
    if (!was && now) checks_.enteredFullscreen = true;
    if (was && !now) checks_.exitedFullscreen = true;
  }
  return QObject::eventFilter(watched, event);
}

// Opening.

bool TovaliSmokeRunner::openThroughDialog() {
  if (checks_.fileBrowser) {
    openFileBrowser();
    return true;
  }
  const QString address = controller_->smoke_.toLower();
  if (address.startsWith("http://") || address.startsWith("https://")) {
    openURLDialog();
    return true;
  }
  return false;
}

void TovaliSmokeRunner::openFileBrowser() {
  // The address may carry the login; the Connect dialog gets it prefilled
  // from the last profile, as when a saved server is chosen again.
  const QUrl address(controller_->smoke_);
  const QString source = address.adjusted(QUrl::RemoveUserInfo).toString();
  controller_->profile = QJsonObject{{"protocol", "filebrowser"},      {"source", source}, {"user", address.userName()},
                                     {"password", address.password()}, {"path", "/"},      {"remember", true}};
  click(controller_->headerButtons_[1]);
  QPointer<TovaliConnectDialog> dialog = shownDialog<TovaliConnectDialog>(controller_->window);
  if (!dialog) return;
  QObject::connect(dialog, &QDialog::accepted, this, [this] { checks_.serverSubmitted = true; });
  QTimer::singleShot(kDialogShownMs, Qt::PreciseTimer, this, [this, dialog, source] {
    if (!dialog) return;
    QLineEdit* host = dialog->fields[1];
    click(host);
    pressKey(host, Qt::Key_A, Qt::ControlModifier);
    typeText(host, source);
    if (!controller_->report_.isEmpty()) dialog->grab().save(besideReport("connect.png"), "PNG");
    if (QPushButton* connect = buttonTitled(dialog, "Connect")) click(connect);
  });
}

void TovaliSmokeRunner::openURLDialog() {
  click(controller_->headerButtons_[3]);
  QPointer<TovaliURLDialog> dialog = shownDialog<TovaliURLDialog>(controller_->window);
  if (!dialog) return;
  QObject::connect(dialog, &QDialog::finished, this, [dialog](int result) {
    const long answer = result == QDialog::Accepted ? kFirstButton : kSecondButton;
    const auto length = static_cast<unsigned long>(dialog ? dialog->fields[0]->text().size() : 0);
    std::fprintf(stderr, "URL dialog response=%ld text_length=%lu\n", answer, length);
  });
  QTimer::singleShot(kDialogShownMs, Qt::PreciseTimer, this, [this, dialog] {
    if (!dialog) return;
    QLineEdit* field = dialog->fields[0];
    click(field);
    pressKey(field, Qt::Key_A, Qt::ControlModifier);
    typeText(field, controller_->smoke_);
    std::fprintf(stderr, "URL dialog editing: field_length=%lu editor_length=%lu\n",
                 static_cast<unsigned long>(field->text().size()),
                 static_cast<unsigned long>(field->displayText().size()));
    if (QPushButton* open = buttonTitled(dialog, "Open Video")) click(open);
  });
}

void TovaliSmokeRunner::listingShown() {
  if (!checks_.fileBrowser || checks_.browserPlayed) return;
  const QList<QJsonObject>& entries = controller_->model->entries();
  for (int row = 0; row < entries.size(); ++row) {
    const QJsonObject& entry = entries[row];
    if (entry.value("dir").toBool() && !checks_.folderOpened) {
      checks_.folderOpened = true;
      openRow(row, controller_->generation);
      return;
    }
    if (!entry.value("dir").toBool() && entry.value("video").toBool() && checks_.folderOpened) {
      checks_.browserPlayed = true;
      openRow(row, controller_->generation);
      return;
    }
  }
}

void TovaliSmokeRunner::openRow(int row, quint64 forGeneration) {
  // A double click on the row once the list has taken the new entries in;
  // a newer listing meanwhile makes the row mean something else.
  QTimer::singleShot(0, this, [this, row, forGeneration] {
    if (controller_->generation != forGeneration || row >= controller_->model->rowCount()) return;
    const QModelIndex index = controller_->model->index(row);
    controller_->table->scrollTo(index);
    const QRect frame = controller_->table->visualRect(index);
    if (frame.isValid()) tovali::shell::doubleClickAt(controller_->table->viewport(), frame.center());
  });
}

// Input.

void TovaliSmokeRunner::key(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  controller_->video->setFocus(Qt::OtherFocusReason);
  pressKey(controller_->video, key, modifiers, text);
}

void TovaliSmokeRunner::pause() {
  if (!controller_->paused) key(Qt::Key_Space, Qt::NoModifier, " ");
}

void TovaliSmokeRunner::play() {
  if (controller_->paused) key(Qt::Key_Space, Qt::NoModifier, " ");
}

void TovaliSmokeRunner::seekToEnd() {
  const double end = std::max(controller_->duration - 0.05, 0.0);
  const int presses = static_cast<int>(std::ceil(controller_->duration / 60)) + 1;
  for (int i = 0; i < presses && controller_->playbackNow() < end - 0.001; ++i) key(Qt::Key_Right, Qt::AltModifier);
}

void TovaliSmokeRunner::showControls() {
  QWidget* over = controller_->video->isVisibleTo(controller_->window) ? static_cast<QWidget*>(controller_->video)
                                                                       : controller_->controls;
  tovali::shell::movePointer(over, over->rect().center());
}

bool TovaliSmokeRunner::clickCard(int index) {
  const QList<TovaliSeekCard*>& cards = controller_->seekPanel->cards();
  if (index < 0 || index >= cards.size()) return false;
  showControls();
  // Only a card on screen can be clicked.
  if (!cards[index]->isVisibleTo(controller_->window)) return false;
  click(cards[index]);
  return true;
}

void TovaliSmokeRunner::afterPopup(std::function<void()> action) {
  afterPopupUntil(QDeadlineTimer(kPopupWaitMs, Qt::PreciseTimer), std::move(action));
}

void TovaliSmokeRunner::afterPopupUntil(QDeadlineTimer deadline, std::function<void()> action) {
  // A click outside a popup closes it, and the AirPlay popover closed while
  // the video is still being checked ends AirPlay: a user waits for it first.
  if (!QApplication::activePopupWidget() || deadline.hasExpired()) {
    action();
    return;
  }
  QTimer::singleShot(kPopupPollMs, Qt::PreciseTimer, this, [this, deadline, action = std::move(action)]() mutable {
    afterPopupUntil(deadline, std::move(action));
  });
}

void TovaliSmokeRunner::collectScreenshot(QStringList before, int triesLeft) {
  // The S key saves into the Pictures folder off the GUI thread; the new
  // file is the run's, and moves next to the report.
  for (const QString& name : screenshotsNow()) {
    if (before.contains(name)) continue;
    const QString target = besideReport("playback.png");
    QFile::remove(target);
    QFile::rename(QDir(tovali::shell::screenshotFolder()).filePath(name), target);
    return;
  }
  if (triesLeft <= 0) return;
  QTimer::singleShot(kScreenshotPollMs, Qt::PreciseTimer, this,
                     [this, before, triesLeft] { collectScreenshot(before, triesLeft - 1); });
}

QString TovaliSmokeRunner::besideReport(const QString& name) const {
  return QFileInfo(controller_->report_).absoluteDir().filePath(name);
}

bool TovaliSmokeRunner::longVideo() const { return controller_->duration > kLongVideo; }

void TovaliSmokeRunner::watchAirPlay() {
  if (airPlayWatch_) return;
  airPlayWatch_ = new QTimer(this);
  airPlayWatch_->setInterval(50);
  QObject::connect(airPlayWatch_, &QTimer::timeout, this, [this] {
    if (controller_->airplayOutput && controller_->airplayOutput->ready) checks_.airPlayReady = true;
    if (controller_->usingAirPlay) checks_.airPlayActive = true;
  });
  airPlayWatch_->start();
}

// The timetable.

void TovaliSmokeRunner::chooseAirPlay() {
  if (!checks_.airPlay) return;
  watchAirPlay();
  click(controller_->controlButtons_[2]);
}

void TovaliSmokeRunner::seekToEight() {
  afterPopup([this] {
    // The playback slider counts thousandths of the duration.
    const double maximum = controller_->duration < 1 ? 1 : controller_->duration;
    tovali::shell::dragSlider(controller_->seekSlider_,
                              static_cast<int>(std::lround(std::clamp(8 / maximum, 0.0, 1.0) * 1000)));
    checks_.seeked = true;
    QWidget* root = controller_->root_;
    controller_->window->resize(controller_->window->width() + 1040 - root->width(),
                                controller_->window->height() + 680 - root->height());
  });
}

// From the third card to the minute steps, each step waits for the position
// to get where it went (a receiver reports it a few times a second) rather
// than for a fixed time.
void TovaliSmokeRunner::cardSteps() {
  afterPopup([this] {
    const bool clicked = controller_->seekPanel->cards().size() == 12 && clickCard(3);
    const double card = clicked ? controller_->pendingSeek_ : -1;
    waitNear(card, 1, [this, clicked](bool atCard) {
      checks_.cardClicked = clicked && atCard;
      key(Qt::Key_Right, Qt::ShiftModifier);
      const double buffered = controller_->pendingSeek_;
      waitNear(buffered, 1, [this, buffered](bool atBuffered) {
        checks_.shiftSeek = buffered > controller_->duration * 0.25 && atBuffered;
        screenshotThenPause();
        minuteSteps();
      });
    });
  });
}

void TovaliSmokeRunner::screenshotThenPause() {
  if (!controller_->report_.isEmpty()) {
    const QStringList before = screenshotsNow();
    key(Qt::Key_S, Qt::NoModifier, "s");
    collectScreenshot(before, kScreenshotPolls);
  }
  pause();
}

void TovaliSmokeRunner::minuteSteps() {
  if (!longVideo()) {
    minuteStepsDone_ = true;
    return;
  }
  // The steps count from where playback is, or is about to be.
  const double from = controller_->playbackNow();
  key(Qt::Key_Right, Qt::AltModifier);
  const double forward = controller_->pendingSeek_;
  checks_.minuteSeek = std::fabs(forward - from - 60) < 0.1;
  waitNear(forward, kMinuteTolerance, [this](bool atForward) {
    checks_.minuteSeek = checks_.minuteSeek && atForward;
    const double at = controller_->playbackNow();
    key(Qt::Key_Left, Qt::AltModifier);
    const double backward = controller_->pendingSeek_;
    checks_.minuteBack = std::fabs(at - backward - 60) < 0.1;
    waitNear(backward, kMinuteTolerance, [this](bool atBackward) {
      checks_.minuteBack = checks_.minuteBack && atBackward;
      minuteStepsDone_ = true;
    });
  });
}

void TovaliSmokeRunner::enterVideoFullscreen() { key(Qt::Key_F, Qt::NoModifier, "f"); }

void TovaliSmokeRunner::checkAirPlayControls() {
  if (!checks_.airPlay) return;
  waitUntil(
      kMinuteStepsWaitSeconds, [this] { return minuteStepsDone_; },
      [this](bool) {
        const bool nowPlaying = nowPlayingMatches();
        checks_.airPlayControls =
            controller_->usingAirPlay && checks_.minuteSeek && checks_.minuteBack && nowPlaying;
        if (!controller_->report_.isEmpty()) controller_->root_->grab().save(besideReport("airplay.png"), "PNG");
      });
}

void TovaliSmokeRunner::checkVideoFullscreen() {
  // The video and the stage holding it, with the seek cards above it, cover
  // the whole window; the header and the browser are gone.
  QWidget* root = controller_->root_;
  auto frame = [root](const QWidget* widget) { return QRect(widget->mapTo(root, QPoint(0, 0)), widget->size()); };
  checks_.videoFullscreenVerified = controller_->videoFullscreen && controller_->header->isHidden() &&
                                    controller_->sidebar->isHidden() && frame(controller_->video) == root->rect() &&
                                    frame(controller_->stage) == root->rect() &&
                                    controller_->seekPanel->parentWidget() == controller_->video->parentWidget();
}

void TovaliSmokeRunner::leaveVideoFullscreen() {
  if (controller_->videoFullscreen) key(Qt::Key_Escape);
}

void TovaliSmokeRunner::returnFromAirPlay() {
  if (!checks_.airPlay) return;
  airPlayReturnPosition_ = controller_->position;
  if (!controller_->airplayOutput) return;
  // The AirPlay button shows the popover again; its button brings the video back.
  click(controller_->controlButtons_[2]);
  TovaliAirPlayPopover* popover = controller_->airplayOutput ? controller_->airplayOutput->popover() : nullptr;
  if (!popover || !popover->isVisible()) return;
  click(popover->stopButton);
  // Back here the window seeks to where the receiver was.
  checks_.airPlayReturned = !controller_->usingAirPlay && !controller_->airplayOutput && controller_->seekPending &&
                            std::fabs(controller_->pendingSeek_ - airPlayReturnPosition_) < 0.5;
}

void TovaliSmokeRunner::hideSeekStrip() {
  // A click beside the cards puts them away.
  clickAt(controller_->status, QPoint(10, controller_->status->height() / 2));
  checks_.stripHidden = controller_->seekPanel->isHidden();
  showControls();
}

void TovaliSmokeRunner::checkAirPlayReturned() {
  if (!checks_.airPlay) return;
  checks_.airPlayReturned = checks_.airPlayReturned && !controller_->usingAirPlay &&
                            std::fabs(controller_->position - airPlayReturnPosition_) < 0.5 && nowPlayingEmpty();
}

void TovaliSmokeRunner::sceneForward() {
  if (!longVideo()) return;
  sceneOrigin_ = controller_->position;
  key(Qt::Key_Right, Qt::AltModifier | Qt::ShiftModifier);
}

void TovaliSmokeRunner::sceneBackward() {
  if (!longVideo()) return;
  checks_.sceneForward = controller_->position > sceneOrigin_ + 0.25;
  sceneOrigin_ = controller_->position;
  key(Qt::Key_Left, Qt::AltModifier | Qt::ShiftModifier);
}

void TovaliSmokeRunner::commandOptionRight() {
  if (!longVideo()) return;
  checks_.sceneBackward = controller_->position < sceneOrigin_ - 0.25;
  sceneOrigin_ = controller_->position;
  key(Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier);
  expected_ = controller_->pendingSeek_;
}

void TovaliSmokeRunner::checkCommandOptionRight() {
  checks_.commandThumbnail =
      longVideo() && expected_ > sceneOrigin_ + 0.25 && std::fabs(controller_->position - expected_) < 0.5;
  showControls();
}

void TovaliSmokeRunner::showStripAgain() { showControls(); }
