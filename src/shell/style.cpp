#include "shell/style.h"

#include <QLabel>
#include <QPalette>

namespace tovali::shell {

QColor grey(double w) { return QColor::fromRgbF(float(w), float(w), float(w)); }

QFont systemFont(int size, QFont::Weight weight) {
  QFont font;
  font.setPixelSize(size + 1);
  font.setWeight(weight);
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

}  // namespace tovali::shell
