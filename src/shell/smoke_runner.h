// The application's self-test. Started with -smoke and a video, it opens the
// video as a user would (a local path, the Open video URL dialog, or the
// Connect dialog of a File Browser server), then drives the window on a
// fixed timetable with synthetic keys, clicks and pointer moves, checks what
// each step did, writes a report with screenshots and a snapshot of the
// window, prints a summary line and ends the application loop.
//
// It acts only through input events, delivered the way real ones are, and
// reads the controller's state to make its checks; the controller creates it
// for a smoke start and tells it when a listing is shown. Everything runs on
// the GUI thread, from timers.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "shell/smoke_report.h"

class QTimer;
class TovaliController;

class TovaliSmokeRunner : public QObject {
  Q_OBJECT

 public:
  explicit TovaliSmokeRunner(TovaliController* controller);

  // Queues the timetable, counted from now; called once the window is shown.
  void schedule();
  // The opening of the video 0.3 s after launch when it goes through a
  // dialog (File Browser mode, or an HTTP or HTTPS address); false when the
  // video is to be opened as a local path instead.
  bool openThroughDialog();
  // A listing was shown. In File Browser mode the run walks into the first
  // folder and plays the first video in it.
  void listingShown();

 protected:
  // Records the window entering and leaving full screen.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Opening (smoke_runner.cpp).
  void openFileBrowser();
  void openURLDialog();
  void openRow(int row, quint64 forGeneration);

  // The timetable (smoke_runner.cpp).
  void chooseAirPlay();
  void seekToEight();
  // The third card, the next buffered point, a screenshot and pause, then
  // minuteSteps: a minute forward and back.
  void cardSteps();
  void screenshotThenPause();
  void minuteSteps();
  void enterVideoFullscreen();
  void checkAirPlayControls();
  void checkVideoFullscreen();
  void leaveVideoFullscreen();
  void returnFromAirPlay();
  void hideSeekStrip();
  void checkAirPlayReturned();
  void sceneForward();
  void sceneBackward();
  void commandOptionRight();
  void checkCommandOptionRight();
  void showStripAgain();

  // Checks that wait, and the end (smoke_runner_checks.cpp).
  void previousChecks();
  void endChecks();
  void finish();
  // Waits, draining the player's events, until `condition` holds (true) or
  // `seconds` have passed (false, with a line on standard error).
  void waitUntil(double seconds, std::function<bool()> condition, std::function<void(bool)> done);
  void waitPosition(double target, std::function<void(bool)> done);
  // Waits for the position to come within `tolerance` seconds of `target`.
  void waitNear(double target, double tolerance, std::function<void(bool)> done);
  void waitStep(QDeadlineTimer deadline, std::function<bool()> condition, std::function<void(bool)> done);
  // Reads Now Playing and compares it with the AirPlay output and the window.
  bool nowPlayingMatches();
  // Whether nothing is published as Now Playing any more.
  bool nowPlayingEmpty();

  // Input (smoke_runner.cpp).
  // A playback key, sent to the video view after giving it the focus.
  void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {});
  void pause();
  void play();
  // Alt+Right until the seek target reaches the end of the video.
  void seekToEnd();
  // The pointer moves over the video (or the playback bar while the video is
  // hidden): the controls show, and with them the seek cards.
  void showControls();
  // Shows the cards and clicks card `index`; false when it is not there.
  bool clickCard(int index);
  // Runs `action` once no popup is open, or after three seconds anyway.
  void afterPopup(std::function<void()> action);
  void afterPopupUntil(QDeadlineTimer deadline, std::function<void()> action);
  // The screenshot the S key saved, moved next to the report.
  void collectScreenshot(QStringList before, int triesLeft);
  // A file name in the report's folder.
  QString besideReport(const QString& name) const;
  bool longVideo() const;
  void watchAirPlay();

  TovaliController* const controller_;
  tovali::shell::SmokeChecks checks_;
  // Values carried from one step to a later one.
  double expected_ = 0;
  double sceneOrigin_ = 0;
  double airPlayReturnPosition_ = 0;
  bool minuteStepsDone_ = false;
  QTimer* airPlayWatch_ = nullptr;
};
