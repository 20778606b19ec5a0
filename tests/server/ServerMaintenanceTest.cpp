// The maintenance run of the server, headless, against the real embedded
// engine and a manual clock.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include "RecordingView.h"
#include "server/Server.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"
#include "store/DBM.h"
#include "store/DBMFB.h"
#include "support/TempDir.h"

namespace {

// The fixed start of the manual clock; the log folder and the backup file names below come from
// this moment.
const TDateTime kNow = EncodeDateTime(2015, 3, 31, 12, 0, 0);

// Returns no lines for a missing file. Each line is split on CRLF, empty lines are dropped, and
// the text up to and including the first "] " is cut off.
QStringList LogLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  for (const QString& line : QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts))
    out << line.mid(line.indexOf("] ") + 2);
  return out;
}

// Keeps only the maintenance and server start/stop lines, in order.
QStringList Maintenance(const QStringList& lines) {
  QStringList out;
  for (const QString& l : lines)
    if (l.startsWith("Maintenance: ") || l.startsWith("Server ")) out << l;
  return out;
}

// The list as the operator reads it: caption, text after and state.
QStringList Shown(const TMaintLines& lines) {
  QStringList out;
  for (const TMaintLine& l : lines)
    out << QString("%1|%2|%3").arg(l.caption, l.info.textAfter).arg(l.info.status);
  return out;
}

// A store that loses its database when it rebuilds it: the rebuild goes
// through, and then the file cannot be opened again.
class TLosingStore : public ICustomDataBaseModule {
public:
  explicit TLosingStore(const QString& root) : FInner(root) {}
  bool Compatible() const override { return FInner.Compatible(); }
  void OpenDB() override { FInner.OpenDB(); }
  void CloseDB() override { FInner.CloseDB(); }
  void ReadConfig(TDBConfig* c) override { FInner.ReadConfig(c); }
  void WriteConfig(TDBConfig* c) override { FInner.WriteConfig(c); }
  void AddMessage(TCustomMessage* m) override { FInner.AddMessage(m); }
  void GetMessages(TMessageList* l) override { FInner.GetMessages(l); }
  void AlterMessage(TCustomMessage* m) override { FInner.AlterMessage(m); }
  void AlterMessage(int32_t id, TAMessageStatus s) override { FInner.AlterMessage(id, s); }
  void AlterMessage(int32_t id, TAMessageType t) override { FInner.AlterMessage(id, t); }
  void ResetStatus(TAMessageStatus a, TAMessageStatus b) override { FInner.ResetStatus(a, b); }
  std::vector<TMessageRow> QueryMessages(const TMessageFilter& f) override {
    return FInner.QueryMessages(f);
  }
  std::vector<TUserMessageRow> QueryUserMessages(const QString& u) override {
    return FInner.QueryUserMessages(u);
  }
  int32_t AddHistory(const QString& u, const QString& n, int32_t m) override {
    return FInner.AddHistory(u, n, m);
  }
  THistoryUserList GetHistoryUsers(int32_t m) override { return FInner.GetHistoryUsers(m); }
  void SetOnDateTimeFormat(TOnDateTimeFormat f) override { FInner.SetOnDateTimeFormat(f); }
  QString ArchieveMessages(int d, TDateTime from, const TMaintProgress& p) override {
    return FInner.ArchieveMessages(d, from, p);
  }
  QString BackupDatabase(const TMaintProgress& p) override { return FInner.BackupDatabase(p); }
  // The inner restore runs to the end and the database is closed before the throw, so the server
  // sees the error only after a full rebuild.
  void RestoreDatabase(const QString& file, const TMaintProgress& p, bool clear) override {
    FInner.RestoreDatabase(file, p, clear);
    FInner.CloseDB();
    throw EStoreReopenError("The message database could not be opened again: disk gone");
  }

private:
  TDBMFB FInner;
};

class ServerMaintenanceTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so FClock exists before FScoped takes it. Each test's
  // server is a local in the test body, so it goes before the view and clock it uses.
  ServerMaintenanceTest() : FClock(kNow), FScoped(FClock) {}

  // The server is built on the recording view and the temp folder. The auto-start handler is
  // replaced with a no-op.
  std::unique_ptr<TServer> Start(bool started, std::function<void(TConfigData&)> settings = {}) {
    auto s = std::make_unique<TServer>(FView, FTmp.Path());
    s->SetAutoStartHandler([](const QString&, bool) {});
    // FLosing has to be set before Start, because the store factory is chosen here.
    if (FLosing)
      s->SetStoreFactory([](const QString& root) {
        return std::make_unique<TDBM>(std::make_unique<TLosingStore>(root));
      });
    s->Init();
    // Settings land between Init and PostInit so PostInit sees them. Archive days are set after
    // the callback, so every test runs with 30.
    if (settings) settings(s->AppConfig);
    s->AppConfig.Serv_Autostart = started;
    s->AppConfig.MAINT_ArchDays = 30;
    s->PostInit();
    return s;
  }
  // Returns the ID the store gave the message, with its creation time set to dcr.
  int32_t Add(TServer& s, TDateTime dcr, TAMessageStatus status, const QString& tag) {
    auto m = std::make_unique<TCustomMessage>(mtEmail);
    m->LoadFromString("Subject: " + tag + "\r\n\r\nSN-" + tag + "\r\nText");
    m->Status = status;
    m->DCR = dcr;
    s.DBM()->AddMessage(m.get());
    return m->ID;
  }
  // The folder name comes from kNow's day; the tests move the clock by seconds only, so every log
  // stays in that folder.
  QString Log(const char* channel) const {
    return FTmp.Path() + "/logs/31_03_15/" + channel + ".log";
  }
  // Sorted by name, so time-stamped backups come out oldest first.
  QStringList Backups(const QString& pattern) const {
    return QDir(FTmp.Path() + "/backup").entryList({pattern}, QDir::Files, QDir::Name);
  }

  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  TRecordingView FView;
  bool FLosing = false;
};

TEST_F(ServerMaintenanceTest, RunStopsArchivesRebuildsAndRestarts) {
  auto s = Start(true);
  // Forty days old against 30 archive days, so only the sent one of these messages qualifies; the
  // new and sending ones keep their text by status.
  const TDateTime old = kNow - 40;
  const int32_t sent = Add(*s, old, msSent, "sent");
  const int32_t waiting = Add(*s, old, msNew, "new");
  const int32_t sending = Add(*s, old, msSending, "sending");
  const int32_t young = Add(*s, kNow - 1, msSent, "young");
  ASSERT_TRUE(s->Started());

  // What the window shows while the run is under way.
  QStringList during;
  // Runs on every event-loop turn during the run. It samples the state and calls the refresh
  // timer, which must neither start a second run nor change the label.
  FView.OnProcessEvents = [&] {
    during << QString("%1 %2 %3 %4 %5")
                  .arg(s->UnderMaintenance())
                  .arg(s->Started())
                  .arg(s->CanStartStop())
                  .arg(FView.btnDoMaintenance().IsEnabled())
                  .arg(FView.lbMaint().Text());
    s->RefreshTimerTimer();  // held off: no second run, no label change
  };
  FView.btnDoMaintenance().SetEnabled(true);
  s->DoMaintenanceClick();
  ASSERT_FALSE(during.isEmpty());
  // Every sample must read: under maintenance, stopped, start/stop not allowed, button off, label
  // "Underway".
  for (const QString& d : during) EXPECT_EQ(d, "1 0 0 0 Underway");

  const QStringList shown = Shown(s->MaintLines());
  ASSERT_EQ(shown.size(), 7) << shown.join('\n').toStdString();
  EXPECT_EQ(shown[0], "Stopping Services||1");
  EXPECT_EQ(shown[1], "Clean Outdated Messages|(1)|1");
  EXPECT_EQ(shown[2], "Backup Data Module||1");
  EXPECT_EQ(shown[3], "Clean Data Module||1");
  // The saved amount depends on file sizes, so only the caption is checked, and the text is then
  // reused in the log check.
  EXPECT_TRUE(shown[4].startsWith("Space Saved:|")) << shown[4].toStdString();
  EXPECT_EQ(shown[5], "Maintenance Finished||1");
  EXPECT_EQ(shown[6], "Starting Services||1");
  const QString saved = s->MaintLines()[4].info.textAfter;
  EXPECT_EQ(Maintenance(LogLines(Log("General"))),
            (QStringList{"Server Started", "Server Stopped", "Maintenance: Stopping Services",
                         "Maintenance: Clean Outdated Messages",
                         "Maintenance: 1 Messages Archieved", "Maintenance: Backup Data Module",
                         "Maintenance: Clean Data Module", "Maintenance: Space Saved:" + saved,
                         "Maintenance: Done", "Maintenance: Starting Services", "Server Started"}));
  EXPECT_FALSE(QFileInfo::exists(Log("Warnings")));

  // The window is back as it was.
  EXPECT_TRUE(s->Started());
  EXPECT_FALSE(s->UnderMaintenance());
  EXPECT_TRUE(FView.btnDoMaintenance().IsEnabled());
  EXPECT_EQ(FView.lbMaint().Text(), "Idle");
  EXPECT_FALSE(FView.diMaint().IsOn());
  EXPECT_EQ(FView.EventsOf("maintlayout:"), (QStringList{"maintlayout:on", "maintlayout:off"}));
  // The last-clean stamp is the time of the run.
  EXPECT_EQ(s->AppConfig.MAINT_LastClean, kNow);

  // Only the old sent message lost its text; the one that was being sent
  // waits for the messenger again.
  TMessageFilter f;
  f.WithTexts = true;
  std::map<int32_t, TMessageRow> rows;
  for (auto& r : s->DBM()->QueryMessages(f)) rows[r.ID] = r;
  EXPECT_TRUE(rows[sent].MCONTENT.isEmpty());
  EXPECT_TRUE(rows[sent].MHEADERS.startsWith("Archieved @ "));
  for (int32_t id : {waiting, sending, young}) EXPECT_FALSE(rows[id].MCONTENT.isEmpty()) << id;
  EXPECT_EQ(rows[sending].MSTATUS, msNew);
  // The zip comes from the archive step and the bak file from the backup step; both are stamped
  // with kNow to the second.
  EXPECT_EQ(Backups("*.zip"), QStringList{"Messages.20150331120000.zip"});
  EXPECT_EQ(Backups("*.bak"), QStringList{"NV5200ALM.fdb.20150331120000.bak"});
}

TEST_F(ServerMaintenanceTest, StoppedServerStaysStoppedAndEachRunAddsABackup) {
  auto s = Start(false);
  Add(*s, kNow - 1, msSent, "young");
  // Two runs one second apart give two backup names that differ only in the last second.
  s->RunMaintenance(true, true);
  FClock.AdvanceSeconds(1);
  s->RunMaintenance(true, true);

  EXPECT_FALSE(s->Started());
  const QStringList shown = Shown(s->MaintLines());
  // (0) because the only message is one day old, well inside 30 days.
  EXPECT_EQ(shown[1], "Clean Outdated Messages|(0)|1");
  EXPECT_EQ(shown.last(), "Maintenance Finished||1");
  const QStringList log = Maintenance(LogLines(Log("General")));
  EXPECT_EQ(log.count("Maintenance: 0 Messages Archieved"), 2);
  EXPECT_FALSE(log.contains("Maintenance: Starting Services"));
  EXPECT_FALSE(log.contains("Server Started"));
  // No zip appears when nothing is archived.
  EXPECT_TRUE(Backups("*.zip").isEmpty());
  EXPECT_EQ(Backups("*.bak"),
            (QStringList{"NV5200ALM.fdb.20150331120000.bak", "NV5200ALM.fdb.20150331120001.bak"}));
}

TEST_F(ServerMaintenanceTest, FailedBackupIsReportedAndNothingIsRebuilt) {
  auto s = Start(true);
  Add(*s, kNow - 1, msSent, "kept");
  // A non-empty directory at the path of the backup file blocks the backup.
  ASSERT_TRUE(QDir().mkpath(FTmp.Path() + "/backup/NV5200ALM.fdb.20150331120000.bak/x"));
  s->RunMaintenance(true, false);

  const QStringList shown = Shown(s->MaintLines());
  ASSERT_GE(shown.size(), 2);
  EXPECT_TRUE(shown[1].startsWith("Backup Data Module|Failed: Backup failed"))
      << shown[1].toStdString();
  // Status 2 marks the failed step; the rebuild step is then skipped and the server is still
  // restarted.
  EXPECT_TRUE(shown[1].endsWith("|2"));
  for (const QString& l : shown) EXPECT_FALSE(l.startsWith("Clean Data Module")) << l.toStdString();
  EXPECT_EQ(shown.last(), "Starting Services||1");
  const QStringList warnings = LogLines(Log("Warnings"));
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("Maintenance: Backup Data Module Failed: "));
  // The warning is also written to the General log.
  EXPECT_TRUE(LogLines(Log("General")).contains(warnings[0]));
  EXPECT_FALSE(LogLines(Log("General")).contains("Maintenance: Clean Data Module"));
  EXPECT_TRUE(s->Started());
  // The one message is still in the store, as the rebuild never ran.
  EXPECT_EQ(s->DBM()->QueryMessages({}).size(), 1u);
}

TEST_F(ServerMaintenanceTest, LostDatabaseLeavesAUsableWindowAndAStoppedServer) {
  FLosing = true;
  auto s = Start(true);
  s->RunMaintenance(true, true);

  EXPECT_FALSE(s->UnderMaintenance());
  // CloseQuery returns true, so the window can still be closed after the store is lost.
  EXPECT_TRUE(s->CloseQuery());
  EXPECT_TRUE(FView.btnDoMaintenance().IsEnabled());
  EXPECT_EQ(FView.lbMaint().Text(), "Idle");
  EXPECT_EQ(FView.EventsOf("maintlayout:").last(), "maintlayout:off");
  EXPECT_FALSE(s->Started());
  EXPECT_TRUE(s->StoreLost());
  EXPECT_FALSE(s->CanStartStop());
  // A start request is refused while the store is lost.
  s->ServerStartExecute();
  EXPECT_FALSE(s->Started());
  const QStringList shown = Shown(s->MaintLines());
  EXPECT_TRUE(shown.contains("Maintenance Finished||1"));
  for (const QString& l : shown) EXPECT_FALSE(l.startsWith("Starting Services"));
  // The lost store is reported in exactly one message box.
  EXPECT_EQ(FView.EventsOf("message:").size(), 1);
  const QStringList warnings = LogLines(Log("Warnings"));
  ASSERT_EQ(warnings.size(), 2);
  EXPECT_TRUE(warnings[0].startsWith("Maintenance: Clean Data Module Failed: "));
  EXPECT_TRUE(warnings[1].contains("could not be opened again"));
  s->CleanUp();
}

TEST_F(ServerMaintenanceTest, StopStepGivesUpAfterItsTimeLimit) {
  auto s = Start(true);
  int passes = 0;
  // Each pass moves the clock one second and never reports everything stopped, so the step runs
  // kStopTimeLimitMs / 1000 passes, 60 here according to the warning text, before it goes on.
  s->SetStopServicesPass([&] {
    ++passes;
    FClock.AdvanceSeconds(1);
    return false;
  });
  s->RunMaintenance(false, false);
  EXPECT_EQ(passes, static_cast<int>(TServer::kStopTimeLimitMs / 1000));
  EXPECT_EQ(Shown(s->MaintLines()),
            (QStringList{"Stopping Services|(not all stopped)|1", "Maintenance Finished||1",
                         "Starting Services||1"}));
  EXPECT_EQ(LogLines(Log("Warnings")),
            QStringList{"Maintenance: Services still connected after 60 seconds, going on"});
  EXPECT_TRUE(s->Started());
}

// A mailbox client still connected when maintenance begins is asked to
// disconnect, and the run goes on once it has.
TEST_F(ServerMaintenanceTest, StopStepDisconnectsAConnectedDevice) {
  using namespace std::chrono_literals;
  auto s = Start(true);
  QTcpServer silent;  // accepts and never greets: the client stays connected
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  TDevPop3* box = s->POP31.get();
  // Points the mailbox client at the silent listener's port.
  box->Conn()->SetProperties({"127.0.0.1", QString::number(silent.serverPort())});
  box->SetUser("alarms");
  box->SetPass("pw");
  box->Connect();
  // On each poll that finds no connection yet, the manual clock moves 20 ms; the wait gives up
  // after ten seconds of real time.
  ASSERT_TRUE(MainThread::WaitUntil(
      [&] {
        if (!box->Connected()) FClock.Advance(20);
        return box->Connected();
      },
      10000ms));

  // Each turn of the event loop moves the clock on a little, so a device
  // that never goes would end in the time limit instead of hanging the test.
  FView.OnProcessEvents = [&] { FClock.Advance(50); };
  // With both flags false, the run has only the stop, finish and start steps; a clean stop shows
  // no note and writes no warnings file.
  s->RunMaintenance(false, false);
  EXPECT_FALSE(box->Connected());
  EXPECT_EQ(Shown(s->MaintLines()).first(), "Stopping Services||1");
  EXPECT_FALSE(QFileInfo::exists(Log("Warnings")));
}

TEST_F(ServerMaintenanceTest, ScheduleCountsDownAndRunsWhenDue) {
  auto s = Start(false, [](TConfigData& c) {
    c.MAINT_DoClean = true;
    c.MAINT_CleanDays = 2;
    c.MAINT_ArchMsgs = false;
    // The last clean is set two days minus ten seconds before kNow, so with a two-day interval the
    // run falls due ten seconds after the start.
    c.MAINT_LastClean = kNow - 2 + 10.0 / 86400;
  });
  s->RefreshTimerTimer();
  EXPECT_EQ(FView.lbMaint().Text(), "After 00:00:10");
  EXPECT_TRUE(s->MaintLines().empty());
  FClock.AdvanceSeconds(10);
  s->RefreshTimerTimer();
  // Once due, the run happens on that tick and stamps the last clean with the current time.
  EXPECT_EQ(s->AppConfig.MAINT_LastClean, kNow + 10.0 / 86400);
  EXPECT_EQ(Shown(s->MaintLines()).first(), "Stopping Services||1");
  // Archiving is off, so the step after stopping is the backup.
  EXPECT_EQ(s->MaintLines()[1].caption, "Backup Data Module");
  EXPECT_EQ(Backups("*.bak").size(), 1);
  EXPECT_EQ(FView.lbMaint().Text(), "Idle");
  FClock.AdvanceSeconds(1);
  s->RefreshTimerTimer();
  // The next run is two days away, minus the one second just passed: 1 day 23:59:59.
  EXPECT_EQ(FView.lbMaint().Text(), "After 1 day 23:59:59");
  s->AppConfig.MAINT_DoClean = false;
  s->RefreshTimerTimer();
  // With scheduled cleaning turned off, the label goes back to "Idle".
  EXPECT_EQ(FView.lbMaint().Text(), "Idle");
}

}  // namespace
