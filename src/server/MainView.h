#pragma once
#include <QRect>
#include <QSize>
#include <QString>

#include "server/Log.h"

// What the operator sees, as the server drives it. The window implements this
// with widgets; tests implement it with recording objects and no widgets.
// Every member is named after the control it stands for.

class IViewLabel {
public:
  virtual ~IViewLabel() = default;
  virtual void SetText(const QString& text) = 0;
  virtual QString Text() const = 0;
};

// A two-state status lamp: "on" while enabled, "off" while disabled.
class IViewLamp {
public:
  virtual ~IViewLamp() = default;
  virtual void SetOn(bool on) = 0;
  virtual bool IsOn() const = 0;
};

class IViewButton {
public:
  virtual ~IViewButton() = default;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsEnabled() const = 0;
};

class IViewGauge {
public:
  virtual ~IViewGauge() = default;
  virtual void SetValue(int value) = 0;
  virtual int Value() const = 0;
  // Red instead of the normal colour (a reading the device does not know).
  virtual void SetAlert(bool alert) = 0;
  virtual bool Alert() const = 0;
};

// The controls of the Services tab, one list per kind. The lists keep the
// interface, the window and the test view naming the same controls.
// clang-format off
#define NV5200_VIEW_LABELS(X)                                                        \
  X(lbSCStatus) X(lbAuthAfter) X(lbUsers) X(lbGroups) X(lbdevices)                   \
  X(lbPOP31User) X(lbpop31List) X(lbpop31Message)                                    \
  X(lbPOP32user) X(lbpop32List) X(lbpop32Message) X(lbPop31After)                    \
  X(lbSMTP) X(lbSMTPAfter) X(lbMessengerStatus) X(lbMaint)                           \
  X(lbStatusi) X(lbInitI) X(lbLastStatIn) X(lbIMSIi) X(lbOperi)                      \
  X(lbStrI) X(lbBerI) X(lbQueueI) X(lbSMSIncIn) X(lbSMSPendingIn) X(lbSMSAfter)      \
  X(lbStatuso) X(lbInitO) X(lbLastStatOut) X(lbIMSIo) X(lbOpero)                     \
  X(lbStrO) X(lbBerO) X(lbQueueO) X(lbSMSIncOut) X(lbSMSPendingOut)

#define NV5200_VIEW_LAMPS(X)                                                         \
  X(diSC) X(diPOP31) X(diPOP32) X(diSMTP) X(diMessenger) X(diMaint)                  \
  X(dii0) X(diInitI) X(dio0) X(diInitO)

#define NV5200_VIEW_BUTTONS(X)                                                       \
  X(btnForceAuth) X(btnForcePOP3) X(btnDoMaintenance)                                \
  X(btnGSMInReconnect) X(btnForceGSMIn) X(btnGSMOutReconnect) X(btnTestSMS)

#define NV5200_VIEW_GAUGES(X) X(ggSTRi) X(ggBERi) X(ggQueueIn) X(ggSTRo) X(ggBERo) X(ggQueueOut)

// The buttons the scheduler enables while the server runs; all disabled at start.
#define NV5200_VIEW_FORCE_BUTTONS(X) \
  X(btnForceAuth) X(btnForcePOP3) X(btnGSMInReconnect) X(btnForceGSMIn) X(btnGSMOutReconnect)
// clang-format on

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };

class IMainView : public ILogViewHost {
public:
  ~IMainView() override = default;

#define NV5200_DECLARE(name, type) virtual type& name() = 0;
#define NV5200_LABEL(n) NV5200_DECLARE(n, IViewLabel)
#define NV5200_LAMP(n) NV5200_DECLARE(n, IViewLamp)
#define NV5200_BUTTON(n) NV5200_DECLARE(n, IViewButton)
#define NV5200_GAUGE(n) NV5200_DECLARE(n, IViewGauge)
  NV5200_VIEW_LABELS(NV5200_LABEL)
  NV5200_VIEW_LAMPS(NV5200_LAMP)
  NV5200_VIEW_BUTTONS(NV5200_BUTTON)
  NV5200_VIEW_GAUGES(NV5200_GAUGE)
#undef NV5200_LABEL
#undef NV5200_LAMP
#undef NV5200_BUTTON
#undef NV5200_GAUGE
#undef NV5200_DECLARE

  // Start-up and shutdown progress: shows the splash window with this text.
  virtual void SplashText(const QString& text) = 0;
  virtual void HideSplash() = 0;

  // A standard message box centred on the screen; returns when it is closed.
  virtual void ShowMessage(const QString& text, TMsgDlgType type) = 0;
  // An error that escaped an event handler: reported, and the program goes on.
  virtual void ShowError(const QString& text) = 0;
  // Ends the message loop (or keeps it from starting).
  virtual void CloseWindow() = 0;

  // Window placement. ScreenSize is the size of the (primary) screen.
  virtual QSize ScreenSize() const = 0;
  virtual QSize MinimumSize() const = 0;
  virtual QRect Geometry() const = 0;
  virtual bool IsMaximized() const = 0;
  virtual void SetGeometry(const QRect& rect) = 0;
  virtual void SetMaximized(bool maximized) = 0;

  // Shows the window, brings it to the front unless a modal dialog is open and
  // makes the tray icon visible.
  virtual void ShowUp() = 0;
  virtual void MinimizeApp() = 0;
  virtual void SetMinimizeToTray(bool toTray) = 0;
  virtual void SetTrayAnimation(int intervalMs) = 0;

  // The server's state changed (Started, maintenance): captions, images and
  // the enabled state of the commands follow.
  virtual void ActionsChanged() = 0;
  virtual void RepaintStatusBar() = 0;
  // The two one-second timers; disabled until start-up ends.
  virtual void EnableTimers() = 0;

  // Maintenance: the server's maintenance list changed (the window redraws
  // it from TServer::MaintLines); the layout while it runs (only the
  // Services tab shown, menu bar and tool bar disabled) and back (every tab
  // shown again, the tab active before selected again); and a turn of the
  // event loop inside a long step, so the window stays responsive.
  virtual void MaintListChanged() = 0;
  virtual void SetMaintenanceLayout(bool underway) = 0;
  virtual void ProcessEvents() = 0;
};
