#pragma once
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>

#include "delivery/auth/ServerConnect.h"
#include "delivery/model/Directory.h"
#include "server/Log.h"
#include "server/MainView.h"
#include "settings/record/ConfigData.h"

class TDBM;

// The alarm server: owns every long-lived object (the data module, the
// settings record, the log channels and the services) and runs the life cycle.
// The window is its view; tests give it a recording view and run it headless.
// Everything here runs on the main thread.
//
// The handlers are spread over files by concern: Server.cpp (state, commands,
// status texts), ServerLifeCycle.cpp (start-up and shutdown).
class TServer {
public:
  // root: the folder holding conf/, logs/, backup/ ...; empty means AppFolder().
  explicit TServer(IMainView& view, const QString& root = QString());
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // --- life cycle ---------------------------------------------------------
  // Opens the store, loads the settings and builds the services. On an
  // incompatible database it tells the operator and closes the window.
  void Init();
  // Finishes start-up once the window is visible.
  void PostInit();
  // Tears everything down in order; runs once, later calls do nothing.
  void CleanUp();
  // Hands the settings to the services and stores them.
  void PopulateSettings();

  // --- state --------------------------------------------------------------
  bool Compatible() const { return FCompatible; }
  bool Started() const { return FStarted; }
  void SetStarted(bool value);
  bool UnderMaintenance() const { return FUnderMaintenance; }
  void SetUnderMaintenance(bool value);
  bool MinimizeToTray() const { return FMinimizeToTray; }
  TDateTime BeginRun() const { return FBeginRun; }

  // --- commands -------------------------------------------------------------
  bool CanStartStop() const { return !FUnderMaintenance; }
  bool CanEditSettings() const { return !FStarted && !FUnderMaintenance; }
  bool CanExit() const { return !FUnderMaintenance; }
  // Whether the window may close now (never while maintenance runs).
  bool CloseQuery() const { return !FUnderMaintenance; }
  QString ServerActionCaption() const { return FStarted ? "Stop Server" : "Start Server"; }
  int ServerActionImage() const { return FStarted ? 104 : 108; }
  // The start/stop command.
  void ServerStartExecute() { SetStarted(!FStarted); }

  // --- logging and display ----------------------------------------------------
  void Log(const QString& msg, const QStringList& channels) { FLogs.Log(msg, channels); }
  TLogs& Logs() { return FLogs; }
  // A date/time in the operator's format.
  QString FormatDateTime(TDateTime dt, bool showDate = true, bool showTime = true) const;
  // Status bar panels 1 and 2; panel 2 is drawn in red while stopped.
  QString StatusVersionText() const;
  QString StatusServerText() const;
  // The refresh timer's tick (the status bar follows every second).
  void RefreshTimerTimer();

  // Runs a handler and reports an error escaping it in the standard error
  // box; the program goes on.
  template <class F>
  void Guard(F&& handler) noexcept {
    try {
      handler();
    } catch (const std::exception& e) {
      ReportError(e);
    } catch (...) {
      ReportUnknownError();
    }
  }
  void ReportError(const std::exception& e) noexcept;
  void ReportUnknownError() noexcept;

  // --- owned objects ------------------------------------------------------------
  TConfigData AppConfig{};
  // The directory as last loaded from the authentication server (replaced
  // whole by each load), and the users of the delivery history (statistics).
  TUserManager UMgr;
  TUserManager UHMgr;
  TDevManager DMgr;
  TRuleManager RMgr;
  TGroupManager GMgr;
  TDBM* DBM() const { return FDBM.get(); }
  IMainView& View() const { return FView; }
  QString Root() const { return FRoot; }

  // Replaces the per-user automatic start (tests keep the session alone).
  void SetAutoStartHandler(std::function<void(const QString&, bool)> handler) {
    FSetAutoStart = std::move(handler);
  }
  // Replaces the data module Init opens over the root folder (tests).
  void SetStoreFactory(std::function<std::unique_ptr<TDBM>(const QString& root)> factory) {
    FStoreFactory = std::move(factory);
  }

  // --- authentication server and directory load (ServerAuth.cpp) ------------
  // The client of the authentication server. Created and bound by Init (the
  // service wiring): its OnStatus goes to ServConnStatus.
  std::unique_ptr<TServerConnect> ServConn;
  // The status handler of ServConn: logs every step on "AUTH", drives the
  // Services-tab texts and the lamp, and on a complete answer replaces the
  // directory (LoadDirectoryFrom).
  void ServConnStatus(TSCStatus AStatus, const QString& Cmd, int32_t Reason);
  // Replaces UMgr, DMgr, RMgr and GMgr with the directory in the record
  // stream when it reads completely (for the command "ADMINGA" only), logs
  // the users dropped as expired and calls the loaded hook. A broken stream
  // leaves the directory as it was and throws AuthWire::EAuthFormat.
  void LoadDirectoryFrom(const QByteArray& ARecords, const QString& Cmd);
  // Called after every load that replaced the directory (the messenger takes
  // its copy and becomes active; the statistics view refreshes).
  void SetOnDirectoryLoaded(std::function<void()> hook) { FOnDirectoryLoaded = std::move(hook); }
  // The authentication server's time from the last load (0 before any).
  TDateTime AuthServerTime() const { return FAuthServerTime; }

private:
  TSCStatus FLastSCStatus = scsUnknown;
  TDateTime FAuthServerTime = 0;
  std::function<void()> FOnDirectoryLoaded;

private:
  void ArchiveConfigFiles();
  void SavePlacement();

  IMainView& FView;
  QString FRoot;
  TLogs FLogs;
  std::unique_ptr<TDBM> FDBM;
  std::function<void(const QString&, bool)> FSetAutoStart;
  std::function<std::unique_ptr<TDBM>(const QString&)> FStoreFactory;

  bool FCompatible = false;
  bool FStarted = false;
  bool FUnderMaintenance = false;
  bool FMinimizeToTray = false;
  bool FCleanedUp = false;
  // Whether AppConfig holds the stored record or the defaults; until then
  // there is nothing that may be written over the stored one.
  bool FSettingsLoaded = false;
  TDateTime FBeginRun = 0;
};

// The name of the automatic-start entry and of the program in the session.
inline const QString kAutoStartName = "NV5200 Alarm Server";
// The text shown when the database cannot be used.
inline const QString kIncompatibleDBText =
    "Incompatible DataBase! Current Database and all Configuration files will be archived. "
    "After restart all settings will be restored to their default values.";
