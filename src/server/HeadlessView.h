#pragma once
#include <QTimer>
#include <memory>
#include <vector>

#include "server/MainView.h"
#include "server/Server.h"

// The controls of a view without widgets: each keeps the state the server
// gives it, so that a status query reads what the Services tab would show.
class TStateLabel : public IViewLabel {
public:
  void SetText(const QString& text) override { FText = text; }
  QString Text() const override { return FText; }

private:
  QString FText;
};
class TStateLamp : public IViewLamp {
public:
  void SetOn(bool on) override { FOn = on; }
  bool IsOn() const override { return FOn; }

private:
  bool FOn = false;
};
class TStateButton : public IViewButton {
public:
  void SetEnabled(bool enabled) override { FEnabled = enabled; }
  bool IsEnabled() const override { return FEnabled; }

private:
  bool FEnabled = false;
};
class TStateGauge : public IViewGauge {
public:
  void SetValue(int value) override { FValue = value; }
  int Value() const override { return FValue; }
  void SetAlert(bool alert) override { FAlert = alert; }
  bool Alert() const override { return FAlert; }

private:
  int FValue = 0;
  bool FAlert = false;
};

// The server run as a service: the same server object as with the window,
// with a view that is no window. There is no splash, tray or message box;
// what a box would say goes to stderr (the service manager's journal). The
// two one-second timers run on the event loop as the window's do.
class THeadlessView : public IMainView {
public:
  // root: the folder of conf/, logs/ ... (empty: the executable's folder).
  explicit THeadlessView(const QString& root = QString());
  // Tears the server down in order.
  ~THeadlessView() override;
  THeadlessView(const THeadlessView&) = delete;
  THeadlessView& operator=(const THeadlessView&) = delete;

  // The life cycle, in this order, as the window's.
  void Init();
  void PostInit();
  void CleanUp();

  TServer& Server() { return *FServer; }
  bool Closed() const { return FClosed; }
  // A stop asked from outside (SIGTERM, SIGINT): the event loop ends now, or
  // as soon as a running maintenance is over.
  void RequestClose();

  // --- IMainView ----------------------------------------------------------
#define HV_DECLARE(n, type, state) \
  state F_##n;                     \
  type& n() override { return F_##n; }
#define HV_LABEL(n) HV_DECLARE(n, IViewLabel, TStateLabel)
#define HV_LAMP(n) HV_DECLARE(n, IViewLamp, TStateLamp)
#define HV_BUTTON(n) HV_DECLARE(n, IViewButton, TStateButton)
#define HV_GAUGE(n) HV_DECLARE(n, IViewGauge, TStateGauge)
  NV5200_VIEW_LABELS(HV_LABEL)
  NV5200_VIEW_LAMPS(HV_LAMP)
  NV5200_VIEW_BUTTONS(HV_BUTTON)
  NV5200_VIEW_GAUGES(HV_GAUGE)
#undef HV_LABEL
#undef HV_LAMP
#undef HV_BUTTON
#undef HV_GAUGE
#undef HV_DECLARE

  ILogView* AddLogTab(const QString& caption) override;
  void SplashText(const QString&) override {}
  void HideSplash() override {}
  void ShowMessage(const QString& text, TMsgDlgType type) override;
  void ShowError(const QString& text) override;
  void CloseWindow() override;
  QSize ScreenSize() const override { return QSize(1024, 768); }
  QSize MinimumSize() const override { return QSize(800, 600); }
  QRect Geometry() const override { return FGeometry; }
  bool IsMaximized() const override { return FMaximized; }
  void SetGeometry(const QRect& rect) override { FGeometry = rect; }
  void SetMaximized(bool maximized) override { FMaximized = maximized; }
  void ShowUp() override {}
  void MinimizeApp() override {}
  void SetMinimizeToTray(bool) override {}
  void SetTrayAnimation(int) override {}
  void ActionsChanged() override;
  void RepaintStatusBar() override {}
  void EnableTimers() override;
  // Maintenance has no list or tabs to show here; its steps are logged.
  void MaintListChanged() override {}
  void SetMaintenanceLayout(bool) override {}
  void ProcessEvents() override;

  QTimer RefreshTimer;
  QTimer SMTPTimer;

private:
  void Quit();

  // The log channels' views keep nothing: the log files are the record.
  std::vector<std::unique_ptr<ILogView>> FLogViews;
  std::unique_ptr<TServer> FServer;
  QRect FGeometry{0, 0, 800, 600};
  bool FMaximized = false;
  bool FClosed = false;
  bool FCloseWhenIdle = false;
};
