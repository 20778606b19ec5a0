/*
 * Drives TServer through its start-up and shutdown phases against a real store in a temporary
 * folder, with a manual clock and a recording view. A test builds a server with MakeServer, then
 * calls Init, PostInit and CleanUp in that order, and checks what reaches the view, the General
 * log, the auto-start handler and the stored settings record. Settings are seeded before start, or
 * read back after the server is gone, through a separate TDBM on the same folder. Further cases
 * cover window placement, incompatible or unopenable databases, command availability, status texts
 * and errors raised inside guarded handlers.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "RecordingView.h"
#include "server/Placement.h"
#include "server/Server.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "store/DBM.h"
#include "support/TempDir.h"
#include "support/store/StoreFixtures.h"

namespace {

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  // A file that cannot be opened reads as an empty array, so a missing file compares equal to
  // empty content.
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

// The lines of a log file without their time stamps.
QStringList LogLines(const QString& path) {
  QStringList out;
  for (const QString& line : QString::fromUtf8(ReadAll(path)).split("\r\n", Qt::SkipEmptyParts))
    out << line.mid(line.indexOf("] ") + 2);
  return out;
}

class ServerTest : public ::testing::Test {
protected:
  ServerTest() : FClock(EncodeDateTime(2015, 2, 12, 7, 47, 41, 123)), FScoped(FClock) {}

  std::unique_ptr<TServer> MakeServer() {
    auto s = std::make_unique<TServer>(FView, FTmp.Path());
    // Each call is recorded as the name plus ":on" or ":off", so tests see both whether the
    // handler ran and what it was told.
    s->SetAutoStartHandler(
        [this](const QString& name, bool on) { FAutoStart << name + (on ? ":on" : ":off"); });
    return s;
  }
  QString GeneralLog() const { return FTmp.Path() + "/logs/12_02_15/General.log"; }

  // The settings blob as stored, read through a data module of its own.
  QByteArray StoredSettings() {
    // Uses a data module of its own on the same folder; tests call this only after the server is
    // reset, because the shutdown write happens then.
    TDBM dbm(FTmp.Path());
    TDBConfig c(cfgSettings);
    dbm.ReadConfig(&c);
    return c.VBlob;
  }
  // Called before MakeServer, so that Init loads this record instead of the defaults.
  void StoreSettings(const TConfigData& config) {
    TDBM dbm(FTmp.Path());
    TDBConfig c(cfgSettings);
    c.VBlob = ConfigToBlob(config);
    dbm.WriteConfig(&c);
  }

  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  TRecordingView FView;
  QStringList FAutoStart;
};

TEST_F(ServerTest, FirstStartInEmptyFolder) {
  auto s = MakeServer();
  s->Init();
  ASSERT_TRUE(s->Compatible());
  EXPECT_TRUE(QFile::exists(FTmp.Path() + "/conf/NV5200ALM.fdb"));

  // The defaults, with the maintenance clock started now.
  TConfigData expected = DefaultConfigData;
  // Only on a first start does the clean-up stamp take the current time;
  // AutostartStartsServerBeforeTimers shows that a stored value is kept.
  expected.MAINT_LastClean = FClock.Now();
  EXPECT_TRUE(SameConfig(s->AppConfig, expected));
  EXPECT_EQ(FView.Geom, QRect(560, 240, 800, 600));
  EXPECT_FALSE(FView.Maximized);

  // Nothing stored before PostInit; the whole record during it.
  TDBConfig before(cfgSettings);
  s->DBM()->ReadConfig(&before);
  EXPECT_TRUE(before.VBlob.isEmpty());
  s->PostInit();
  TDBConfig after(cfgSettings);
  s->DBM()->ReadConfig(&after);
  EXPECT_EQ(after.VBlob.size(), 1819);
  EXPECT_EQ(after.VBlob, ConfigToBlob(expected));

  EXPECT_EQ(LogLines(GeneralLog()), QStringList{"Program Started"});
  EXPECT_FALSE(s->Started());
  // Even with auto-start off, the handler is called once, and told ":off".
  EXPECT_EQ(FAutoStart, QStringList{"NV5200 Alarm Server:off"});
  EXPECT_EQ(FView.F_lbSCStatus.Text(), "Idle");
  EXPECT_EQ(FView.EventsOf("splash:"),
            (QStringList{"splash:Open Data Modules", "splash:Populate Settings"}));
  // Starting the timers is the last step of PostInit, after every other start-up step.
  EXPECT_EQ(FView.Events.last(), "timers");
  EXPECT_TRUE(FView.EventsOf("message:").isEmpty());
  EXPECT_TRUE(FView.EventsOf("error:").isEmpty());

  s->CleanUp();
  EXPECT_EQ(LogLines(GeneralLog()), (QStringList{"Program Started", "Program Closed"}));
  // The events after the empty "splash:" entry list the release steps in the order CleanUp runs
  // them, ending with closing the data modules.
  EXPECT_EQ(FView.Events.mid(FView.Events.indexOf("splash:")),
            (QStringList{"splash:", "splash:Release Messenger", "splash:Release POP Servers",
                         "splash:Release GSMs", "splash:Release SMTP Server",
                         "splash:Close Data Modules"}));
  s.reset();
  // Stored once more at shutdown, with the window's placement.
  TConfigData closed = expected;
  // The shutdown write differs from the start-up write only by the window placement, taken from
  // the view's 560,240 800x600 geometry.
  closed.FRM_MAIN.X = 560;
  closed.FRM_MAIN.Y = 240;
  closed.FRM_MAIN.Width = 800;
  closed.FRM_MAIN.Height = 600;
  EXPECT_EQ(StoredSettings(), ConfigToBlob(closed));
}

TEST_F(ServerTest, AutostartStartsServerBeforeTimers) {
  TConfigData config = DefaultConfigData;
  config.Serv_Autostart = true;
  config.MAINT_LastClean = 42;
  config.POP31_User = TShortString<128>::Of("alarm@example.org");
  StoreSettings(config);

  auto s = MakeServer();
  s->Init();
  EXPECT_EQ(s->AppConfig.MAINT_LastClean, 42);  // a stored record is taken as it is
  s->PostInit();
  // With Serv_Autostart stored, PostInit starts the server before the timers, so "Server Started"
  // follows "Program Started" and "timers" is still the last event.
  EXPECT_TRUE(s->Started());
  EXPECT_EQ(FView.F_lbPOP31User.Text(), "alarm@example.org");
  EXPECT_GT(FView.ActionUpdates, 0);
  EXPECT_EQ(LogLines(GeneralLog()), (QStringList{"Program Started", "Server Started"}));
  EXPECT_EQ(FView.Events.last(), "timers");

  s->CleanUp();
  // CleanUp stops a running server first, so its stop is logged before the program's close.
  EXPECT_EQ(LogLines(GeneralLog()),
            (QStringList{"Program Started", "Server Started", "Server Stopped", "Program Closed"}));
}

TEST_F(ServerTest, StartMinimizedAndTraySettings) {
  TConfigData config = DefaultConfigData;
  config.APP_StartMinimized = true;
  config.APP_MinimizeToTray = true;
  config.APP_AutoStart = true;
  StoreSettings(config);
  auto s = MakeServer();
  s->Init();
  // Init already sets ToTray from the stored record, before PostInit minimises the window.
  EXPECT_TRUE(FView.ToTray);
  s->PostInit();
  // PostInit minimises exactly once and gives the tray a single event.
  EXPECT_EQ(FView.EventsOf("minimize").size(), 1);
  EXPECT_EQ(FView.EventsOf("tray:"), QStringList{"tray:250"});
  // With APP_AutoStart stored, the handler is told ":on".
  EXPECT_EQ(FAutoStart, QStringList{"NV5200 Alarm Server:on"});
}

TEST_F(ServerTest, ClosingMaximisedStoresMinusOneFourTimes) {
  auto s = MakeServer();
  s->Init();
  s->PostInit();
  // The view is changed after PostInit, so CleanUp reads the placement as it is at closing.
  FView.Maximized = true;
  FView.Geom = QRect(0, 0, 1920, 1050);
  s->CleanUp();
  s.reset();
  const TConfigData stored = ConfigFromBlob(StoredSettings());
  // A maximised window stores -1 in all four fields and sets only the flag, so its maximised
  // geometry is never saved as the normal size.
  EXPECT_EQ(stored.FRM_MAIN.X, -1);
  EXPECT_EQ(stored.FRM_MAIN.Y, -1);
  EXPECT_EQ(stored.FRM_MAIN.Width, -1);
  EXPECT_EQ(stored.FRM_MAIN.Height, -1);
  EXPECT_TRUE(stored.FRM_MAIN.Maximized);
}

TEST(Placement, Restore) {
  struct Case {
    int x, y, w, h;
    bool max;
    QRect expected;
  };
  // The expected rectangles agree with centring each unset coordinate in a 1920 by 1080 area:
  // (1920 - 1000) / 2 = 460, and (1920 - 2001) / 2 = -40.5 gives -40. A maximised window takes the
  // view's 900x650 size, so centring gives 510 and 215, while a stored position stays as given.
  const Case cases[] = {
      {-1, -1, -1, -1, false, QRect(560, 240, 800, 600)},
      {10, 20, 1000, 700, false, QRect(10, 20, 1000, 700)},
      {-1, 30, 1000, 700, false, QRect(460, 30, 1000, 700)},
      {-1, -1, 2001, 1201, false, QRect(-40, -60, 2001, 1201)},  // truncated towards zero
      {5, 6, 1000, 700, true, QRect(5, 6, 900, 650)},            // size kept when maximised
      {-1, -1, -1, -1, true, QRect(510, 215, 900, 650)},
  };
  for (const Case& c : cases) {
    TRecordingView view;
    view.Geom = QRect(0, 0, 900, 650);
    TFormParameters p{};
    p.X = c.x;
    p.Y = c.y;
    p.Width = c.w;
    p.Height = c.h;
    p.Maximized = c.max;
    RestorePlacement(p, view);
    EXPECT_EQ(view.Geom, c.expected) << c.x << "," << c.y << "," << c.w << "," << c.h;
    EXPECT_EQ(view.Maximized, c.max);
  }
}

TEST(Placement, SaveNormalWindow) {
  TRecordingView view;
  view.Geom = QRect(12, 34, 1024, 768);
  // A normal window saves its geometry exactly, with Maximized false.
  const TFormParameters p = SavedPlacement(view);
  EXPECT_EQ(p.X, 12);
  EXPECT_EQ(p.Y, 34);
  EXPECT_EQ(p.Width, 1024);
  EXPECT_EQ(p.Height, 768);
  EXPECT_FALSE(p.Maximized);
}

TEST_F(ServerTest, IncompatibleDatabaseArchivesFiles) {
  QDir().mkpath(FTmp.Path() + "/conf");
  // Two old config files sit next to the database so the test can check that archiving moves them
  // too.
  for (const QString name : {"NV5200ALM.ini", "NV5200ALMLM.cfg"}) {
    QFile f(FTmp.Path() + "/conf/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not what it should be");
  }
  MakeIncompatibleDatabase(FTmp.Path() + "/conf/NV5200ALM.fdb");
  // The size is read before the server runs, to compare it with the archived copy.
  const qint64 dbSize = QFileInfo(FTmp.Path() + "/conf/NV5200ALM.fdb").size();
  auto s = MakeServer();
  s->Init();
  EXPECT_FALSE(s->Compatible());
  EXPECT_EQ(FView.EventsOf("message:"), QStringList{"message:" + kIncompatibleDBText});
  const int hide = FView.Events.indexOf("hidesplash");
  EXPECT_GE(hide, 0);
  // The window is closed only after the incompatibility message has been shown.
  EXPECT_GT(FView.Events.indexOf("close"), FView.Events.indexOf("message:" + kIncompatibleDBText));
  s->PostInit();
  // With an incompatible database, PostInit starts no timers and never calls the auto-start
  // handler.
  EXPECT_TRUE(FView.EventsOf("timers").isEmpty());
  EXPECT_TRUE(FAutoStart.isEmpty());
  // Archiving uses the clock's time at CleanUp, so moving it 2000 ms past 07:47:41.123 gives 43 as
  // the seconds of the stamp below.
  FClock.Advance(2000);
  s->CleanUp();
  s.reset();

  const QString stamp = "20150212074743";
  for (const QString name : {"NV5200ALM.ini", "NV5200ALMLM.cfg"}) {
    EXPECT_FALSE(QFile::exists(FTmp.Path() + "/conf/" + name)) << name.toStdString();
    EXPECT_EQ(ReadAll(FTmp.Path() + "/backup/" + name + ".iv" + stamp + ".bak"),
              "not what it should be")
        << name.toStdString();
  }
  EXPECT_FALSE(QFile::exists(FTmp.Path() + "/conf/NV5200ALM.fdb"));
  EXPECT_EQ(QFileInfo(FTmp.Path() + "/backup/NV5200ALM.fdb.iv" + stamp + ".bak").size(), dbSize);
  // No General log is written for this run.
  EXPECT_FALSE(QFile::exists(GeneralLog()));
}

// A database that cannot be opened at all is not judged: it stays where it is
// with the old configuration files, nothing is written into it, the engine's
// message is shown and logged, and the window closes.
TEST_F(ServerTest, DatabaseThatCannotBeOpenedIsLeftAlone) {
  QDir().mkpath(FTmp.Path() + "/conf");
  for (const QString name : {"NV5200ALM.fdb", "NV5200ALM.ini"}) {
    QFile f(FTmp.Path() + "/conf/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // 8192 bytes of 'x' are not a database file, so opening fails before any compatibility
    // judgement.
    f.write(QByteArray(8192, 'x'));
  }
  auto s = MakeServer();
  s->Init();
  EXPECT_TRUE(s->OpenFailed());
  EXPECT_FALSE(s->Compatible());
  const QStringList shown = FView.EventsOf("message:");
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith("message:" + kDBOpenFailedText + "\n")) << shown[0].toStdString();
  EXPECT_TRUE(shown[0].contains("NV5200ALM.fdb")) << shown[0].toStdString();
  EXPECT_GT(FView.Events.indexOf("close"), FView.Events.indexOf(shown[0]));
  s->PostInit();
  EXPECT_TRUE(FView.EventsOf("timers").isEmpty());
  EXPECT_TRUE(FAutoStart.isEmpty());
  s->CleanUp();
  s.reset();

  for (const QString name : {"NV5200ALM.fdb", "NV5200ALM.ini"})
    EXPECT_EQ(ReadAll(FTmp.Path() + "/conf/" + name), QByteArray(8192, 'x')) << name.toStdString();
  // Nothing was archived, so the backup folder was never created.
  EXPECT_FALSE(QFile::exists(FTmp.Path() + "/backup"));
  const QStringList log = LogLines(GeneralLog());
  ASSERT_FALSE(log.isEmpty());
  EXPECT_TRUE(log[0].startsWith(kDBOpenFailedText + "\n")) << log[0].toStdString();
  // The engine's text appears only once in the file, although it is both shown and logged.
  EXPECT_EQ(QString::fromUtf8(ReadAll(GeneralLog())).count("not a valid database"), 1);
  EXPECT_FALSE(log.contains("Program Started"));
}

TEST_F(ServerTest, IncompatibleWithoutOldConfigFiles) {
  MakeIncompatibleDatabase(FTmp.Path() + "/conf/NV5200ALM.fdb");
  auto s = MakeServer();
  s->Init();
  EXPECT_NO_THROW(s->CleanUp());
  // Without old config files, only the database file is archived.
  EXPECT_EQ(QDir(FTmp.Path() + "/backup").entryList(QDir::Files).size(), 1);
}

TEST_F(ServerTest, CommandsFollowState) {
  struct Case {
    bool started, maintenance;
    bool startStop, settings, exit;
    const char* caption;
    int image;
  };
  const Case cases[] = {
      {false, false, true, true, true, "Start Server", 108},
      {true, false, true, false, true, "Stop Server", 104},
      {false, true, false, false, false, "Start Server", 108},
      {true, true, false, false, false, "Stop Server", 104},
  };
  auto s = MakeServer();
  s->Init();
  for (const Case& c : cases) {
    s->SetStarted(c.started);
    s->SetUnderMaintenance(c.maintenance);
    EXPECT_EQ(s->CanStartStop(), c.startStop);
    EXPECT_EQ(s->CanEditSettings(), c.settings);
    EXPECT_EQ(s->CanExit(), c.exit);
    // CloseQuery matches CanExit in every case, and exit is refused only under maintenance.
    EXPECT_EQ(s->CloseQuery(), c.exit);
    EXPECT_EQ(s->ServerActionCaption(), c.caption);
    EXPECT_EQ(s->ServerActionImage(), c.image);
    // Leaving maintenance before the next case lets its SetStarted act from normal mode.
    s->SetUnderMaintenance(false);
  }
}

TEST_F(ServerTest, SettingStartedToItsValueDoesNothing) {
  auto s = MakeServer();
  s->Init();
  // Setting Started to its current value logs nothing; each ServerStartExecute then toggles the
  // state and logs once, and without PostInit there is no "Program Started".
  s->SetStarted(false);
  s->ServerStartExecute();
  s->SetStarted(true);
  s->ServerStartExecute();
  EXPECT_EQ(LogLines(GeneralLog()), (QStringList{"Server Started", "Server Stopped"}));
}

TEST_F(ServerTest, StatusBarTexts) {
  auto s = MakeServer();
  s->Init();
  EXPECT_TRUE(s->StatusVersionText().startsWith("Ver: "));
  EXPECT_EQ(s->StatusServerText(), "Server Stopped");
  s->SetStarted(true);
  // 86400000 ms is one day and 65000 ms is 1 minute 5 seconds, so the uptime reads "1 day,
  // 00:01:05".
  FClock.Advance(86400000 + 65000);
  // The default display format: time first, then the date.
  EXPECT_EQ(s->StatusServerText(),
            "Server Started on 07:47:41, 12-02-2015, Uptime: 1 day, 00:01:05");
}

TEST_F(ServerTest, ViewLinesUseOperatorFormat) {
  auto s = MakeServer();
  s->Init();
  s->PostInit();
  ASSERT_EQ(FView.LogHost.Captions, QStringList{"General"});
  // The view line keeps the bracketed stamp, time first, that the file helpers strip.
  EXPECT_EQ(FView.LogHost.View(0)->Lines, QStringList{"[07:47:41, 12-02-2015] Program Started"});
}

TEST_F(ServerTest, BlockedLogFileIsReportedAndStartUpGoesOn) {
  TConfigData config = DefaultConfigData;
  config.Serv_Autostart = true;
  StoreSettings(config);
  auto s = MakeServer();
  s->Init();
  QDir().mkpath(FTmp.Path() + "/logs/12_02_15");
  // The outsider opens the General log before PostInit, so both start-up writes fail; each is
  // reported as an error and start-up carries on.
  auto outsider = std::make_unique<TLogFile>(GeneralLog());  // another writer holds it
  s->PostInit();
  EXPECT_EQ(FView.EventsOf("error:").size(), 2);  // "Program Started" and "Server Started"
  EXPECT_TRUE(s->Started());
  EXPECT_EQ(FView.Events.last(), "timers");
  outsider.reset();
  s->CleanUp();
  // Once the outsider is gone, later writes reach the file; the two lines written while it was
  // held are not in it.
  EXPECT_EQ(LogLines(GeneralLog()), (QStringList{"Server Stopped", "Program Closed"}));
}

// A store that opens but cannot read its settings row; it keeps what is
// written to it.
class TUnreadableSettingsStore : public ICustomDataBaseModule {
public:
  explicit TUnreadableSettingsStore(QList<int>& writes) : FWrites(writes) {}
  bool Compatible() const override { return true; }
  void OpenDB() override {}
  void CloseDB() override {}
  void ReadConfig(TDBConfig*) override { throw std::runtime_error("blob page damaged"); }
  // Keeps the ID of each record written, so the test can see any write, including one made during
  // CleanUp.
  void WriteConfig(TDBConfig* DBC) override { FWrites << DBC->ID(); }
  void AddMessage(TCustomMessage*) override {}
  void GetMessages(TMessageList*) override {}
  void AlterMessage(TCustomMessage*) override {}
  void AlterMessage(int32_t, TAMessageStatus) override {}
  void AlterMessage(int32_t, TAMessageType) override {}
  void ResetStatus(TAMessageStatus, TAMessageStatus) override {}
  std::vector<TMessageRow> QueryMessages(const TMessageFilter&) override { return {}; }
  std::vector<TUserMessageRow> QueryUserMessages(const QString&) override { return {}; }
  int32_t AddHistory(const QString&, const QString&, int32_t) override { return 0; }
  THistoryUserList GetHistoryUsers(int32_t) override { return {}; }
  void SetOnDateTimeFormat(TOnDateTimeFormat) override {}

private:
  QList<int>& FWrites;
};

TEST_F(ServerTest, FailedSettingsReadNeverStoresAnEmptyRecord) {
  QList<int> writes;
  auto s = MakeServer();
  s->SetStoreFactory([&](const QString&) {
    return std::make_unique<TDBM>(std::make_unique<TUnreadableSettingsStore>(writes));
  });
  // The read error leaves Init as std::runtime_error; the CleanUp that follows must not write a
  // settings record.
  EXPECT_THROW(s->Init(), std::runtime_error);
  s->CleanUp();
  EXPECT_TRUE(writes.isEmpty());
}

TEST_F(ServerTest, ErrorInHandlerIsReportedAndProgramGoesOn) {
  auto s = MakeServer();
  // A std exception is reported with its message, and any other thrown value as "Unknown error";
  // neither leaves Guard.
  s->Guard([] { throw std::runtime_error("Cannot open file \"x\"."); });
  s->Guard([] { throw 5; });
  EXPECT_EQ(FView.EventsOf("error:"),
            (QStringList{"error:Cannot open file \"x\".", "error:Unknown error"}));
}

}  // namespace
