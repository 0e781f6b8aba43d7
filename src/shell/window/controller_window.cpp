// The window's wiring: what each button, menu item and list gesture does,
// the window's key monitor and where the pointer goes.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTextEdit>
#include <QWindow>

#include "shell/airplay/handover.h"
#include "shell/browse/list_model.h"
#include "shell/dialogs/dialogs.h"
#include "shell/player/local_playback.h"
#include "shell/player/video.h"
#include "shell/resume/note.h"
#include "shell/seek/panel.h"
#include "shell/shortcuts/overlay.h"
#include "shell/window/controller.h"
#include "shell/window/playback_keys.h"
#include "shell/window/window.h"

namespace {

bool editingText(QWidget* focus) { return qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus); }

}  // namespace

void TovaliController::createWindow() {
  model_ = new TovaliListModel([this](const QString& path) { return thumbnail(path); }, this);
  window_ = new TovaliWindow(model_);
  local_ = new TovaliLocalPlayback(player_, window_->video(), this);
  handover_ = new TovaliAirPlayHandover(local_, player_, link_, this);
  handover_->testReceiver = options_.testReceiver;
  handover_->localPosition = [this] { return playbackNow(); };
  handover_->currentSession = [this] { return state_.playbackSession; };
  dialogs_ = new TovaliDialogs(window_, link_, this);
  resumeNote_ = new TovaliResumeNote(window_->stage(), [this] { return target(); });
  shortcuts_ = new TovaliShortcutOverlay(window_->stage());
  wireWindow();
  followTargets();
  // Keys reach the player from anywhere in the window unless a text field takes them.
  qApp->installEventFilter(this);
}

void TovaliController::wireWindow() {
  TovaliWindow* w = window_;
  const TovaliWindow::Actions& menu = w->actions();
  QObject::connect(menu.connect, &QAction::triggered, this, [this] { connect(); });
  QObject::connect(menu.openLocal, &QAction::triggered, dialogs_, [this] { dialogs_->openLocal(); });
  QObject::connect(menu.openUrl, &QAction::triggered, dialogs_, [this] { dialogs_->openUrl(); });
  QObject::connect(menu.openTorrent, &QAction::triggered, this, [this] { openTorrent(); });
  QObject::connect(menu.screenshot, &QAction::triggered, this, [this] { screenshot(); });
  QObject::connect(menu.fullscreen, &QAction::triggered, this, [this] { fullscreen(); });
  QObject::connect(menu.airplay, &QAction::triggered, this, [this] { chooseAirPlay(); });

  QObject::connect(w->openLocalButton(), &QPushButton::clicked, dialogs_, [this] { dialogs_->openLocal(); });
  QObject::connect(w->connectButton(), &QPushButton::clicked, this, [this] { connect(); });
  QObject::connect(w->torrentButton(), &QPushButton::clicked, this, [this] { openTorrent(); });
  QObject::connect(w->urlButton(), &QPushButton::clicked, dialogs_, [this] { dialogs_->openUrl(); });
  QObject::connect(dialogs_, &TovaliDialogs::profileChosen, this,
                   [this](const QJsonObject& config) { state_.profile = config; });

  QObject::connect(w->upButton(), &QPushButton::clicked, this, [this] { up(); });
  QObject::connect(w->refreshButton(), &QPushButton::clicked, this, [this] { refresh(); });
  QObject::connect(w->sourcePopup(), &QComboBox::activated, this, [this](int index) {
    selectSource(index);
    window_->sourcePopup()->setCurrentIndex(0);
  });
  QObject::connect(w->preloadButton(), &QCheckBox::clicked, this, [this] { preload(); });
  QObject::connect(w->previewsButton(), &QCheckBox::clicked, this, [this] { previews(); });
  QObject::connect(w->resilientButton(), &QCheckBox::clicked, this, [this] { resilient(); });

  QListView* table = w->table();
  QObject::connect(table, &QListView::doubleClicked, this, [this] { openSelected(); });
  QObject::connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scrolled(); });
  QObject::connect(w, &TovaliWindow::listResized, this, [this] { scrolled(); });
  QObject::connect(w->openItem(), &QAction::triggered, this, [this] { openSelected(); });
  QObject::connect(w->downloadItem(), &QAction::triggered, this, [this] {
    if (const QJsonObject* entry = selected()) dialogs_->download(*entry);
  });
  QObject::connect(w->moveItem(), &QAction::triggered, this, [this] {
    if (const QJsonObject* entry = selected()) dialogs_->move(*entry);
  });
  QObject::connect(table, &QListView::customContextMenuRequested, this, [this](const QPoint& point) {
    QListView* list = window_->table();
    QModelIndex index = list->indexAt(point);
    clickedRow_ = index.isValid() ? index.row() : -1;
    window_->moveItem()->setEnabled(!state_.readOnly);
    window_->contextMenu()->exec(list->viewport()->mapToGlobal(point));
    clickedRow_ = -1;
  });

  TovaliVideo* video = w->video();
  video->keyHandler = [this](QKeyEvent* event) { videoKey(event); };
  video->fullscreenHandler = [this] { fullscreen(); };
  video->errorHandler = [this](const QString& text) { error(text); };

  QObject::connect(w->playButton(), &QPushButton::clicked, this, [this] { playPause(); });
  QObject::connect(w->seekSlider(), &QSlider::valueChanged, this, [this] {
    if (!window_->seekSlider()->property("refreshing").toBool()) scrub();
  });
  QObject::connect(w->screenshotButton(), &QPushButton::clicked, this, [this] { screenshot(); });
  QObject::connect(w->fullscreenButton(), &QPushButton::clicked, this, [this] { fullscreen(); });
  QObject::connect(w->airplayButton(), &QPushButton::clicked, this, [this] { chooseAirPlay(); });
  QObject::connect(w->seekPanel(), &TovaliSeekPanel::cardChosen, this, &TovaliController::seekCard);

  QObject::connect(handover_, &TovaliAirPlayHandover::targetChanged, this, &TovaliController::airplayTargetChanged);
  QObject::connect(handover_, &TovaliAirPlayHandover::returned, this, [this](double at, bool pause) {
    seekTo(at);
    target()->setPaused(pause);
    window_->status()->setText("Playing on this computer");
  });
  QObject::connect(handover_, &TovaliAirPlayHandover::failed, this, &TovaliController::error);
}

void TovaliController::pointerEvent(QEvent::Type type, QPointF at) {
  TovaliSeekPanel* panel = window_->seekPanel();
  if (type == QEvent::MouseButtonPress) {
    panel->pressedAt(window_, at);
    return;
  }
  if (type != QEvent::MouseMove) return;
  panel->pointerMoved(at);
  if (windowPointOn(window_, window_->video(), at) || windowPointOn(window_, window_->controls(), at)) {
    showVideoControls();
  }
}

bool TovaliController::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      // The window's key monitor: playback keys work wherever the focus is,
      // except in a text field; everything else passes on to menus and views.
      auto* widget = qobject_cast<QWidget*>(watched);
      if (!window_ || !widget || widget->window() != window_) break;
      if (editingText(QApplication::focusWidget())) break;
      auto* key = static_cast<QKeyEvent*>(event);
      // A seek card with the focus jumps on Space instead of pausing.
      if (key->key() == Qt::Key_Space && qobject_cast<TovaliSeekCard*>(watched)) break;
      if (tovali::shell::windowTakesKey(key->key(), key->modifiers())) {
        videoKey(key);
        return true;
      }
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      // Taken where the window receives it, before any widget: every press
      // and move is seen once, whichever widget it goes to.
      if (window_ && watched == static_cast<QObject*>(window_->windowHandle())) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        bool button = mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton;
        if (event->type() == QEvent::MouseMove) pointerEvent(QEvent::MouseMove, mouse->position());
        else if (button) pointerEvent(QEvent::MouseButtonPress, mouse->position());
      }
      break;
    case QEvent::WindowDeactivate:
      if (watched == window_) window_->seekPanel()->hide();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}
