#include "shell/list_model.h"

#include "shell/controller.h"
#include "shell/formats.h"

TovaliListModel::TovaliListModel(TovaliController* controller) : QAbstractListModel(controller), controller_(controller) {}

int TovaliListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(controller_->entries.size());
}

QVariant TovaliListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= controller_->entries.size()) return {};
  const QJsonObject& entry = controller_->entries[index.row()];
  QString path = entry.value("path").toString();
  switch (role) {
    case TitleRole:
      return entry.value("name").toString();
    case DetailRole:
      return tovali::shell::detailText(entry);
    case KindRole:
      if (entry.value("dir").toBool()) return FolderKind;
      return entry.value("video").toBool() ? VideoKind : OtherKind;
    case ImageRole: {
      if (QImage* image = controller_->images.object(path)) return *image;
      // Asking for the row is what starts its thumbnail decode, as in the
      // list's own drawing; the decode is deferred so that no model change
      // happens while the view paints.
      if (controller_->thumbnailPaths.contains(path) && !controller_->imageLoads.contains(path)) {
        QMetaObject::invokeMethod(controller_, [c = controller_, path] { c->loadThumbnail(path); }, Qt::QueuedConnection);
      }
      return {};
    }
    default:
      return {};
  }
}

void TovaliListModel::reload() {
  beginResetModel();
  endResetModel();
}

void TovaliListModel::reloadPath(const QString& path) {
  for (int row = 0; row < controller_->entries.size(); ++row) {
    if (controller_->entries[row].value("path").toString() == path) {
      emit dataChanged(index(row), index(row));
      return;
    }
  }
}
