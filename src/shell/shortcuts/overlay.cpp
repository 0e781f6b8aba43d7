#include "shell/shortcuts/overlay.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "shell/ui/style.h"
#include "shell/window/playback_keys.h"

using namespace tovali::shell;

namespace {

// Groups side by side, each a column of key and meaning.
constexpr int kColumnsApart = 36;

}  // namespace

TovaliShortcutOverlay::TovaliShortcutOverlay(QWidget* stage) : QWidget(stage) {
  setAutoFillBackground(true);
  fill(this, 0.06);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch(1);
  QLabel* title = label("Keyboard shortcuts", 17, 0.91, this);
  title->setFont(systemFont(17, QFont::DemiBold));
  title->setAlignment(Qt::AlignHCenter);
  outer->addWidget(title);
  outer->addSpacing(14);

  auto* groups = new QHBoxLayout;
  groups->setSpacing(kColumnsApart);
  groups->addStretch(1);
  QGridLayout* column = nullptr;
  QString heading;
  for (const PlaybackKeyBinding& binding : playbackKeys()) {
    if (!column || heading != binding.group) {
      heading = binding.group;
      column = new QGridLayout;
      column->setHorizontalSpacing(14);
      column->setVerticalSpacing(5);
      QLabel* name = label(heading, 13, 0.7, this);
      name->setFont(systemFont(13, QFont::DemiBold));
      column->addWidget(name, 0, 0, 1, 2);
      auto* holder = new QVBoxLayout;
      holder->addLayout(column);
      holder->addStretch(1);
      groups->addLayout(holder);
    }
    const int row = column->rowCount();
    QLabel* keys = label(binding.keys, 12, 0.91, this);
    keys->setObjectName("keys");
    keys->setFont(systemFont(12, QFont::DemiBold));
    keys->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QLabel* what = label(binding.what, 12, 0.75, this);
    what->setObjectName("what");
    column->addWidget(keys, row, 0);
    column->addWidget(what, row, 1);
  }
  groups->addStretch(1);
  outer->addLayout(groups);
  outer->addSpacing(14);
  QLabel* hint = label("Esc closes this list", 11, 0.55, this);
  hint->setAlignment(Qt::AlignHCenter);
  outer->addWidget(hint);
  outer->addStretch(1);

  stage->installEventFilter(this);
  hide();
}

void TovaliShortcutOverlay::toggle() {
  if (isVisible()) {
    hide();
    return;
  }
  setGeometry(parentWidget()->rect());
  show();
  raise();
}

QStringList TovaliShortcutOverlay::rows() const {
  QStringList shown;
  const QList<QLabel*> keys = findChildren<QLabel*>("keys");
  const QList<QLabel*> what = findChildren<QLabel*>("what");
  for (qsizetype i = 0; i < keys.size() && i < what.size(); ++i) shown.append(keys[i]->text() + " — " + what[i]->text());
  return shown;
}

bool TovaliShortcutOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void TovaliShortcutOverlay::mousePressEvent(QMouseEvent*) { hide(); }
