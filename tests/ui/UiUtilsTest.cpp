/*
 * Tests the drawing and widget helpers on their own, with no main window. The shared image lists
 * are checked for cell size, image count, where the pictures sit, and whether the mask colour was
 * removed. Small hand-made strips, with a few marked pixels, trace how AddImageStrip and
 * MakeButtonGlyph cut and place images. The remaining tests build small widget trees and menus to
 * show how EnableControls, UpdateActionClients and ForceForeground change state across a whole
 * tree of children or bound entries.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QGroupBox>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QToolBar>

#include "ui/Artwork.h"
#include "ui/UiUtils.h"

namespace {

// Each shared list's cell width, height and image count are compared against one table row, so a
// changed artwork strip or cell size fails here before any picture is looked at.
TEST(ImageLists, GeometryAndCounts) {
  const TImageLists& l = TImageLists::Shared();
  struct Case {
    const TImageList* list;
    int w, h, count;
  };
  const Case cases[] = {{&l.ilGlyphs, 16, 16, 280},      {&l.ilStatuses, 16, 16, 40},
                        {&l.ilTrayIcon, 16, 16, 8},      {&l.ilEditButtons, 10, 10, 5},
                        {&l.ilRadioButtons, 29, 26, 16}, {&l.ilDialog64, 64, 64, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.list->Width(), c.w);
    EXPECT_EQ(c.list->Height(), c.h);
    EXPECT_EQ(c.list->Count(), c.count);
  }
}

TEST(ImageLists, PicturesSitWhereTheNumbersSay) {
  const TImageLists& l = TImageLists::Shared();
  // Counts the fully opaque pixels; a glyph with 20 or fewer counts as not drawn.
  auto opaque = [](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) == 255;
    return n;
  };
  // Any pixel exactly qRgb(255, 0, 255) means the mask colour around a picture was left in place.
  auto fuchsia = [](const QImage& img) {
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixel(x, y) == qRgb(255, 0, 255)) return true;
    return false;
  };
  // Every picture the windows use is drawn; the fuchsia around it is gone.
  for (int i : {Glyph::Settings, Glyph::About, Glyph::Help, Glyph::ServerStop, Glyph::ServerStart,
                Glyph::Exit, Glyph::Refresh, Glyph::AddBase, Glyph::AddBase + 3, Glyph::ClearBase,
                Glyph::ClearBase + 3}) {
    const QImage img = l.ilGlyphs.Image(i);
    EXPECT_GT(opaque(img), 20) << i;
    EXPECT_FALSE(fuchsia(img)) << i;
  }
  // Slot 0 is not used by any window and must be completely transparent.
  EXPECT_EQ(opaque(l.ilGlyphs.Image(0)), 0);  // an unused slot stays empty
  // The lamp pair: "on" is green, "off" is dull.
  const QRgb on = l.ilStatuses.Image(StatusImage::On).pixel(8, 8);
  const QRgb off = l.ilStatuses.Image(StatusImage::Off).pixel(8, 8);
  EXPECT_GT(qGreen(on), qRed(on) + 60);
  EXPECT_LT(qGreen(off), qGreen(on));
  // All eight tray frames must be drawn, not only the first.
  for (int f = 0; f < 8; ++f) EXPECT_GT(opaque(l.ilTrayIcon.Image(f)), 10) << f;
  // The radio buttons carry no mask: their face colour stays.
  EXPECT_EQ(qAlpha(l.ilRadioButtons.Image(0).pixel(0, 0)), 255);
}

// The strip is fuchsia everywhere except three marker pixels, so each expectation shows which
// source pixel reached which image.
TEST(AddImageStrip, CutsRectangleAndMasksColour) {
  QImage png(40, 20, QImage::Format_ARGB32);
  png.fill(qRgb(255, 0, 255));
  // (10, 5) is the rectangle's top-left corner, so it becomes pixel (0, 0) of image 0.
  png.setPixel(10, 5, qRgb(1, 2, 3));  // in the rectangle, first image
  // 15 = 10 + 5, one image width further on, so it becomes pixel (0, 0) of image 1.
  png.setPixel(15, 5, qRgb(4, 5, 6));  // second image
  png.setPixel(2, 2, qRgb(9, 9, 9));   // outside the rectangle
  TImageList list(5, 4);
  // Left 10 to right 22 gives a width of 12 and top 5 to bottom 9 gives a height of 4, which
  // matches the list; 12 / 5 is 2 whole images, and the 2 leftover columns are dropped.
  AddImageStrip(png, RectLTRB(10, 5, 22, 9), list, QColor(255, 0, 255));
  ASSERT_EQ(list.Count(), 2);  // 12 pixels hold two whole images of 5
  EXPECT_EQ(list.Image(0).pixel(0, 0), qRgb(1, 2, 3));
  // Pixel (1, 0) was fuchsia, and that is the mask colour passed in, so its alpha becomes 0.
  EXPECT_EQ(qAlpha(list.Image(0).pixel(1, 0)), 0);
  EXPECT_EQ(list.Image(1).pixel(0, 0), qRgb(4, 5, 6));

  TImageList plain(5, 4);
  // With no mask colour, the fuchsia is kept as an opaque colour.
  AddImageStrip(png, RectLTRB(10, 5, 20, 9), plain, std::nullopt);
  EXPECT_EQ(plain.Image(0).pixel(1, 0), qRgb(255, 0, 255));
  // Index 7 lies past the two images added and yields a null image, not a crash.
  EXPECT_TRUE(plain.Image(7).isNull());
}

// Six 2 x 2 images with red 10 * i, so a pixel's red value divided by 10 gives the index of its
// source image.
TEST(MakeButtonGlyph, FourSlots) {
  TImageList list(2, 2);
  QImage strip(12, 2, QImage::Format_ARGB32);
  for (int i = 0; i < 6; ++i)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) strip.setPixel(2 * i + x, y, qRgb(10 * i, 0, 0));
  list.AddStrip(strip);
  struct Case {
    std::array<int, 4> idx;
    bool explicitIndices;
    std::array<int, 4> shown;
  };
  // Without explicit indices, only the first entry counts, and slots take that image and the next
  // three (1, 2, 3, 4); with explicit indices, each slot takes its own entry (5, 0, 3, 2).
  const Case cases[] = {{{1, 0, 0, 0}, false, {1, 2, 3, 4}}, {{5, 0, 3, 2}, true, {5, 0, 3, 2}}};
  for (const Case& c : cases) {
    QPixmap bmp;
    MakeButtonGlyph(bmp, list, c.idx, c.explicitIndices);
    // Four 2-pixel slots placed side by side give an 8 x 2 pixmap.
    ASSERT_EQ(bmp.size(), QSize(8, 2));
    const QImage img = bmp.toImage();
    for (int slot = 0; slot < 4; ++slot)
      EXPECT_EQ(qRed(img.pixel(2 * slot, 0)), 10 * c.shown[static_cast<size_t>(slot)]) << slot;
  }
  // GlyphIcon must supply exactly one pixmap for the Disabled mode.
  EXPECT_EQ(GlyphIcon(QPixmap(8, 2)).availableSizes(QIcon::Disabled).size(), 1);
}

// With the third argument false, the given widget keeps its state while every descendant, nested
// ones included, is disabled.
TEST(EnableControls, ChildrenFirstContainerOnRequest) {
  QWidget top;
  auto* group = new QGroupBox(&top);
  auto* inner = new QPushButton(group);
  auto* direct = new QPushButton(&top);
  EnableControls(&top, false, false);
  EXPECT_TRUE(top.isEnabled());
  EXPECT_TRUE(group->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_TRUE(inner->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_TRUE(direct->testAttribute(Qt::WA_ForceDisabled));
  EnableControls(&top, true, true);
  EXPECT_TRUE(inner->isEnabled());
  EXPECT_TRUE(direct->isEnabled());
  // With the third argument true, the container itself changes too; only its subtree is touched,
  // so the sibling button stays enabled.
  EnableControls(group, false, true);
  EXPECT_FALSE(group->isEnabled());
  EXPECT_TRUE(inner->testAttribute(Qt::WA_ForceDisabled));
  EXPECT_TRUE(direct->isEnabled());
}

// The Server menu's own entry and an entry in a nested submenu point to the action through the
// "boundAction" property; "Other" has no such link and must stay untouched.
TEST(UpdateActionClients, ImageCaptionHintAndBoundEntries) {
  const TImageList& glyphs = TImageLists::Shared().ilGlyphs;
  QMenuBar bar;
  QToolBar tools;
  QAction action("old");
  QMenu* server = bar.addMenu("Server");
  server->addAction(&action);
  server->menuAction()->setProperty("boundAction", QVariant::fromValue<QObject*>(&action));
  QMenu* nested = server->addMenu("More");
  QAction* deep = nested->addAction("deep");
  deep->setProperty("boundAction", QVariant::fromValue<QObject*>(&action));
  QAction* other = bar.addAction("Other");
  tools.addAction(&action);
  // An empty hint makes the tooltip fall back to the caption.
  UpdateActionClients({&bar, &tools}, &action, glyphs, 104, QString(), "Stop Server");
  EXPECT_EQ(action.text(), "Stop Server");
  EXPECT_EQ(action.toolTip(), "Stop Server");
  EXPECT_EQ(action.property("imageIndex").toInt(), 104);
  EXPECT_FALSE(action.icon().isNull());
  // The menu bar's own entry learns the number but keeps its caption.
  EXPECT_EQ(server->menuAction()->property("imageIndex").toInt(), 104);
  EXPECT_TRUE(server->menuAction()->icon().isNull());
  EXPECT_EQ(deep->property("imageIndex").toInt(), 104);
  EXPECT_FALSE(deep->icon().isNull());
  EXPECT_FALSE(other->property("imageIndex").isValid());
  // Only the bar is passed, yet entries bound inside its nested menus are still updated; a
  // non-empty hint becomes the tooltip.
  UpdateActionClients({&bar}, &action, glyphs, 108, "Starts it", "Start Server");
  EXPECT_EQ(action.toolTip(), "Starts it");
  EXPECT_EQ(server->menuAction()->property("imageIndex").toInt(), 108);
  EXPECT_EQ(deep->property("imageIndex").toInt(), 108);
}

// Brought back from the task bar or the tray, a window returns in the state it
// was minimised from.
TEST(ForceForeground, RestoresTheStateBeforeMinimising) {
  struct Case {
    bool maximised, hiddenToTray;
  };
  // All four combinations of maximised and hidden to the tray.
  for (const Case& c :
       {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    QWidget w;
    w.resize(300, 200);
    if (c.maximised)
      w.showMaximized();
    else
      w.show();
    // The minimised flag is added to the existing state, so a maximised window keeps its maximised
    // flag underneath.
    w.setWindowState(w.windowState() | Qt::WindowMinimized);
    if (c.hiddenToTray) w.hide();
    ForceForeground(&w);
    EXPECT_TRUE(w.isVisible()) << c.maximised << c.hiddenToTray;
    EXPECT_FALSE(w.isMinimized()) << c.maximised << c.hiddenToTray;
    EXPECT_EQ(w.isMaximized(), c.maximised) << c.maximised << c.hiddenToTray;
  }
}

}  // namespace
