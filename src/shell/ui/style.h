// The window's look: grey levels, fonts, labels, and frames given with the
// origin at the lower left of the parent, as the layout tables state them.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

class QIcon;
class QLabel;
class QWidget;

namespace tovali::shell {

// A grey level w (0 black, 1 white).
QColor grey(double w);
QFont systemFont(int size, QFont::Weight weight = QFont::Normal);
// The system font with digits of equal width, for times that keep changing.
QFont digitsFont(int size, QFont::Weight weight = QFont::Normal);
// A non-editable label at this size and grey.
QLabel* label(const QString& text, int size, double w, QWidget* parent);
// Paints a widget's background with a grey level.
void fill(QWidget* widget, double w);
// Places a child by a frame whose y counts up from the parent's bottom edge.
void place(QWidget* child, int parentHeight, int x, int y, int width, int height);
// The same for a fractional frame; edges are rounded, so neighbours that
// share an edge never overlap.
void place(QWidget* child, int parentHeight, const QRectF& frame);
// The AirPlay symbol: a screen with a triangle below.
QIcon airplayIcon();
// The application's icon: a light play triangle on a dark rounded square.
QIcon applicationIcon();

}  // namespace tovali::shell
