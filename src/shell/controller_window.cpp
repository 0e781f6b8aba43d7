// The window: menu bar, header, split view with the sidebar and the stage,
// the status line, and the frames every view gets on resize.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSplitter>
#include <QStyleFactory>
#include <QTextEdit>
#include <QWindow>

#include "shell/airplay_placeholder.h"
#include "shell/cell.h"
#include "shell/controller.h"
#include "shell/list_model.h"
#include "shell/seek_panel.h"
#include "shell/style.h"
#include "shell/video.h"

using tovali::shell::airplayIcon;
using tovali::shell::fill;
using tovali::shell::grey;
using tovali::shell::label;
using tovali::shell::place;
using tovali::shell::systemFont;

namespace {

// Builds the main window, gives its parts their frames and routes its keys and pointer events.
// createWindow makes the menu, header, split view, controls and seek cards and connects them to
// the controller's actions; its last step puts the controller's event filter on the whole
// application. From then on eventFilter turns resizes into layout or layoutChildren, playback keys
// into videoKey and pointer events into pointerEvent. Resizes can arrive while the window is still
// being built, so the layout methods return early or skip parts that do not exist yet. Frames are
// given with y counted from the parent's bottom edge.
constexpr int kHeaderHeight = 52;
constexpr int kStatusHeight = 30;
constexpr int kControlsHeight = 86;
constexpr int kDividerStart = 310;

QPushButton* button(const QString& title, QWidget* parent) {
  auto* made = new QPushButton(title, parent);
  // Buttons never take the keyboard focus, so clicking one does not move it away from the video or
  // the list.
  made->setFocusPolicy(Qt::NoFocus);
  return made;
}

QCheckBox* checkBox(const QString& title, QWidget* parent) {
  auto* made = new QCheckBox(title, parent);
  made->setFont(systemFont(11));
  made->setFocusPolicy(Qt::NoFocus);
  return made;
}

QPalette darkPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, grey(0.085));
  palette.setColor(QPalette::WindowText, grey(0.91));
  palette.setColor(QPalette::Base, grey(0.12));
  palette.setColor(QPalette::AlternateBase, grey(0.14));
  palette.setColor(QPalette::Text, grey(0.91));
  palette.setColor(QPalette::Button, grey(0.2));
  palette.setColor(QPalette::ButtonText, grey(0.91));
  palette.setColor(QPalette::ToolTipBase, grey(0.2));
  palette.setColor(QPalette::ToolTipText, grey(0.91));
  palette.setColor(QPalette::PlaceholderText, grey(0.45));
  palette.setColor(QPalette::Highlight, QColor::fromRgbF(0.16f, 0.36f, 0.62f));
  palette.setColor(QPalette::HighlightedText, grey(1));
  return palette;
}

// Tells whether typed characters belong to a text field. A null focus gives false, since
// qobject_cast passes null through.
bool editingText(QWidget* focus) {
  return qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus);
}

}  // namespace

void TovaliController::createMenu() {
  // Created here because the menu bar belongs to it; the rest of createWindow relies on the window
  // existing.
  window = new QMainWindow;
  QMenuBar* bar = window->menuBar();

  QMenu* application = bar->addMenu("Tovali");
  application->addAction("About Tovali", [this] {
    QMessageBox::about(window, "About Tovali", "Tovali\nRemote video, within reach.");
  });
  application->addSeparator();
  application->addAction("Quit Tovali", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { window->close(); });

  QMenu* file = bar->addMenu("File");
  file->addAction("Connect to Server…", QKeySequence(Qt::CTRL | Qt::Key_K), [this] { connect(); });
  file->addAction("Open File or Folder…", QKeySequence(Qt::CTRL | Qt::Key_O), [this] { openLocal(); });
  file->addAction("Open HTTP Video URL…", QKeySequence(Qt::CTRL | Qt::Key_L), [this] { openURL(); });
  file->addAction("Open Torrent or Magnet…", QKeySequence(Qt::CTRL | Qt::Key_T), [this] { openTorrent(); });
  // Reached with Ctrl+S because eventFilter lets Control combinations through, apart from Ctrl+Alt
  // with an arrow. Plain S goes to videoKey and ends in the same method.
  file->addAction("Save Screenshot", QKeySequence(Qt::CTRL | Qt::Key_S), [this] { screenshot(); });

  // Editing acts on whichever text field has the focus, as in any dialog.
  QMenu* edit = bar->addMenu("Edit");
  auto editing = [](const char* slot) {
    return [slot] {
      // The slot is called by name, so one action serves both QLineEdit and QTextEdit. A focused
      // widget without such a slot is left unchanged. The name is a string literal, so the
      // captured pointer stays valid as long as the menu.
      if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
    };
  };
  edit->addAction("Cut", QKeySequence(Qt::CTRL | Qt::Key_X), editing("cut"));
  edit->addAction("Copy", QKeySequence(Qt::CTRL | Qt::Key_C), editing("copy"));
  edit->addAction("Paste", QKeySequence(Qt::CTRL | Qt::Key_V), editing("paste"));
  edit->addAction("Select All", QKeySequence(Qt::CTRL | Qt::Key_A), editing("selectAll"));

  QMenu* view = bar->addMenu("View");
  view->addAction("Enter Full Screen", QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F), [this] { fullscreen(); });
  view->addAction("AirPlay…", [this] { airplay(); });
}

void TovaliController::createWindow() {
  createMenu();
  if (QStyle* fusion = QStyleFactory::create("Fusion")) window->setStyle(fusion);
  window->setPalette(darkPalette());
  window->setWindowTitle("Tovali");
  window->setMinimumSize(820, 500);
  // The menu bar's height is added so that the content below it gets the full 760.
  window->resize(1180, 760 + window->menuBar()->sizeHint().height());
  root_ = new QWidget;
  fill(root_, 0.085);
  window->setCentralWidget(root_);
  // Reports resizes of the central widget, from which layout() takes its measurements.
  root_->installEventFilter(this);

  header = new QWidget(root_);
  fill(header, 0.105);
  QLabel* brand = label("TOVALI", 14, 0.91, header);
  brand->setFont(systemFont(14, QFont::DemiBold));
  place(brand, kHeaderHeight, 20, 16, 100, 20);
  connectionLabel = label("Remote video, within reach.", 12, 0.55, header);
  const QString headerTitles[] = {"Open Local…", "Connect…", "Torrent…", "Open URL…"};
  // The list index is what the connections below and layout() use. On screen the order differs:
  // Open URL, Torrent, Open Local, Connect from left to right.
  for (const QString& title : headerTitles) headerButtons_.append(button(title, header));
  QObject::connect(headerButtons_[0], &QPushButton::clicked, this, [this] { openLocal(); });
  QObject::connect(headerButtons_[1], &QPushButton::clicked, this, [this] { connect(); });
  QObject::connect(headerButtons_[2], &QPushButton::clicked, this, [this] { openTorrent(); });
  QObject::connect(headerButtons_[3], &QPushButton::clicked, this, [this] { openURL(); });

  split_ = new QSplitter(Qt::Horizontal, root_);
  split_->setHandleWidth(1);
  split_->setChildrenCollapsible(false);
  sidebar = new QWidget;
  fill(sidebar, 0.095);
  stage = new QWidget;
  split_->addWidget(sidebar);
  split_->addWidget(stage);
  // A wider window widens the stage; the sidebar keeps the width it was given.
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  // The divider stays between 230 and min(split width - 440, 480).
  sidebar->setMinimumWidth(230);
  sidebar->setMaximumWidth(480);
  stage->setMinimumWidth(440);
  sidebar->installEventFilter(this);
  stage->installEventFilter(this);
  // Dragging the divider resizes both halves but not the root, so only their contents are placed
  // again.
  QObject::connect(split_, &QSplitter::splitterMoved, this, [this] { layoutChildren(); });

  upButton_ = button("↑", sidebar);
  refreshButton_ = button("↻", sidebar);
  QObject::connect(upButton_, &QPushButton::clicked, this, [this] { up(); });
  QObject::connect(refreshButton_, &QPushButton::clicked, this, [this] { refresh(); });
  pathLabel = label("Your files", 11, 0.55, sidebar);
  sourcePopup = new QComboBox(sidebar);
  sourcePopup->setFont(systemFont(11));
  sourcePopup->setFocusPolicy(Qt::NoFocus);
  sourcePopup->addItem("Saved sources");
  QObject::connect(sourcePopup, &QComboBox::activated, this, [this](int index) {
    selectSource(index);
    // Entry 0 is the title, so the popup shows it again after a choice. The signal is activated,
    // which a change made in code does not emit, so this line does not select a source again.
    sourcePopup->setCurrentIndex(0);
  });
  preloadButton = checkBox("Preload", sidebar);
  preloadButton->setChecked(true);
  preloadButton->setToolTip("Warm video beginnings and indexes · 128 MiB per folder · shared 4 GiB media cache");
  // The signal is clicked, which setChecked does not emit, so the initial tick sends nothing to
  // the core. The same holds for Previews.
  QObject::connect(preloadButton, &QCheckBox::clicked, this, [this] { preload(); });
  previewsButton = checkBox("Previews", sidebar);
  previewsButton->setChecked(true);
  QObject::connect(previewsButton, &QCheckBox::clicked, this, [this] { previews(); });

  // The model gets its images through this callback. thumbnail() returns a cached image or an
  // empty one and queues the decode, after which the row is reloaded.
  model = new TovaliListModel([this](const QString& path) { return thumbnail(path); }, this);
  table = new QListView(sidebar);
  table->setModel(model);
  table->setItemDelegate(new TovaliCell(table));
  // Lets the view measure one row for all of them, which keeps long folders quick to lay out. It
  // requires the delegate to give every row the same size.
  table->setUniformItemSizes(true);
  table->setFrameShape(QFrame::NoFrame);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QPalette clear = table->palette();
  // A transparent base and an unfilled viewport let the sidebar's own colour show through the
  // list.
  clear.setColor(QPalette::Base, Qt::transparent);
  table->setPalette(clear);
  table->viewport()->setAutoFillBackground(false);
  table->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(table, &QListView::doubleClicked, this, [this] { openSelected(); });
  // Scrolling changes which rows are on screen, and scrolled() tells the core about them. A
  // viewport resize reaches the same method through eventFilter.
  QObject::connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scrolled(); });
  table->viewport()->installEventFilter(this);

  contextMenu_ = new QMenu(table);
  contextMenu_->addAction("Open", [this] { openSelected(); });
  contextMenu_->addAction("Download…", [this] { download(); });
  moveItem_ = contextMenu_->addAction("Move / Rename…", [this] { move(); });
  QObject::connect(table, &QListView::customContextMenuRequested, this, [this](const QPoint& point) {
    QModelIndex index = table->indexAt(point);
    // While the menu is open, selected() prefers this row to the current one, so the actions apply
    // to what was clicked. A click below the last row gives -1, and selected() falls back to the
    // current row.
    clickedRow_ = index.isValid() ? index.row() : -1;
    moveItem_->setEnabled(!readOnly);
    contextMenu_->exec(table->viewport()->mapToGlobal(point));
    // exec() returns after the menu has closed and the chosen action has run. Clearing the row any
    // earlier would make the action use the list's selection instead.
    clickedRow_ = -1;
  });

  video = new TovaliVideo(stage);
  // Handles keys the video widget passes on itself; the result of videoKey is not needed here.
  video->keyHandler = [this](QKeyEvent* event) { videoKey(event); };
  video->fullscreenHandler = [this] { fullscreen(); };
  video->errorHandler = [this](const QString& text) { error(text); };

  emptyTitle = label("A quiet place for your videos.", 25, 0.91, stage);
  emptyTitle->setFont(systemFont(25, QFont::Medium));
  emptyTitle->setAlignment(Qt::AlignCenter);
  emptyDetail_ = label("Connect to a server, open a video URL, or choose a local file.\nYour videos stay on your server. "
                      "Tovali brings them closer.",
                      13, 0.55, stage);
  emptyDetail_->setAlignment(Qt::AlignCenter);
  emptyDetail_->setWordWrap(true);

  controls = new QWidget(stage);
  fill(controls, 0.11);
  controls->installEventFilter(this);
  videoTitle_ = label("Nothing playing", 12, 0.91, controls);
  bufferLabel_ = label("Space · pause    ← → · seek    S · screenshot    F · full screen", 10, 0.55, controls);
  playButton_ = button("▶", controls);
  QObject::connect(playButton_, &QPushButton::clicked, this, [this] { playPause(); });
  seekSlider_ = new QSlider(Qt::Horizontal, controls);
  seekSlider_->setRange(0, 1000);  // the slider works in thousandths of the duration
  // Without tracking, valueChanged comes when the handle is released, so a drag makes one seek
  // instead of one for every step.
  seekSlider_->setTracking(false);
  seekSlider_->setFocusPolicy(Qt::NoFocus);
  QObject::connect(seekSlider_, &QSlider::valueChanged, this, [this] {
    // refreshPlaybackBar sets the property around its own setValue, so just the user's changes
    // reach scrub().
    if (!seekSlider_->property("refreshing").toBool()) scrub();
  });
  timeLabel_ = label("0:00 / 0:00", 11, 0.55, controls);
  timeLabel_->setFont(tovali::shell::digitsFont(11));
  timeLabel_->setObjectName("timeLabel");
  // Positions in this list are fixed: 0 is the screenshot, 1 full screen and 2 AirPlay, here and
  // in layoutControls.
  controlButtons_ = {button("◎", controls), button("⛶", controls), button("AirPlay", controls)};
  controlButtons_[0]->setToolTip("Save screenshot (S)");
  controlButtons_[1]->setToolTip("Full screen (F)");
  controlButtons_[2]->setToolTip("Play on an AirPlay device");
  controlButtons_[2]->setAccessibleName("AirPlay");
  controlButtons_[2]->setIcon(airplayIcon());
  // The icon replaces the text; the accessible name set above keeps the button readable for screen
  // readers.
  controlButtons_[2]->setText({});
  QObject::connect(controlButtons_[0], &QPushButton::clicked, this, [this] { screenshot(); });
  QObject::connect(controlButtons_[1], &QPushButton::clicked, this, [this] { fullscreen(); });
  QObject::connect(controlButtons_[2], &QPushButton::clicked, this, [this] { airplay(); });

  resilientButton = checkBox("Unstable connection", root_);
  resilientButton->setToolTip("Buffer further ahead and wait longer before resuming after a stall");
  QObject::connect(resilientButton, &QCheckBox::clicked, this, [this] { resilient(); });

  seekPanel = new TovaliSeekPanel(stage);
  // Choosing a card and stepping with the keys both end in seekCard, so they seek and move the
  // focus alike.
  QObject::connect(seekPanel, &TovaliSeekPanel::cardChosen, this, &TovaliController::seekCard);

  status = label("Connect to a server to start browsing", 11, 0.55, root_);
  status->setObjectName("status");

  layout();
  // Set after layout() has given the split its width. With a root 1180 wide the sidebar starts at
  // 310 and the stage at 870, and the stage is never asked to be below its minimum of 440.
  split_->setSizes({kDividerStart, std::max(root_->width() - kDividerStart, 440)});
  // Keys reach the player from anywhere in the window unless a text field takes them.
  qApp->installEventFilter(this);
}

void TovaliController::layout() {
  // Nothing can be placed before createWindow has made the root.
  if (!root_) return;
  int W = root_->width(), H = root_->height();
  // In full screen the header and status line are hidden, so the split takes the whole root and
  // their frames are left as they were.
  if (videoFullscreen) {
    split_->setGeometry(0, 0, W, H);
    layoutChildren();
    return;
  }
  place(header, H, 0, H - kHeaderHeight, W, kHeaderHeight);
  // These buttons are tied to the right edge. At a width of 1180 they span 732 to 832 for Open
  // URL, 837 to 937 for Torrent, 942 to 1058 for Open Local and 1061 to 1164 for Connect.
  place(headerButtons_[0], kHeaderHeight, W - 238, 12, 116, 30);
  place(headerButtons_[1], kHeaderHeight, W - 119, 12, 103, 30);
  place(headerButtons_[2], kHeaderHeight, W - 343, 12, 100, 30);
  place(headerButtons_[3], kHeaderHeight, W - 448, 12, 100, 30);
  place(connectionLabel, kHeaderHeight, 125, 17, std::max(W - 590, 100), 18);
  // Takes what lies between the status line and the header: at a height of 760 it starts 30 above
  // the bottom and is 678 high.
  place(split_, H, 0, kStatusHeight, W, H - kStatusHeight - kHeaderHeight);
  place(status, H, 14, 7, std::max(W - 215, 0), 17);
  place(resilientButton, H, W - 190, 4, 182, 22);
  layoutChildren();
}

void TovaliController::layoutChildren() {
  // The sidebar and stage report resizes before their contents exist. The controls are the last of
  // the widgets placed without a check, so testing them covers the others.
  if (!controls) return;
  int w = sidebar->width(), h = sidebar->height();
  place(sourcePopup, h, 8, h - 32, std::max(w - 16, 0), 26);
  place(preloadButton, h, 120, 7, 100, 22);
  place(upButton_, h, 8, h - 68, 32, 26);
  place(refreshButton_, h, 42, h - 68, 32, 26);
  place(pathLabel, h, 82, h - 63, std::max(w - 92, 0), 18);
  place(previewsButton, h, 12, 7, 110, 22);
  // Leaves 34 below for the check boxes and 74 above for the popup and path row. A sidebar 678
  // high gives a list of 570; a very low one gives 0 instead of a negative height.
  place(table, h, 0, 34, w, std::max(h - 108, 0));

  int N = stage->width(), P = stage->height();
  // In a window the picture ends above the 86-high control bar. In full screen it fills the stage
  // and the bar lies over it.
  place(video, P, 0, videoFullscreen ? 0 : kControlsHeight, N, videoFullscreen ? P : std::max(P - kControlsHeight, 0));
  place(controls, P, 0, 0, N, kControlsHeight);
  place(emptyTitle, P, 20, P / 2 + 20, N - 40, 35);
  place(emptyDetail_, P, 20, P / 2 - 35, N - 40, 48);
  // The bar overlaps the picture in full screen, so it has to stay above the video in the stacking
  // order.
  controls->raise();
  layoutControls(N);
  // The stage is laid out while the window is still being built.
  if (seekPanel) seekPanel->layoutInStage();
  layoutAirPlay();
}

void TovaliController::layoutAirPlay() {
  if (!video) return;
  if (!airplayPlaceholder) {
    // The placeholder is made the first time AirPlay is used; until then there is nothing to place
    // or hide.
    if (!usingAirPlay) return;
    airplayPlaceholder = new TovaliAirPlayPlaceholder(video->parentWidget());
  }
  if (airplayPlaceholder->parentWidget() != video->parentWidget()) airplayPlaceholder->setParent(video->parentWidget());
  airplayPlaceholder->setGeometry(video->geometry());
  // Directly above the video: under it first, then the video under the placeholder.
  airplayPlaceholder->stackUnder(video);
  video->stackUnder(airplayPlaceholder);
  // Exactly one of the two is shown, and both have the same frame, so switching outputs does not
  // move anything.
  airplayPlaceholder->setVisible(usingAirPlay);
  video->setVisible(!usingAirPlay);
}

void TovaliController::pointerEvent(QEvent::Type type, QPointF at) {
  if (type == QEvent::MouseButtonPress) {
    // A press goes to the panel alone and does not bring up the controls; moving over the picture
    // or the controls does.
    seekPanel->pressedAt(window, at);
    return;
  }
  if (type != QEvent::MouseMove) return;
  seekPanel->pointerMoved(at);
  if (windowPointOn(window, video, at) || windowPointOn(window, controls, at)) showVideoControls();
}

bool TovaliController::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (watched == root_) layout();
      else if (watched == sidebar || watched == stage) layoutChildren();
      else if (table && watched == table->viewport()) scrolled();
      break;
    case QEvent::KeyPress: {
      // The window's key monitor: playback keys work wherever the focus is,
      // except in a text field; everything else passes on to menus and views.
      auto* widget = qobject_cast<QWidget*>(watched);
      // The filter sees the key events of the whole application. This leaves those for dialogs
      // alone, and also the copy delivered to the QWindow, which is not a widget.
      if (!window || !widget || widget->window() != window) break;
      if (editingText(QApplication::focusWidget())) break;
      auto* key = static_cast<QKeyEvent*>(event);
      // A seek card with the focus jumps on Space instead of pausing.
      if (key->key() == Qt::Key_Space && qobject_cast<TovaliSeekCard*>(watched)) break;
      bool arrow = key->key() == Qt::Key_Left || key->key() == Qt::Key_Right;
      bool playbackKey = arrow || key->key() == Qt::Key_Space || key->key() == Qt::Key_S || key->key() == Qt::Key_F ||
                         key->key() == Qt::Key_Escape;
      Qt::KeyboardModifiers held = key->modifiers();
      // Control is reserved for menu shortcuts, except together with Alt and an arrow:
      // Ctrl+Alt+Left steps through buffered points, while Ctrl+Left passes on.
      bool allowed = !(held & Qt::ControlModifier) || (arrow && (held & Qt::AltModifier));
      if (playbackKey && allowed) {
        videoKey(key);
        // Consumes the key, so the focused list or button does not act on it too, for example by
        // moving the selection on an arrow.
        return true;
      }
      break;
    }
    case QEvent::MouseButtonPress:
    // Qt delivers the second press of a double click as this type, so it is counted as a press
    // like the first.
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      // Taken where the window receives it, before any widget: every press
      // and move is seen once, whichever widget it goes to.
      if (window && watched == static_cast<QObject*>(window->windowHandle())) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        bool button = mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton;
        // The position is relative to the window, which is what pointerEvent compares with the
        // widgets' frames. Presses of buttons other than left and right are ignored.
        if (event->type() == QEvent::MouseMove) pointerEvent(QEvent::MouseMove, mouse->position());
        else if (button) pointerEvent(QEvent::MouseButtonPress, mouse->position());
      }
      break;
    case QEvent::WindowDeactivate:
      // Once the window is no longer active the cards go at once, without waiting for the idle
      // time in metrics.
      if (watched == window) seekPanel->hide();
      break;
    default:
      break;
  }
  // Events that were merely noted above still reach their receivers; of all the cases, just a
  // handled playback key stops short of this line.
  return QObject::eventFilter(watched, event);
}
