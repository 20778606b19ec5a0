/*
 * Draws a three-panel status bar itself, so the built-in message area is never shown. Each paint
 * recomputes the widths: panels 1 and 2 fit their provider texts, and panel 0 takes the remaining
 * width. Panel 0 shows the current status message, and a message change triggers a repaint.
 */
#include "ui/StatusBar1.h"

#include <QPainter>
#include <QStyle>

TStatusBar1::TStatusBar1(QWidget* parent) : QStatusBar(parent) {
  setObjectName("StatusBar1");
  setSizeGripEnabled(false);
  // Hints arrive as messages; the whole bar is ours to repaint.
  connect(this, &QStatusBar::messageChanged, this, [this] { update(); });
}

// Indexes outside 0–2, or providers that are not set, give an empty string.
QString TStatusBar1::PanelText(int i) const {
  switch (i) {
    case 0:
      return currentMessage();
    case 1:
      return Panel1Text ? Panel1Text() : QString();
    case 2:
      return Panel2Text ? Panel2Text() : QString();
    default:
      return QString();
  }
}

void TStatusBar1::FitPanels() {
  const QFontMetrics fm(font());
  for (int i = 1; i <= 2; ++i)
    FWidths[static_cast<size_t>(i)] =
        fm.horizontalAdvance(PanelText(i)) + 2 * kBorderWidth + 2 * kPanelGap + 10;
  // For example, a 600-wide bar with texts 40 and 30 wide gives widths 58 and 48, leaving 494 for
  // panel 0. This is never below 0.
  FWidths[0] = std::max(0, width() - FWidths[1] - FWidths[2]);
}

QRect TStatusBar1::PanelRect(int i) const {
  int x = 0;
  // The x position is the sum of the widths of the panels to the left.
  for (int k = 0; k < i; ++k) x += FWidths[static_cast<size_t>(k)];
  return QRect(x, kBorderWidth, FWidths[static_cast<size_t>(i)] - kPanelGap,
               height() - 2 * kBorderWidth);
}

void TStatusBar1::paintEvent(QPaintEvent*) {
  FitPanels();
  QPainter p(this);
  const QPalette pal = palette();
  for (int i = 0; i < 3; ++i) {
    const QRect r = PanelRect(i);
    // Dark top and left edges with light bottom and right edges give each panel a sunken look.
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(pal.color(QPalette::Light));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    const bool alert = i == 2 && Panel2Alert && Panel2Alert();
    p.setPen(alert ? QColor(Qt::red) : pal.color(QPalette::WindowText));
    p.drawText(r.adjusted(5, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, PanelText(i));
  }
}
