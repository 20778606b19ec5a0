/*
 * Provides widget and image helpers. These recursively enable controls, push an action's icon,
 * caption and hint to the menu entries bound to it, build four-state button glyphs and icons from
 * an image list, import masked image strips, and bring a window to the front.
 */
#include "ui/UiUtils.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QWidget>

void EnableControls(QWidget* container, bool enable, bool includeContainer) {
  // A null container does nothing.
  if (!container) return;
  const auto children = container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : children) {
    // Nested containers are handled depth first. Their own state is then set by the setEnabled
    // call just below, because each is also a child here.
    if (!child->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty())
      EnableControls(child, enable, false);
    child->setEnabled(enable);
  }
  if (includeContainer) container->setEnabled(enable);
}

namespace {
// topLevel: the entries of a menu bar itself, which shows a picture in place of
// the caption; they keep their captions and only learn the image number.
void UpdateClients(const QList<QAction*>& entries, QAction* action, const QIcon& icon, int image,
                   bool topLevel) {
  for (QAction* entry : entries) {
    // Entries are matched through their "boundAction" property. The action itself may appear in
    // the list and is skipped.
    if (entry != action && entry->property("boundAction").value<QObject*>() == action) {
      if (!topLevel) entry->setIcon(icon);
      entry->setProperty("imageIndex", image);
    }
    // Sub-menus always recurse with topLevel false, so only a menu bar's own entries keep no icon.
    if (QMenu* sub = entry->menu()) UpdateClients(sub->actions(), action, icon, image, false);
  }
}
}  // namespace

void UpdateActionClients(const QList<QWidget*>& items, QAction* action, const TImageList& images,
                         int image, const QString& hint, const QString& caption) {
  if (!action) return;
  const QIcon icon = images.Icon(image);
  action->setIcon(icon);
  action->setProperty("imageIndex", image);
  action->setText(caption);
  // With no hint, the caption is used without its '&' mnemonic markers; "&Start" becomes "Start".
  const QString h = hint.isEmpty() ? QString(caption).remove('&') : hint;
  action->setToolTip(h);
  action->setStatusTip(h);
  for (QWidget* item : items)
    if (item) UpdateClients(item->actions(), action, icon, image, qobject_cast<QMenuBar*>(item));
}

void MakeButtonGlyph(QPixmap& bmp, const TImageList& images, const std::array<int, 4>& indices,
                     bool explicitIndices) {
  QImage img(images.Width() * 4, images.Height(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    for (int slot = 0; slot < 4; ++slot) {
      // Without explicit indices the slots use consecutive images; for example, indices[0] = 5
      // gives 5, 6, 7 and 8.
      const int index = explicitIndices ? indices[static_cast<size_t>(slot)] : indices[0] + slot;
      images.Draw(p, slot * images.Width(), 0, index);
    }
  }
  bmp = QPixmap::fromImage(img);
}

QIcon GlyphIcon(const QPixmap& glyph) {
  QIcon icon;
  const int w = glyph.width() / 4;
  // A glyph narrower than 4 pixels gives an empty icon.
  if (w <= 0) return icon;
  // The slots map to the glyph's left-to-right order: normal, disabled, pressed (Active) and down
  // (Selected).
  const QIcon::Mode modes[4] = {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected};
  for (int slot = 0; slot < 4; ++slot)
    icon.addPixmap(glyph.copy(slot * w, 0, w, glyph.height()), modes[slot]);
  return icon;
}

void AddImageStrip(const QImage& png, const QRect& rect, TImageList& list,
                   std::optional<QColor> mask) {
  // Converting to ARGB32 makes each scanline an array of QRgb that can be edited in place.
  QImage strip = png.copy(rect).convertToFormat(QImage::Format_ARGB32);
  if (mask) {
    const QRgb key = mask->rgb() & 0x00FFFFFF;
    for (int y = 0; y < strip.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(strip.scanLine(y));
      for (int x = 0; x < strip.width(); ++x)
        if ((line[x] & 0x00FFFFFF) == key && qAlpha(line[x]) != 0) line[x] = 0;
    }
  }
  list.AddStrip(strip);
}

bool ForceForeground(QWidget* window) {
  if (!window) return false;
  // Back to the state it was minimised from: a maximised window stays maximised.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  if (!window->isVisible()) window->show();
  // An already active window returns true without raising it again.
  if (window->isActiveWindow()) return true;
  window->raise();
  window->activateWindow();
  // The result is the active state read right after the request, which the window system may not
  // have granted.
  return window->isActiveWindow();
}
