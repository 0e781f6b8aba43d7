// The application's self-test. Started with -smoke and a video, it opens the
// video as a user would (a local path, the Open video URL dialog, or the
// Connect dialog of a File Browser server), then drives the window through a
// timetable of steps with synthetic keys, clicks and pointer moves, checks
// what each step did, writes a report with screenshots and a snapshot of the
// window, prints a summary line and ends the application loop.
//
// Steps run in the timetable's order. Each one waits, within a bound, for
// what it checks (the video loaded, the position reached, the scene found,
// the card ready) and only then lets the next one start, at its moment in
// the timetable or later; so a slow or busy machine stretches the run
// instead of failing it, and a bound on the whole run still ends it.
//
// It acts only through input events, delivered the way real ones are, and
// reads the controller's state, read-only, to make its checks; the
// application creates it for a smoke start and tells it when a listing is
// shown. Everything runs on the GUI thread, from timers.
#pragma once

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "shell/smoke/report.h"

class QTimer;
class TovaliSmokeView;

class TovaliSmokeRunner : public QObject {
  Q_OBJECT

 public:
  // `video` is what the run opens: a local path, an http(s) address, or a
  // File Browser server's address with its login.
  TovaliSmokeRunner(const TovaliSmokeView* view, QString video, QString report, QString snapshot,
                    QObject* parent);

  // Starts the timetable, counted from now; called once the window is shown.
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
  // Called once when a step is over; the next one may then start.
  using Done = std::function<void()>;
  struct Step {
    const char* name;
    int at;  // the earliest start, in milliseconds from schedule()
    void (TovaliSmokeRunner::*run)(Done done);
  };
  static const Step kTimetable[];
  // How long a step waits for a seek to land, a window to change and the
  // like on a busy machine.
  static constexpr int kStepWaitMs = 15000;
  // How long it waits for the video to open and for the core's background
  // work: preparing the video for AirPlay, buffering a seek point or
  // searching a minute of video for a scene waits its turn behind playback.
  static constexpr int kBackgroundWaitMs = 45000;
  // Runs step `index`, and the next one after it once it is done.
  void runStep(int index);

  // Opening (runner.cpp).
  void openFileBrowser();
  void openUrlDialog();
  void openRow(int row, quint64 forGeneration);

  // The timetable (runner.cpp).
  void waitForVideo(Done done);
  void chooseAirPlay(Done done);
  void seekToEight(Done done);
  // The third card, the next buffered point, a screenshot and pause, then
  // minuteSteps: a minute forward and back.
  void cardSteps(Done done);
  void screenshotThenPause();
  void minuteSteps(Done done);
  void enterVideoFullscreen(Done done);
  void checkAirPlayControls(Done done);
  void checkVideoFullscreen(Done done);
  void leaveVideoFullscreen(Done done);
  void returnFromAirPlay(Done done);
  void hideSeekStrip(Done done);
  void checkAirPlayReturned(Done done);
  void sceneForward(Done done);
  void sceneBackward(Done done);
  // A scene key, then a wait for the core's answer to land; `found` says
  // whether playback went past the point it started from in `direction`.
  void sceneStep(int direction, std::function<void(bool found)> done);
  void commandOptionRight(Done done);
  void checkCommandOptionRight(Done done);
  void showStripAgain(Done done);

  // Checks that wait, and the end (runner_checks.cpp).
  // Waits for the points it steps between, then previousFromFourth.
  void previousChecks(Done done);
  void previousFromFourth(Done done);
  void endChecks(Done done);
  void finish(Done done = {});
  // Waits, draining the player's events, until `condition` holds (true) or
  // `boundMs` have passed (false, with a line on standard error); without a
  // bound, one long enough for a seek on a busy machine.
  void waitUntil(int boundMs, std::function<bool()> condition, std::function<void(bool)> done);
  void waitUntil(std::function<bool()> condition, std::function<void(bool)> done);
  // Waits for the position to come within `tolerance` seconds of `target`.
  void waitNear(double target, double tolerance, std::function<void(bool)> done);
  void waitStep(QDeadlineTimer deadline, std::function<bool()> condition, std::function<void(bool)> done);
  // Waits for the seek card at `index` to be ready (buffered).
  void waitCardReady(int index, std::function<void(bool)> done);
  // Whether Now Playing, as the desktop reads it, matches the AirPlay
  // output and the window.
  bool nowPlayingMatches();
  // Whether nothing is published as Now Playing any more.
  bool nowPlayingEmpty();

  // Input (runner.cpp).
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
  // Runs `action` once no popup is open, or after the step's bound anyway.
  void afterPopup(std::function<void()> action);
  // The screenshot the S key saved, moved next to the report.
  void collectScreenshot(QStringList before, int triesLeft);
  // A file name in the report's folder.
  QString besideReport(const QString& name) const;
  bool longVideo() const;
  void watchAirPlay();

  const TovaliSmokeView* const view_;
  const QString video_, report_, snapshot_;
  tovali::shell::SmokeChecks checks_;
  // Values carried from one step to a later one.
  double expected_ = 0;
  double sceneOrigin_ = 0;
  double airPlayReturnPosition_ = 0;
  QTimer* airPlayWatch_ = nullptr;
  QElapsedTimer clock_;  // since schedule()
  bool finished_ = false;
};
