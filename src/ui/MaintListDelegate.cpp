/*
 * Paints each maintenance-list row with an image from the shared image list, then the caption and
 * trailing text, and gives rows a fixed height. The state image is picked by ImageOf from the
 * item's kStatusRole value. sizeHint and paint share the same 2-pixel inset, so the row height is
 * the image height plus 4.
 */
#include "ui/MaintListDelegate.h"

#include <QPainter>
#include <QStyle>

#include "server/MaintList.h"
#include "ui/ImageList.h"

// A failed step maps to image 3; any other status counts down from 10, so status 0 gives image 10
// and status 1 gives image 9.
int TMaintListDelegate::ImageOf(int status) { return status == kMaintFailed ? 3 : 10 - status; }

QSize TMaintListDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  // Keeps the base delegate's width and fixes the height to the image height plus the 2-pixel
  // margin above and below.
  return QSize(QStyledItemDelegate::sizeHint(option, index).width(), FStatuses.Height() + 4);
}

void TMaintListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  // save/restore keep the pen changes here from leaking into later rows painted with the same
  // painter.
  painter->save();
  const bool selected = option.state & QStyle::State_Selected;
  painter->fillRect(option.rect, selected ? option.palette.highlight() : option.palette.base());
  const QRect r = option.rect.adjusted(2, 2, -2, -2);
  FStatuses.Draw(*painter, r.left(), r.top(), ImageOf(index.data(kStatusRole).toInt()));
  painter->setPen(selected ? option.palette.highlightedText().color()
                           : option.palette.text().color());
  const QString text =
      index.data(Qt::DisplayRole).toString() + " " + index.data(kTextAfterRole).toString();
  // The text starts 5 pixels past the image's right edge.
  painter->drawText(r.adjusted(FStatuses.Width() + 5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                    text);
  // The focus frame is drawn last so it sits on top of the background, image and text.
  if (option.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    focus.rect = option.rect;
    focus.state = option.state;
    focus.backgroundColor = option.palette.highlight().color();
    option.widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter,
                                          option.widget);
  }
  painter->restore();
}
