// The folder list: visible rows, thumbnails, selection and its actions, the
// check boxes, and the shell's one way of showing errors.
#include <QCheckBox>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMessageBox>
#include <QThreadPool>
#include <QPointer>
#include <cstdio>

#include "shell/cell.h"
#include "shell/controller.h"
#include "shell/formats.h"
#include "shell/list_model.h"
#include "shell/pump.h"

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
  auto [first, shown] = rowsOnScreen(table);
  const QList<QJsonObject>& entries = model->entries();
  tovali::shell::RowRange range = tovali::shell::visibleRows(first, shown, static_cast<int>(entries.size()), 8);
  if (range.end <= range.first) return;
  QJsonArray paths;
  for (int row = range.first; row < range.end; ++row) paths.append(entries[row].value("path"));
  tovali_send({{"action", "visible"}, {"paths", paths}});
}

QImage TovaliController::thumbnail(const QString& path) {
  if (QImage* image = images.object(path)) return *image;
  // Asking for the row is what starts its thumbnail decode, as in the list's
  // own drawing; the decode is deferred so that no model change happens while
  // the view paints.
  if (thumbnailPaths.contains(path) && !imageLoads.contains(path)) {
    QMetaObject::invokeMethod(this, [this, path] { loadThumbnail(path); }, Qt::QueuedConnection);
  }
  return {};
}

void TovaliController::loadThumbnail(const QString& path) {
  if (imageLoads.contains(path) || !previewsButton->isChecked() || !thumbnailPaths.contains(path)) return;
  imageLoads.insert(path);
  QString file = thumbnailPaths.value(path);
  quint64 forGeneration = generation;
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
  if (forGeneration != generation) return;
  imageLoads.remove(path);
  if (image.isNull() || !previewsButton->isChecked()) return;
  images.insert(path, new QImage(image), kThumbnailCost);
  model->reloadPath(path);
}

const QJsonObject* TovaliController::selected() const {
  int row = clickedRow_ >= 0 ? clickedRow_ : (table->currentIndex().isValid() ? table->currentIndex().row() : -1);
  return model->entry(row);
}

void TovaliController::openSelected() {
  const QJsonObject* entry = selected();
  if (!entry) return;
  tovali_send({{"action", "play"}, {"path", entry->value("path").toString()}});
}

void TovaliController::up() {
  if (folder.isEmpty()) return;
  tovali_send({{"action", "browse"}, {"path", tovali::shell::parentFolder(folder)}});
}

void TovaliController::refresh() {
  if (folder.isEmpty()) return;
  tovali_send({{"action", "browse"}, {"path", folder}});
}

void TovaliController::preload() {
  tovali_send({{"action", "preload"}, {"enabled", preloadButton->isChecked()}});
}

void TovaliController::previews() {
  bool on = previewsButton->isChecked();
  tovali_send({{"action", "previews"}, {"enabled", on}});
  if (!on) {
    images.clear();
    model->reload();
  }
}

void TovaliController::error(const QString& text) {
  QString shown = text.isEmpty() ? QStringLiteral("Unknown error") : text;
  status->setText(shown);
  if (!smoke_.isEmpty()) {
    std::fprintf(stderr, "Tovali: %s\n", shown.toUtf8().constData());
    return;
  }
  // A window-modal alert, like a sheet: it never blocks the loop.
  auto* alert = new QMessageBox(QMessageBox::NoIcon, "Tovali", "Tovali", QMessageBox::Ok, window);
  alert->setInformativeText(shown);
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setObjectName("errorAlert");
  alert->open();
}
