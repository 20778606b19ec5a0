// The built program as a service runs it (--headless with a data folder of
// its own, set up only with nv5200-config) against the real peers: an alarm
// goes in and the notification comes out, and e-mails caught in a session
// when the program is killed are sent after its restart. The program keeps
// real time; the waits are what it needs for a few one-second ticks.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "store/DBM.h"
#include "support/BuiltProgram.h"
#include "support/TempDir.h"
#include "support/peers/AlarmPeers.h"

using namespace std::chrono_literals;
using namespace Peers;

namespace {

class HeadlessProgramEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    if (!QFile::exists(THeadlessServer::Program())) GTEST_SKIP() << "NV5200ALM is not built";
    if (!QFile::exists(THeadlessServer::ConfigTool())) GTEST_SKIP() << "nv5200-config is not built";
    QString why;
    if (!TAlarmPeers::Available(&why)) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(P.Start(&why)) << why.toStdString();
    // Sessions as soon as the settings allow: the e-mails need not wait.
    const TProgramRun r = Server.Configure(
        P.Settings() + QStringList{"Serv_Autostart=1", "SMTP_Wait=1", "SMTP_Delay=1"});
    ASSERT_EQ(r.Code, 0) << r.Err.toStdString();
  }
  void TearDown() override {
    Server.Kill();
    P.Stop();
  }

  // Every stored message, read once the program has ended.
  std::vector<TMessageRow> Stored() {
    TDBM dbm(Server.Data());
    TMessageFilter all;
    all.WithTexts = true;
    return dbm.QueryMessages(all);
  }
  static TMessageRow RowWith(const std::vector<TMessageRow>& rows, const QString& text) {
    for (const TMessageRow& r : rows)
      if (r.MCONTENT.contains(text)) return r;
    return {};
  }
  // The SMTP client has no session open and nothing queued: what it sent is
  // confirmed in the store.
  bool SmtpIdle() {
    const QJsonObject o = QJsonDocument::fromJson(Server.Status({"--json"}).Out).object();
    for (const QJsonValue& s : o["services"].toArray())
      if (s.toObject()["name"].toString() == "SMTP")
        return !s.toObject()["lamp"].toBool() && s.toObject()["pending"].toInt() == 0;
    return false;
  }
  // Confirmations of sent SMS the program has handled: the modem handler
  // traces the command and the final result ("RESPC:OK") and takes the
  // confirmation in the same call, so a stop cannot fall between the two.
  static int HandledSMSConfirmations(const QString& log) {
    int n = 0;
    bool sms = false;
    for (const QString& line : log.split("\r\n")) {
      if (line.contains("] REQ[")) {
        sms = line.contains("] REQ[SMS,");
      } else if (sms && line.endsWith("] RESPC:OK")) {
        ++n;
        sms = false;
      }
    }
    return n;
  }
  int SinkCopiesTo(const QByteArray& recipient) {
    int n = 0;
    for (const auto& m : P.Sink.Messages()) n += m.RcptTos.contains(recipient);
    return n;
  }

  TTempDir FTmp;
  TAlarmPeers P;
  THeadlessServer Server{FTmp.Path()};
};

TEST_F(HeadlessProgramEndToEnd, AnAlarmEmailAndAnAlarmSMSFlowThroughTheProgram) {
  const QDateTime now = QDateTime::currentDateTime();
  P.Mail.Deliver(kMailbox, AlarmMail(now));
  P.SimIn.AddIncomingSms(kReceiverGSM, AlarmSms(now, "98.50", "HIGH"));
  QString why;
  ASSERT_TRUE(Server.Start({}, &why)) << why.toStdString();

  ASSERT_TRUE(
      WaitFor([&] { return P.Sink.MessageCount() >= 1 && !P.SimOut.SentMessages().empty(); }, 60s))
      << Server.Logs("Messenger").toStdString() << Server.Stderr().toStdString();
  const auto mails = P.Sink.Messages();
  ASSERT_EQ(mails.size(), 1);
  EXPECT_EQ(mails[0].RcptTos, QList<QByteArray>{kJaneEmail});
  EXPECT_TRUE(mails[0].Content.contains("Subject: Alarm LOW Report"));
  const auto sms = P.SimOut.SentMessages();
  ASSERT_EQ(sms.size(), 1u);
  EXPECT_EQ(sms[0].number, kJaneGSM);
  EXPECT_EQ(sms[0].text.rfind("North\nHIGH:", 0), 0u) << sms[0].text;
  // Both alarms left their sources.
  EXPECT_TRUE(WaitFor([&] { return P.SimIn.StoredMessages().empty(); }, 10s));
  EXPECT_EQ(P.Mail.MessageCount(kMailbox), 0);
  EXPECT_TRUE(WaitFor([&] { return SmtpIdle(); }, 30s));
  EXPECT_TRUE(WaitFor([&] { return HandledSMSConfirmations(Server.Logs("GSM Out")) >= 1; }, 10s));

  const TProgramRun status = Server.Status({"--json"});
  const QJsonObject o = QJsonDocument::fromJson(status.Out).object();
  EXPECT_TRUE(o["started"].toBool()) << status.Out.toStdString();
  for (const QJsonValue& s : o["services"].toArray()) {
    const QJsonObject service = s.toObject();
    const QString name = service["name"].toString();
    if (name == "Authentication Server") {
      EXPECT_EQ(service["users"].toString(), "4");
    }
    if (name == "GSM In" || name == "GSM Out") {
      EXPECT_TRUE(service["initialized"].toBool()) << name.toStdString();
    }
  }

  EXPECT_EQ(Server.Terminate(), 0);
  const QString log = Server.Logs();
  const qsizetype serverOff = log.indexOf("] Server Stopped\r\n");
  EXPECT_GT(serverOff, log.indexOf("] Server Started\r\n"));
  EXPECT_GT(log.indexOf("] Program Closed\r\n"), serverOff);
  EXPECT_TRUE(Server.Logs("Warnings").isEmpty()) << Server.Logs("Warnings").toStdString();

  const auto rows = Stored();
  ASSERT_EQ(rows.size(), 2u);
  for (const TMessageRow& r : rows) EXPECT_EQ(r.MSTATUS, msSent) << r.MCONTENT.toStdString();
}

TEST_F(HeadlessProgramEndToEnd, EmailsCaughtInASessionWhenTheProgramIsKilledGoOutAfterTheRestart) {
  // Two alarms for two users; the sink never answers the end of the data of
  // the first e-mail to Bob.
  const QDateTime now = QDateTime::currentDateTime();
  P.Mail.Deliver(kMailbox, AlarmMail(now, "98.50", "LOW"));
  P.Mail.Deliver(kMailbox, AlarmMail(now, "104.50", "HIGH"));
  QString why;
  ASSERT_TRUE(Server.Start({}, &why)) << why.toStdString();
  ASSERT_TRUE(WaitFor([&] { return P.Sink.HeldCount() == 1; }, 60s))
      << Server.Logs("SMTP").toStdString();
  Server.Kill();

  // Nothing confirmed Bob's e-mail: it is stored as still being sent.
  const auto before = Stored();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(RowWith(before, "reports HIGH").MSTATUS, msSending);
  EXPECT_EQ(P.Mail.MessageCount(kMailbox), 0);

  ASSERT_TRUE(Server.Start({}, &why)) << why.toStdString();
  ASSERT_TRUE(WaitFor([&] { return SinkCopiesTo(kBobEmail) >= 1; }, 60s))
      << Server.Logs("SMTP").toStdString();
  // At least once each; the e-mail to Jane may have gone out twice if the
  // sink took it before Bob's in the killed session.
  EXPECT_TRUE(WaitFor([&] { return SinkCopiesTo(kJaneEmail) >= 1; }, 10s));
  EXPECT_TRUE(WaitFor([&] { return SmtpIdle(); }, 30s));
  EXPECT_EQ(Server.Terminate(), 0);

  const auto after = Stored();
  ASSERT_EQ(after.size(), 2u);
  for (const TMessageRow& r : after) EXPECT_EQ(r.MSTATUS, msSent) << r.MCONTENT.toStdString();
  EXPECT_EQ(Server.Logs().count("] Program Started\r\n"), 2);
}

TEST_F(HeadlessProgramEndToEnd, AlarmSMSNotConfirmedWhenTheProgramIsKilledGoOutAfterTheRestart) {
  // An alarm for Jane, John and Ann; GSM Out takes the first text and never
  // answers it, so the others wait behind it in the program.
  P.SimOut.SetHoldSends(true);
  P.SimIn.AddIncomingSms(kReceiverGSM, AlarmSms(QDateTime::currentDateTime(), "101.20", "HIGH"));
  QString why;
  ASSERT_TRUE(Server.Start({}, &why)) << why.toStdString();
  ASSERT_TRUE(WaitFor([&] { return P.SimOut.HeldMessages().size() == 1; }, 60s))
      << Server.Logs("Messenger").toStdString() << Server.Logs("GSM Out").toStdString();
  ASSERT_TRUE(WaitFor([&] { return P.SimIn.StoredMessages().empty(); }, 10s));
  Server.Kill();

  // Nothing confirmed any of the three: the message is stored as still being sent.
  const auto before = Stored();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].MSTATUS, msSending);
  EXPECT_TRUE(P.SimOut.SentMessages().empty());

  P.SimOut.SetHoldSends(false);
  ASSERT_TRUE(Server.Start({}, &why)) << why.toStdString();
  const auto sentTo = [&](const char* number) {
    for (const auto& m : P.SimOut.SentMessages())
      if (m.number == number) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return sentTo(kJaneGSM) && sentTo(kJohnGSM) && sentTo(kAnnGSM); }, 60s))
      << Server.Logs("Messenger").toStdString() << Server.Logs("GSM Out").toStdString();
  // The program has taken all three answers (a stop right after the modem's
  // bytes arrive, before they are handled, would leave one unconfirmed).
  EXPECT_TRUE(WaitFor([&] { return HandledSMSConfirmations(Server.Logs("GSM Out")) >= 3; }, 10s))
      << Server.Logs("GSM Out").toStdString();
  EXPECT_EQ(Server.Terminate(), 0);

  const auto after = Stored();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].MSTATUS, msSent);
  EXPECT_EQ(P.SimOut.SentMessages().size(), 3u);
  EXPECT_EQ(Server.Logs().count("] Program Started\r\n"), 2);
}

}  // namespace
