// Start-up and shutdown of the server.
#include <QDir>
#include <QFile>

#include "server/Placement.h"
#include "server/Server.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "server/util/MainThread.h"
#include "store/DBM.h"
#include "store/MessageViewModel.h"
#include "store/UserStatsModel.h"

void TServer::Init() {
  FView.SplashText("Open Data Modules");
  // A failed open does not stop the creation: the data module keeps the
  // engine's message.
  FDBM = FStoreFactory ? FStoreFactory(FRoot) : std::make_unique<TDBM>(FRoot);
  if (!FDBM->OpenError().isEmpty()) {
    // Failing to open says nothing against the file (another copy holds it,
    // this user cannot read it, the engine is missing, the disk is full): it
    // stays where it is with the settings in it, nothing is written, and the
    // process ends with an error so that a service manager tries again later.
    FOpenFailed = true;
    const QString text = kDBOpenFailedText + "\n" + FDBM->OpenError();
    Guard([&] { Log(text, {"General"}); });
    FView.HideSplash();
    FView.ShowMessage(text, TMsgDlgType::mtError);
    FView.CloseWindow();
    return;
  }
  FCompatible = FDBM->Compatible();
  if (!FCompatible) {
    FView.HideSplash();
    FView.ShowMessage(kIncompatibleDBText, TMsgDlgType::mtError);
    FView.CloseWindow();
    return;
  }

  FDBM->SetOnDateTimeFormat([this](TDateTime dt, bool wantDate, bool wantTime, bool asFormat) {
    return FormatDT(AppConfig.DT_USEDEF == 1, AppConfig.DT_FMT, wantDate, dt, wantTime, asFormat);
  });

  TDBConfig settings(cfgSettings);
  FDBM->ReadConfig(&settings);
  if (!settings.VBlob.isEmpty()) {
    AppConfig = ConfigFromBlob(settings.VBlob);
  } else {
    // First start: the built-in defaults, and the maintenance clock starts now.
    AppConfig = DefaultConfigData;
    AppConfig.MAINT_LastClean = Now();
  }
  FSettingsLoaded = true;

  FMinimizeToTray = AppConfig.APP_MinimizeToTray;
  FView.SetMinimizeToTray(FMinimizeToTray);
  RestorePlacement(AppConfig.FRM_MAIN, FView);

  // The authentication client (once it exists), the directory lists
  // (members) and the messenger come first; then the five devices.
  CreateAuth();
  CreateMessenger();
  CreateDevices();
  CreateViews();

  FView.lbSCStatus().SetText("Idle");
  FView.lbUsers().SetText("");
  FView.lbGroups().SetText("");
  FView.lbdevices().SetText("");
  FView.lbPOP31User().SetText("");
  FView.lbPOP32user().SetText("");
  // The message view and the user list show what is stored.
  RefreshViews();
}

void TServer::PostInit() {
  FView.ShowUp();
  if (!FCompatible) return;
  // A log file that cannot be written is reported; start-up goes on.
  Guard([this] { Log("Program Started", {"General"}); });
  if (AppConfig.APP_StartMinimized) FView.MinimizeApp();
  FView.SetTrayAnimation(250);
  FView.SplashText("Populate Settings");
  PopulateSettings();
  if (AppConfig.Serv_Autostart) Guard([this] { ServerStartExecute(); });
  FView.RepaintStatusBar();
  FView.EnableTimers();
}

void TServer::PopulateSettings() {
  if (FSetAutoStart) FSetAutoStart(kAutoStartName, AppConfig.APP_AutoStart);
  FMinimizeToTray = AppConfig.APP_MinimizeToTray;
  FView.SetMinimizeToTray(FMinimizeToTray);
  FView.lbPOP31User().SetText(AppConfig.POP31_User.Get());
  FView.lbPOP32user().SetText(AppConfig.POP32_User.Get());
  PopulateDevices();
  ApplyMailTls();
  TDBConfig settings(cfgSettings);
  settings.VBlob = ConfigToBlob(AppConfig);
  FDBM->WriteConfig(&settings);
}

void TServer::SavePlacement() { AppConfig.FRM_MAIN = SavedPlacement(FView); }

void TServer::CleanUp() {
  if (FCleanedUp) return;
  FCleanedUp = true;
  FView.SplashText("");
  // Every step runs even when an earlier one fails: the settings, the last log
  // lines and the database must all be closed properly.
  if (FDBM && FCompatible) {
    Guard([this] { SetStarted(false); });
    Guard([this] { SavePlacement(); });
    // The authentication client (once it exists) and the messenger are
    // released first; then the devices, each thread asked to end and waited for.
    Guard([this] { ReleaseAuth(); });
    Guard([this] { ReleaseMessenger(); });
    Guard([this] { ReleaseDevices(); });
    // With the modems gone no confirmation can come any more.
    Guard([this] { ReturnUnconfirmedSMS(); });
    // A start that failed before the record was read must not store the
    // empty record over the operator's settings.
    if (FSettingsLoaded)
      Guard([this] {
        TDBConfig settings(cfgSettings);
        settings.VBlob = ConfigToBlob(AppConfig);
        FDBM->WriteConfig(&settings);
      });
  } else if (FDBM && !FOpenFailed) {
    Guard([this] { ArchiveConfigFiles(); });
  }
  // Trace lines the device threads handed over before they ended go in
  // before the channels close.
  if (MainThread::IsMainThread()) MainThread::ServePending();
  FView.SplashText("Close Data Modules");
  FLogs.CloseAll("Program Closed");
  // The browsing models read the store: they go before it.
  FMessageView.reset();
  FUserStats.reset();
  // Closing the data module closes the database; an incompatible one (but
  // never one that failed to open) is moved to backup/ on the way.
  FDBM.reset();
}

void TServer::ArchiveConfigFiles() {
  const QString backup = FRoot + "backup/";
  QDir().mkpath(backup);
  const QString stamp = ::FormatDateTime("yyyymmddhhnnss", Now());
  for (const QString& name : {QString("NV5200ALM.ini"), QString("NV5200ALMLM.cfg")}) {
    // A file that is not there (or cannot move) is simply left alone.
    QFile::rename(FRoot + "conf/" + name, backup + name + ".iv" + stamp + ".bak");
  }
}
