/*
 * Stands in for the main window in server tests. Each control accessor that IMainView declares
 * through the NV5200_VIEW_* lists is backed by a public F_<name> recorder, which tests read and
 * set directly. Log tabs go to an embedded TRecordingLogHost. Dialogs, splash, tray and layout
 * requests are appended to Events as short prefixed strings in call order, and other notifications
 * only bump counters. ProcessEvents runs an optional hook, so a test can act or sample state on
 * each event-loop turn the server asks for.
 */
#pragma once
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "RecordingLogView.h"
#include "server/MainView.h"

// The window without widgets: every control keeps its state, and everything
// the server asks of the window lands in Events, in order.
class TRecLabel : public IViewLabel {
public:
  void SetText(const QString& t) override { FText = t; }
  QString Text() const override { return FText; }
  QString FText;
};
class TRecLamp : public IViewLamp {
public:
  void SetOn(bool on) override { FOn = on; }
  bool IsOn() const override { return FOn; }
  bool FOn = false;
};
class TRecButton : public IViewButton {
public:
  void SetEnabled(bool e) override { FEnabled = e; }
  bool IsEnabled() const override { return FEnabled; }
  bool FEnabled = false;
};
class TRecGauge : public IViewGauge {
public:
  void SetValue(int v) override { FValue = v; }
  int Value() const override { return FValue; }
  void SetAlert(bool a) override { FAlert = a; }
  bool Alert() const override { return FAlert; }
  int FValue = 0;
  bool FAlert = false;
};

class TRecordingView : public IMainView {
public:
// Each macro expands to a recorder field named F_ plus the name and an override of the accessor
// that returns it; the NV5200_VIEW_* lists apply the macro once per control.
#define REC_LABEL(n) \
  TRecLabel F_##n;   \
  IViewLabel& n() override { return F_##n; }
#define REC_LAMP(n) \
  TRecLamp F_##n;   \
  IViewLamp& n() override { return F_##n; }
#define REC_BUTTON(n) \
  TRecButton F_##n;   \
  IViewButton& n() override { return F_##n; }
#define REC_GAUGE(n) \
  TRecGauge F_##n;   \
  IViewGauge& n() override { return F_##n; }
  NV5200_VIEW_LABELS(REC_LABEL)
  NV5200_VIEW_LAMPS(REC_LAMP)
  NV5200_VIEW_BUTTONS(REC_BUTTON)
  NV5200_VIEW_GAUGES(REC_GAUGE)
#undef REC_LABEL
#undef REC_LAMP
#undef REC_BUTTON
#undef REC_GAUGE

  ILogView* AddLogTab(const QString& caption) override { return LogHost.AddLogTab(caption); }

  // Each entry is a fixed prefix with an optional payload, such as "splash:" followed by the text,
  // which is the form EventsOf filters on.
  void SplashText(const QString& text) override { Events << "splash:" + text; }
  void HideSplash() override { Events << "hidesplash"; }
  void ShowMessage(const QString& text, TMsgDlgType) override { Events << "message:" + text; }
  void ShowError(const QString& text) override { Events << "error:" + text; }
  void CloseWindow() override { Events << "close"; }

  QSize ScreenSize() const override { return Screen; }
  // Fixed at 800x600, which matches the default Geom below.
  QSize MinimumSize() const override { return QSize(800, 600); }
  QRect Geometry() const override { return Geom; }
  bool IsMaximized() const override { return Maximized; }
  void SetGeometry(const QRect& r) override { Geom = r; }
  void SetMaximized(bool m) override { Maximized = m; }

  void ShowUp() override { Events << "showup"; }
  void MinimizeApp() override { Events << "minimize"; }
  // Stored in a field rather than in Events, so tests read ToTray instead of searching the event
  // list.
  void SetMinimizeToTray(bool t) override { ToTray = t; }
  void SetTrayAnimation(int ms) override { Events << "tray:" + QString::number(ms); }
  void ActionsChanged() override { ++ActionUpdates; }
  void RepaintStatusBar() override { ++StatusRepaints; }
  void EnableTimers() override { Events << "timers"; }
  void MaintListChanged() override { ++MaintListChanges; }
  void SetMaintenanceLayout(bool underway) override {
    Events << (underway ? "maintlayout:on" : "maintlayout:off");
  }
  void ProcessEvents() override {
    // The counter goes up before the hook runs, so EventTurns also counts turns on which no hook
    // is set.
    ++EventTurns;
    if (OnProcessEvents) OnProcessEvents();
  }

  // Events that start with the given prefix.
  QStringList EventsOf(const QString& prefix) const {
    // Keeps the order of Events, so a test can compare the exact sequence of one kind of request.
    QStringList out;
    for (const QString& e : Events)
      if (e.startsWith(prefix)) out << e;
    return out;
  }

  TRecordingLogHost LogHost;
  QStringList Events;
  // The screen size the server sees and the starting window geometry; a test may change them
  // before the server reads them.
  QSize Screen{1920, 1080};
  QRect Geom{0, 0, 800, 600};
  bool Maximized = false;
  bool ToTray = false;
  int ActionUpdates = 0;
  int StatusRepaints = 0;
  int MaintListChanges = 0;
  int EventTurns = 0;
  // Runs on each turn of the event loop that the server asks for.
  std::function<void()> OnProcessEvents;
};
