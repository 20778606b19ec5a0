/*
 * Paints a status lamp as one image of its state list, chosen from the widget's own enabled flag.
 */
#include "ui/DualImage.h"

#include <QEvent>
#include <QPainter>

TDualImage1::TDualImage1(QWidget* parent) : QWidget(parent) {
  setFixedSize(30, 30);
  setEnabled(false);  // every lamp starts off
}

void TDualImage1::SetStates(const TImageList* states) {
  FStates = states;
  // Without a list the lamp keeps a fixed 30 x 30 size and paints nothing.
  setFixedSize(states ? states->Size() : QSize(30, 30));
  update();
}

void TDualImage1::SetStartIndex(int index) {
  FStartIndex = index;
  update();
}

void TDualImage1::paintEvent(QPaintEvent*) {
  if (!FStates) return;
  QPainter p(this);
  FStates->Draw(p, 0, 0, ImageIndex());
}

void TDualImage1::changeEvent(QEvent* event) {
  // The image shown depends on the enabled flag, so any change to it repaints.
  if (event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}
