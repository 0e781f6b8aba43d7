// One row of the folder list: the preview (a thumbnail, or a tinted symbol),
// the entry's name and its detail line.
#pragma once

#include <QStyledItemDelegate>

class TovaliCell : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kRowHeight = 56;
  static constexpr int kSpacing = 1;

  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
