#pragma once
#include <QDialog>
#include <QList>

#include "settings/record/ConfigData.h"

class QListWidget;
class QPushButton;
class QTabWidget;
class QWidget;

// The frame of a settings window: the pages of its first page control, a list
// of their captions on the left, and OK / Default / Cancel at the bottom
// (in that order from left to right). A derived window builds its page
// control first and then calls InitFrame.
class TCustomSettingsForm : public QDialog {
public:
  explicit TCustomSettingsForm(QWidget* parent = nullptr);

  // Adds a button to the bottom row; the row is arranged again.
  QPushButton* AddButton(const QString& Cap, int W);

  // The base versions only remember the record.
  virtual void PopulateSettings(TConfigData* AConfig);
  virtual void CollectSettings(TConfigData* AConfig);
  // Resets the controls of one page (-1: no page control) to the defaults.
  virtual void DefaultSettings(int APageIndex) = 0;
  // Shows the page and selects its entry in the page list.
  virtual void SetPage(int APageIndex);
  // Hides the page and removes it from the page list.
  virtual void HidePage(int APageIndex);

  QTabWidget* Fpc = nullptr;
  QListWidget* Flb = nullptr;
  QWidget* panel = nullptr;
  QWidget* panelBtn = nullptr;
  QPushButton* btnO = nullptr;
  QPushButton* btnC = nullptr;
  QPushButton* btnD = nullptr;
  QList<QPushButton*> FButtons;

protected:
  // Wraps the first page control among the direct children into the frame.
  void InitFrame();
  // Lays the buttons out right-aligned, the last added leftmost.
  virtual void ArrangeButtons();
  // Tells the operator that a button's work failed (the window stays open).
  virtual void ReportError(const QString& text);

  TConfigData* FLastPopulated = nullptr;
  TConfigData* FLastCollected = nullptr;

private:
  void FillPageList();
  void PageChanged(int index);
};
