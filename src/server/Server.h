#pragma once
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>

#include "delivery/model/Directory.h"
#include "server/Log.h"
#include "server/MainView.h"
#include "server/MaintList.h"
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
  // incompatible database, or one that cannot be opened, it tells the
  // operator and closes the window.
  void Init();
  // Finishes start-up once the window is visible.
  void PostInit();
  // Tears everything down in order; runs once, later calls do nothing.
  void CleanUp();
  // Hands the settings to the services and stores them.
  void PopulateSettings();

  // --- state --------------------------------------------------------------
  bool Compatible() const { return FCompatible; }
  // The database could not be opened at all: nothing is written or moved,
  // and the process ends with an error (a service manager tries again).
  bool OpenFailed() const { return FOpenFailed; }
  bool Started() const { return FStarted; }
  void SetStarted(bool value);
  bool UnderMaintenance() const { return FUnderMaintenance; }
  void SetUnderMaintenance(bool value);
  bool MinimizeToTray() const { return FMinimizeToTray; }
  TDateTime BeginRun() const { return FBeginRun; }

  // The database was lost during maintenance (it could not be opened again):
  // the server stays stopped until the program starts again.
  bool StoreLost() const { return FStoreLost; }

  // --- maintenance (ServerMaintenance.cpp) ----------------------------------
  // Stops the services, archives old messages (ADoArchive), backs the
  // database up and rebuilds it from the backup (ADoBackup), and brings the
  // services back to their earlier state. Every failed step is shown in the
  // list and logged to "General" and "Warnings"; the window is usable again
  // afterwards whatever happened.
  void RunMaintenance(bool ADoBackup, bool ADoArchive);
  // "Force Maintenance".
  void DoMaintenanceClick() { RunMaintenance(true, true); }
  // Progress of backup and restore: the maintenance lamp blinks.
  void MaintenanceTick();
  // Progress of archiving: the count on the last line of the list.
  void ArchiveProgress(int64_t count);
  const TMaintLines& MaintLines() const { return FMaintLines; }
  // How long the stop step waits for the services to report themselves
  // disconnected before it goes on with a warning.
  static constexpr uint64_t kStopTimeLimitMs = 60000;
  // One pass of the stop step: asks every connected service to disconnect
  // and answers whether none was connected. Replaces the built-in pass (tests).
  void SetStopServicesPass(std::function<bool()> pass) { FStopServicesPass = std::move(pass); }

  // --- commands -------------------------------------------------------------
  bool CanStartStop() const { return !FUnderMaintenance && !FStoreLost; }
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

private:
  void ArchiveConfigFiles();
  void SavePlacement();
  // The maintenance schedule of the refresh tick.
  void MaintenanceSchedule();
  bool StopServicesPass();
  void StopServicesForMaintenance();
  void AddMaintLine(const QString& caption, const TInfoObject& info);
  TMaintLine& LastMaintLine();
  // Marks the last line failed and reports the error on "General" and
  // "Warnings".
  void MaintStepFailed(const QString& step, const std::exception& e);

  IMainView& FView;
  QString FRoot;
  TLogs FLogs;
  std::unique_ptr<TDBM> FDBM;
  std::function<void(const QString&, bool)> FSetAutoStart;
  std::function<std::unique_ptr<TDBM>(const QString&)> FStoreFactory;

  bool FCompatible = false;
  bool FOpenFailed = false;
  bool FStarted = false;
  bool FUnderMaintenance = false;
  bool FMinimizeToTray = false;
  bool FCleanedUp = false;
  bool FStoreLost = false;
  TMaintLines FMaintLines;
  std::function<bool()> FStopServicesPass;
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
// The first line of the report when the database cannot be opened; the
// engine's message follows.
inline const QString kDBOpenFailedText =
    "The message database could not be opened. It was left as it is; the program ends.";
