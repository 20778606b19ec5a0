/*
 * Moves the window between the stored placement record and the view. RestorePlacement turns -1
 * fields into a centred position or the minimum size before setting the geometry, and
 * SavedPlacement reads the geometry back, storing all -1 while maximised.
 */
#include "server/Placement.h"

void RestorePlacement(const TFormParameters& p, IMainView& view) {
  const QSize screen = view.ScreenSize();
  const QSize minimum = view.MinimumSize();
  QSize size = view.Geometry().size();
  // While maximised, the current window size is kept and only used for centring.
  if (!p.Maximized)
    size = QSize(p.Width == -1 ? minimum.width() : p.Width,
                 p.Height == -1 ? minimum.height() : p.Height);
  // Integer division truncates towards zero, also for a window wider than the screen.
  const int x = p.X == -1 ? (screen.width() - size.width()) / 2 : p.X;
  const int y = p.Y == -1 ? (screen.height() - size.height()) / 2 : p.Y;
  view.SetGeometry(QRect(x, y, size.width(), size.height()));
  view.SetMaximized(p.Maximized);
}

TFormParameters SavedPlacement(const IMainView& view) {
  TFormParameters p{};
  p.Maximized = view.IsMaximized();
  if (p.Maximized) {
    p.X = p.Y = p.Width = p.Height = -1;
  } else {
    const QRect g = view.Geometry();
    p.X = g.x();
    p.Y = g.y();
    p.Width = g.width();
    p.Height = g.height();
  }
  return p;
}
