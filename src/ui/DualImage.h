#pragma once
#include <QWidget>

#include "ui/ImageList.h"

// A two-state status lamp: shows image StartIndex of its state list while
// enabled ("on") and StartIndex + 1 while disabled ("off"). Only the lamp's
// own enabled flag counts, not that of its parents.
class TDualImage1 : public QWidget {
public:
  explicit TDualImage1(QWidget* parent = nullptr);

  // Sizes the lamp to the list's images (30 x 30 without a list).
  void SetStates(const TImageList* states);
  const TImageList* States() const { return FStates; }
  void SetStartIndex(int index);
  int StartIndex() const { return FStartIndex; }

  bool IsOn() const { return !testAttribute(Qt::WA_ForceDisabled); }
  // The image shown now.
  int ImageIndex() const { return FStartIndex + (IsOn() ? 0 : 1); }

protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  const TImageList* FStates = nullptr;
  int FStartIndex = 9;
};
