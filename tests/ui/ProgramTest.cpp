// The built program, run as a service manager would run it: from a folder of
// its own, without a desktop, stopped by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include "store/DBM.h"
#include "support/BuiltProgram.h"
#include "support/TempDir.h"
#include "support/store/StoreFixtures.h"

namespace {

QString BuiltProgram() { return BuiltFile("NV5200ALM"); }
QString GeneralLogs(const QString& root) { return ChannelLogs(root); }

class ProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!QFile::exists(BuiltProgram())) GTEST_SKIP() << "NV5200ALM is not built";
    FRoot = FTmp.File("server");
    QDir().mkpath(FRoot);
    ASSERT_TRUE(QFile::copy(BuiltProgram(), FRoot + "/NV5200ALM"));
  }

  // session: the name of the runtime folder, so of the single-instance name
  // space; another name acts as a copy started in another session.
  std::unique_ptr<QProcess> Start(const QString& session = "run") {
    QDir().mkpath(FTmp.File(session));
    QFile::setPermissions(FTmp.File(session),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", FTmp.File(session));   // a private single-instance name space
    env.insert("XDG_CONFIG_HOME", FTmp.File("config"));  // keeps the session's autostart alone
    p->setProcessEnvironment(env);
    p->setProgram(FRoot + "/NV5200ALM");
    p->setWorkingDirectory(FTmp.Path());  // not the program's folder: paths follow the executable
    p->start();
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
  }

  TTempDir FTmp;
  QString FRoot;
};

TEST_F(ProgramTest, SigtermShutsDownInOrder) {
  auto p = Start();
  ASSERT_TRUE(WaitFor([&] { return GeneralLogs(FRoot).contains("Program Started"); },
                      std::chrono::milliseconds(30000)))
      << p->readAllStandardError().toStdString();

  // A second start leaves at once, without a database or log of its own.
  auto second = Start();
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(p->state(), QProcess::Running);

  ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
  ASSERT_TRUE(p->waitForFinished(30000));
  EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p->exitCode(), 0);

  EXPECT_TRUE(QFile::exists(FRoot + "/conf/NV5200ALM.fdb"));
  const QString log = GeneralLogs(FRoot);
  const int started = log.indexOf("] Program Started\r\n");
  const int closed = log.indexOf("] Program Closed\r\n");
  EXPECT_GE(started, 0);
  EXPECT_GT(closed, started);
  EXPECT_EQ(log.count("Program Started"), 1);

  TDBM dbm(FRoot);
  ASSERT_TRUE(dbm.Compatible());
  TDBConfig settings(cfgSettings);
  dbm.ReadConfig(&settings);
  EXPECT_EQ(settings.VBlob.size(), 1819);
}

TEST_F(ProgramTest, SimultaneousStartsLeaveOneRunning) {
  std::vector<std::unique_ptr<QProcess>> starts;
  for (int i = 0; i < 3; ++i) starts.push_back(Start());
  // All but one leave on their own, without an error (waitForFinished lets
  // QProcess notice an end; a short wait per copy keeps the loop bounded).
  ASSERT_TRUE(WaitFor(
      [&] {
        int running = 0;
        for (auto& p : starts) {
          if (p->state() != QProcess::NotRunning) p->waitForFinished(10);
          running += p->state() != QProcess::NotRunning;
        }
        return running == 1;
      },
      std::chrono::milliseconds(30000)))
      << [&] {
           std::string out;
           for (auto& p : starts)
             out += std::to_string(p->state()) + "/" + std::to_string(p->exitCode()) + " " +
                    p->readAllStandardError().toStdString() + "\n";
           return out;
         }();
  QProcess* first = nullptr;
  for (auto& p : starts) {
    if (p->state() != QProcess::NotRunning) {
      first = p.get();
      continue;
    }
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
  }
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitFor([&] { return GeneralLogs(FRoot).contains("Program Started"); },
                      std::chrono::milliseconds(30000)));
  ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
  ASSERT_TRUE(first->waitForFinished(30000));
  EXPECT_EQ(first->exitCode(), 0);
  const QString log = GeneralLogs(FRoot);
  EXPECT_EQ(log.count("Program Started"), 1);
  EXPECT_EQ(log.count("Program Closed"), 1);
}

TEST_F(ProgramTest, IncompatibleDatabaseEndsWithoutWaitingForAnyone) {
  MakeIncompatibleDatabase(FRoot + "/conf/NV5200ALM.fdb");
  {
    QFile f(FRoot + "/conf/NV5200ALM.ini");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("from an older installation");
  }
  auto p = Start();
  ASSERT_TRUE(p->waitForFinished(30000));  // the message goes to stderr, nobody has to press OK
  EXPECT_EQ(p->exitCode(), 0);
  EXPECT_TRUE(p->readAllStandardError().contains("Incompatible DataBase!"));
  const QStringList archived = QDir(FRoot + "/backup").entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(archived.size(), 2);
  EXPECT_TRUE(archived[0].startsWith("NV5200ALM.fdb.iv"));
  EXPECT_TRUE(archived[1].startsWith("NV5200ALM.ini.iv"));
  EXPECT_FALSE(GeneralLogs(FRoot).contains("Program Started"));
}

// A copy started in another session passes the single-instance lock but finds
// the database held by the running one: it reports the engine's message and
// ends with an error, and the running copy's database stays in place.
TEST_F(ProgramTest, DatabaseHeldByAnotherCopyStaysInPlace) {
  auto first = Start();
  ASSERT_TRUE(WaitFor([&] { return GeneralLogs(FRoot).contains("Program Started"); },
                      std::chrono::milliseconds(30000)))
      << first->readAllStandardError().toStdString();

  auto second = Start("other-session");
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_NE(second->exitCode(), 0);
  const QByteArray err = second->readAllStandardError();
  EXPECT_TRUE(err.contains("The message database could not be opened.")) << err.toStdString();
  EXPECT_TRUE(err.contains("already opened")) << err.toStdString();
  EXPECT_FALSE(err.contains("Incompatible DataBase!")) << err.toStdString();
  EXPECT_TRUE(err.contains("General")) << err.toStdString();  // its log is held as well
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_TRUE(QFile::exists(FRoot + "/conf/NV5200ALM.fdb"));
  EXPECT_FALSE(QFile::exists(FRoot + "/backup"));

  ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
  ASSERT_TRUE(first->waitForFinished(30000));
  EXPECT_EQ(first->exitCode(), 0);
  EXPECT_FALSE(QFile::exists(FRoot + "/backup"));
  // The running copy holds the log files too: the report went to stderr only.
  EXPECT_EQ(GeneralLogs(FRoot).count("Program Started"), 1);

  // The running copy's database, with its settings, is the one left.
  TDBM dbm(FRoot);
  ASSERT_TRUE(dbm.Compatible());
  TDBConfig settings(cfgSettings);
  dbm.ReadConfig(&settings);
  EXPECT_EQ(settings.VBlob.size(), 1819);
}

}  // namespace
