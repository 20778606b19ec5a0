#pragma once
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QWidget>

// The splash window shown while the server starts and stops, and (as a dialog
// with an OK button) the About box. A borderless picture with one line of text
// drawn over it; dragging it anywhere moves it.
class TSplash : public QDialog {
public:
  explicit TSplash(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // Copies the picture into the window and sizes the window to it.
  void CreateSplash(const QImage& image);
  void ShowSplash();
  // At once for 0, else after delayMs milliseconds.
  void HideSplash(int delayMs = 0);

  QString Text() const { return FText; }
  void SetText(const QString& text);
  int X() const { return FX; }
  void SetX(int x);
  int Y() const { return FY; }
  void SetY(int y);
  QColor Color() const { return FColor; }
  void SetColor(const QColor& c);

  const QImage& Picture() const { return FImage; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

private:
  QImage FImage;
  QString FText;
  int FX = -1;  // -1: centred horizontally
  int FY = 0;
  QColor FColor = Qt::white;
  QPoint FDragOffset;
  bool FDragging = false;
};

// "Software Version" + ": " + the version string.
QString SoftwareVersionText();

// The start-up splash: picture, "Starting..." at Y 240 and the version line.
class TStartSplash : public TSplash {
public:
  explicit TStartSplash(const QImage& image);
  QLabel* lbVersion;
};

// The About box: the same picture, the version at the bottom left, the maker's
// lines and an OK button 15 pixels from the bottom-right corner.
class TAboutBox : public TSplash {
public:
  explicit TAboutBox(QWidget* parent, const QImage& image);
  // Escape closes it like OK.
  void reject() override { accept(); }
  QLabel* lbVersion;
  QLabel* lbMaker;
  QPushButton* btnOK;
};

// Centres a top-level window on the primary screen.
void CentreOnScreen(QWidget* w);
