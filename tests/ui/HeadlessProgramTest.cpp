// The built program as a service runs it: --headless with a data folder of its
// own, set up with nv5200-config, asked for its state with --status and
// stopped by SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "support/BuiltProgram.h"
#include "support/TempDir.h"

namespace {

class HeadlessProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!QFile::exists(THeadlessServer::Program())) GTEST_SKIP() << "NV5200ALM is not built";
    FData = FServer.Data();
  }

  TProgramRun Run(const QString& program, const QStringList& args, bool asNobody = false) {
    const TProgramRun r = FServer.Run(program, args, asNobody);
    EXPECT_NE(r.Code, -1) << program.toStdString() << " did not end";
    return r;
  }
  TProgramRun Status(const QStringList& extra = {}) { return FServer.Status(extra); }
  void Configure(const QStringList& settings) {
    if (!QFile::exists(THeadlessServer::ConfigTool())) GTEST_SKIP() << "nv5200-config is not built";
    const TProgramRun r = FServer.Configure(settings);
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  }
  // Starts the service and waits until it has started up.
  void StartServer(const QStringList& extra = {}) {
    QString why;
    ASSERT_TRUE(FServer.Start(extra, &why)) << why.toStdString();
  }
  QJsonObject StatusJson(int& code) {
    const TProgramRun r = Status({"--json"});
    code = r.Code;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.Out, &error);
    EXPECT_TRUE(doc.isObject()) << error.errorString().toStdString() << r.Err.toStdString();
    return doc.object();
  }
  static QJsonObject Service(const QJsonObject& status, const QString& name) {
    for (const QJsonValue& s : status["services"].toArray())
      if (s.toObject()["name"].toString() == name) return s.toObject();
    ADD_FAILURE() << "no service " << name.toStdString();
    return {};
  }
  // SIGTERM: the exit code of an orderly end.
  int Terminate() { return FServer.Terminate(); }
  QString Program() const { return THeadlessServer::Program(); }
  QString ConfigTool() const { return THeadlessServer::ConfigTool(); }

  TTempDir FTmp;
  THeadlessServer FServer{FTmp.Path()};
  QString FData;
};

TEST_F(HeadlessProgramTest, RunsAsAServiceReportsItsStateAndStopsInOrder) {
  // Nothing set up that could be down: with the server running it is healthy.
  Configure({"Serv_Autostart=1",
             "AUTH_Host=", "POP31_Host=", "POP32_Host=", "SMTP_Host=", "COM_IN=", "COM_OUT="});
  StartServer();

  int code = -1;
  const QJsonObject status = StatusJson(code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(status["started"].toBool());
  EXPECT_TRUE(status["healthy"].toBool());
  EXPECT_TRUE(status["server"].toString().startsWith("Server Started on "));
  QStringList names;
  for (const QJsonValue& s : status["services"].toArray()) {
    const QJsonObject o = s.toObject();
    names << o["name"].toString();
    // Each service lists its fields, and each listed field is there.
    for (const QJsonValue& key : o["fields"].toArray())
      EXPECT_TRUE(o.contains(key.toString())) << o["name"].toString().toStdString();
  }
  EXPECT_EQ(names, QStringList({"Authentication Server", "POP3 Primary", "POP3 Secondary", "SMTP",
                                "Messenger", "GSM In", "GSM Out", "Maintenance"}));
  EXPECT_TRUE(Service(status, "SMTP").contains("pending"));
  EXPECT_TRUE(Service(status, "GSM In").contains("strength"));

  const TProgramRun text = Status();
  EXPECT_EQ(text.Code, 0);
  EXPECT_TRUE(text.Out.startsWith("Server Started on ")) << text.Out.toStdString();
  EXPECT_TRUE(text.Out.contains("\nGSM Out: not configured\n")) << text.Out.toStdString();

  // A second copy on the same folder leaves at once and says why.
  const TProgramRun second = Run(Program(), {"--headless", "--data", FData});
  EXPECT_EQ(second.Code, 1);
  EXPECT_TRUE(second.Err.contains("already running")) << second.Err.toStdString();
  // The settings tool sees the service too.
  const TProgramRun config = Run(ConfigTool(), {"--data", FData, "set", "SMTP_Port=26"});
  EXPECT_NE(config.Code, 0);
  EXPECT_TRUE(config.Err.contains("running")) << config.Err.toStdString();

  EXPECT_EQ(Terminate(), 0);
  const QString log = FServer.Logs();
  const qsizetype started = log.indexOf("] Program Started\r\n");
  const qsizetype serverOn = log.indexOf("] Server Started\r\n");
  const qsizetype serverOff = log.indexOf("] Server Stopped\r\n");
  const qsizetype closed = log.indexOf("] Program Closed\r\n");
  EXPECT_GE(started, 0);
  EXPECT_GT(serverOn, started);
  EXPECT_GT(serverOff, serverOn);
  EXPECT_GT(closed, serverOff);
  EXPECT_EQ(log.count("Program Closed"), 1);

  const TProgramRun after = Status();
  EXPECT_EQ(after.Code, 2);
  EXPECT_TRUE(after.Err.contains("no server is running")) << after.Err.toStdString();
}

// Whether the server runs and whether a configured service is down decide
// the exit code of --status.
struct TStartCase {
  const char* Name;
  QStringList Settings;
  QStringList Args;
  bool Started;
  int StatusCode;
};

class HeadlessStartTest : public HeadlessProgramTest,
                          public ::testing::WithParamInterface<TStartCase> {};

TEST_P(HeadlessStartTest, StartsAsSetAndReportsHealth) {
  const TStartCase& c = GetParam();
  Configure(QStringList{"AUTH_Host=", "POP31_Host=", "POP32_Host=", "SMTP_Host=", "COM_OUT="} +
            c.Settings);
  StartServer(c.Args);
  int code = -1;
  const QJsonObject status = StatusJson(code);
  EXPECT_EQ(status["started"].toBool(), c.Started);
  EXPECT_EQ(code, c.StatusCode);
  EXPECT_EQ(status["healthy"].toBool(), c.StatusCode == 0);
  EXPECT_EQ(Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessStartTest,
    ::testing::Values(
        TStartCase{"NotSetToStart", {"Serv_Autostart=0", "COM_IN="}, {}, false, 1},
        TStartCase{"StartOption", {"Serv_Autostart=0", "COM_IN="}, {"--start"}, true, 0},
        // A modem that is set up but not there is a service down.
        TStartCase{"ModemMissing", {"Serv_Autostart=1", "COM_IN=ttyNV9"}, {}, true, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// Bad command lines and data folders: refused at once, with nothing written.
struct TBadCase {
  const char* Name;
  QStringList Args;  // "DATA" stands for the data folder
  int Code;
  const char* Says;
};

class HeadlessBadInputTest : public HeadlessProgramTest,
                             public ::testing::WithParamInterface<TBadCase> {};

TEST_P(HeadlessBadInputTest, IsRefusedTouchingNothing) {
  const TBadCase& c = GetParam();
  QFile file(FTmp.File("plain-file"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  QStringList args;
  for (const QString& a : c.Args)
    args << (a == "DATA"      ? FData
             : a == "FILE"    ? file.fileName()
             : a == "MISSING" ? FTmp.File("missing")
                              : a);
  const TProgramRun r = Run(Program(), args);
  EXPECT_EQ(r.Code, c.Code);
  EXPECT_TRUE(r.Err.contains(c.Says)) << r.Err.toStdString();
  EXPECT_TRUE(QDir(FData).isEmpty());
  EXPECT_FALSE(QFile::exists(FTmp.File("missing")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessBadInputTest,
    ::testing::Values(
        TBadCase{"UnknownOption", {"--headless", "--frobnicate"}, 2, "usage: NV5200ALM"},
        TBadCase{"JsonWithoutStatus", {"--json"}, 2, "usage: NV5200ALM"},
        TBadCase{"DataWithoutFolder", {"--headless", "--data"}, 2, "usage: NV5200ALM"},
        TBadCase{"StatusWithHeadless", {"--status", "--headless", "--data", "DATA"}, 2, "usage"},
        TBadCase{"MissingFolder", {"--headless", "--data", "MISSING"}, 1, "does not exist"},
        TBadCase{"FolderIsAFile", {"--headless", "--data", "FILE"}, 1, "is not a folder"},
        TBadCase{"StatusWithNoServer", {"--status", "--data", "DATA"}, 2, "no server is running"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Without write access to the folder (or to one of its sub-folders) nothing
// starts and nothing in it changes.
TEST_F(HeadlessProgramTest, UnwritableDataFolderIsReportedAndLeftAlone) {
  // Root writes into read-only folders: as root the program runs as nobody,
  // who owns the data folder and may reach it.
  const bool asNobody = ::geteuid() == 0;
  if (asNobody && QStandardPaths::findExecutable("setpriv").isEmpty())
    GTEST_SKIP() << "running as root without setpriv";
  QDir().mkpath(FData + "/logs");
  if (asNobody) {
    QFile::setPermissions(FTmp.Path(), QFile::permissions(FTmp.Path()) | QFile::ExeOther);
    for (const QString& f : {FData, FData + "/logs"})
      ASSERT_EQ(::chown(QFile::encodeName(f), 65534, 65534), 0);
  }
  const auto readOnly = QFile::ReadOwner | QFile::ExeOwner;
  const auto readWrite = readOnly | QFile::WriteOwner;
  for (const QString& locked : {FData, FData + "/logs"}) {
    ASSERT_TRUE(QFile::setPermissions(locked, readOnly));
    const TProgramRun r = Run(Program(), {"--headless", "--start", "--data", FData}, asNobody);
    QFile::setPermissions(locked, readWrite);
    EXPECT_EQ(r.Code, 1) << locked.toStdString();
    EXPECT_TRUE(r.Err.contains("not writable")) << r.Err.toStdString();
    EXPECT_EQ(QDir(FData).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"logs"});
    EXPECT_TRUE(QDir(FData + "/logs").isEmpty());
  }
}

}  // namespace
