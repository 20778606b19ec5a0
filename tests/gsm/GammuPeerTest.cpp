// The modem simulator against gammu, a phone client written elsewhere: what
// it does with the simulator is what it would do with a modem. Skipped when
// gammu is not installed.
#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>

#include "Simulator.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

class GammuPeer : public ::testing::Test {
protected:
  void SetUp() override {
    FGammu = QStandardPaths::findExecutable("gammu");
    if (FGammu.isEmpty()) GTEST_SKIP() << "gammu is not installed";
    std::string err;
    ASSERT_TRUE(FSim.Start(&err)) << err;
    QFile rc(FDir.File("gammurc"));
    ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
    rc.write("[gammu]\ndevice = " + QByteArray::fromStdString(FSim.DevicePath()) +
             "\nconnection = at19200\n");
  }

  // Runs one gammu command (bounded); returns its standard output.
  std::string Gammu(const QStringList& args, const QByteArray& input = QByteArray()) {
    TChildProcess::TOptions options;
    options.Environment = {"LC_ALL=C.UTF-8", "HOME=" + FDir.Path()};
    options.StderrFile = FDir.File("gammu-stderr.txt");
    const TChildProcess::TResult r =
        TChildProcess::Run(FGammu, QStringList{"-c", FDir.File("gammurc")} + args,
                           std::chrono::seconds(30), options, input);
    QFile err(options.StderrFile);
    const std::string errText = err.open(QIODevice::ReadOnly) ? err.readAll().toStdString() : "";
    EXPECT_TRUE(r.Finished) << args.join(' ').toStdString() << r.Error.toStdString();
    EXPECT_EQ(r.ExitCode, 0) << args.join(' ').toStdString() << ": " << errText;
    return r.Output.toStdString();
  }

  TTempDir FDir;
  gsmsim::Simulator FSim;
  QString FGammu;
};

TEST_F(GammuPeer, IdentifiesListsSendsAndDeletes) {
  FSim.AddIncomingSms("+4917012345", "Temp>50 Grüße € [x]", "24/05/01,10:00:00+08");

  std::string out = Gammu({"getallsms"});
  EXPECT_NE(out.find("+4917012345"), std::string::npos) << out;
  EXPECT_NE(out.find("Temp>50 Grüße € [x]"), std::string::npos) << out;

  // gammu picks the GSM alphabet: the euro sign and brackets need its
  // extension table, the ">" must survive.
  Gammu({"sendsms", "TEXT", "+4917011111"}, "Alarm >50 Grüße € {x} ~^|\\");
  auto sent = FSim.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, "+4917011111");
  EXPECT_EQ(sent[0].text, "Alarm >50 Grüße € {x} ~^|\\");

  Gammu({"deleteallsms", "1"});
  EXPECT_TRUE(FSim.StoredMessages().empty());
}

}  // namespace
