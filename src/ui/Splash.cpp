/*
 * Draws a fixed-size picture window with one repaintable line of text, and can be dragged by its
 * body. CreateSplash sets the picture and size, and the setters store a value and call update() so
 * paintEvent redraws. The start splash and the About box are built on it, adding labels and a
 * button positioned from the final size. Their constructors therefore call CreateSplash before
 * placing any child.
 */
#include "ui/Splash.h"

#include <QFont>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include "server/util/Utils.h"

// With no primary screen the window keeps its position. For example, a 1920-wide area and a
// 400-wide window give x = 760.
void CentreOnScreen(QWidget* w) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect a = screen->availableGeometry();
  w->move(a.x() + (a.width() - w->width()) / 2, a.y() + (a.height() - w->height()) / 2);
}

QString SoftwareVersionText() { return QString("Software Version") + ": " + GetAppVersion(); }

TSplash::TSplash(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {}

void TSplash::CreateSplash(const QImage& image) {
  FImage = image;
  // A null image still yields a 400x280 window, which paintEvent fills with a flat dark blue.
  setFixedSize(image.isNull() ? QSize(400, 280) : image.size());
  CentreOnScreen(this);
  update();
}

void TSplash::ShowSplash() {
  show();
  // raise() is skipped on the "offscreen" platform, which has no real window stack.
  if (QGuiApplication::platformName() != "offscreen") raise();
}

void TSplash::HideSplash(int delayMs) {
  // Negative delays also hide at once.
  if (delayMs <= 0) {
    hide();
    return;
  }
  // The timer is tied to this widget, so Qt drops the call if the splash is destroyed before it
  // fires.
  QTimer::singleShot(delayMs, this, [this] { hide(); });
}

void TSplash::SetText(const QString& text) {
  FText = text;
  update();
}
void TSplash::SetX(int x) {
  FX = x;
  update();
}
void TSplash::SetY(int y) {
  FY = y;
  update();
}
void TSplash::SetColor(const QColor& c) {
  FColor = c;
  update();
}

void TSplash::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!FImage.isNull())
    p.drawImage(0, 0, FImage);
  else
    p.fillRect(rect(), QColor(20, 50, 110));
  if (FText.isEmpty()) return;
  QFont f = font();
  f.setBold(true);
  f.setPixelSize(13);
  p.setFont(f);
  p.setPen(FColor);
  const QFontMetrics fm(f);
  // FX below zero centres the text. For example, width 400 and text advance 100 give x = 150.
  const int x = FX >= 0 ? FX : (width() - fm.horizontalAdvance(FText)) / 2;
  // FY is the top of the text, so the ascent is added to reach the baseline that drawText expects.
  p.drawText(x, FY + fm.ascent(), FText);
}

void TSplash::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    FDragging = true;
    // Remembers where the cursor grabbed the frame, so later moves keep that point under the
    // cursor.
    FDragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  QDialog::mousePressEvent(event);
}

void TSplash::mouseMoveEvent(QMouseEvent* event) {
  // Moves only while the left button is still held. Any other move ends dragging until the next
  // left press.
  if (FDragging && (event->buttons() & Qt::LeftButton))
    move(event->globalPosition().toPoint() - FDragOffset);
  else
    FDragging = false;
  QDialog::mouseMoveEvent(event);
}

// ---------------------------------------------------------------------------

namespace {
QLabel* VersionLabel(QWidget* parent) {
  auto* l = new QLabel(SoftwareVersionText(), parent);
  l->setObjectName("lbVersion");
  // Together with the transparent stylesheet, this lets the picture show through around the text.
  l->setAttribute(Qt::WA_TranslucentBackground);
  l->setStyleSheet("color: white; background: transparent;");
  l->adjustSize();
  return l;
}
}  // namespace

TStartSplash::TStartSplash(const QImage& image)
    : TSplash(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus) {
  setObjectName("Splash");
  // With WindowDoesNotAcceptFocus above, showing the splash does not take focus from other
  // windows.
  setAttribute(Qt::WA_ShowWithoutActivating);
  CreateSplash(image);
  SetText("Starting...");
  SetY(240);
  lbVersion = VersionLabel(this);
  // Centred horizontally, with its bottom 10 pixels above the window's bottom edge.
  lbVersion->move((width() - lbVersion->width()) / 2, height() - 10 - lbVersion->height());
}

TAboutBox::TAboutBox(QWidget* parent, const QImage& image)
    : TSplash(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName("About");
  setModal(true);
  CreateSplash(image);
  lbVersion = VersionLabel(this);
  lbVersion->move(10, height() - 10 - lbVersion->height());
  lbMaker = new QLabel("KOLM Systems Ltd.\nFM/RDS monitoring and alarm systems", this);
  lbMaker->setObjectName("lbMaker");
  lbMaker->setStyleSheet("color: white; background: transparent;");
  lbMaker->adjustSize();
  // Sits 6 pixels above the version label, so it must be placed after that label.
  lbMaker->move(10, lbVersion->y() - 6 - lbMaker->height());
  btnOK = new QPushButton("OK", this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnOK->adjustSize();
  btnOK->move(width() - 15 - btnOK->width(), height() - 15 - btnOK->height());
  // Escape goes through reject, which also calls accept, so both ways close the box the same way.
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
}
