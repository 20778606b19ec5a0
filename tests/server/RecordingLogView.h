#pragma once
#include <QStringList>
#include <memory>
#include <vector>

#include "server/Log.h"

// Log tabs without widgets: each view keeps its lines in a list.
class TRecordingLogView : public ILogView {
public:
  int LineCount() const override { return Lines.size(); }
  void DeleteFirstLine() override { Lines.removeFirst(); }
  void AddLine(const QString& line) override { Lines << line; }
  // Only counts calls, so a test can check how many batches of lines were started.
  void BeginUpdate() override { ++Updates; }
  QStringList Lines;
  int Updates = 0;
};

class TRecordingLogHost : public ILogViewHost {
public:
  // Captions and Views grow together, so Captions[i] is the caption of View(i); because the vector
  // holds unique_ptr, returned pointers stay valid while the host lives, even when the vector
  // reallocates.
  ILogView* AddLogTab(const QString& caption) override {
    Captions << caption;
    Views.push_back(std::make_unique<TRecordingLogView>());
    return Views.back().get();
  }
  TRecordingLogView* View(int i) const { return Views.at(i).get(); }
  QStringList Captions;
  std::vector<std::unique_ptr<TRecordingLogView>> Views;
};
