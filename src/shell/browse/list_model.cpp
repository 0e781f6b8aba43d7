/*
 * Serves a listing kept as JSON objects to a Qt view. setEntries swaps the list inside a model
 * reset, and data reads the fields of a row's object anew at each call. Images are not stored here
 * but fetched from the image source on request, so reload and reloadPath only tell the view to ask
 * again.
 */
#include "shell/browse/list_model.h"

#include "shell/ui/formats.h"

TovaliListModel::TovaliListModel(ImageSource images, QObject* parent)
    : QAbstractListModel(parent), images_(std::move(images)) {}

int TovaliListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant TovaliListModel::data(const QModelIndex& index, int role) const {
  const QJsonObject* row = index.isValid() ? entry(index.row()) : nullptr;
  if (!row) return {};
  switch (role) {
    case TitleRole:
      return row->value("name").toString();
    case DetailRole:
      return tovali::shell::detailText(*row);
    case KindRole:
      if (row->value("dir").toBool()) return FolderKind;
      return row->value("video").toBool() ? VideoKind : OtherKind;
    case ImageRole: {
      QImage image = images_(row->value("path").toString());
      return image.isNull() ? QVariant() : QVariant(image);
    }
    default:
      return {};
  }
}

void TovaliListModel::setEntries(QList<QJsonObject> entries) {
  beginResetModel();
  entries_ = std::move(entries);
  endResetModel();
}

// The pointer leads into entries_, so it holds only until the next setEntries; copy what must last
// longer.
const QJsonObject* TovaliListModel::entry(int row) const {
  return row >= 0 && row < entries_.size() ? &entries_[row] : nullptr;
}

int TovaliListModel::rowOf(const QString& path) const {
  for (int row = 0; row < entries_.size(); ++row) {
    if (entries_[row].value("path").toString() == path) return row;
  }
  return -1;
}

void TovaliListModel::reload() {
  beginResetModel();
  endResetModel();
}

void TovaliListModel::reloadPath(const QString& path) {
  if (int row = rowOf(path); row >= 0) emit dataChanged(index(row), index(row));
}
