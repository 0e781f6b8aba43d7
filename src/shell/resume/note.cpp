#include "shell/resume/note.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "shell/player/playback_target.h"
#include "shell/ui/formats.h"
#include "shell/ui/style.h"

using namespace tovali::shell;

namespace {
constexpr int kTopMargin = 14;
}  // namespace

TovaliResumeNote::TovaliResumeNote(QWidget* stage, std::function<TovaliPlaybackTarget*()> target)
    : QWidget(stage), target_(std::move(target)) {
  setAutoFillBackground(true);
  fill(this, 0.16);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 8, 6);
  row->setSpacing(4);
  message_ = label(QString(), 12, 0.91, this);
  startOver_ = new QPushButton("Start over", this);
  startOver_->setFlat(true);
  startOver_->setCursor(Qt::PointingHandCursor);
  startOver_->setFocusPolicy(Qt::NoFocus);
  startOver_->setFont(systemFont(12, QFont::DemiBold));
  row->addWidget(message_);
  row->addWidget(startOver_);
  QObject::connect(startOver_, &QPushButton::clicked, this, &TovaliResumeNote::startOver);

  hideTimer_ = new QTimer(this);
  hideTimer_->setSingleShot(true);
  hideTimer_->setInterval(kShownFor);
  QObject::connect(hideTimer_, &QTimer::timeout, this, &QWidget::hide);
  stage->installEventFilter(this);
  hide();
}

void TovaliResumeNote::offer(double start) {
  hideTimer_->stop();
  if (!(start > 0)) {
    hide();
    return;
  }
  message_->setText(QString("Resumed at %1 ·").arg(timeText(start)));
  adjustSize();
  placeInStage();
  show();
  raise();
  hideTimer_->start();
}

void TovaliResumeNote::startOver() {
  hideTimer_->stop();
  hide();
  if (TovaliPlaybackTarget* playing = target_()) playing->seekTo(0);
}

void TovaliResumeNote::placeInStage() {
  const QWidget* stage = parentWidget();
  move((stage->width() - width()) / 2, kTopMargin);
}

bool TovaliResumeNote::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) placeInStage();
  return QWidget::eventFilter(watched, event);
}
