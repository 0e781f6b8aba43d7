// The smoke run's start, its way into the video and the timetable's steps
// up to the checks that wait (runner_checks.cpp).
#include "shell/smoke/runner.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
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

#include "shell/airplay/output.h"
#include "shell/airplay/popover.h"
#include "shell/dialogs/connect_dialog.h"
#include "shell/smoke/view.h"
#include "shell/airplay/handover.h"
#include "shell/player/playback_target.h"
#include "shell/ui/formats.h"
#include "shell/browse/list_model.h"
#include "shell/seek/panel.h"
#include "shell/smoke/input.h"
#include "shell/dialogs/url_dialog.h"
#include "shell/player/video.h"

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
// How near a minute step must land.
constexpr double kMinuteTolerance = 0.5;
// The whole run ends by then whatever its steps wait for, well within the
// time a test gives the program.
constexpr int kRunLimitMs = 120000;
// The least time between one step's end and the next one's start, for the
// window to take in what the step did.
constexpr int kStepGapMs = 250;
// The time the dialogs get to show before they are typed into.
constexpr int kDialogShownMs = 200;
// How often, and how many times, the screenshot folder is looked at.
constexpr int kScreenshotPollMs = 100;
constexpr int kScreenshotPolls = 250;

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

TovaliSmokeRunner::TovaliSmokeRunner(const TovaliSmokeView* view, QString video, QString report,
                                     QString snapshot, QObject* parent)
    : QObject(parent),
      view_(view),
      video_(std::move(video)),
      report_(std::move(report)),
      snapshot_(std::move(snapshot)) {
  checks_.airPlay = TovaliAirPlayOutput::testReceiverRequested(video_);
  checks_.fileBrowser = tovali::shell::textReadsTrue(qEnvironmentVariable("TOVALI_SMOKE_FILEBROWSER"));
  // The screenshots go next to the report, so its folder must be there.
  if (!report_.isEmpty()) QDir().mkpath(QFileInfo(report_).absolutePath());
}

// The steps in their order. A step starts at its moment, or a short while
// after the one before it is done if that is later.
const TovaliSmokeRunner::Step TovaliSmokeRunner::kTimetable[] = {
    {"video", 2000, &TovaliSmokeRunner::waitForVideo},
    {"airplay", 2000, &TovaliSmokeRunner::chooseAirPlay},
    {"seek to 8 s", 3000, &TovaliSmokeRunner::seekToEight},
    {"cards and minutes", 4000, &TovaliSmokeRunner::cardSteps},
    {"enter full screen", 8000, &TovaliSmokeRunner::enterVideoFullscreen},
    {"airplay controls", 9000, &TovaliSmokeRunner::checkAirPlayControls},
    {"full screen layout", 10000, &TovaliSmokeRunner::checkVideoFullscreen},
    {"leave full screen", 12000, &TovaliSmokeRunner::leaveVideoFullscreen},
    {"airplay return", 12500, &TovaliSmokeRunner::returnFromAirPlay},
    {"hide strip", 13000, &TovaliSmokeRunner::hideSeekStrip},
    {"airplay returned", 13500, &TovaliSmokeRunner::checkAirPlayReturned},
    {"scene forward", 14500, &TovaliSmokeRunner::sceneForward},
    {"scene backward", 17000, &TovaliSmokeRunner::sceneBackward},
    {"buffered step", 20000, &TovaliSmokeRunner::commandOptionRight},
    {"buffered step landed", 21000, &TovaliSmokeRunner::checkCommandOptionRight},
    {"previous and end", 22000, &TovaliSmokeRunner::previousChecks},
    {"strip again", 39000, &TovaliSmokeRunner::showStripAgain},
    // Soon enough after the strip showed that it has not faded yet.
    {"finish", 39500, &TovaliSmokeRunner::finish},
};

void TovaliSmokeRunner::schedule() {
  view_->window()->installEventFilter(this);
  clock_.start();
  QTimer::singleShot(kTimetable[0].at, Qt::PreciseTimer, this, [this] { runStep(0); });
  QTimer::singleShot(kRunLimitMs, Qt::PreciseTimer, this, [this] {
    if (finished_) return;
    std::fprintf(stderr, "Smoke run out of time: it ends here\n");
    finish();
  });
}

void TovaliSmokeRunner::runStep(int index) {
  if (finished_) return;
  const Step& step = kTimetable[index];
  const qint64 started = clock_.elapsed();
  (this->*step.run)([this, index, started] {
    const Step& step = kTimetable[index];
    std::fprintf(stderr, "Smoke step %s: %.2f s to %.2f s\n", step.name, started / 1000.0, clock_.elapsed() / 1000.0);
    if (index + 1 >= static_cast<int>(std::size(kTimetable))) return;
    // Precise timers: a coarse one may fire a short gap late enough to matter.
    const qint64 now = clock_.elapsed();
    const qint64 due = std::max<qint64>(kTimetable[index + 1].at, now + kStepGapMs);
    QTimer::singleShot(due - now, Qt::PreciseTimer, this, [this, index] { runStep(index + 1); });
  });
}

bool TovaliSmokeRunner::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_->window() && event->type() == QEvent::WindowStateChange) {
    const bool was = static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowFullScreen;
    const bool now = view_->window()->isFullScreen();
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
  const QString address = video_.toLower();
  if (address.startsWith("http://") || address.startsWith("https://")) {
    openUrlDialog();
    return true;
  }
  return false;
}

void TovaliSmokeRunner::openFileBrowser() {
  // The address may carry the login, which is typed into the Connect
  // dialog as a user would, after choosing File Browser in its pop-up.
  const QUrl address(video_);
  const QString source = address.adjusted(QUrl::RemoveUserInfo).toString();
  click(view_->connectButton());
  QPointer<TovaliConnectDialog> dialog = shownDialog<TovaliConnectDialog>(view_->window());
  if (!dialog) return;
  QObject::connect(dialog, &QDialog::accepted, this, [this] { checks_.serverSubmitted = true; });
  QTimer::singleShot(kDialogShownMs, Qt::PreciseTimer, this, [this, dialog, source, address] {
    if (!dialog) return;
    // File Browser is the pop-up's third row.
    dialog->protocol->setFocus(Qt::OtherFocusReason);
    for (int i = 0; i < 3 && dialog->protocol->currentIndex() < 2; ++i) pressKey(dialog->protocol, Qt::Key_Down);
    // The dialog's rows: 1 the server URL, 3 the user, 4 the password.
    const std::pair<int, QString> typed[] = {{1, source}, {3, address.userName()}, {4, address.password()}};
    for (const auto& [row, text] : typed) {
      QLineEdit* field = dialog->fields[row];
      click(field);
      pressKey(field, Qt::Key_A, Qt::ControlModifier);
      typeText(field, text);
    }
    if (!dialog->remember->isChecked()) click(dialog->remember);
    if (!report_.isEmpty()) dialog->grab().save(besideReport("connect.png"), "PNG");
    if (QPushButton* connect = buttonTitled(dialog, "Connect")) click(connect);
  });
}

void TovaliSmokeRunner::openUrlDialog() {
  click(view_->urlButton());
  QPointer<TovaliUrlDialog> dialog = shownDialog<TovaliUrlDialog>(view_->window());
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
    typeText(field, video_);
    std::fprintf(stderr, "URL dialog editing: field_length=%lu editor_length=%lu\n",
                 static_cast<unsigned long>(field->text().size()),
                 static_cast<unsigned long>(field->displayText().size()));
    if (QPushButton* open = buttonTitled(dialog, "Open Video")) click(open);
  });
}

void TovaliSmokeRunner::listingShown() {
  if (!checks_.fileBrowser || checks_.browserPlayed) return;
  const QList<QJsonObject>& entries = view_->model()->entries();
  for (int row = 0; row < entries.size(); ++row) {
    const QJsonObject& entry = entries[row];
    if (entry.value("dir").toBool() && !checks_.folderOpened) {
      checks_.folderOpened = true;
      openRow(row, view_->generation());
      return;
    }
    if (!entry.value("dir").toBool() && entry.value("video").toBool() && checks_.folderOpened) {
      checks_.browserPlayed = true;
      openRow(row, view_->generation());
      return;
    }
  }
}

void TovaliSmokeRunner::openRow(int row, quint64 forGeneration) {
  // A double click on the row once the list has taken the new entries in;
  // a newer listing meanwhile makes the row mean something else.
  QTimer::singleShot(0, this, [this, row, forGeneration] {
    if (view_->generation() != forGeneration || row >= view_->model()->rowCount()) return;
    const QModelIndex index = view_->model()->index(row);
    view_->table()->scrollTo(index);
    const QRect frame = view_->table()->visualRect(index);
    if (frame.isValid()) tovali::shell::doubleClickAt(view_->table()->viewport(), frame.center());
  });
}

// Input.

void TovaliSmokeRunner::key(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  view_->video()->setFocus(Qt::OtherFocusReason);
  pressKey(view_->video(), key, modifiers, text);
}

void TovaliSmokeRunner::pause() {
  if (!view_->target()->paused()) key(Qt::Key_Space, Qt::NoModifier, " ");
}

void TovaliSmokeRunner::play() {
  if (view_->target()->paused()) key(Qt::Key_Space, Qt::NoModifier, " ");
}

void TovaliSmokeRunner::seekToEnd() {
  const double end = std::max(view_->target()->duration() - 0.05, 0.0);
  const int presses = static_cast<int>(std::ceil(view_->target()->duration() / 60)) + 1;
  for (int i = 0; i < presses && view_->playbackNow() < end - 0.001; ++i) key(Qt::Key_Right, Qt::AltModifier);
}

void TovaliSmokeRunner::showControls() {
  QWidget* over = view_->video()->isVisibleTo(view_->window()) ? static_cast<QWidget*>(view_->video())
                                                                       : view_->controls();
  tovali::shell::movePointer(over, over->rect().center());
}

bool TovaliSmokeRunner::clickCard(int index) {
  const QList<TovaliSeekCard*>& cards = view_->seekPanel()->cards();
  if (index < 0 || index >= cards.size()) return false;
  showControls();
  // Only a card on screen can be clicked.
  if (!cards[index]->isVisibleTo(view_->window())) return false;
  click(cards[index]);
  return true;
}

void TovaliSmokeRunner::afterPopup(std::function<void()> action) {
  // A click outside a popup closes it, and the AirPlay popover closed while
  // the video is still being checked ends AirPlay: a user waits for it first.
  waitUntil([] { return !QApplication::activePopupWidget(); }, [action = std::move(action)](bool) { action(); });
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
  return QFileInfo(report_).absoluteDir().filePath(name);
}

bool TovaliSmokeRunner::longVideo() const { return view_->target()->duration() > kLongVideo; }

void TovaliSmokeRunner::watchAirPlay() {
  if (airPlayWatch_) return;
  airPlayWatch_ = new QTimer(this);
  airPlayWatch_->setInterval(50);
  QObject::connect(airPlayWatch_, &QTimer::timeout, this, [this] {
    if (view_->airplay()->output() && view_->airplay()->output()->ready) checks_.airPlayReady = true;
    if (view_->airplay()->receiverPlaying()) checks_.airPlayActive = true;
  });
  airPlayWatch_->start();
}

// The timetable.

void TovaliSmokeRunner::waitForVideo(Done done) {
  // Opening through a dialog, a login or a slow disk takes its time; the
  // steps need a loaded video with a known length.
  waitUntil(kBackgroundWaitMs, [this] { return view_->loaded() && view_->target()->duration() > 0; },
            [done](bool) { done(); });
}

void TovaliSmokeRunner::chooseAirPlay(Done done) {
  if (!checks_.airPlay) {
    done();
    return;
  }
  watchAirPlay();
  click(view_->airplayButton());
  // The core prepares the video for the receiver in the background; the
  // receiver plays once the popover has closed by itself.
  waitUntil(kBackgroundWaitMs, [this] { return view_->airplay()->receiverPlaying(); }, [done](bool) { done(); });
}

void TovaliSmokeRunner::seekToEight(Done done) {
  afterPopup([this, done] {
    // The playback slider counts thousandths of the duration.
    const double maximum = view_->target()->duration() < 1 ? 1 : view_->target()->duration();
    const bool dragged = tovali::shell::dragSlider(
        view_->seekSlider(), static_cast<int>(std::lround(std::clamp(8 / maximum, 0.0, 1.0) * 1000)));
    checks_.seeked = true;
    const double target = view_->pendingSeek();
    QWidget* root = view_->root();
    view_->window()->resize(view_->window()->width() + 1040 - root->width(),
                                view_->window()->height() + 680 - root->height());
    // A knob let go where it already was asks for no seek.
    if (!dragged || !view_->seekPending()) {
      done();
      return;
    }
    waitNear(target, 1, [done](bool) { done(); });
  });
}

// From the third card to the minute steps, each step waits for the position
// to get where it went (a receiver reports it a few times a second) rather
// than for a fixed time.
void TovaliSmokeRunner::cardSteps(Done done) {
  // The seek points are buffered one after the other in the background; the
  // step from the third card goes to the fourth once that one is ready.
  waitCardReady(4, [this, done](bool) {
    afterPopup([this, done] {
      const bool clicked = view_->seekPanel()->cards().size() == 12 && clickCard(3);
      const double card = clicked ? view_->pendingSeek() : -1;
      waitNear(card, 1, [this, clicked, done](bool atCard) {
        checks_.cardClicked = clicked && atCard;
        key(Qt::Key_Right, Qt::ShiftModifier);
        const double buffered = view_->pendingSeek();
        waitNear(buffered, 1, [this, buffered, done](bool atBuffered) {
          checks_.shiftSeek = buffered > view_->target()->duration() * 0.25 && atBuffered;
          screenshotThenPause();
          minuteSteps(done);
        });
      });
    });
  });
}

void TovaliSmokeRunner::screenshotThenPause() {
  if (!report_.isEmpty()) {
    const QStringList before = screenshotsNow();
    key(Qt::Key_S, Qt::NoModifier, "s");
    collectScreenshot(before, kScreenshotPolls);
  }
  pause();
}

void TovaliSmokeRunner::minuteSteps(Done done) {
  if (!longVideo()) {
    done();
    return;
  }
  // The steps count from where playback is, or is about to be.
  const double from = view_->playbackNow();
  key(Qt::Key_Right, Qt::AltModifier);
  const double forward = view_->pendingSeek();
  checks_.minuteSeek = std::fabs(forward - from - 60) < 0.1;
  waitNear(forward, kMinuteTolerance, [this, done](bool atForward) {
    checks_.minuteSeek = checks_.minuteSeek && atForward;
    const double at = view_->playbackNow();
    key(Qt::Key_Left, Qt::AltModifier);
    const double backward = view_->pendingSeek();
    checks_.minuteBack = std::fabs(at - backward - 60) < 0.1;
    waitNear(backward, kMinuteTolerance, [this, done](bool atBackward) {
      checks_.minuteBack = checks_.minuteBack && atBackward;
      done();
    });
  });
}

void TovaliSmokeRunner::enterVideoFullscreen(Done done) {
  key(Qt::Key_F, Qt::NoModifier, "f");
  waitUntil([this] { return view_->videoFullscreen() && view_->window()->isFullScreen(); },
            [done](bool) { done(); });
}

void TovaliSmokeRunner::checkAirPlayControls(Done done) {
  if (!checks_.airPlay) {
    done();
    return;
  }
  // Now Playing follows the receiver a moment after it paused.
  waitUntil([this] { return nowPlayingMatches(); }, [this, done](bool nowPlaying) {
    std::fprintf(stderr, "Smoke Now Playing: title/artwork/duration/paused seek metadata=%d\n", nowPlaying ? 1 : 0);
    checks_.airPlayControls = view_->airplay()->receiverPlaying() && checks_.minuteSeek && checks_.minuteBack && nowPlaying;
    if (!report_.isEmpty()) view_->root()->grab().save(besideReport("airplay.png"), "PNG");
    done();
  });
}

void TovaliSmokeRunner::checkVideoFullscreen(Done done) {
  // The video and the stage holding it, with the seek cards above it, cover
  // the whole window; the header and the browser are gone.
  QWidget* root = view_->root();
  auto frame = [root](const QWidget* widget) { return QRect(widget->mapTo(root, QPoint(0, 0)), widget->size()); };
  auto videoOnly = [this, root, frame] {
    return view_->videoFullscreen() && view_->header()->isHidden() && view_->sidebar()->isHidden() &&
           frame(view_->video()) == root->rect() && frame(view_->stage()) == root->rect() &&
           view_->seekPanel()->parentWidget() == view_->video()->parentWidget();
  };
  waitUntil(videoOnly, [this, done](bool verified) {
    checks_.videoFullscreenVerified = verified;
    done();
  });
}

void TovaliSmokeRunner::leaveVideoFullscreen(Done done) {
  if (view_->videoFullscreen()) key(Qt::Key_Escape);
  waitUntil([this] { return !view_->videoFullscreen() && !view_->window()->isFullScreen(); },
            [done](bool) { done(); });
}

void TovaliSmokeRunner::returnFromAirPlay(Done done) {
  if (!checks_.airPlay || !view_->airplay()->output()) {
    done();
    return;
  }
  airPlayReturnPosition_ = view_->target()->position();
  // The AirPlay button shows the popover again; its button brings the video back.
  click(view_->airplayButton());
  TovaliAirPlayPopover* popover = view_->airplay()->output() ? view_->airplay()->output()->popover() : nullptr;
  if (popover && popover->isVisible()) {
    click(popover->stopButton);
    // Back here the window seeks to where the receiver was.
    checks_.airPlayReturned = !view_->airplay()->receiverPlaying() && !view_->airplay()->output() &&
                              view_->seekPending() &&
                              std::fabs(view_->pendingSeek() - airPlayReturnPosition_) < 0.5;
  }
  done();
}

void TovaliSmokeRunner::hideSeekStrip(Done done) {
  // A click beside the cards puts them away.
  clickAt(view_->status(), QPoint(10, view_->status()->height() / 2));
  checks_.stripHidden = view_->seekPanel()->isHidden();
  showControls();
  done();
}

void TovaliSmokeRunner::checkAirPlayReturned(Done done) {
  if (!checks_.airPlay || !checks_.airPlayReturned) {
    done();
    return;
  }
  auto back = [this] {
    return !view_->airplay()->receiverPlaying() && std::fabs(view_->target()->position() - airPlayReturnPosition_) < 0.5 &&
           nowPlayingEmpty();
  };
  waitUntil(back, [this, done](bool returned) {
    checks_.airPlayReturned = returned;
    done();
  });
}

void TovaliSmokeRunner::sceneForward(Done done) {
  if (!longVideo()) {
    done();
    return;
  }
  sceneStep(1, [this, done](bool found) {
    checks_.sceneForward = found;
    done();
  });
}

void TovaliSmokeRunner::sceneBackward(Done done) {
  if (!longVideo()) {
    done();
    return;
  }
  sceneStep(-1, [this, done](bool found) {
    checks_.sceneBackward = found;
    done();
  });
}

void TovaliSmokeRunner::sceneStep(int direction, std::function<void(bool found)> done) {
  sceneOrigin_ = view_->target()->position();
  key(direction > 0 ? Qt::Key_Right : Qt::Key_Left, Qt::AltModifier | Qt::ShiftModifier);
  // The core searches the video for the cut and answers with a seek, which
  // supersedes the request's query; playback then lands on the cut.
  const quint64 asked = view_->sceneQuery();
  auto landed = [this, asked] {
    return view_->sceneQuery() != asked && std::fabs(view_->target()->position() - view_->pendingSeek()) < 0.5;
  };
  waitUntil(kBackgroundWaitMs, landed, [this, direction, done](bool answered) {
    const double moved = (view_->target()->position() - sceneOrigin_) * direction;
    done(answered && moved > 0.25);
  });
}

void TovaliSmokeRunner::commandOptionRight(Done done) {
  if (!longVideo()) {
    done();
    return;
  }
  // The step needs a buffered point ahead to go to.
  auto pointAhead = [this] { return view_->seekPanel()->bufferedStep(view_->playbackNow(), 1) != nullptr; };
  waitUntil(kBackgroundWaitMs, pointAhead, [this, done](bool) {
    sceneOrigin_ = view_->target()->position();
    key(Qt::Key_Right, Qt::ControlModifier | Qt::AltModifier);
    expected_ = view_->pendingSeek();
    done();
  });
}

void TovaliSmokeRunner::checkCommandOptionRight(Done done) {
  auto finishCheck = [this, done](bool landed) {
    checks_.commandThumbnail = longVideo() && expected_ > sceneOrigin_ + 0.25 && landed;
    showControls();
    done();
  };
  if (!longVideo()) {
    finishCheck(false);
    return;
  }
  waitNear(expected_, 0.5, finishCheck);
}

void TovaliSmokeRunner::showStripAgain(Done done) {
  showControls();
  waitUntil([this] { return view_->seekPanel()->isVisible(); }, [done](bool) { done(); });
}
