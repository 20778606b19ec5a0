#pragma once
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <vector>

class QPainter;

// A list of equally sized images, cut from picture strips. Images are kept as
// QImage so that a list can be built before any window exists.
class TImageList {
public:
  TImageList(int width, int height) : FWidth(width), FHeight(height) {}

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  QSize Size() const { return QSize(FWidth, FHeight); }
  int Count() const { return static_cast<int>(FImages.size()); }

  // Splits the strip left to right into images of the list's size; a partial
  // image at the right end is dropped.
  void AddStrip(const QImage& strip);
  void Clear() { FImages.clear(); }

  // An empty image for an index outside the list.
  QImage Image(int index) const;
  QPixmap Pixmap(int index) const;
  QIcon Icon(int index) const;
  void Draw(QPainter& painter, int x, int y, int index) const;

private:
  int FWidth;
  int FHeight;
  std::vector<QImage> FImages;
};
