#pragma once
#include <QColor>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <array>
#include <optional>

#include "ui/ImageList.h"

class QAction;
class QWidget;

// Window helpers shared by the server's windows.

// Sets the enabled state of every child control, going into child containers
// first; the container's own state changes only when includeContainer is set.
void EnableControls(QWidget* container, bool enable, bool includeContainer);

// Gives an action its image, caption and hint (the caption when hint is empty),
// then walks the bars, menus and their sub-menus in items and gives every entry
// bound to the action (carrying it in its "boundAction" property) the same
// image number; entries of a menu bar itself keep showing their caption.
void UpdateActionClients(const QList<QWidget*>& items, QAction* action, const TImageList& images,
                         int image, const QString& hint, const QString& caption);

// Fills bmp with four images side by side (normal, disabled, pressed, down) on
// a transparent background: the four given indices when explicitIndices is
// set, otherwise indices[0] and the three images after it.
void MakeButtonGlyph(QPixmap& bmp, const TImageList& images, const std::array<int, 4>& indices,
                     bool explicitIndices);
// An icon from such a four-slot glyph.
QIcon GlyphIcon(const QPixmap& glyph);

// Copies a rectangle of a picture strip and adds it to the list as images of
// the list's size; pixels of the mask colour become transparent.
void AddImageStrip(const QImage& png, const QRect& rect, TImageList& list,
                   std::optional<QColor> mask);

// A rectangle given by its left, top, right and bottom edges (right and bottom
// exclusive), as the strip layouts are written.
inline QRect RectLTRB(int left, int top, int right, int bottom) {
  return QRect(left, top, right - left, bottom - top);
}

// Brings a window to the front, restoring it when minimised or hidden;
// returns whether it became the active window.
bool ForceForeground(QWidget* window);
