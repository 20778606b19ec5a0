/*
 * Cuts picture strips into equal images kept in a vector and hands them out by index as an image,
 * a pixmap, an icon or a painted draw.
 */
#include "ui/ImageList.h"

#include <QPainter>

void TImageList::AddStrip(const QImage& strip) {
  if (FWidth <= 0 || FHeight <= 0) return;
  const QImage src = strip.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Images are taken from the top of the strip only. A 50-pixel strip with width 10 yields 5
  // images, and a 55-pixel one still yields 5.
  for (int x = 0; x + FWidth <= src.width(); x += FWidth)
    FImages.push_back(src.copy(x, 0, FWidth, FHeight));
}

QImage TImageList::Image(int index) const {
  if (index < 0 || index >= Count()) return QImage();
  return FImages[static_cast<size_t>(index)];
}

QPixmap TImageList::Pixmap(int index) const { return QPixmap::fromImage(Image(index)); }

QIcon TImageList::Icon(int index) const {
  if (index < 0 || index >= Count()) return QIcon();
  return QIcon(Pixmap(index));
}

void TImageList::Draw(QPainter& painter, int x, int y, int index) const {
  if (index < 0 || index >= Count()) return;
  painter.drawImage(x, y, FImages[static_cast<size_t>(index)]);
}
