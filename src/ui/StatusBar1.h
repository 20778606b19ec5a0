#pragma once
#include <QStatusBar>
#include <array>
#include <functional>

// The window's status bar: three panels drawn by hand. Panel 0 takes what is
// left and shows the hint of the control under the mouse; panels 1 and 2 show
// the texts their providers give and fit their width to them on every paint.
class TStatusBar1 : public QStatusBar {
public:
  explicit TStatusBar1(QWidget* parent = nullptr);

  std::function<QString()> Panel1Text;
  std::function<QString()> Panel2Text;
  std::function<bool()> Panel2Alert;  // drawn in red while true

  int PanelWidth(int i) const { return FWidths.at(static_cast<size_t>(i)); }
  QRect PanelRect(int i) const;
  QString PanelText(int i) const;

  static constexpr int kBorderWidth = 2;  // above and below the panels
  static constexpr int kPanelGap = 2;     // between two panels

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  void FitPanels();
  std::array<int, 3> FWidths{200, 100, 50};
};
