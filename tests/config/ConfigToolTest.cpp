/*
 * Tests the configuration command-line tool in process and as a built program. The fixture gives
 * each test its own runtime directory for the single-instance lock and its own server folder. It
 * runs ConfigTool::Run with captured output, error and input streams, and reads or writes config
 * rows directly through TDBMFB to prepare and check the database. Each test stores a starting
 * state, runs commands such as show, set, export, import or commands, then compares exit codes (0
 * done, 1 refused, 2 usage), error text and the stored rows. The last test starts the real server
 * and checks that the tool refuses to work while it runs.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <functional>
#include <memory>

#include "ConfigTool.h"
#include "server/SingleInstance.h"
#include "server/util/Clock.h"
#include "settings/record/SettingsFields.h"
#include "store/DBConfig.h"
#include "store/DBMFB.h"
#include "support/BuiltProgram.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

// Every field at a valid value other than its default (the record a
// configured server has), including the fields the dialog does not edit.
TConfigData ConfiguredRecord() {
  // Starting from the defaults, each field is moved to another valid value, so a round trip that
  // dropped or reset any field shows up in a blob comparison.
  TConfigData c = DefaultConfigData;
  // n counts the fields from 1 and shifts the generated text, so two text fields of the same
  // length get different strings.
  int n = 0;
  for (const TSettingField& f : SettingFields()) {
    ++n;
    switch (f.Kind) {
      case TSettingKind::skBool:
        SetBoolSetting(c, f, !GetBoolSetting(c, f));
        break;
      case TSettingKind::skInt:
        // An int goes to its maximum, or to its minimum when it already sits at the maximum: a
        // field ranging 1 to 10 with value 5 becomes 10, and with value 10 becomes 1.
        SetIntSetting(c, f, GetIntSetting(c, f) == f.Max ? f.Min : f.Max);
        break;
      case TSettingKind::skText: {
        QString s;
        // Text fills the whole MaxLength to test the limit at its edge. Digit-only fields cycle
        // digits; with n = 3 and length 4 that gives "3456". Other fields get letters with a space
        // at index 1 and a non-ASCII character at index 2; with n = 3 that gives 'd', ' ', that
        // character, 'g'.
        for (int i = 0; i < f.MaxLength; ++i)
          s += f.DigitsOnly ? QChar('0' + (i + n) % 10)
                            : (i == 2 ? QChar(0xFC) : QChar(i == 1 ? ' ' : 'a' + (i + n) % 26));
        SetTextSetting(c, f, s);
        break;
      }
      case TSettingKind::skDateTime:
        // A date with many fraction digits, so any loss of precision in the round trip changes the
        // blob.
        SetDateTimeSetting(c, f, 45123.456789012345);
        break;
    }
  }
  return c;
}

class ConfigToolTest : public ::testing::Test {
protected:
  ConfigToolTest() {
    // A single-instance name space of our own: a server of the session
    // running this test must not count.
    FOldRuntime = qgetenv("XDG_RUNTIME_DIR");
    // The run directory lies inside the temporary folder, and the variable is set before any lock
    // is taken.
    QDir().mkpath(FTmp.File("run"));
    qputenv("XDG_RUNTIME_DIR", FTmp.File("run").toUtf8());
    FRoot = FTmp.File("server");
    QDir().mkpath(FRoot);
  }
  // Puts back the value saved in the constructor, so later code in the process sees the session's
  // runtime directory again.
  ~ConfigToolTest() override { qputenv("XDG_RUNTIME_DIR", FOldRuntime); }

  // Prepends --data FRoot so the tool works on the fixture's folder, clears the previous capture,
  // and feeds input as standard input. The streams are flushed before returning so FOut and FErr
  // hold everything the tool wrote.
  int Run(const QStringList& args, const QString& input = {}) {
    FOut.clear();
    FErr.clear();
    QString inText = input;
    QTextStream out(&FOut), err(&FErr), in(&inText);
    const int rc = ConfigTool::Run(QStringList{"--data", FRoot} + args, out, err, in);
    out.flush();
    err.flush();
    return rc;
  }
  // Opens the database afresh on each call and returns the blob of the row with this role; the
  // tests read an empty result as a row never written.
  QByteArray Stored(int role) {
    TDBMFB store(FRoot);
    store.OpenDB();
    TDBConfig row(role);
    store.ReadConfig(&row);
    return row.VBlob;
  }
  // Writes a row directly, bypassing the tool, to set up the state a command then works on.
  void Store(int role, const QByteArray& blob) {
    TDBMFB store(FRoot);
    store.OpenDB();
    TDBConfig row(role);
    row.VBlob = blob;
    store.WriteConfig(&row);
  }

  TTempDir FTmp;
  QString FRoot;
  QByteArray FOldRuntime;
  QString FOut, FErr;
};

// A fully configured record is exported with passwords shown, then imported into a new folder. The
// stored blob must match byte for byte, and the file must match show --reveal plus one header
// line.
TEST_F(ConfigToolTest, ExportAndImportRoundTripAWholeRecord) {
  const TConfigData configured = ConfiguredRecord();
  Store(cfgSettings, ConfigToBlob(configured));
  const QString file = FTmp.File("server.conf");
  ASSERT_EQ(Run({"--reveal", "export", file}), 0) << FErr.toStdString();
  // It holds the passwords: the owner's alone.
  const QFileDevice::Permissions perms = QFile::permissions(file);
  EXPECT_TRUE(perms.testFlag(QFileDevice::ReadOwner));
  // Neither group nor others may read or write the file.
  EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                        QFileDevice::WriteOther));

  // Onto a new server: the very same record.
  FRoot = FTmp.File("other");
  QDir().mkpath(FRoot);
  // FRoot now names the new folder, so Run and Stored work on the second server from here on.
  ASSERT_EQ(Run({"import", file}), 0) << FErr.toStdString();
  EXPECT_EQ(Stored(cfgSettings), ConfigToBlob(configured));
  ASSERT_EQ(Run({"--reveal", "show"}), 0);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The export file is exactly one header comment line followed by the show output.
  EXPECT_EQ("# NV5200 Alarm Server settings\n" + FOut, QString::fromUtf8(f.readAll()));
}

// A set password prints as eight asterisks, an empty one prints empty, and --reveal prints the
// real text. AUTH_Pass is masked although this test never sets it, so its default is not empty.
TEST_F(ConfigToolTest, PasswordsAreMaskedAndTheMaskKeepsThem) {
  TConfigData c = DefaultConfigData;
  c.SMTP_Pass.Set("smtp-secret");
  c.POP31_Pass.Set("pop-secret");
  Store(cfgSettings, ConfigToBlob(c));
  ASSERT_EQ(Run({"show"}), 0);
  EXPECT_TRUE(FOut.contains("\nSMTP_Pass=********\n"));
  EXPECT_TRUE(FOut.contains("\nAUTH_Pass=********\n"));
  EXPECT_TRUE(FOut.contains("\nPOP32_Pass=\n"));  // nothing to hide
  EXPECT_FALSE(FOut.contains("secret"));
  ASSERT_EQ(Run({"--reveal", "show"}), 0);
  EXPECT_TRUE(FOut.contains("\nSMTP_Pass=smtp-secret\n"));

  // An export without --reveal imports back without losing the passwords.
  const QString file = FTmp.File("masked.conf");
  ASSERT_EQ(Run({"export", file}), 0);
  // SMTP_Port changes after the export, so the import is seen to restore the file's 25. Meanwhile
  // the masked password lines keep the stored passwords instead of writing asterisks.
  c.SMTP_Port = 587;
  Store(cfgSettings, ConfigToBlob(c));
  ASSERT_EQ(Run({"import", file}), 0) << FErr.toStdString();
  const TConfigData after = ConfigFromBlob(Stored(cfgSettings));
  EXPECT_EQ(after.SMTP_Pass.Get(), "smtp-secret");
  EXPECT_EQ(after.POP31_Pass.Get(), "pop-secret");
  EXPECT_EQ(after.SMTP_Port, 25);
}

// A valid set first creates the record. Then each bad assignment, paired with a valid one, must
// exit 1, name the field and the reason, and leave the stored blob as it was.
TEST_F(ConfigToolTest, SetChecksEveryValueAndWritesAllOrNothing) {
  // AUTH_Host takes 15 digits here but is refused at 16 below. DT_FMT.DT_ORDER_SEP shows that a
  // nested field is named with a dot and that its leading and trailing spaces are kept.
  ASSERT_EQ(Run({"set", "AUTH_Port=1024", "SMTP_Host=mail.example", "AUTH_Host=123456789012345",
                 "GSM_PERMIT=49", "SMS2EMAIL=1", "DT_FMT.DT_ORDER_SEP= - "}),
            0)
      << FErr.toStdString();
  const QByteArray before = Stored(cfgSettings);
  const TConfigData c = ConfigFromBlob(before);
  EXPECT_EQ(c.AUTH_Port, 1024);
  EXPECT_EQ(c.AUTH_Host.Get(), "123456789012345");
  EXPECT_EQ(c.DT_FMT.DT_ORDER_SEP.Get(), " - ");
  EXPECT_TRUE(c.SMS2EMAIL);
  // The command never sets MAINT_LastClean, yet the record it created has a nonzero value.
  EXPECT_NE(c.MAINT_LastClean, 0);  // a new server's record starts its clock

  const QString longPass(41, '7');
  // AUTH_Recheck is refused as not a setting, while AUTH_RECHECK is accepted in the last test, so
  // names must match in case.
  struct Case {
    QString assignment;
    const char* name;
    const char* why;
  } cases[] = {
      {"AUTH_Port=1023", "AUTH_Port", "out of range"},
      {"AUTH_Port=65001", "AUTH_Port", "out of range"},
      {"POP3_Max_Session_Msg=256", "POP3_Max_Session_Msg", "out of range"},
      {"COM_IN_SPEED=12", "COM_IN_SPEED", "out of range"},
      {"SMTP_Wait=soon", "SMTP_Wait", "whole number"},
      {"AUTH_Host=1234567890123456", "AUTH_Host", "too long"},
      {"AUTH_Pass=" + longPass, "AUTH_Pass", "too long"},
      {"COM_OUT=ttyUSB01234", "COM_OUT", "too long"},
      {"GSM_PERMIT=+49", "GSM_PERMIT", "digits only"},
      {"SMTP_User=ops" + QString(QChar(0x4E2D)), "SMTP_User", "code page"},
      {"MAINT_DoClean=yes", "MAINT_DoClean", "0 or 1"},
      {"AUTH_Recheck=1800", "AUTH_Recheck", "not a setting"},
  };
  // Each case adds the valid SMTP_Port=2525, so only the all-or-nothing rule keeps the record
  // unchanged.
  for (const Case& k : cases) {
    EXPECT_EQ(Run({"set", "SMTP_Port=2525", k.assignment}), 1) << k.assignment.toStdString();
    // The name must be followed by a space, so the message names the field itself and not a longer
    // name that starts with it.
    EXPECT_TRUE(FErr.contains(QString(k.name) + " ")) << FErr.toStdString();
    EXPECT_TRUE(FErr.contains(k.why)) << FErr.toStdString();
    EXPECT_TRUE(FErr.contains("nothing was changed"));
    EXPECT_FALSE(FErr.contains(longPass));  // a refused password is not repeated
    EXPECT_EQ(Stored(cfgSettings), before) << k.assignment.toStdString();
  }
}

// Mail encryption settings go to the separate cfgMailTls text row, and the settings blob is never
// rewritten for them.
TEST_F(ConfigToolTest, MailEncryptionLivesInItsOwnRowBesideAnUnchangedRecord) {
  const TConfigData configured = ConfiguredRecord();
  Store(cfgSettings, ConfigToBlob(configured));
  ASSERT_EQ(Run({"show"}), 0);
  // Before any TLS value is stored, show prints none and verification 1.
  EXPECT_TRUE(FOut.contains("\nSMTP_TLS=none\nSMTP_TLS_VERIFY=1\n")) << FOut.toStdString();
  ASSERT_EQ(Run({"set", "SMTP_TLS=starttls", "POP32_TLS=implicit", "POP32_TLS_VERIFY=0",
                 "TLS_CA_FILE=/etc/nv5200/ca.pem"}),
            0)
      << FErr.toStdString();
  // The record stays byte for byte; the new settings are text lines in row 5.
  EXPECT_EQ(Stored(cfgSettings), ConfigToBlob(configured));
  // The row holds every TLS key, sorted by name, as key=value lines ending in CRLF, with defaults
  // written for the keys not set.
  EXPECT_EQ(Stored(cfgMailTls),
            "POP31_TLS=none\r\nPOP31_TLS_VERIFY=1\r\nPOP32_TLS=implicit\r\nPOP32_TLS_VERIFY=0\r\n"
            "SMTP_TLS=starttls\r\nSMTP_TLS_VERIFY=1\r\nTLS_CA_FILE=/etc/nv5200/ca.pem\r\n");
  const QByteArray before = Stored(cfgMailTls);
  // A bad TLS value next to valid changes for both rows leaves both rows untouched.
  for (const char* bad : {"SMTP_TLS=ssl", "POP31_TLS_VERIFY=yes"}) {
    EXPECT_EQ(Run({"set", "SMTP_Port=2525", "POP31_TLS=starttls", bad}), 1) << bad;
    EXPECT_TRUE(FErr.contains("nothing was changed"));
    EXPECT_EQ(Stored(cfgMailTls), before) << bad;
    EXPECT_EQ(Stored(cfgSettings), ConfigToBlob(configured)) << bad;
  }
  // Export and import carry them to another server.
  const QString file = FTmp.File("tls.conf");
  ASSERT_EQ(Run({"--reveal", "export", file}), 0) << FErr.toStdString();
  FRoot = FTmp.File("other-tls");
  QDir().mkpath(FRoot);
  ASSERT_EQ(Run({"import", file}), 0) << FErr.toStdString();
  // Import on a new server restores both the TLS row and the settings record.
  EXPECT_EQ(Stored(cfgMailTls), before);
  EXPECT_EQ(Stored(cfgSettings), ConfigToBlob(configured));
}

TEST_F(ConfigToolTest, ImportNamesTheBadLines) {
  const QString file = FTmp.File("bad.conf");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("# comment\n\nSMTP_Port=2525\nAUTH_RECHECK=60\nno equals sign\n");
  f.close();
  EXPECT_EQ(Run({"import", file}), 1);
  EXPECT_TRUE(FErr.contains("line 4: AUTH_RECHECK is out of range")) << FErr.toStdString();
  EXPECT_TRUE(FErr.contains("line 5: ")) << FErr.toStdString();
  EXPECT_TRUE(Stored(cfgSettings).isEmpty());
  EXPECT_EQ(Run({"import", FTmp.File("missing.conf")}), 1);
}

// Each malformed command line exits 2 with the usage text.
TEST_F(ConfigToolTest, UsageErrors) {
  const QStringList cases[] = {{},
                               {"show", "extra"},
                               {"--bogus", "show"},
                               {"set"},
                               {"set", "AUTH_Port"},
                               {"export"},
                               {"commands"},
                               {"commands", "sideways"},
                               {"commands", "in", "a", "b"},
                               {"frobnicate"}};
  for (const QStringList& args : cases) {
    EXPECT_EQ(Run(args), 2) << args.join(' ').toStdString();
    EXPECT_TRUE(FErr.contains("usage: nv5200-config")) << args.join(' ').toStdString();
  }
  // No conf folder means no case got as far as creating the database.
  EXPECT_FALSE(QFile::exists(FRoot + "/conf"));  // nothing was even opened
  QString out, err, input;
  QTextStream o(&out), e(&err), i(&input);
  // A --data folder that does not exist is also a usage error, exit 2.
  EXPECT_EQ(ConfigTool::Run({"--data", FTmp.File("nowhere"), "show"}, o, e, i), 2);
}

TEST_F(ConfigToolTest, CommandLists) {
  // An empty list prints the default one, which the modems then get.
  ASSERT_EQ(Run({"commands", "out"}), 0);
  // The stored default list uses CRLF and prints with LF.
  EXPECT_EQ(FOut.toUtf8(), QByteArray(DefaultGSMCommands).replace("\r\n", "\n"));

  // Each line is command;number;description with CRLF, given to the tool as UTF-8 text.
  const QString list = "+CSQ;250;signal quality\r\n+CSCS=\"GSM\";0;character set \xC3\xBC\r\n";
  ASSERT_EQ(Run({"commands", "in", "-"}, QString::fromUtf8(list.toUtf8())), 0);
  // The non-ASCII character is stored as one byte, so the row is kept in a single-byte code page
  // and not as UTF-8.
  EXPECT_EQ(Stored(cfgGSMInCommands),
            QByteArray("+CSQ;250;signal quality\r\n+CSCS=\"GSM\";0;character set \xFC\r\n"));
  ASSERT_EQ(Run({"commands", "in"}), 0);
  EXPECT_EQ(FOut, QString(list).replace("\r\n", "\n"));
  // Writing the in list leaves the out list row empty.
  EXPECT_TRUE(Stored(cfgGSMOutCommands).isEmpty());  // the other list is its own

  // The cases are: too few fields, a non-number, too many fields, an empty command, a negative
  // number, a blank line inside the list, and a non-ASCII description. Each must exit 1 and name a
  // line.
  const char* bad[] = {"V1\n",
                       "V1;fast;x\n",
                       "V1;0;a;b\n",
                       ";0;nothing\n",
                       "+CSQ;-5;negative\n",
                       "V1;0;ok\n\nE0;0;gap\n",
                       "V1;0;\xE4\xB8\xAD\n"};
  for (const char* text : bad) {
    EXPECT_EQ(Run({"commands", "in", "-"}, QString::fromUtf8(text)), 1) << text;
    EXPECT_TRUE(FErr.contains("line ")) << text;
  }
  // After all the failures, the last good list is still stored.
  EXPECT_EQ(Stored(cfgGSMInCommands).left(4), "+CSQ");

  // An empty file: the default list again.
  ASSERT_EQ(Run({"commands", "in", "-"}, ""), 0);
  EXPECT_TRUE(Stored(cfgGSMInCommands).isEmpty());
}

// After the compatibility row is given the value 7, set exits 1 with a message about the database.
// The file keeps its size and no backup folder is made.
TEST_F(ConfigToolTest, AForeignDatabaseIsRefusedAndLeftWhereItIs) {
  Store(cfgSettings, ConfigToBlob(ConfiguredRecord()));
  {
    TDBMFB store(FRoot);
    store.OpenDB();
    TDBConfig marker(cfgCompatibility);
    marker.VInt = 7;
    store.WriteConfig(&marker);
  }
  const QString db = FRoot + "/conf/NV5200ALM.fdb";
  const qint64 size = QFileInfo(db).size();
  EXPECT_EQ(Run({"set", "SMTP_Port=2525"}), 1);
  EXPECT_TRUE(FErr.contains("not one of this server")) << FErr.toStdString();
  // Not set aside: the operator decides what to do with it.
  EXPECT_EQ(QFileInfo(db).size(), size);
  EXPECT_FALSE(QFile::exists(FRoot + "/backup"));
}

TEST_F(ConfigToolTest, ARunningServerOfTheSessionIsRefused) {
  // The lock is taken in this process under the fixture's runtime directory, so the tool sees it
  // as a running server of the same session.
  TSingleInstance instance;  // what a starting server holds first
  ASSERT_EQ(instance.Acquire(), TSingleInstance::TResult::First);
  EXPECT_EQ(Run({"set", "SMTP_Port=2525"}), 1);
  EXPECT_TRUE(FErr.contains("is running")) << FErr.toStdString();
  // The refusal comes before the database is created.
  EXPECT_FALSE(QFile::exists(FRoot + "/conf"));  // the database was not even created
}

// --- against the real programs ----------------------------------------------

bool ServerStarted(const QString& root) { return ChannelLogs(root).contains("Program Started"); }

// Copies both built programs into one folder, stores a value, and starts the server. The tool must
// refuse from the same runtime directory through the single-instance lock, and from a second one
// through the database lock. After SIGTERM the server must exit 0 with the value unchanged.
TEST(ConfigToolProgram, RefusesWhileTheServerRuns) {
  if (!QFile::exists(BuiltFile("NV5200ALM")) ||
      !QFile::exists(BuiltFile("tools/config/nv5200-config")))
    GTEST_SKIP() << "the programs are not built";
  TTempDir tmp;
  const QString root = tmp.File("server");
  QDir().mkpath(root);
  ASSERT_TRUE(QFile::copy(BuiltFile("NV5200ALM"), root + "/NV5200ALM"));
  ASSERT_TRUE(QFile::copy(BuiltFile("tools/config/nv5200-config"), root + "/nv5200-config"));
  // Two runtime directories stand for two sessions, each with owner-only access.
  for (const char* run : {"run", "run2"}) {
    QDir().mkpath(tmp.File(run));
    QFile::setPermissions(tmp.File(run), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  auto options = [&](const char* run) {
    TChildProcess::TOptions o;
    // The offscreen platform lets the server start without a display, and the config home points
    // inside the temporary folder.
    o.Environment = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + tmp.File(run),
                     "XDG_CONFIG_HOME=" + tmp.File("config")};
    o.WorkingDirectory = tmp.Path();
    o.StderrFile = tmp.File(QString(run) + "-stderr.txt");
    return o;
  };
  auto readFile = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  // Without --data the tool works on the folder it lies in, as the server does.
  auto config = [&](const char* run, const QStringList& args, QString* err = nullptr) {
    const TChildProcess::TOptions o = options(run);
    const TChildProcess::TResult r =
        TChildProcess::Run(root + "/nv5200-config", args, std::chrono::seconds(30), o);
    EXPECT_TRUE(r.Finished) << r.Error.toStdString();
    if (err) *err = readFile(o.StderrFile);
    return r.ExitCode;
  };
  // 2000 is set before the server starts, so the refused 3000 later can be told apart.
  ASSERT_EQ(config("run", {"set", "AUTH_RECHECK=2000"}), 0);

  TChildProcess server;
  TChildProcess::TOptions serverOptions = options("run");
  serverOptions.StderrFile = tmp.File("server-stderr.txt");
  QString error;
  ASSERT_TRUE(server.Start(root + "/NV5200ALM", {}, serverOptions, &error)) << error.toStdString();
  // Waits up to 30 seconds for the server's channel logs to contain "Program Started".
  ASSERT_TRUE(WaitFor([&] { return ServerStarted(root); }, std::chrono::milliseconds(30000)))
      << readFile(serverOptions.StderrFile).toStdString();

  // Seen through the session's single-instance lock, and, from another
  // session, through the engine's lock on the database file.
  for (const char* run : {"run", "run2"}) {
    QString err;
    EXPECT_EQ(config(run, {"set", "AUTH_RECHECK=3000"}, &err), 1) << run;
    EXPECT_TRUE(err.contains("is running")) << err.toStdString();
    // Even show, which only reads, is refused while the server runs.
    EXPECT_EQ(config(run, {"show"}, &err), 1) << run;
  }
  const int64_t serverPid = server.Pid();
  // A pid that is not positive means the server has already ended.
  ASSERT_GT(serverPid, 0) << "the server ended by itself";

  ::kill(static_cast<pid_t>(serverPid), SIGTERM);
  ASSERT_TRUE(server.WaitFinished(std::chrono::seconds(30)));
  EXPECT_EQ(server.ExitCode(), 0);
  // The database stayed where it was, with the value set before the run.
  EXPECT_FALSE(QFile::exists(root + "/backup"));
  TDBMFB store(root);
  store.OpenDB();
  // The database is still accepted and holds 2000, so neither refused run wrote to it.
  ASSERT_TRUE(store.Compatible());
  TDBConfig row(cfgSettings);
  store.ReadConfig(&row);
  EXPECT_EQ(ConfigFromBlob(row.VBlob).AUTH_RECHECK, 2000);
}

}  // namespace
