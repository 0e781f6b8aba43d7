/*
 * Paints one list row from the model's roles: the selection, a preview box on the left, then a
 * title and a detail line beside it. The box holds the row's image or, without one, a tinted
 * symbol for its kind. Offsets are fixed from the row's top left corner and only the text width
 * follows the row, so changes to them must still fit the height given by sizeHint().
 */
#include "shell/browse/cell.h"

#include <QApplication>
#include <QFontMetrics>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "shell/browse/list_model.h"
#include "shell/ui/style.h"

namespace {

// The symbol shown while a row has no thumbnail, tinted like the rest of the list.
QPixmap symbol(int kind, QSize size) {
  QStyle::StandardPixmap standard = kind == TovaliListModel::FolderKind ? QStyle::SP_DirIcon
                                    : kind == TovaliListModel::VideoKind ? QStyle::SP_MediaPlay
                                                                         : QStyle::SP_FileIcon;
  const char* themed = kind == TovaliListModel::FolderKind ? "folder"
                       : kind == TovaliListModel::VideoKind ? "video-x-generic"
                                                            : "text-x-generic";
  // The style's own icon steps in when the icon theme lacks the name.
  QIcon icon = QIcon::fromTheme(themed, QApplication::style()->standardIcon(standard));
  QPixmap pixmap = icon.pixmap(size);
  QPainter tint(&pixmap);
  // SourceIn keeps the icon's transparency and replaces just its colour.
  tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
  tint.fillRect(pixmap.rect(), QColor::fromRgbF(0.45f, 0.72f, 0.76f));
  return pixmap;
}

}  // namespace

void TovaliCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  painter->save();
  QRect row = option.rect;
  if (option.state & QStyle::State_Selected) painter->fillRect(row, option.palette.highlight());
  int width = row.width();

  QRect preview(row.x() + 8, row.y() + 8, 62, 40);
  QImage image = index.data(TovaliListModel::ImageRole).value<QImage>();
  if (!image.isNull()) {
    // The whole image fits inside the box: 160 by 90 becomes 62 by 34, centred with narrow bands
    // above and below.
    QSize fitted = image.size().scaled(preview.size(), Qt::KeepAspectRatio);
    QRect target(QPoint(0, 0), fitted);
    target.moveCenter(preview.center());
    QPainterPath rounded;
    rounded.addRoundedRect(preview, 5, 5);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(rounded);
    painter->drawImage(target, image);
    // The text lies outside the preview box and would be cut away if the clip stayed on.
    painter->setClipping(false);
  } else {
    QPixmap icon = symbol(index.data(TovaliListModel::KindRole).toInt(), QSize(28, 28));
    // On a high-density screen the pixmap may hold 56 pixels for 28 units; dividing gives the size
    // to draw.
    QRect target(QPoint(0, 0), icon.size() / icon.devicePixelRatio());
    target.moveCenter(preview.center());
    painter->drawPixmap(target, icon);
  }

  // 80 on the left plus a margin of 8 on the right: a row 300 wide leaves 212, and one under 88
  // leaves none.
  int textWidth = std::max(width - 88, 0);
  QRect title(row.x() + 80, row.y() + 10, textWidth, 17);
  QRect detail(row.x() + 80, row.y() + 31, textWidth, 15);
  painter->setFont(tovali::shell::systemFont(12));
  painter->setPen(tovali::shell::grey(0.91));
  QString titleText = index.data(TovaliListModel::TitleRole).toString();
  painter->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(titleText, Qt::ElideMiddle, title.width()));
  painter->setFont(tovali::shell::systemFont(10));
  painter->setPen(tovali::shell::grey(0.55));
  QString detailText = index.data(TovaliListModel::DetailRole).toString();
  painter->drawText(detail, Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(detailText, Qt::ElideMiddle, detail.width()));
  // The view uses one painter for many rows, so font, pen and hints must not leak into the next.
  painter->restore();
}

// The spacing is part of the item's height, so the selection fill covers it too.
QSize TovaliCell::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return {300, kRowHeight + kSpacing};
}
