#include "shell/ui/style.h"

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace tovali::shell {

QColor grey(double w) { return QColor::fromRgbF(float(w), float(w), float(w)); }

QFont systemFont(int size, QFont::Weight weight) {
  QFont font;
  font.setPixelSize(size + 1);
  font.setWeight(weight);
  return font;
}

QFont digitsFont(int size, QFont::Weight weight) {
  QFont font = systemFont(size, weight);
  font.setStyleHint(QFont::Monospace);
  font.setFamily("monospace");
  return font;
}

QLabel* label(const QString& text, int size, double w, QWidget* parent) {
  auto* made = new QLabel(text, parent);
  made->setFont(systemFont(size));
  QPalette palette = made->palette();
  palette.setColor(QPalette::WindowText, grey(w));
  made->setPalette(palette);
  made->setTextInteractionFlags(Qt::NoTextInteraction);
  return made;
}

void fill(QWidget* widget, double w) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, grey(w));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

void place(QWidget* child, int parentHeight, int x, int y, int width, int height) {
  child->setGeometry(x, parentHeight - y - height, width, height);
}

void place(QWidget* child, int parentHeight, const QRectF& frame) {
  // The frame's y counts from the parent's bottom edge.
  int left = qRound(frame.left()), right = qRound(frame.right());
  int top = qRound(parentHeight - frame.y() - frame.height()), bottom = qRound(parentHeight - frame.y());
  child->setGeometry(left, top, right - left, bottom - top);
}

QIcon airplayIcon() {
  // A screen with a triangle rising into its lower edge, drawn at twice the
  // size so that it stays sharp on scaled displays.
  QPixmap pixmap(36, 36);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(grey(0.85), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPolyline(QPolygonF({QPointF(11, 25), QPointF(5, 25), QPointF(5, 6), QPointF(31, 6),
                                  QPointF(31, 25), QPointF(25, 25)}));
  QPainterPath triangle;
  triangle.moveTo(18, 20);
  triangle.lineTo(26, 31);
  triangle.lineTo(10, 31);
  triangle.closeSubpath();
  painter.fillPath(triangle, grey(0.85));
  painter.end();
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

QIcon applicationIcon() {
  QPixmap pixmap(256, 256);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath square;
  square.addRoundedRect(QRectF(8, 8, 240, 240), 54, 54);
  painter.fillPath(square, grey(0.12));
  QPainterPath play;
  play.moveTo(100, 74);
  play.lineTo(190, 128);
  play.lineTo(100, 182);
  play.closeSubpath();
  painter.fillPath(play, QColor::fromRgbF(0.39f, 0.83f, 0.66f));
  painter.end();
  return QIcon(pixmap);
}

}  // namespace tovali::shell
