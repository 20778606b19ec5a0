#pragma once
#include <QStyledItemDelegate>

class TImageList;

// Draws the lines of the maintenance list: a status lamp, the step's caption
// and the text after it. Items carry the caption as display text, the text
// after it under kTextAfterRole and the line's state under kStatusRole.
class TMaintListDelegate : public QStyledItemDelegate {
public:
  static constexpr int kTextAfterRole = Qt::UserRole;
  static constexpr int kStatusRole = Qt::UserRole + 1;

  TMaintListDelegate(const TImageList& statuses, QObject* parent)
      : QStyledItemDelegate(parent), FStatuses(statuses) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The image of a line's state: 10 while running, 9 when done, a red lamp
  // when the step failed.
  static int ImageOf(int status);

private:
  const TImageList& FStatuses;
};
