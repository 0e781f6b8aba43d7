// The folder list as Qt sees it: one row per entry of the controller, with
// the cached thumbnail when there is one.
#pragma once

#include <QAbstractListModel>

class TovaliController;

class TovaliListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { TitleRole = Qt::UserRole + 1, DetailRole, ImageRole, KindRole };
  enum Kind { FolderKind, VideoKind, OtherKind };

  explicit TovaliListModel(TovaliController* controller);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // Everything changed (a new listing, Previews switched).
  void reload();
  // The row of this entry path changed (its thumbnail arrived).
  void reloadPath(const QString& path);

 private:
  TovaliController* controller_;
};
