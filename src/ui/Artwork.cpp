/*
 * Paints every picture of the program with QPainter into one fuchsia-backed strip and cuts that
 * strip into the shared image lists. PaintIDataStrip fills the strip with fuchsia, then each Paint
 * helper stamps its pictures at fixed places. TImageLists::Build later reads those same places
 * back, so a position changed on one side must change on the other. Stamp draws each picture into
 * its own transparent tile and copies it onto the strip pixel by pixel, fully opaque.
 * PaintAboutImage is separate and draws the larger About picture directly.
 */
#include "ui/Artwork.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <functional>

#include "ui/UiUtils.h"

namespace {

// Strip background, and the mask colour that Build passes for every list except the radio buttons.
const QColor kFuchsia(255, 0, 255);
using TPaintFn = std::function<void(QPainter&, double)>;  // painter, tile size

// Paints one picture into a transparent tile and stamps it onto the strip with
// a hard edge, so that the strip's fuchsia mask leaves no pink fringes.
void Stamp(QImage& strip, int x, int y, int w, int h, const TPaintFn& paint) {
  // The tile is non-premultiplied ARGB32, so the RGB read back below is the real colour and not
  // one scaled by alpha.
  QImage tile(w, h, QImage::Format_ARGB32);
  tile.fill(Qt::transparent);
  {
    QPainter p(&tile);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Draw functions get the shorter side of the tile as its size. Lamp uses it; the others draw
    // at fixed coordinates.
    paint(p, std::min(w, h));
  }
  // Pixels with alpha 96 or more are copied fully opaque, and the rest are skipped so the strip's
  // fuchsia stays. An anti-aliased edge pixel of alpha 60 therefore stays fuchsia and vanishes
  // under the mask instead of leaving a pink blend. The strip must also be ARGB32, since its scan
  // lines are written as QRgb.
  for (int ty = 0; ty < h; ++ty) {
    const auto* src = reinterpret_cast<const QRgb*>(tile.constScanLine(ty));
    auto* dst = reinterpret_cast<QRgb*>(strip.scanLine(y + ty)) + x;
    for (int tx = 0; tx < w; ++tx) {
      const int a = qAlpha(src[tx]);
      if (a >= 96) dst[tx] = qRgb(qRed(src[tx]), qGreen(src[tx]), qBlue(src[tx]));
    }
  }
}

void StampGlyph(QImage& strip, int index, const TPaintFn& paint) {
  // Indexes below 240 fill six 16-pixel rows of 40 from the top, so index 108 lands at x 448, y
  // 32. From 240 on they go on the row at y 164, so 240 is at x 0 and 246 at x 96. This matches
  // Build, which cuts those six rows and then that row into ilGlyphs in the same order.
  const int x = index < 240 ? 16 * (index % 40) : 16 * (index - 240);
  const int y = index < 240 ? 16 * (index / 40) : 164;
  Stamp(strip, x, y, 16, 16, paint);
}

// Greyed variant: keeps the hue, cuts saturation to a fifth and sets a fixed mid value.
QColor Dim(const QColor& c) { return QColor::fromHsv(c.hsvHue(), c.hsvSaturation() / 5, 170); }

// Draws a darker, wider pair of bars first and the plain colour on top, which gives an outline. dx
// shifts the whole sign down and to the right.
void Plus(QPainter& p, const QColor& c, double dx) {
  p.setPen(Qt::NoPen);
  p.setBrush(c.darker(140));
  p.drawRoundedRect(QRectF(6 + dx, 1 + dx, 4, 14), 1, 1);
  p.drawRoundedRect(QRectF(1 + dx, 6 + dx, 14, 4), 1, 1);
  p.setBrush(c);
  p.drawRect(QRectF(7 + dx, 2 + dx, 2, 12));
  p.drawRect(QRectF(2 + dx, 7 + dx, 12, 2));
}

void Cross(QPainter& p, const QColor& c, double dx) {
  // Same outline scheme as Plus: a 4-pixel dark stroke under a 2-pixel coloured one.
  p.setPen(QPen(c.darker(140), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3.5 + dx, 3.5 + dx), QPointF(12.5 + dx, 12.5 + dx));
  p.drawLine(QPointF(12.5 + dx, 3.5 + dx), QPointF(3.5 + dx, 12.5 + dx));
  p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(3.5 + dx, 3.5 + dx), QPointF(12.5 + dx, 12.5 + dx));
  p.drawLine(QPointF(12.5 + dx, 3.5 + dx), QPointF(3.5 + dx, 12.5 + dx));
}

void FourStates(QImage& strip, int base, const QColor& c,
                const std::function<void(QPainter&, const QColor&, double)>& draw) {
  // Fills four consecutive images from base: plain, in the Dim colour, darker and shifted one
  // pixel, and plain inside a grey frame.
  StampGlyph(strip, base, [&](QPainter& p, double) { draw(p, c, 0); });
  StampGlyph(strip, base + 1, [&](QPainter& p, double) { draw(p, Dim(c), 0); });
  StampGlyph(strip, base + 2, [&](QPainter& p, double) { draw(p, c.darker(120), 1); });
  StampGlyph(strip, base + 3, [&](QPainter& p, double) {
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, 15, 15));
    draw(p, c, 0);
  });
}

void Disc(QPainter& p, const QRectF& r, const QColor& c, const QString& mark, double fontPx) {
  // The gradient centre sits up and to the left of the disc's centre, which gives a lit look.
  QRadialGradient g(r.center() - QPointF(r.width() / 5, r.height() / 5), r.width() * 0.7);
  g.setColorAt(0, c.lighter(150));
  g.setColorAt(1, c.darker(120));
  p.setPen(QPen(c.darker(160), r.width() / 16));
  p.setBrush(g);
  p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
  // An empty mark draws only the disc, as for the error dialog picture, which adds its own cross
  // afterwards.
  if (mark.isEmpty()) return;
  QFont f("DejaVu Sans");
  f.setBold(true);
  f.setPixelSize(static_cast<int>(fontPx));
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(r, Qt::AlignCenter, mark);
}

void Gear(QPainter& p) {
  QPainterPath path;
  const QPointF c(8, 8);
  // Sixteen points alternate between radius 7.5 and 5.5, giving eight teeth. Each point adds two
  // vertices a sixteenth of a turn to either side, so every tooth and every gap has a flat edge.
  for (int i = 0; i < 16; ++i) {
    const double a = i * M_PI / 8;
    const double r = (i % 2 == 0) ? 7.5 : 5.5;
    const double a1 = a - M_PI / 16, a2 = a + M_PI / 16;
    const QPointF p1 = c + QPointF(std::cos(a1) * r, std::sin(a1) * r);
    const QPointF p2 = c + QPointF(std::cos(a2) * r, std::sin(a2) * r);
    if (i == 0)
      path.moveTo(p1);
    else
      path.lineTo(p1);
    path.lineTo(p2);
  }
  path.closeSubpath();
  path.addEllipse(c, 2.3, 2.3);
  // With OddEvenFill the inner circle, which lies inside the outline, is left unfilled and forms
  // the hole.
  path.setFillRule(Qt::OddEvenFill);
  p.setPen(QPen(QColor(60, 60, 70), 0.8));
  p.setBrush(QColor(150, 155, 165));
  p.drawPath(path);
}

void Lamp(QPainter& p, double size, const QColor& c, bool on) {
  const QRectF r(1, 1, size - 2, size - 2);
  QRadialGradient g(r.center() - QPointF(size / 6, size / 6), size * 0.6);
  if (on) {
    g.setColorAt(0, c.lighter(170));
    g.setColorAt(0.6, c);
    g.setColorAt(1, c.darker(140));
  } else {
    const QColor off = QColor::fromHsv(c.hsvHue(), c.hsvSaturation() / 4, 110);
    g.setColorAt(0, off.lighter(130));
    g.setColorAt(1, off.darker(150));
  }
  p.setPen(QPen(QColor(40, 40, 40), 1));
  p.setBrush(g);
  p.drawEllipse(r);
}

// A radio mast with waves; level 0..3 waves lit.
void Mast(QPainter& p, int level, bool alarm) {
  p.setPen(QPen(QColor(40, 40, 60), 1.4));
  p.drawLine(QPointF(8, 6), QPointF(4.5, 15));
  p.drawLine(QPointF(8, 6), QPointF(11.5, 15));
  p.drawLine(QPointF(6, 11), QPointF(10, 11));
  // The top light is bright red when alarm is set and dark red otherwise.
  p.setBrush(alarm ? QColor(230, 30, 30) : QColor(120, 30, 30));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(8, 5), 2, 2);
  for (int i = 1; i <= 2; ++i) {
    const QColor c = i <= level ? QColor(255, 140, 0) : QColor(160, 160, 170);
    p.setPen(QPen(c, 1.3));
    p.setBrush(Qt::NoBrush);
    // Wave i has radius 2.5 * i + 1.5 around the light at (8, 5): 4 for the inner wave and 6.5 for
    // the outer. Each wave spans 120 degrees centred straight up, in Qt's sixteenths of a degree.
    // Waves up to level are orange; the others are grey.
    const QRectF r(8 - 2.5 * i - 1.5, 5 - 2.5 * i - 1.5, 5 * i + 3, 5 * i + 3);
    p.drawArc(r, 30 * 16, 120 * 16);
  }
}

void PaintGlyphs(QImage& s) {
  StampGlyph(s, Glyph::Settings, [](QPainter& p, double) { Gear(p); });
  FourStates(s, Glyph::AddBase, QColor(40, 170, 60), Plus);
  FourStates(s, Glyph::ClearBase, QColor(210, 40, 40), Cross);
  StampGlyph(s, Glyph::About, [](QPainter& p, double) {
    Disc(p, QRectF(0, 0, 16, 16), QColor(40, 100, 200), "i", 11);
  });
  StampGlyph(s, Glyph::Help, [](QPainter& p, double) {
    Disc(p, QRectF(0, 0, 16, 16), QColor(40, 100, 200), "?", 11);
  });
  StampGlyph(s, Glyph::ServerStop, [](QPainter& p, double) {
    QLinearGradient g(0, 2, 0, 14);
    g.setColorAt(0, QColor(240, 90, 80));
    g.setColorAt(1, QColor(170, 20, 20));
    p.setPen(QPen(QColor(110, 10, 10), 1));
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2.5, 2.5, 11, 11), 2, 2);
  });
  StampGlyph(s, Glyph::ServerStart, [](QPainter& p, double) {
    QLinearGradient g(0, 1, 0, 15);
    g.setColorAt(0, QColor(110, 220, 100));
    g.setColorAt(1, QColor(20, 130, 30));
    QPolygonF tri;
    tri << QPointF(3.5, 1.5) << QPointF(14.5, 8) << QPointF(3.5, 14.5);
    p.setPen(QPen(QColor(10, 80, 10), 1));
    p.setBrush(g);
    p.drawPolygon(tri);
  });
  StampGlyph(s, Glyph::Exit, [](QPainter& p, double) {
    p.setPen(QPen(QColor(90, 60, 30), 1));
    p.setBrush(QColor(170, 120, 70));
    p.drawRect(QRectF(1.5, 1.5, 8, 13));
    p.setBrush(QColor(250, 220, 60));
    p.drawEllipse(QPointF(7.5, 8.5), 0.9, 0.9);
    p.setPen(QPen(QColor(200, 30, 30), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(8, 8), QPointF(14.5, 8));
    p.drawLine(QPointF(12, 5.5), QPointF(14.5, 8));
    p.drawLine(QPointF(12, 10.5), QPointF(14.5, 8));
  });
  StampGlyph(s, Glyph::Refresh, [](QPainter& p, double) {
    p.setPen(QPen(QColor(30, 140, 50), 2.2, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    const QRectF r(2.5, 2.5, 11, 11);
    p.drawArc(r, 30 * 16, 140 * 16);
    p.drawArc(r, 210 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 140, 50));
    QPolygonF a1, a2;
    a1 << QPointF(12.5, 0.5) << QPointF(15.5, 6) << QPointF(9.5, 6);
    a2 << QPointF(3.5, 15.5) << QPointF(0.5, 10) << QPointF(6.5, 10);
    p.drawPolygon(a1);
    p.drawPolygon(a2);
  });
  StampGlyph(s, Glyph::Folder, [](QPainter& p, double) {
    p.setPen(QPen(QColor(150, 110, 20), 1));
    p.setBrush(QColor(235, 190, 70));
    QPolygonF back;
    back << QPointF(1.5, 3.5) << QPointF(6, 3.5) << QPointF(7.5, 5) << QPointF(14.5, 5)
         << QPointF(14.5, 13.5) << QPointF(1.5, 13.5);
    p.drawPolygon(back);
    p.setBrush(QColor(250, 215, 110));
    QPolygonF front;
    front << QPointF(1.5, 13.5) << QPointF(3.5, 7.5) << QPointF(15.5, 7.5) << QPointF(14, 13.5);
    p.drawPolygon(front);
  });
  StampGlyph(s, Glyph::Find, [](QPainter& p, double) {
    p.setPen(QPen(QColor(60, 60, 70), 1.5));
    p.setBrush(QColor(200, 230, 255));
    p.drawEllipse(QPointF(6.5, 6.5), 4.5, 4.5);
    p.setPen(QPen(QColor(90, 60, 30), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10, 10), QPointF(14, 14));
  });
  StampGlyph(s, Glyph::Sms, [](QPainter& p, double) {
    p.setPen(QPen(QColor(30, 30, 40), 1));
    p.setBrush(QColor(70, 75, 90));
    p.drawRoundedRect(QRectF(3.5, 0.5, 9, 15), 1.5, 1.5);
    p.setBrush(QColor(170, 220, 255));
    p.drawRect(QRectF(5, 2.5, 6, 6));
    p.setPen(QPen(QColor(40, 90, 160), 0.8));
    p.drawLine(QPointF(6, 4.5), QPointF(10, 4.5));
    p.drawLine(QPointF(6, 6.5), QPointF(9, 6.5));
  });
  StampGlyph(s, Glyph::Maintenance, [](QPainter& p, double) {
    p.setPen(QPen(QColor(110, 115, 125), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4, 12), QPointF(10, 6));
    p.setPen(QPen(QColor(110, 115, 125), 1));
    p.setBrush(QColor(150, 155, 165));
    p.drawEllipse(QPointF(11, 5), 4, 4);
    p.setBrush(Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.drawEllipse(QPointF(13, 3), 2, 2);
  });
  StampGlyph(s, Glyph::Export, [](QPainter& p, double) {
    p.setPen(QPen(QColor(30, 40, 90), 1));
    p.setBrush(QColor(60, 90, 180));
    p.drawRect(QRectF(1.5, 1.5, 13, 13));
    p.setBrush(QColor(230, 230, 235));
    p.drawRect(QRectF(4, 1.5, 8, 5));
    p.setBrush(QColor(200, 200, 210));
    p.drawRect(QRectF(3.5, 9, 9, 5.5));
  });
  StampGlyph(s, Glyph::Users, [](QPainter& p, double) {
    p.setPen(QPen(QColor(40, 60, 110), 1));
    p.setBrush(QColor(120, 160, 220));
    p.drawEllipse(QPointF(10.5, 5), 2.6, 2.6);
    p.drawChord(QRectF(6, 8.5, 9, 10), 0, 180 * 16);
    p.setBrush(QColor(90, 130, 200));
    p.drawEllipse(QPointF(5.5, 6), 2.8, 2.8);
    p.drawChord(QRectF(0.5, 9.5, 10, 11), 0, 180 * 16);
  });
}

void PaintStatuses(QImage& s) {
  const QColor palette[4] = {QColor(40, 200, 60), QColor(230, 40, 40), QColor(240, 200, 30),
                             QColor(50, 120, 230)};
  for (int i = 0; i < 40; ++i) {
    // Forty lamps in pairs: even indexes are off and odd ones on, with colour (i / 2) % 4. Index
    // 5, for example, is the yellow lamp on.
    QColor c = palette[(i / 2) % 4];
    bool on = i % 2 == 1;
    // The lamp pair of the Services tab: 9 on (green), 10 off.
    if (i == StatusImage::On) c = palette[0], on = true;
    // By the formula, 9 is already green and on, but 10 would be red and off. The override makes
    // 10 green and off so it pairs with 9.
    if (i == StatusImage::Off) c = palette[0], on = false;
    // Each lamp goes to x 16 * i on the row at y 96, which Build cuts into ilStatuses in the same
    // order.
    Stamp(s, 16 * i, 96, 16, 16, [&](QPainter& p, double size) { Lamp(p, size, c, on); });
  }
}

void PaintTray(QImage& s) {
  for (int f = 0; f < 8; ++f) {
    // The level climbs 0, 1, 2, 3 over frames 0 to 3 and falls 3, 2, 1, 0 over frames 4 to 7. The
    // call caps it at 2, the number of waves Mast draws, and the alarm light is bright on even
    // frames.
    const int level = f < 4 ? f : 7 - f;
    // Frames start at x 64 to match Build's cut from 64 to 192, which gives eight 16-pixel frames
    // for ilTrayIcon.
    Stamp(s, 64 + 16 * f, 112, 16, 16,
          [&](QPainter& p, double) { Mast(p, std::min(level, 2), f % 2 == 0); });
  }
}

void PaintEditButtons(QImage& s) {
  const QColor ink(40, 40, 50);
  for (int i = 0; i < 5; ++i) {
    // Five 10 x 10 signs at y 128. Build cuts 50 pixels there, exactly these five, into
    // ilEditButtons.
    Stamp(s, 10 * i, 128, 10, 10, [&](QPainter& p, double) {
      p.setPen(Qt::NoPen);
      p.setBrush(ink);
      switch (i) {
        // The command grids show 0, 1 and 2 as move up, move down and delete.
        case 0:
          p.drawPolygon(QPolygonF({QPointF(1, 7), QPointF(9, 7), QPointF(5, 2)}));
          break;
        case 1:
          p.drawPolygon(QPolygonF({QPointF(1, 3), QPointF(9, 3), QPointF(5, 8)}));
          break;
        case 2:
          p.setPen(QPen(ink, 2));
          p.drawLine(QPointF(2, 2), QPointF(8, 8));
          p.drawLine(QPointF(8, 2), QPointF(2, 8));
          break;
        // Index 3 draws a plus, and the default case, index 4, draws a minus.
        case 3:
          p.drawRect(QRectF(4, 1, 2, 8));
          p.drawRect(QRectF(1, 4, 8, 2));
          break;
        default:
          p.drawRect(QRectF(1, 4, 8, 2));
          break;
      }
    });
  }
}

void PaintRadioButtons(QImage& s) {
  // No mask on this list: a plain face colour behind every picture.
  QPainter bg(&s);
  // The grey band covers the whole 464 x 26 area that Build cuts into sixteen 29-pixel images. The
  // painter is ended before Stamp writes into the same scan lines.
  bg.fillRect(RectLTRB(0, 138, 464, 164), QColor(240, 240, 240));
  bg.end();
  const QColor face[4] = {Qt::white, QColor(225, 238, 255), QColor(200, 215, 235),
                          QColor(230, 230, 230)};
  for (int i = 0; i < 16; ++i) {
    // i decides the look: odd means checked, (i / 2) % 4 gives the state, and 8 or more gives a
    // square box. So i = 11 is a checked, hot square.
    const bool checked = i % 2 == 1;
    const int state = (i / 2) % 4;  // normal, hot, pressed, disabled
    const bool square = i >= 8;
    Stamp(s, 29 * i, 138, 29, 26, [&](QPainter& p, double) {
      // Disabled pictures use grey ink, and the dot or check mark below uses the same ink.
      const QColor ink = state == 3 ? QColor(160, 160, 160) : QColor(40, 60, 120);
      p.setPen(QPen(ink, 1.2));
      p.setBrush(face[state]);
      const QRectF r(8.5, 7.5, 12, 12);
      if (square)
        p.drawRect(r);
      else
        p.drawEllipse(r);
      // Unchecked images stop after the empty circle or box.
      if (!checked) return;
      p.setPen(Qt::NoPen);
      p.setBrush(ink);
      if (square) {
        p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(11, 13.5), QPointF(13.5, 16), QPointF(18, 10.5)}));
      } else {
        p.drawEllipse(r.center(), 3, 3);
      }
    });
  }
}

void PaintDialogs(QImage& s) {
  // Four 64 x 64 dialog pictures side by side at y 180, cut by Build into ilDialog64: a warning
  // triangle, an error disc with a cross, information and question.
  Stamp(s, 0, 180, 64, 64, [](QPainter& p, double) {
    QPolygonF tri;
    tri << QPointF(32, 4) << QPointF(61, 58) << QPointF(3, 58);
    QLinearGradient g(0, 4, 0, 58);
    g.setColorAt(0, QColor(255, 225, 90));
    g.setColorAt(1, QColor(230, 170, 0));
    p.setPen(QPen(QColor(150, 100, 0), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(g);
    p.drawPolygon(tri);
    QFont f("DejaVu Sans");
    f.setBold(true);
    f.setPixelSize(36);
    p.setFont(f);
    p.setPen(QColor(40, 30, 0));
    p.drawText(QRectF(0, 16, 64, 44), Qt::AlignCenter, "!");
  });
  Stamp(s, 64, 180, 64, 64, [](QPainter& p, double) {
    Disc(p, QRectF(3, 3, 58, 58), QColor(210, 40, 40), QString(), 0);
    p.setPen(QPen(Qt::white, 7, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(21, 21), QPointF(43, 43));
    p.drawLine(QPointF(43, 21), QPointF(21, 43));
  });
  Stamp(s, 128, 180, 64, 64,
        [](QPainter& p, double) { Disc(p, QRectF(3, 3, 58, 58), QColor(40, 100, 200), "i", 38); });
  Stamp(s, 192, 180, 64, 64,
        [](QPainter& p, double) { Disc(p, QRectF(3, 3, 58, 58), QColor(40, 100, 200), "?", 38); });
}

}  // namespace

QImage PaintIDataStrip() {
  // Areas that no helper paints stay fuchsia and so become transparent in every masked list.
  QImage strip(640, 244, QImage::Format_ARGB32);
  strip.fill(kFuchsia);
  PaintGlyphs(strip);
  PaintStatuses(strip);
  PaintTray(strip);
  PaintEditButtons(strip);
  // None of the helpers' areas overlap, so only the fuchsia fill has to come first; the order of
  // the other calls does not change the strip.
  PaintRadioButtons(strip);
  PaintDialogs(strip);
  return strip;
}

QImage PaintAboutImage() {
  const int w = 420, h = 280;
  // The gradient fill below covers every pixel, so the image needs no initial fill.
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, QColor(14, 30, 70));
  g.setColorAt(1, QColor(30, 80, 150));
  p.fillRect(img.rect(), g);
  // A transmitter mast on the right with its waves.
  const QPointF top(330, 70);
  p.setPen(QPen(QColor(200, 210, 230), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(top, QPointF(300, 200));
  p.drawLine(top, QPointF(360, 200));
  p.setPen(QPen(QColor(200, 210, 230), 1.5));
  for (int k = 1; k <= 5; ++k) {
    const double y = 70 + k * 26;
    // The lattice half-width grows linearly from 0 at the tip (y 70) to 30 at y 200, matching the
    // legs that run to x 300 and x 360. Rung k = 3, at y 148, reaches 18 to each side. Every rung
    // except the last also gets a brace from its left end down to the right end of the next rung.
    const double dx = (y - 70) * 30 / 130;
    p.drawLine(QPointF(330 - dx, y), QPointF(330 + dx, y));
    if (k < 5) p.drawLine(QPointF(330 - dx, y), QPointF(330 + (y + 26 - 70) * 30 / 130, y + 26));
  }
  p.setBrush(QColor(255, 60, 50));
  p.setPen(Qt::NoPen);
  p.drawEllipse(top, 6, 6);
  p.setBrush(Qt::NoBrush);
  for (int k = 1; k <= 3; ++k) {
    // Three waves of radius 20, 34 and 48 around the tip, fading through alpha 180, 130 and 80.
    p.setPen(QPen(QColor(255, 170, 60, 230 - 50 * k), 3));
    const double r = 14.0 * k + 6;
    p.drawArc(QRectF(top.x() - r, top.y() - r, 2 * r, 2 * r), 20 * 16, 140 * 16);
  }
  QFont title("DejaVu Sans");
  title.setBold(true);
  title.setPixelSize(40);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QRectF(24, 40, 260, 50), Qt::AlignLeft | Qt::AlignVCenter, "NV5200");
  QFont sub("DejaVu Sans");
  sub.setPixelSize(20);
  p.setFont(sub);
  p.setPen(QColor(200, 220, 255));
  p.drawText(QRectF(26, 92, 260, 30), Qt::AlignLeft | Qt::AlignVCenter, "Alarm Server");
  QFont small("DejaVu Sans");
  small.setPixelSize(12);
  p.setFont(small);
  p.setPen(QColor(170, 190, 225));
  p.drawText(QRectF(26, 124, 260, 20), Qt::AlignLeft | Qt::AlignVCenter,
             "FM/RDS monitoring alarms by SMS and e-mail");
  p.end();
  return img;
}

// ---------------------------------------------------------------------------

TImageLists::TImageLists() { Build(PaintIDataStrip()); }
// Builds from a given strip instead of the painted one, which must use the same layout.
TImageLists::TImageLists(const QImage& strip) { Build(strip); }

void TImageLists::Build(const QImage& strip) {
  // Cuts the areas in the order PaintIDataStrip laid them out: the six 16-pixel glyph rows, then
  // the row at y 164, give ilGlyphs indexes 0 to 239 and 240 to 279, just as StampGlyph numbers
  // them.
  for (int k = 0; k <= 5; ++k)
    AddImageStrip(strip, RectLTRB(0, 16 * k, 640, 16 * k + 16), ilGlyphs, kFuchsia);
  AddImageStrip(strip, RectLTRB(0, 164, 640, 180), ilGlyphs, kFuchsia);
  AddImageStrip(strip, RectLTRB(0, 96, 640, 112), ilStatuses, kFuchsia);
  AddImageStrip(strip, RectLTRB(64, 112, 192, 128), ilTrayIcon, kFuchsia);
  AddImageStrip(strip, RectLTRB(0, 128, 50, 138), ilEditButtons, kFuchsia);
  // The radio buttons are cut with no mask colour, so their painted grey background is kept.
  AddImageStrip(strip, RectLTRB(0, 138, 464, 164), ilRadioButtons, std::nullopt);
  AddImageStrip(strip, RectLTRB(0, 180, 256, 244), ilDialog64, kFuchsia);
}

const TImageLists& TImageLists::Shared() {
  // A function-local static: the strip is painted and cut on the first call, and later calls
  // return the same lists.
  static const TImageLists lists;
  return lists;
}
