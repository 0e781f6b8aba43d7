// The note over the top of the stage when a video starts where it was left:
// "Resumed at 12:34 · Start over" for a few seconds. Start over takes the
// video back to its beginning on whichever target plays it.
#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;
class TovaliPlaybackTarget;

class TovaliResumeNote : public QWidget {
  Q_OBJECT

 public:
  // How long the note stays, in milliseconds.
  static constexpr int kShownFor = 5000;

  // A child of the stage; `target` says where the video plays now.
  TovaliResumeNote(QWidget* stage, std::function<TovaliPlaybackTarget*()> target);

  // A video starts at `start` seconds: the note shows for a resumed start,
  // and hides for a start from the beginning.
  void offer(double start);
  // Seeks the playing video to its beginning and hides the note.
  void startOver();

  QLabel* message() const { return message_; }
  QPushButton* startOverButton() const { return startOver_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Centred at the top of the stage.
  void placeInStage();

  std::function<TovaliPlaybackTarget*()> target_;
  QLabel* message_ = nullptr;
  QPushButton* startOver_ = nullptr;
  QTimer* hideTimer_ = nullptr;
};
