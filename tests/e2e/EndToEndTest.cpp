// The whole server headless in a folder of its own against real peers: the
// directory server, two Dovecot mailboxes, an aiosmtpd sink with mandatory
// login, and two simulated modems. Nobody touches the server once it runs: its own ticks fetch,
// decide and deliver. Time is the manual clock; real time is only what the
// peers need to answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "DirServer.h"
#include "Simulator.h"
#include "delivery/Messenger.h"
#include "server/ServerRig.h"
#include "support/Dovecot.h"
#include "support/SmtpCapture.h"

using namespace std::chrono_literals;

namespace {

const QByteArray kAlarmMail =
    "From: rx100@station.test\nTo: alarms@server.test\nSubject: Alarm\n\nSN100\n"
    "Date:12.02.15; Time:07:40:00\nReceiver reports LOW alarm on, frequency: 98.50 MHz!\n\n"
    "Level 12\n";
const char* kReceiverGSM = "+4917000001";
const char* kJaneGSM = "+4915100000001";
// The directory server's data: one receiver in group "North" and one user
// entitled to its e-mail and SMS alarms on 98.50 MHz.
const QByteArray kDirectory = R"({
  "users": [{"id": 2, "name": "Jane", "uid": "uid-2", "gsm": "+4915100000001",
             "email": "jane@x.test"}],
  "devices": [{"id": 7, "name": "Rx North", "serial": "SN100", "gsm": "+4917000001"}],
  "groups": [{"id": 3, "name": "North"}],
  "links": [{"id": 30, "group": 3, "device": 7}],
  "rules": [
    {"id": 1, "user": 2, "group": 3, "type": "Allow Alarm via Email", "value": ""},
    {"id": 2, "user": 2, "group": 3, "type": "Allow Alarm via GSM", "value": ""},
    {"id": 3, "user": 2, "group": 3, "type": "Allow Frequency", "value": "9850"}
  ]
})";

class EndToEnd : public ServerRig {
protected:
  void SetUp() override {
    if (!TDovecot::Available()) GTEST_SKIP() << "dovecot-core/dovecot-pop3d not installed";
    if (!TSmtpCapture::Available()) GTEST_SKIP() << "python3-aiosmtpd not installed";
    QString err;
    Mail.AddUser("alarms", "pop-pw");
    Mail.AddUser("alarms2", "pop-pw2");
    ASSERT_TRUE(Mail.Start(&err)) << err.toStdString();
    ASSERT_TRUE(Sink.Start(&err)) << err.toStdString();
    dirsrv::ReadDirectoryJson(kDirectory, Dir);
    dirsrv::TOptions opt;
    opt.Password = "dir-pw";
    Directory = std::make_unique<dirsrv::TDirServer>(opt, Dir);
    Directory->Start();
    std::string e;
    ASSERT_TRUE(SimIn.Start(&e)) << e;
    ASSERT_TRUE(SimOut.Start(&e)) << e;

    ServerRig::SetUp();
    TConfigData& c = S->AppConfig;
    c.MAINT_DoClean = false;
    c.POP31_User.Set(QString("alarms"));
    c.POP31_Pass.Set(QString("pop-pw"));
    c.POP31_Host.Set(QString(Mail.Host()));
    c.POP31_Port = Mail.Port();
    c.POP32_User.Set(QString("alarms2"));
    c.POP32_Pass.Set(QString("pop-pw2"));
    c.POP32_Host.Set(QString(Mail.Host()));
    c.POP32_Port = Mail.Port();
    c.SMTP_User.Set(QString("alarms@server.test"));
    c.SMTP_Pass.Set(QString("smtp-pw"));
    c.SMTP_Host.Set(QString(Sink.Host()));
    c.SMTP_Port = Sink.Port();
    c.AUTH_Host.Set(QString("127.0.0.1"));
    c.AUTH_Port = Directory->Port();
    c.AUTH_Pass.Set(QString("dir-pw"));
    c.COM_IN.Set(QString::fromStdString(SimIn.PortName()));
    c.COM_OUT.Set(QString::fromStdString(SimOut.PortName()));
    S->PopulateSettings();
    // The simulators answer at once; a loaded machine must not turn a slow
    // answer into a modem time-out while the manual clock runs ahead.
    for (TDevGSM* m : {S->GSMin.get(), S->GSMout.get()}) m->SetFrameTimeout(60000);
    S->SetStarted(true);
  }
  void TearDown() override {
    S.reset();
    if (Directory) Directory->Stop();
    SimIn.Stop();
    SimOut.Stop();
  }

  // Runs the server unattended until pred holds: the manual clock moves in
  // steps of 200 ms (both timers tick on every whole second) while the peers
  // get real time to answer. False after `seconds` simulated seconds.
  bool RunUntil(const std::function<bool()>& pred, int seconds = 120) {
    for (int step = 0; step < seconds * 5; ++step) {
      if (MainThread::WaitUntil(pred, 10ms)) return true;
      FClock.Advance(200);
      for (TDevGSM* m : {S->GSMin.get(), S->GSMout.get()}) m->Wake();
      if (step % 5 == 4) {
        S->RefreshTimerTimer();
        S->SMTPTimerTimer();
      }
    }
    return pred();
  }

  dirsrv::TDirectoryData Dir;
  std::unique_ptr<dirsrv::TDirServer> Directory;
  TDovecot Mail;
  TSmtpCapture Sink{"alarms@server.test", "smtp-pw"};
  gsmsim::Simulator SimIn;
  gsmsim::Simulator SimOut;
};

TEST_F(EndToEnd, AnAlarmEmailInTheMailboxReachesTheEntitledUserByEmail) {
  Mail.Deliver("alarms", kAlarmMail);
  ASSERT_TRUE(RunUntil([&] { return Sink.MessageCount() >= 1; }));
  ASSERT_TRUE(RunUntil([&] {
    const auto rows = Stored();
    return rows.size() == 1 && rows[0].MSTATUS == msSent;
  }));
  EXPECT_EQ(Mail.MessageCount("alarms"), 0);
  const auto rows = Stored();
  EXPECT_EQ(rows[0].MTYPE, mtEmail);
  EXPECT_EQ(S->DBM()->GetHistoryUsers(rows[0].ID).size(), 1u);

  const auto got = Sink.Messages();
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].MailFrom, "alarms@server.test");
  EXPECT_EQ(got[0].RcptTos, QList<QByteArray>{"jane@x.test"});
  const QByteArray& mail = got[0].Content;
  const QByteArray head = mail.left(mail.indexOf("\r\n\r\n"));
  EXPECT_TRUE(head.contains("Subject: Alarm LOW Report")) << head.constData();
  EXPECT_TRUE(head.contains("From: \"North\"<alarms@server.test>")) << head.constData();
  EXPECT_TRUE(head.contains("To: jane@x.test")) << head.constData();
  const QByteArray body = mail.mid(mail.indexOf("\r\n\r\n") + 4);
  EXPECT_TRUE(body.contains("Frequency: 98.50")) << body.constData();
  EXPECT_TRUE(body.contains("Alarm State: LOW")) << body.constData();

  // The directory came from its server on the first tick.
  EXPECT_EQ(Directory->Requests(), 1);
  EXPECT_EQ(FView.F_lbUsers.Text(), "1");
  EXPECT_TRUE(FView.F_diSC.IsOn());
  // What the operator sees once the queue is empty again.
  EXPECT_TRUE(RunUntil([&] { return FView.F_lbSMTP.Text() == "Idle"; }, 3));
  EXPECT_TRUE(LogLines("SMTP").contains("Connected"));
}

TEST_F(EndToEnd, AnAlarmSMSOnGsmInReachesTheEntitledUserBySMS) {
  SimIn.AddIncomingSms(kReceiverGSM, "LOW:\n12.02.15 07:40:00\nFREQ:98.50MHz Lvl:12",
                       "15/02/12,07:40:00+04");
  ASSERT_TRUE(RunUntil([&] { return !SimOut.SentMessages().empty(); }));
  ASSERT_TRUE(RunUntil([&] {
    const auto rows = Stored();
    return rows.size() == 1 && rows[0].MSTATUS == msSent && SimIn.StoredMessages().empty();
  }));
  const auto sent = SimOut.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, kJaneGSM);
  EXPECT_EQ(sent[0].text.rfind("North\n", 0), 0u) << sent[0].text;
  EXPECT_NE(sent[0].text.find("LOW:"), std::string::npos) << sent[0].text;
  const auto rows = Stored();
  EXPECT_EQ(rows[0].MTYPE, mtSMS);
  EXPECT_EQ(S->DBM()->GetHistoryUsers(rows[0].ID).size(), 1u);
  // Nothing is left waiting for the modem's confirmation.
  EXPECT_TRUE(RunUntil([&] { return S->UnconfirmedSMSCount() == 0; }, 10));
}

}  // namespace
