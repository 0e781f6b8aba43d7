#include "shell/window/window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "shell/airplay/placeholder.h"
#include "shell/browse/cell.h"
#include "shell/browse/list_model.h"
#include "shell/player/video.h"
#include "shell/seek/panel.h"
#include "shell/ui/style.h"

using tovali::shell::airplayIcon;
using tovali::shell::fill;
using tovali::shell::grey;
using tovali::shell::label;
using tovali::shell::systemFont;

namespace {

constexpr int kHeaderHeight = 52;
constexpr int kStatusHeight = 30;
constexpr int kControlsHeight = 86;
constexpr int kDividerStart = 310;

QPushButton* button(const QString& title, int width, int height) {
  auto* made = new QPushButton(title);
  made->setFocusPolicy(Qt::NoFocus);
  made->setFixedSize(width, height);
  return made;
}

QCheckBox* checkBox(const QString& title) {
  auto* made = new QCheckBox(title);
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

}  // namespace

TovaliWindow::TovaliWindow(TovaliListModel* model) {
  createMenu();
  if (QStyle* fusion = QStyleFactory::create("Fusion")) setStyle(fusion);
  setPalette(darkPalette());
  setWindowTitle("Tovali");
  setMinimumSize(820, 500);
  resize(1180, 760 + menuBar()->sizeHint().height());

  root_ = new QWidget;
  fill(root_, 0.085);
  setCentralWidget(root_);
  auto* rows = new QVBoxLayout(root_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  header_ = createHeader();
  rows->addWidget(header_);

  split_ = new QSplitter(Qt::Horizontal);
  split_->setHandleWidth(1);
  split_->setChildrenCollapsible(false);
  split_->addWidget(createSidebar(model));
  split_->addWidget(createStage());
  // A wider window widens the stage; the sidebar keeps the width it was given.
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  rows->addWidget(split_, 1);

  statusLine_ = createStatusLine();
  rows->addWidget(statusLine_);
  split_->setSizes({kDividerStart, std::max(width() - kDividerStart, 440)});
}

void TovaliWindow::createMenu() {
  QMenuBar* bar = menuBar();
  QMenu* application = bar->addMenu("Tovali");
  application->addAction("About Tovali", this, [this] {
    QMessageBox::about(this, "About Tovali", "Tovali\nRemote video, within reach.");
  });
  application->addSeparator();
  application->addAction("Quit Tovali", QKeySequence(Qt::CTRL | Qt::Key_Q), this, [this] { close(); });

  QMenu* file = bar->addMenu("File");
  actions_.connect = file->addAction("Connect to Server…", QKeySequence(Qt::CTRL | Qt::Key_K));
  actions_.openLocal = file->addAction("Open File or Folder…", QKeySequence(Qt::CTRL | Qt::Key_O));
  actions_.openUrl = file->addAction("Open HTTP Video URL…", QKeySequence(Qt::CTRL | Qt::Key_L));
  actions_.openTorrent = file->addAction("Open Torrent or Magnet…", QKeySequence(Qt::CTRL | Qt::Key_T));
  actions_.screenshot = file->addAction("Save Screenshot", QKeySequence(Qt::CTRL | Qt::Key_S));

  // Editing acts on whichever text field has the focus, as in any dialog.
  QMenu* edit = bar->addMenu("Edit");
  auto editing = [](const char* slot) {
    return [slot] {
      if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
    };
  };
  edit->addAction("Cut", QKeySequence(Qt::CTRL | Qt::Key_X), this, editing("cut"));
  edit->addAction("Copy", QKeySequence(Qt::CTRL | Qt::Key_C), this, editing("copy"));
  edit->addAction("Paste", QKeySequence(Qt::CTRL | Qt::Key_V), this, editing("paste"));
  edit->addAction("Select All", QKeySequence(Qt::CTRL | Qt::Key_A), this, editing("selectAll"));

  QMenu* view = bar->addMenu("View");
  actions_.fullscreen = view->addAction("Enter Full Screen", QKeySequence(Qt::CTRL | Qt::META | Qt::Key_F));
  actions_.airplay = view->addAction("AirPlay…");
}

QWidget* TovaliWindow::createHeader() {
  auto* header = new QWidget;
  fill(header, 0.105);
  header->setFixedHeight(kHeaderHeight);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 10, 16, 12);
  row->setSpacing(5);
  QLabel* brand = label("TOVALI", 14, 0.91, nullptr);
  brand->setFont(systemFont(14, QFont::DemiBold));
  brand->setFixedWidth(100);
  row->addWidget(brand);
  connectionLabel_ = label("Remote video, within reach.", 12, 0.55, nullptr);
  connectionLabel_->setMinimumWidth(100);
  row->addWidget(connectionLabel_, 1);
  row->addSpacing(38);
  headerButtons_ = {button("Open Local…", 116, 30), button("Connect…", 103, 30), button("Torrent…", 100, 30),
                    button("Open URL…", 100, 30)};
  row->addWidget(headerButtons_[3]);
  row->addWidget(headerButtons_[2]);
  row->addWidget(headerButtons_[0]);
  row->addSpacing(-2);
  row->addWidget(headerButtons_[1]);
  return header;
}

QWidget* TovaliWindow::createSidebar(TovaliListModel* model) {
  sidebar_ = new QWidget;
  fill(sidebar_, 0.095);
  // The divider stays between 230 and min(split width - 440, 480).
  sidebar_->setMinimumWidth(230);
  sidebar_->setMaximumWidth(480);
  auto* column = new QVBoxLayout(sidebar_);
  column->setContentsMargins(0, 6, 0, 7);
  column->setSpacing(0);

  sourcePopup_ = new QComboBox;
  sourcePopup_->setFont(systemFont(11));
  sourcePopup_->setFocusPolicy(Qt::NoFocus);
  sourcePopup_->addItem("Saved sources");
  sourcePopup_->setFixedHeight(26);
  auto* sources = new QHBoxLayout;
  sources->setContentsMargins(8, 0, 8, 0);
  sources->addWidget(sourcePopup_);
  column->addLayout(sources);
  column->addSpacing(10);

  upButton_ = button("↑", 32, 26);
  refreshButton_ = button("↻", 32, 26);
  pathLabel_ = label("Your files", 11, 0.55, nullptr);
  auto* folderRow = new QHBoxLayout;
  folderRow->setContentsMargins(8, 0, 10, 0);
  folderRow->setSpacing(2);
  folderRow->addWidget(upButton_);
  folderRow->addWidget(refreshButton_);
  folderRow->addSpacing(6);
  folderRow->addWidget(pathLabel_, 1);
  column->addLayout(folderRow);
  column->addSpacing(6);

  table_ = new QListView;
  table_->setModel(model);
  table_->setItemDelegate(new TovaliCell(table_));
  table_->setUniformItemSizes(true);
  table_->setFrameShape(QFrame::NoFrame);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  QPalette clear = table_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  table_->setPalette(clear);
  table_->viewport()->setAutoFillBackground(false);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  table_->viewport()->installEventFilter(this);
  column->addWidget(table_, 1);
  column->addSpacing(5);

  contextMenu_ = new QMenu(table_);
  openItem_ = contextMenu_->addAction("Open");
  downloadItem_ = contextMenu_->addAction("Download…");
  moveItem_ = contextMenu_->addAction("Move / Rename…");

  previewsButton_ = checkBox("Previews");
  previewsButton_->setChecked(true);
  preloadButton_ = checkBox("Preload");
  preloadButton_->setChecked(true);
  preloadButton_->setToolTip("Warm video beginnings and indexes · 128 MiB per folder · shared 4 GiB media cache");
  auto* switches = new QHBoxLayout;
  switches->setContentsMargins(12, 0, 8, 0);
  switches->addWidget(previewsButton_);
  switches->addWidget(preloadButton_);
  switches->addStretch(1);
  column->addLayout(switches);
  return sidebar_;
}

QWidget* TovaliWindow::createStage() {
  stage_ = new QWidget;
  stage_->setMinimumWidth(440);
  stage_->installEventFilter(this);
  stageGrid_ = new QGridLayout(stage_);
  stageGrid_->setContentsMargins(0, 0, 0, 0);
  stageGrid_->setSpacing(0);
  stageGrid_->setRowStretch(0, 1);

  video_ = new TovaliVideo(stage_);
  airplayPlaceholder_ = new TovaliAirPlayPlaceholder(stage_);
  // One of the two is hidden while the other shows; both keep their frame,
  // so the one coming back is already in place.
  for (QWidget* picture : {static_cast<QWidget*>(video_), static_cast<QWidget*>(airplayPlaceholder_)}) {
    QSizePolicy policy = picture->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    picture->setSizePolicy(policy);
  }

  // The message of an empty stage lies over the middle of the whole stage.
  emptyMessage_ = new QWidget;
  emptyMessage_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* message = new QVBoxLayout(emptyMessage_);
  message->setContentsMargins(20, 0, 20, 0);
  message->setSpacing(7);
  emptyTitle_ = label("A quiet place for your videos.", 25, 0.91, nullptr);
  emptyTitle_->setFont(systemFont(25, QFont::Medium));
  emptyTitle_->setAlignment(Qt::AlignCenter);
  emptyTitle_->setFixedHeight(35);
  emptyDetail_ = label("Connect to a server, open a video URL, or choose a local file.\nYour videos stay on your server. "
                       "Tovali brings them closer.",
                       13, 0.55, nullptr);
  emptyDetail_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  emptyDetail_->setWordWrap(true);
  emptyDetail_->setFixedHeight(48);
  message->addStretch(1);
  message->addWidget(emptyTitle_);
  message->addWidget(emptyDetail_);
  message->addStretch(1);
  stageGrid_->addWidget(emptyMessage_, 0, 0, 2, 1);

  stageGrid_->addWidget(createControls(), 1, 0);
  placeVideo();

  seekPanel_ = new TovaliSeekPanel(stage_);
  return stage_;
}

QWidget* TovaliWindow::createControls() {
  controls_ = new QWidget;
  fill(controls_, 0.11);
  controls_->setFixedHeight(kControlsHeight);
  auto* column = new QVBoxLayout(controls_);
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(0);

  videoTitle_ = label("Nothing playing", 12, 0.91, nullptr);
  videoTitle_->setFixedHeight(18);
  bufferLabel_ = label("Space · pause    ← → · seek    S · screenshot    F · full screen", 10, 0.55, nullptr);
  bufferLabel_->setFixedHeight(15);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(6, 0, 6, 0);
  texts->setSpacing(3);
  texts->addWidget(videoTitle_);
  texts->addWidget(bufferLabel_);
  column->addLayout(texts);
  column->addStretch(1);

  playButton_ = button("▶", 40, 28);
  seekSlider_ = new QSlider(Qt::Horizontal);
  seekSlider_->setRange(0, 1000);  // the slider works in thousandths of the duration
  seekSlider_->setTracking(false);
  seekSlider_->setFocusPolicy(Qt::NoFocus);
  seekSlider_->setMinimumWidth(40);
  timeLabel_ = label("0:00 / 0:00", 11, 0.55, nullptr);
  timeLabel_->setFont(tovali::shell::digitsFont(11));
  timeLabel_->setObjectName("timeLabel");
  timeLabel_->setFixedSize(120, 16);
  controlButtons_ = {button("◎", 36, 28), button("⛶", 36, 28), button("AirPlay", 36, 28)};
  controlButtons_[0]->setToolTip("Save screenshot (S)");
  controlButtons_[1]->setToolTip("Full screen (F)");
  controlButtons_[2]->setToolTip("Play on an AirPlay device");
  controlButtons_[2]->setAccessibleName("AirPlay");
  controlButtons_[2]->setIcon(airplayIcon());
  controlButtons_[2]->setText({});

  auto* bar = new QHBoxLayout;
  bar->setSpacing(0);
  bar->addWidget(playButton_);
  bar->addSpacing(8);
  bar->addWidget(seekSlider_, 1);
  bar->addSpacing(9);
  bar->addWidget(timeLabel_);
  bar->addSpacing(2);
  bar->addWidget(controlButtons_[2]);
  bar->addSpacing(4);
  bar->addWidget(controlButtons_[0]);
  bar->addSpacing(4);
  bar->addWidget(controlButtons_[1]);
  column->addLayout(bar);
  return controls_;
}

QWidget* TovaliWindow::createStatusLine() {
  auto* line = new QWidget;
  line->setFixedHeight(kStatusHeight);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(14, 4, 8, 4);
  row->setSpacing(20);
  status_ = label("Connect to a server to start browsing", 11, 0.55, nullptr);
  status_->setObjectName("status");
  status_->setMinimumWidth(0);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(status_, 1);
  resilientButton_ = checkBox("Unstable connection");
  resilientButton_->setToolTip("Buffer further ahead and wait longer before resuming after a stall");
  resilientButton_->setFixedWidth(182);
  row->addWidget(resilientButton_);
  return line;
}

void TovaliWindow::placeVideo() {
  // In video-only full screen the picture takes the playback bar's row too,
  // and the bar lies over it.
  const int rows = videoFullscreen_ ? 2 : 1;
  stageGrid_->removeWidget(video_);
  stageGrid_->removeWidget(airplayPlaceholder_);
  stageGrid_->addWidget(video_, 0, 0, rows, 1);
  stageGrid_->addWidget(airplayPlaceholder_, 0, 0, rows, 1);
  // Bottom to top: the video (or the placeholder), the empty-stage message,
  // the playback bar, the seek cards.
  video_->lower();
  airplayPlaceholder_->lower();
  emptyMessage_->raise();
  controls_->raise();
  if (seekPanel_) seekPanel_->layoutInStage();
}

void TovaliWindow::showEmptyMessage(bool shown) {
  emptyTitle_->setVisible(shown);
  emptyDetail_->setVisible(shown);
  emptyMessage_->setVisible(shown);
}

void TovaliWindow::setVideoFullscreen(bool on) {
  videoFullscreen_ = on;
  header_->setVisible(!on);
  sidebar_->setVisible(!on);
  statusLine_->setVisible(!on);
  menuBar()->setVisible(!on);
  placeVideo();
  // At once, not at the next turn of the loop: what comes next (the focus,
  // a screenshot, the window's full screen) sees the new frames.
  root_->layout()->activate();
  stageGrid_->activate();
}

void TovaliWindow::showAirPlayPlaceholder(bool shown) {
  airplayPlaceholder_->setVisible(shown);
  video_->setVisible(!shown);
}

void TovaliWindow::showChrome() {
  chromeVisible_ = true;
  if (controlsFade_) controlsFade_->stop();
  if (controlsOpacity_) controlsOpacity_->setOpacity(1.0);
  controls_->show();
  video_->unsetCursor();
}

void TovaliWindow::fadeChrome() {
  chromeVisible_ = false;
  if (!controlsOpacity_) {
    // The effect stays on the controls from the first fade on; at full
    // opacity it draws them as they are.
    controlsOpacity_ = new QGraphicsOpacityEffect(controls_);
    controls_->setGraphicsEffect(controlsOpacity_);
    controlsFade_ = new QPropertyAnimation(controlsOpacity_, "opacity", controls_);
    controlsFade_->setDuration(250);
    QObject::connect(controlsFade_, &QPropertyAnimation::finished, this, [this] {
      if (!chromeVisible_ && videoFullscreen_) controls_->hide();
    });
  }
  controlsFade_->stop();
  controlsFade_->setStartValue(controlsOpacity_->opacity());
  controlsFade_->setEndValue(0.0);
  controlsFade_->start();
  if (isActiveWindow()) video_->setCursor(Qt::BlankCursor);
}

bool TovaliWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == stage_ && seekPanel_) seekPanel_->layoutInStage();
    else if (watched == table_->viewport()) emit listResized();
  }
  return QMainWindow::eventFilter(watched, event);
}
