// The whole server headless in a folder of its own against real peers: the
// directory server, two Dovecot mailboxes, an aiosmtpd sink with mandatory
// login, and two simulated modems. Nobody touches the server once it runs:
// its own ticks fetch, decide and deliver. Time is the manual clock; real
// time is only what the peers need to answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "server/ServerRig.h"
#include "settings/record/SettingsFields.h"
#include "support/peers/AlarmPeers.h"

using namespace std::chrono_literals;
using namespace Peers;

namespace {

// The receivers' alarms of the test day, a few minutes before the clock's start.
const QDateTime kAt(QDate(2015, 2, 12), QTime(7, 40, 0));
const char* kScts = "15/02/12,07:40:00+04";

class EndToEnd : public ServerRig {
protected:
  void SetUp() override {
    QString why;
    if (!TAlarmPeers::Available(&why)) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(P.Start(&why)) << why.toStdString();

    ServerRig::SetUp();
    // The same settings the built program gets from the settings tool.
    for (const QString& s : P.Settings()) {
      const qsizetype eq = s.indexOf('=');
      const TSettingField* f = FindSettingField(QStringView(s).left(eq));
      ASSERT_NE(f, nullptr) << s.toStdString();
      ASSERT_EQ(SetSettingFromText(S->AppConfig, *f, s.mid(eq + 1)), QString()) << s.toStdString();
    }
    S->PopulateSettings();
    // The simulators answer at once; a loaded machine must not turn a slow
    // answer into a modem time-out while the manual clock runs ahead.
    for (TDevGSM* m : {S->GSMin.get(), S->GSMout.get()}) m->SetFrameTimeout(60000);
    S->SetStarted(true);
  }
  void TearDown() override {
    S.reset();
    P.Stop();
  }

  void Tick() {
    S->RefreshTimerTimer();
    S->SMTPTimerTimer();
  }
  // Runs the server unattended until pred holds: the manual clock moves in
  // steps of 200 ms (both timers tick on every whole second) while the peers
  // get real time to answer. False after `seconds` simulated seconds.
  bool RunUntil(const std::function<bool()>& pred, int seconds = 120) {
    for (int step = 0; step < seconds * 5; ++step) {
      if (MainThread::WaitUntil(pred, 10ms)) return true;
      FClock.Advance(200);
      for (TDevGSM* m : {S->GSMin.get(), S->GSMout.get()}) m->Wake();
      if (step % 5 == 4) Tick();
    }
    return pred();
  }
  // Moves the clock on to `at` in one step, once both modems have nothing
  // outstanding (an answer awaited across the jump would time out; the
  // server runs on a little until then), and lets both timers tick there.
  bool SkipTo(TDateTime at) {
    auto quiet = [](const TDevGSM& m) { return m.State() == gsmIdle && m.CommandCount() == 0; };
    const bool idle = RunUntil([&] { return quiet(*S->GSMin) && quiet(*S->GSMout); }, 10);
    FClock.Advance(static_cast<uint64_t>((at - FClock.Now()) * 86400000.0));
    Tick();
    return idle;
  }
  // The stored message whose text holds `text`.
  TMessageRow RowWith(const QString& text) {
    for (const TMessageRow& r : Stored())
      if (r.MCONTENT.contains(text)) return r;
    return {};
  }
  bool AllDecided() {
    const auto rows = Stored();
    return std::none_of(rows.begin(), rows.end(), [](const TMessageRow& r) {
      return r.MSTATUS == msNew || r.MSTATUS == msSending;
    });
  }

  TAlarmPeers P;
  TDovecot& Mail = P.Mail;
  TSmtpCapture& Sink = P.Sink;
  gsmsim::Simulator& SimIn = P.SimIn;
  gsmsim::Simulator& SimOut = P.SimOut;
};

TEST_F(EndToEnd, AnAlarmEmailInTheMailboxReachesTheEntitledUserByEmail) {
  Mail.Deliver(kMailbox, AlarmMail(kAt));
  ASSERT_TRUE(RunUntil([&] { return Sink.MessageCount() >= 1; }));
  ASSERT_TRUE(RunUntil([&] {
    const auto rows = Stored();
    return rows.size() == 1 && rows[0].MSTATUS == msSent;
  }));
  EXPECT_EQ(Mail.MessageCount(kMailbox), 0);
  const auto rows = Stored();
  EXPECT_EQ(rows[0].MTYPE, mtEmail);
  EXPECT_EQ(S->DBM()->GetHistoryUsers(rows[0].ID).size(), 1u);

  const auto got = Sink.Messages();
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].MailFrom, kSmtpUser);
  EXPECT_EQ(got[0].RcptTos, QList<QByteArray>{kJaneEmail});
  const QByteArray& mail = got[0].Content;
  const QByteArray head = mail.left(mail.indexOf("\r\n\r\n"));
  EXPECT_TRUE(head.contains("Subject: Alarm LOW Report")) << head.constData();
  EXPECT_TRUE(head.contains("From: \"North\"<alarms@server.test>")) << head.constData();
  EXPECT_TRUE(head.contains("To: jane@x.test")) << head.constData();
  const QByteArray body = mail.mid(mail.indexOf("\r\n\r\n") + 4);
  EXPECT_TRUE(body.contains("Frequency: 98.50")) << body.constData();
  EXPECT_TRUE(body.contains("Alarm State: LOW")) << body.constData();

  // The directory came from its server on the first tick.
  EXPECT_EQ(P.Directory->Requests(), 1);
  EXPECT_EQ(FView.F_lbUsers.Text(), "4");
  EXPECT_TRUE(FView.F_diSC.IsOn());
  // What the operator sees once the queue is empty again.
  EXPECT_TRUE(RunUntil([&] { return FView.F_lbSMTP.Text() == "Idle"; }, 3));
  EXPECT_TRUE(LogLines("SMTP").contains("Connected"));
}

TEST_F(EndToEnd, AnAlarmSMSOnGsmInReachesTheEntitledUserBySMS) {
  SimIn.AddIncomingSms(kReceiverGSM, AlarmSms(kAt), kScts);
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

TEST_F(EndToEnd, AListenRequestFromAUsersPhoneGoesFromGsmInToTheReceiver) {
  SimIn.AddIncomingSms(kJaneGSM, "listen 98,5 North", kScts);
  ASSERT_TRUE(RunUntil([&] { return !SimIn.SentMessages().empty(); }));
  ASSERT_TRUE(RunUntil([&] {
    const auto rows = Stored();
    return rows.size() == 1 && rows[0].MSTATUS == msSent && SimIn.StoredMessages().empty() &&
           S->UnconfirmedSMSCount() == 0;
  }));
  // Rewritten to the keyword, the frequency with two decimals and the
  // requester's number, and sent from GSM In to the receiver's own number.
  const auto sent = SimIn.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, kReceiverGSM);
  EXPECT_EQ(sent[0].text, std::string("North\n:LISTEN 98.50 ") + kJaneGSM);
  EXPECT_TRUE(SimOut.SentMessages().empty());
  const auto rows = Stored();
  EXPECT_EQ(rows[0].MTYPE, mtSMSRequest);
  const auto history = S->DBM()->GetHistoryUsers(rows[0].ID);
  ASSERT_EQ(history.size(), 1u);  // the history names the requester
  EXPECT_EQ(history.front()->UID, "uid-2");
  EXPECT_TRUE(LogLines("Messenger")
                  .contains(QString("Try SMS REDIRECT From:Jane, Msg ID:%1").arg(rows[0].ID)));
}

// Mails that must not reach anybody, each with the status and the line the
// operator finds; the one good alarm, delivered twice, goes out once.
TEST_F(EndToEnd, BounceExpiredUnknownSenderAndDuplicateEndAsTheySay) {
  struct TCase {
    const char* State;  // tells the stored messages apart
    QByteArray Mail;
    TAMessageStatus Status;
    const char* Line;  // on "Messenger"; %1 is the message number
  };
  const TCase cases[] = {
      {"HIGH", AlarmMail(kAt, "98.50", "HIGH", "SN100", "Return-Path: <MAILER-DAEMON>\n"),
       msInvalidHeaders, "INVALID HEADERS - <MAILER-DAEMON> : ID[%1]"},
      {"MUTE", AlarmMail(kAt.addDays(-5), "98.50", "MUTE"), msExpired,
       "FAIL Email [EXPIRED - 5 days old], Msg ID:%1"},
      {"RDS", AlarmMail(kAt, "98.50", "RDS", "SN999"), msUnknownSender,
       "FAIL Email [Unknown Sender], Msg ID:%1"},
      {"LOW", AlarmMail(kAt), msSent, "Try Email To:Jane, Msg ID:%1"},
  };
  for (const TCase& c : cases) Mail.Deliver(kMailbox, c.Mail);
  Mail.Deliver(kMailbox, cases[3].Mail);  // the same alarm once more

  ASSERT_TRUE(RunUntil([&] { return Stored().size() == 4 && AllDecided(); }));
  EXPECT_EQ(Mail.MessageCount(kMailbox), 0);  // every copy left the mailbox
  EXPECT_EQ(LogLines("POP3 Pri").filter("Primary Email: New Email #").size(), 5);
  const QStringList lines = LogLines("Messenger");
  for (const TCase& c : cases) {
    const TMessageRow row = RowWith(QString("reports %1 alarm").arg(c.State));
    EXPECT_EQ(row.MSTATUS, c.Status) << c.State;
    EXPECT_EQ(lines.count(QString(c.Line).arg(row.ID)), 1) << c.State << "\n"
                                                           << lines.join('\n').toStdString();
  }
  ASSERT_TRUE(Sink.WaitMessages(1));
  const auto got = Sink.Messages();
  ASSERT_EQ(got.size(), 1);
  EXPECT_TRUE(got[0].Content.contains("Subject: Alarm LOW Report"));
}

TEST_F(EndToEnd, ARefusingSMTPServerBacksOffAndTheQueuedEmailsGoOutAfterIt) {
  const TDateTime start = FClock.Now();  // the server started here
  Sink.Stop();                           // nothing answers on the SMTP port
  Mail.Deliver(kMailbox, AlarmMail(kAt));
  ASSERT_TRUE(RunUntil([&] { return S->ErroneousSMTP(); }));
  // A refused TCP connect is what the connection reports as failed.
  EXPECT_TRUE(LogLines("SMTP").contains("Unable to Connect"))
      << LogLines("SMTP").join('\n').toStdString();
  EXPECT_EQ(RowWith("reports LOW").MSTATUS, msSending);
  Tick();
  EXPECT_TRUE(FView.F_lbSMTPAfter.Text().startsWith("Erroneous SMTP! 00:14:"))
      << FView.F_lbSMTPAfter.Text().toStdString();

  // An alarm during the back-off is held back for want of the service.
  Mail.Deliver(kMailbox, AlarmMail(kAt.addSecs(60), "98.50", "HIGH"));
  ASSERT_TRUE(RunUntil([&] { return RowWith("reports HIGH").MSTATUS == msNoService; }));
  QString why;
  ASSERT_TRUE(Sink.Restart(&why)) << why.toStdString();  // the server is back

  // Nothing is tried before the back-off ends: 15 minutes counted down, then
  // the label runs on through 23:59:xx.
  ASSERT_TRUE(SkipTo(start + 930.5 / 86400));
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Erroneous SMTP! 23:59:30");
  EXPECT_TRUE(S->ErroneousSMTP());
  EXPECT_TRUE(Sink.AuthLog().isEmpty());
  // After 16 whole minutes the back-off ends; both e-mails go out.
  ASSERT_TRUE(SkipTo(start + 960.5 / 86400));
  EXPECT_FALSE(S->ErroneousSMTP());
  ASSERT_TRUE(RunUntil([&] {
    return RowWith("reports LOW").MSTATUS == msSent && RowWith("reports HIGH").MSTATUS == msSent;
  })) << LogLines("SMTP").join('\n').toStdString()
      << "\n"
      << LogLines("Messenger").join('\n').toStdString() << "\n"
      << RowWith("reports LOW").MSTATUS << RowWith("reports HIGH").MSTATUS << " "
      << FView.F_lbSMTPAfter.Text().toStdString();
  const auto got = Sink.Messages();
  ASSERT_EQ(got.size(), 2);
  for (const char* subject : {"Subject: Alarm LOW Report\r\n", "Subject: Alarm HIGH Report\r\n"})
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](const auto& m) { return m.Content.contains(subject); }),
              1)
        << subject;
  EXPECT_TRUE(LogLines("SMTP").contains("Connected"));
  EXPECT_TRUE(LogLines("Warnings").isEmpty()) << LogLines("Warnings").join('\n').toStdString();
}

TEST_F(EndToEnd, AnSMSThatGsmOutRefusesReconnectsTheModemAndEveryOtherSMSArrives) {
  // One alarm for three users; the modem refuses John's SMS once.
  gsmsim::Fault refuse;
  refuse.kind = gsmsim::FaultKind::ErrorAnswer;
  refuse.command = std::string("+CMGS=\"") + kJohnGSM + "\"";
  refuse.line = "+CMS ERROR: 500";
  refuse.times = 1;
  SimOut.AddFault(refuse);
  SimIn.AddIncomingSms(kReceiverGSM, AlarmSms(kAt, "101.20"), kScts);

  ASSERT_TRUE(RunUntil([&] { return SimOut.SentMessages().size() >= 3; }));
  ASSERT_TRUE(RunUntil([&] { return S->UnconfirmedSMSCount() == 0; }, 10));
  std::vector<std::string> numbers;
  for (const auto& sms : SimOut.SentMessages()) {
    numbers.push_back(sms.number);
    EXPECT_EQ(sms.text.rfind("North\nLOW:", 0), 0u) << sms.text;
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{kJaneGSM, kJohnGSM, kAnnGSM}));

  // The refusal put the modem into its error state: it was disconnected,
  // connected again and initialised anew.
  const QStringList out = LogLines("GSM Out");
  EXPECT_EQ(out.filter("refused").size(), 1) << out.join('\n').toStdString();
  EXPECT_EQ(out.count("Connected"), 2) << out.join('\n').toStdString();
  const auto commands = SimOut.CommandLog();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "+CIMI"), 2);
  const auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MSTATUS, msSent);
  EXPECT_EQ(S->DBM()->GetHistoryUsers(rows[0].ID).size(), 3u);
  EXPECT_TRUE(LogLines("Warnings").isEmpty()) << LogLines("Warnings").join('\n').toStdString();
}

}  // namespace
