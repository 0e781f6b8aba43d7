#include "shell/seek/panel.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>

#include "shell/ui/formats.h"
#include "shell/ui/style.h"

using tovali::shell::grey;
using tovali::shell::timeText;

namespace {

constexpr double kCaptionHeight = 20;

QColor readyColour() { return QColor::fromRgbF(0.39f, 0.83f, 0.66f); }

QColor panelColour() {
  QColor colour = grey(0.1);
  colour.setAlphaF(0.96f);
  return colour;
}

}  // namespace

TovaliSeekCard::TovaliSeekCard(double moment, QWidget* parent) : QAbstractButton(parent), moment_(moment) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName("Jump to " + timeText(moment));
}

void TovaliSeekCard::setReady(bool ready, bool retrying) {
  ready_ = ready;
  retrying_ = !ready && retrying;
  QString label = timeText(moment_) + " · " +
                  (ready ? "Buffered · click to jump" : retrying_ ? "Preparing again · click to jump" : "Preparing · click to jump");
  setToolTip(label);
  setAccessibleName(label);
  update();
}

void TovaliSeekCard::setPreview(const QImage& preview) {
  preview_ = preview;
  update();
}

void TovaliSeekCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = width(), h = height();
  QPainterPath card;
  card.addRoundedRect(QRectF(0, 0, w, h), 5, 5);
  painter.fillPath(card, grey(0.17));

  // The picture fills the card above its caption band, with a 2-wide border.
  const double pictureHeight = std::max(h - kCaptionHeight - 2, 0.0);
  QRectF picture(2, 2, std::max(w - 4, 0.0), pictureHeight);
  if (!preview_.isNull()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(picture, preview_);
  } else if (retrying_) {
    // The first attempt found the machine too busy; the card says why it is still empty.
    painter.setFont(tovali::shell::systemFont(10));
    painter.setPen(grey(0.55));
    painter.drawText(picture, Qt::AlignCenter, "Trying again…");
  } else {
    QFont font = tovali::shell::systemFont(14);
    painter.setFont(font);
    painter.setPen(grey(0.55));
    QFontMetricsF metrics(font);
    // Centred in the picture area: 8 left of the middle, half a line up.
    double bottom = h - (pictureHeight / 2 + kCaptionHeight - 7);
    QRectF placeholder(w / 2 - 8, bottom - metrics.height(), metrics.horizontalAdvance("···") + 2, metrics.height());
    painter.drawText(placeholder, Qt::AlignLeft | Qt::AlignVCenter, "···");
  }

  QFont digits = tovali::shell::digitsFont(10, QFont::Medium);
  painter.setFont(digits);
  painter.setPen(grey(0.91));
  double lineHeight = QFontMetricsF(digits).height();
  painter.drawText(QRectF(6, h - 4 - lineHeight, std::max(w - 24, 0.0), lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   timeText(moment_));

  painter.setPen(Qt::NoPen);
  painter.setBrush(ready_ ? readyColour() : grey(0.43));
  painter.drawEllipse(QRectF(w - 12, h - 12, 5, 5));
}

void TovaliSeekCard::mousePressEvent(QMouseEvent* event) {
  // A card acts on the press, not on the release as other buttons do.
  if (event->button() != Qt::LeftButton) {
    QAbstractButton::mousePressEvent(event);
    return;
  }
  event->accept();
  click();
}

void TovaliSeekCard::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      if (!event->isAutoRepeat()) click();
      return;
    default:
      QAbstractButton::keyPressEvent(event);
  }
}

TovaliSeekPanel::TovaliSeekPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("seekPanel");
  hint_ = tovali::shell::label("Buffered points · Ctrl+Alt ← →     Scenes · Alt+Shift ← →", 11, 0.55, this);
  hint_->setObjectName("seekHint");
  // Moves over the panel reach the window's pointer handling like any other.
  setMouseTracking(true);
  hide();
}

void TovaliSeekPanel::setPoints(const QList<double>& moments) {
  reset();
  model_.setPoints(moments);
  for (double moment : moments) {
    auto* card = new TovaliSeekCard(moment, this);
    QObject::connect(card, &TovaliSeekCard::clicked, this, [this, card] { emit cardChosen(card); });
    card->show();
    cards_.append(card);
  }
  if (parentWidget()) layoutIn(parentWidget()->width(), parentWidget()->height());
}

void TovaliSeekPanel::reset() {
  ++cardsGeneration_;
  hide();
  model_.clear();
  qDeleteAll(cards_);
  cards_.clear();
}

bool TovaliSeekPanel::updatePoint(int index, bool ready, const QString& image, bool retrying) {
  if (!model_.setReady(index, ready)) return false;
  cards_[index]->setReady(ready, retrying);
  if (image.isEmpty()) return true;

  QPointer<TovaliSeekPanel> self(this);
  quint64 forCards = cardsGeneration_;
  // Decoding happens on a worker; QImageReader hands back fully decoded
  // pixels, so drawing the card later costs no decode on the GUI thread.
  QThreadPool::globalInstance()->start([self, forCards, index, image] {
    QImage decoded = QImageReader(image).read();
    // The application outlives every panel, so the result is handed to it and
    // finds out on the GUI thread whether the panel still exists.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(
        application, [self, forCards, index, decoded] {
          if (self) self->previewLoaded(forCards, index, decoded);
        },
        Qt::QueuedConnection);
  });
  return true;
}

void TovaliSeekPanel::previewLoaded(quint64 forCards, int index, const QImage& image) {
  if (forCards != cardsGeneration_ || index < 0 || index >= cards_.size()) return;
  // A file that could not be read leaves the placeholder.
  cards_[index]->setPreview(image);
}

void TovaliSeekPanel::layoutIn(int stageWidth, int stageHeight) {
  tovali::shell::SeekPanelGeometry geometry = tovali::shell::layoutSeekPanel(stageWidth);
  tovali::shell::place(this, stageHeight, geometry.panel);
  const int height = this->height();
  tovali::shell::place(hint_, height, geometry.hint);
  for (int i = 0; i < cards_.size(); ++i) tovali::shell::place(cards_[i], height, geometry.card(i));
}

void TovaliSeekPanel::layoutInStage() {
  layoutIn(parentWidget()->width(), parentWidget()->height());
  raise();
}

void TovaliSeekPanel::setPoints(const QJsonArray& times) {
  QList<double> moments;
  for (const QJsonValue& time : times) moments.append(time.toDouble());
  setPoints(moments);
}

void TovaliSeekPanel::pressedAt(const QWidget* window, QPointF at) {
  if (!isHidden() && windowPointOn(window, this, at)) return;
  hide();
  model_.dismiss(at);
}

bool windowPointOn(const QWidget* window, const QWidget* widget, QPointF at) {
  if (!widget->isVisibleTo(window)) return false;
  return QRectF(widget->mapTo(window, QPointF(0, 0)), widget->size()).contains(at);
}

TovaliSeekCard* TovaliSeekPanel::bufferedStep(double now, int direction) const {
  int index = model_.bufferedStep(now, direction);
  return index >= 0 ? cards_[index] : nullptr;
}

void TovaliSeekPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath panel;
  panel.addRoundedRect(QRectF(rect()), 10, 10);
  painter.fillPath(panel, panelColour());
}
