/*
 * Wraps Qt widgets behind the server's view interfaces, so server code can read and set labels,
 * lamps, buttons, gauges and log memos without Qt types. Each adapter holds its widget in W, and W
 * must point to a live widget before any method is called.
 */
#pragma once
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "server/MainView.h"
#include "ui/DualImage.h"

// The controls of the window behind the view interface the server drives.

class TLabelRef : public IViewLabel {
public:
  QLabel* W = nullptr;
  void SetText(const QString& text) override { W->setText(text); }
  QString Text() const override { return W->text(); }
};

class TLampRef : public IViewLamp {
public:
  TDualImage1* W = nullptr;
  // A lamp's on state is its enabled state.
  void SetOn(bool on) override { W->setEnabled(on); }
  bool IsOn() const override { return W->IsOn(); }
};

class TButtonRef : public IViewButton {
public:
  QPushButton* W = nullptr;
  void SetEnabled(bool enabled) override { W->setEnabled(enabled); }
  // WA_ForceDisabled is set only when the button itself is disabled, so a button disabled only
  // through a disabled parent still reports enabled.
  bool IsEnabled() const override { return !W->testAttribute(Qt::WA_ForceDisabled); }
};

class TGaugeRef : public IViewGauge {
public:
  QProgressBar* W = nullptr;
  void SetValue(int value) override { W->setValue(value); }
  int Value() const override { return W->value(); }
  void SetAlert(bool alert) override {
    // An unchanged state returns early so the stylesheet is not reapplied.
    if (alert == FAlert) return;
    FAlert = alert;
    W->setStyleSheet(GaugeStyle(alert));
  }
  bool Alert() const override { return FAlert; }
  // Lime on green normally, red for an unknown reading.
  static QString GaugeStyle(bool alert) {
    return QString(
               "QProgressBar { background-color: green; border: 1px solid #004000; }"
               "QProgressBar::chunk { background-color: %1; }")
        .arg(alert ? "red" : "lime");
  }

private:
  bool FAlert = false;
};

// A log channel's text view: one line per block of the document.
class TLogMemo : public ILogView {
public:
  explicit TLogMemo(QPlainTextEdit* memo) : W(memo) {}
  QPlainTextEdit* W;

  int LineCount() const override {
    const QTextDocument* d = W->document();
    // An empty document still has one block, so it counts as 0 lines.
    return d->isEmpty() ? 0 : d->blockCount();
  }
  void DeleteFirstLine() override {
    QTextCursor c(W->document());
    c.movePosition(QTextCursor::Start);
    // Selecting through to the start of the next block also removes the first line's separator.
    // With a single block there is no next block, so the selection runs to End and the document is
    // cleared.
    if (!c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor))
      c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    c.removeSelectedText();
  }
  void AddLine(const QString& line) override { W->appendPlainText(line); }
  // Calls should pair with EndUpdate, which re-enables painting.
  void BeginUpdate() override { W->setUpdatesEnabled(false); }
  void EndUpdate() override {
    W->setUpdatesEnabled(true);
    // Scrolls to the bottom so the newest line stays visible after a batch.
    W->verticalScrollBar()->setValue(W->verticalScrollBar()->maximum());
  }
};
