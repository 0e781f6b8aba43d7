// The folder list: visible rows, thumbnails, selection and its actions, the
// check boxes, and the shell's one way of showing errors.
#include <QCheckBox>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QThreadPool>
#include <QPointer>
#include <cstdio>

#include "shell/browse/list_model.h"
#include "shell/dialogs/dialogs.h"
#include "shell/link/core_link.h"
#include "shell/ui/formats.h"
#include "shell/window/controller.h"
#include "shell/window/window.h"

namespace {

// Rows that intersect the list's viewport: the first one and how many.
std::pair<int, int> rowsOnScreen(QListView* table) {
  int total = table->model()->rowCount();
  if (total == 0 || table->viewport()->height() <= 0) return {0, 0};
  QModelIndex first = table->indexAt(QPoint(1, 0));
  if (!first.isValid()) return {0, 0};
  QModelIndex last = table->indexAt(QPoint(1, table->viewport()->height() - 1));
  int end = last.isValid() ? last.row() + 1 : total;
  return {first.row(), end - first.row()};
}

}  // namespace

void TovaliController::scrolled() {
  auto [first, shown] = rowsOnScreen(window_->table());
  const QList<QJsonObject>& entries = model_->entries();
  tovali::shell::RowRange range = tovali::shell::visibleRows(first, shown, static_cast<int>(entries.size()), 8);
  if (range.end <= range.first) return;
  QStringList paths;
  for (int row = range.first; row < range.end; ++row) paths.append(entries[row].value("path").toString());
  link_->visible(paths);
}

QImage TovaliController::thumbnail(const QString& path) {
  if (QImage* image = images_.object(path)) return *image;
  // Asking for the row is what starts its thumbnail decode, as in the list's
  // own drawing; the decode is deferred so that no model change happens while
  // the view paints.
  if (state_.thumbnailPaths.contains(path) && !state_.imageLoads.contains(path)) {
    QMetaObject::invokeMethod(this, [this, path] { loadThumbnail(path); }, Qt::QueuedConnection);
  }
  return {};
}

void TovaliController::loadThumbnail(const QString& path) {
  if (state_.imageLoads.contains(path) || !window_->previewsButton()->isChecked() ||
      !state_.thumbnailPaths.contains(path)) {
    return;
  }
  state_.imageLoads.insert(path);
  QString file = state_.thumbnailPaths.value(path);
  quint64 forGeneration = state_.generation;
  QPointer<TovaliController> self(this);
  // Reading and decoding the JPEG happens off the GUI thread; QImageReader
  // gives fully decoded pixels.
  QThreadPool::globalInstance()->start([self, path, file, forGeneration] {
    QImageReader reader(file);
    QImage image = reader.read();
    if (!self) return;
    QMetaObject::invokeMethod(
        self, [self, path, forGeneration, image] {
          if (self) self->thumbnailLoaded(path, forGeneration, image);
        },
        Qt::QueuedConnection);
  });
}

void TovaliController::thumbnailLoaded(const QString& path, quint64 forGeneration, const QImage& image) {
  if (forGeneration != state_.generation) return;
  state_.imageLoads.remove(path);
  if (image.isNull() || !window_->previewsButton()->isChecked()) return;
  images_.insert(path, new QImage(image), kThumbnailCost);
  model_->reloadPath(path);
}

const QJsonObject* TovaliController::selected() const {
  const QModelIndex current = window_->table()->currentIndex();
  int row = clickedRow_ >= 0 ? clickedRow_ : (current.isValid() ? current.row() : -1);
  return model_->entry(row);
}

void TovaliController::openSelected() {
  const QJsonObject* entry = selected();
  if (!entry) return;
  link_->play(entry->value("path").toString());
}

void TovaliController::up() {
  if (state_.folder.isEmpty()) return;
  link_->browse(tovali::shell::parentFolder(state_.folder));
}

void TovaliController::refresh() {
  if (state_.folder.isEmpty()) return;
  link_->browse(state_.folder);
}

void TovaliController::preload() {
  link_->setPreload(window_->preloadButton()->isChecked());
}

void TovaliController::previews() {
  bool on = window_->previewsButton()->isChecked();
  link_->setPreviews(on);
  if (!on) {
    images_.clear();
    model_->reload();
  }
}

void TovaliController::error(const QString& text) {
  QString shown = text.isEmpty() ? QStringLiteral("Unknown error") : text;
  window_->status()->setText(shown);
  if (options_.selfTest) {
    std::fprintf(stderr, "Tovali: %s\n", shown.toUtf8().constData());
    return;
  }
  dialogs_->alert(shown);
}
