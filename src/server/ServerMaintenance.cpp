// Maintenance: archiving, backup and rebuild of the database with the
// services stopped, and its schedule on the refresh tick.
#include <QDir>
#include <thread>

#include "server/Server.h"
#include "server/util/Clock.h"
#include "server/util/Utils.h"
#include "store/DBM.h"

namespace {

const QStringList kGeneral{"General"};
const QStringList kWarnings{"General", "Warnings"};

}  // namespace

void TServer::MaintenanceSchedule() {
  if (!AppConfig.MAINT_DoClean) {
    FView.lbMaint().SetText("Idle");
    return;
  }
  const TDateTime now = Now();
  const int64_t cleanDays = AppConfig.MAINT_CleanDays;
  const int64_t remaining = cleanDays * 86400 - SecondsBetween(AppConfig.MAINT_LastClean, now);
  const int64_t days = DaysBetween(AppConfig.MAINT_LastClean + double(cleanDays), now);
  QString text = CountdownText(remaining);
  if (days == 1) text = "1 day " + text;
  if (days >= 2) text = QString::asprintf("%d days ", int(days)) + text;
  FView.lbMaint().SetText("After " + text);
  if (DaysBetween(AppConfig.MAINT_LastClean, now) >= cleanDays)
    RunMaintenance(true, AppConfig.MAINT_ArchMsgs);
}

void TServer::MaintenanceTick() {
  FView.diMaint().SetOn(!FView.diMaint().IsOn());
  FView.ProcessEvents();
}

void TServer::ArchiveProgress(int64_t count) {
  if (FMaintLines.empty()) return;
  TInfoObject& info = FMaintLines.back().info;
  info.counter = static_cast<int32_t>(count);
  info.textAfter = QString::asprintf("(%d)", info.counter);
  FView.MaintListChanged();
  FView.ProcessEvents();
}

void TServer::AddMaintLine(const QString& caption, const TInfoObject& info) {
  FMaintLines.push_back({caption, info});
  FView.MaintListChanged();
}

TMaintLine& TServer::LastMaintLine() { return FMaintLines.back(); }

void TServer::MaintStepFailed(const QString& step, const std::exception& e) {
  const QString why = QString::fromLocal8Bit(e.what());
  if (!FMaintLines.empty()) {
    LastMaintLine().info.status = kMaintFailed;
    LastMaintLine().info.textAfter = "Failed: " + why;
    FView.MaintListChanged();
  }
  Guard([&] { Log("Maintenance: " + step + " Failed: " + why, kWarnings); });
}

// One pass over the services: each connected device is asked to disconnect
// (it reports the end later, through the event loop). The authentication
// client and the messenger join this pass once the server owns them.
bool TServer::StopServicesPass() {
  if (FStopServicesPass) return FStopServicesPass();
  bool none = true;
  if (ServConn && ServConn->Connected()) {
    none = false;
    ServConn->Disconnect();
  }
  auto stop = [&none](TCustomDevice* dev) {
    if (!dev || !dev->Connected()) return;
    none = false;
    dev->Disconnect();
  };
  stop(POP31.get());
  stop(POP32.get());
  // No decision may reach the store while it is archived and rebuilt.
  if (FMessenger && FMessenger->Active()) {
    none = false;
    FMessenger->SetActive(false);
  }
  for (TCustomDevice* dev :
       {static_cast<TCustomDevice*>(SMTP.get()), static_cast<TCustomDevice*>(GSMin.get()),
        static_cast<TCustomDevice*>(GSMout.get())})
    stop(dev);
  return none;
}

void TServer::StopServicesForMaintenance() {
  // The services report their disconnection later, through the event loop;
  // one that never does must not hold the maintenance (and the window) for ever.
  const uint64_t start = GetTickMs();
  while (!StopServicesPass()) {
    FView.ProcessEvents();
    if (GetTickMs() - start >= kStopTimeLimitMs) {
      LastMaintLine().info.textAfter = "(not all stopped)";
      Guard([&] {
        Log(QString::asprintf("Maintenance: Services still connected after %d seconds, going on",
                              int(kStopTimeLimitMs / 1000)),
            kWarnings);
      });
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TServer::RunMaintenance(bool ADoBackup, bool ADoArchive) {
  if (FUnderMaintenance || !FDBM) return;
  SetUnderMaintenance(true);
  FView.btnDoMaintenance().SetEnabled(false);
  FView.lbMaint().SetText("Underway");
  FView.diMaint().SetOn(true);

  const bool wasStarted = FStarted;
  Guard([this] { SetStarted(false); });
  FView.SetMaintenanceLayout(true);
  FMaintLines.clear();
  FView.MaintListChanged();
  FView.ProcessEvents();

  // Every step below reports its own failure and the run goes on to the end,
  // so the window always comes back; a step that needs an earlier one's
  // result is skipped when that failed.
  Guard([&] {
    Guard([this] { Log("Maintenance: Stopping Services", kGeneral); });
    AddMaintLine("Stopping Services", TInfoObject("", 0, kMaintRunning));
    StopServicesForMaintenance();
    LastMaintLine().info.status = kMaintDone;
    FView.MaintListChanged();

    try {
      SavePlacement();
      TDBConfig settings(cfgSettings);
      settings.VBlob = ConfigToBlob(AppConfig);
      FDBM->WriteConfig(&settings);
    } catch (const std::exception& e) {
      MaintStepFailed("Stopping Services", e);
    }

    // Messages waiting for a confirmation or for the directory are judged
    // again after the restart; as msNew they are also kept out of the archive.
    try {
      DropQueuedNotifications();
      FDBM->ResetStatus(msSending, msNew);
      FDBM->ResetStatus(msNoService, msNew);
    } catch (const std::exception& e) {
      MaintStepFailed("Stopping Services", e);
    }

    if (ADoArchive) {
      Guard([this] { Log("Maintenance: Clean Outdated Messages", kGeneral); });
      AddMaintLine("Clean Outdated Messages", TInfoObject("", 0, kMaintRunning));
      try {
        FDBM->ArchieveMessages(AppConfig.MAINT_ArchDays, Now(),
                               [this](int64_t n) { ArchiveProgress(n); });
        LastMaintLine().info.status = kMaintDone;
        FView.MaintListChanged();
        Guard([this] {
          Log(QString::asprintf("Maintenance: %d Messages Archieved", LastMaintLine().info.counter),
              kGeneral);
        });
      } catch (const std::exception& e) {
        MaintStepFailed("Clean Outdated Messages", e);
      }
    }

    if (ADoBackup && !FStoreLost) {
      const QString dbFile = FRoot + "conf/NV5200ALM.fdb";
      const int64_t before = GetFileSize64(dbFile);
      AppConfig.MAINT_LastClean = Now();

      Guard([this] { Log("Maintenance: Backup Data Module", kGeneral); });
      AddMaintLine("Backup Data Module", TInfoObject("", 0, kMaintRunning));
      QString backupFile;
      try {
        backupFile = FDBM->BackupDatabase([this](int64_t) { MaintenanceTick(); });
        LastMaintLine().info.status = kMaintDone;
        FView.MaintListChanged();
      } catch (const EStoreReopenError& e) {
        FStoreLost = true;
        MaintStepFailed("Backup Data Module", e);
      } catch (const std::exception& e) {
        MaintStepFailed("Backup Data Module", e);
      }

      // Without a complete backup there is nothing to rebuild from.
      if (!backupFile.isEmpty()) {
        Guard([this] { Log("Maintenance: Clean Data Module", kGeneral); });
        AddMaintLine("Clean Data Module", TInfoObject("", 0, kMaintRunning));
        try {
          FDBM->RestoreDatabase(
              backupFile, [this](int64_t) { MaintenanceTick(); }, false);
          LastMaintLine().info.status = kMaintDone;
          FView.MaintListChanged();
        } catch (const EStoreReopenError& e) {
          FStoreLost = true;
          MaintStepFailed("Clean Data Module", e);
        } catch (const std::exception& e) {
          MaintStepFailed("Clean Data Module", e);
        }
      }

      const int64_t after = GetFileSize64(dbFile);
      const QString saved = FormatByteSize(static_cast<uint32_t>(before - after));
      AddMaintLine("Space Saved:", TInfoObject(saved, 0, kMaintDone));
      Guard([&] { Log("Maintenance: Space Saved:" + saved, kGeneral); });
    }

    AddMaintLine("Maintenance Finished", TInfoObject("", 0, kMaintDone));
    Guard([this] { Log("Maintenance: Done", kGeneral); });
  });

  FView.SetMaintenanceLayout(false);
  SetUnderMaintenance(false);
  FView.btnDoMaintenance().SetEnabled(true);
  FView.lbMaint().SetText("Idle");
  FView.diMaint().SetOn(false);

  if (FStoreLost) {
    // The window is usable again, but without its database the server must
    // not take alarms: it stays stopped, and the operator is told.
    const QString text =
        "The message database could not be opened again after maintenance. The server stays "
        "stopped; restart the program.";
    Guard([&] { Log("Maintenance: " + text, kWarnings); });
    FView.ActionsChanged();
    FView.ShowMessage(text, TMsgDlgType::mtError);
    return;
  }
  if (wasStarted) {
    Guard([this] { Log("Maintenance: Starting Services", kGeneral); });
    AddMaintLine("Starting Services", TInfoObject("", 0, kMaintDone));
  }
  // Archived messages lost their texts and the database was rebuilt: both
  // browsing tabs read it again.
  RefreshViews();
  Guard([&] { SetStarted(wasStarted); });
}
