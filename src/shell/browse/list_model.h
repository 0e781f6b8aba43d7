// The folder list as Qt sees it: the entries of the current listing, one row
// each, with the row's thumbnail when the image source has one.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <functional>

class TovaliListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { TitleRole = Qt::UserRole + 1, DetailRole, ImageRole, KindRole };
  enum Kind { FolderKind, VideoKind, OtherKind };

  // The thumbnail of an entry path, or a null image while there is none.
  // Asked while the view paints, so it must not change the model.
  using ImageSource = std::function<QImage(const QString& path)>;

  TovaliListModel(ImageSource images, QObject* parent);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // A new listing replaces every row.
  void setEntries(QList<QJsonObject> entries);
  const QList<QJsonObject>& entries() const { return entries_; }
  // The entry of this row, or null outside the list.
  const QJsonObject* entry(int row) const;
  // The row of this entry path, or -1.
  int rowOf(const QString& path) const;

  // Every row's image may have changed (Previews switched).
  void reload();
  // The row of this entry path changed (its thumbnail arrived).
  void reloadPath(const QString& path);

 private:
  ImageSource images_;
  QList<QJsonObject> entries_;
};
