// The notification step driven the way the messenger drives it: copies of
// the recipients and the device, a stored message, its status in and out.
#include <QRegularExpression>

#include "ServerRig.h"
#include "mail/QpDecode.h"
#include "server/util/MainThread.h"
#include "support/SmtpCapture.h"

using namespace std::chrono_literals;

namespace {

// The sender's number is on the first line, followed by the state, the date and time, and the
// frequency with its level. Tests change the date to age the message.
const QString kSMSText = "+4917000001\r\nLOW:\n12.02.15 07:40:00\nFREQ:98.50MHz Lvl:12";
// The date 12.02.15 is what tests replace to make the mail expired or unreadable.
const QString kEmailText =
    "SN100\r\nDate:12.02.15; Time:07:40:00\r\nReceiver reports LOW alarm on, frequency: 98.50 "
    "MHz!\r\n\r\n"
    "Level 12\r\n";

// UID is built from the name, so two users with the same name get the same UID.
TUser User(int id, const QString& name, const QString& gsm, const QString& email = {}) {
  TUser u;
  u.ID = id;
  u.UID = "uid-" + name;
  u.Name = name;
  u.GSM = gsm;
  u.Email = email;
  return u;
}

class NotifyTest : public ServerRig {
protected:
  // Device 7 carries the number that requests are sent to, and group 3 holds a rule for it. Both
  // modems are marked initialised without being connected, so SMS are only queued, never sent.
  void SetUp() override {
    ServerRig::SetUp();
    Dev.ID = 7;
    Dev.SERIAL = "SN100";
    Dev.GSM = "+4917000001";
    *S->DMgr.AddDevice(7) = Dev;
    TGroup* g = S->GMgr.AddGroup(3);
    // The name is longer than 20 characters, so the SMS tests see it cut and the e-mail test sees
    // it whole in From.
    g->Name = "NORTH TRANSMITTERS AREA ONE";
    g->AddGroupRule(30)->DID = 7;
    g->GetGroupRule(0)->GID = 3;
    S->GSMInStat.Initialized = true;
    S->GSMOutStat.Initialized = true;
    // This is the mailbox the server reads; an e-mail user with this same address is refused in
    // the SMTP test below.
    S->AppConfig.POP31_User.Set(QString("alarms@server.test"));
  }

  // Headers and content are joined by an empty line. AddMessage gives the message its ID, which
  // the returned copy carries.
  TCustomMessage Stored(TAMessageType type, const QString& headers, const QString& content) {
    TCustomMessage m(type);
    m.LoadFromString(headers + "\r\n\r\n" + content);
    m.Status = msNew;
    S->DBM()->AddMessage(&m);
    return m;
  }
  TCustomMessage StoredSMS(const QString& content = kSMSText) {
    return Stored(mtSMS, "15/02/12,07:40:00+04,SN100", content);
  }
  TCustomMessage StoredEmail(const QString& content = kEmailText,
                             const QString& headers = "Subject: Alarm") {
    return Stored(mtEmail, headers, content);
  }

  // The status is seeded from the message, and the value the notification step leaves in it is
  // returned, as the messenger would store it.
  TAMessageStatus Send(const std::vector<TUser>& users, TCustomMessage& msg, const TDev* dev) {
    TAMessageStatus st = msg.Status;
    S->MessengerMessageSend(users, dev, msg, st);
    return st;
  }

  // The SMS queued for a number; its identifier is the number of its history
  // row (0 when there is none).
  int32_t Pending(TDevGSM* modem, const QString& number, TSimpleSMS& sms) {
    // Tries identifiers 1 to 100 and returns the first pending SMS whose number matches, compared
    // as Latin-1 bytes.
    for (int32_t id = 1; id <= 100; ++id)
      if (modem->PendingSMS(id, sms) && sms.Number == number.toLatin1()) return id;
    return 0;
  }
  int HistoryRows(const TUser& u) {
    return static_cast<int>(S->DBM()->QueryUserMessages(u.UID).size());
  }

  TDev Dev;
};

// With permit 44, Dieter's +49 number is restricted, so a send to him alone gives msNoRecipients.
TEST_F(NotifyTest, SMSGoOnlyToUsableAndPermittedNumbers) {
  S->AppConfig.GSM_PERMIT.Set(QString("44"));
  TCustomMessage msg = StoredSMS();
  const int id = msg.ID;
  const TUser de = User(1, "Dieter", "+4917111111");
  const TUser uk = User(2, "Jane", "+447700900123");
  const TUser none = User(3, "Nobody", "");
  const TUser bad = User(4, "Bad", "0049 17");

  EXPECT_EQ(Send({de}, msg, &Dev), msNoRecipients);
  // Queued, not yet confirmed by the modem.
  EXPECT_EQ(Send({de, uk, none, bad}, msg, &Dev), msSending);

  const QString n = QString::number(id);
  // Every user gets a Try line before any reason. Dieter's pair appears twice because both sends
  // tried him.
  EXPECT_EQ(LogLines("Messenger"),
            (QStringList{
                "Try SMS To:Dieter, Msg ID:" + n, "Dieter has RESTRICTED GSM NUMBER: +4917111111",
                "Try SMS To:Dieter, Msg ID:" + n, "Dieter has RESTRICTED GSM NUMBER: +4917111111",
                "Try SMS To:Jane, Msg ID:" + n, "Try SMS To:Nobody, Msg ID:" + n,
                "User \"Nobody\" has NO GSM NUMBER", "Try SMS To:Bad, Msg ID:" + n,
                "Bad has INVALID GSM NUMBER: 0049 17"}));
  // One SMS, its history row written at queueing; the group's name (cut to
  // 20 characters) heads the text, in the modem's set (PCCP437 by default).
  EXPECT_EQ(HistoryRows(de), 0);
  EXPECT_EQ(HistoryRows(uk), 1);
  TSimpleSMS sms;
  ASSERT_GT(Pending(S->GSMout.get(), uk.GSM, sms), 0);
  EXPECT_EQ(sms.Number, "+447700900123");
  // The text is rebuilt from the stored content, not copied: the prefix, then the state with date
  // and time, then the frequency and level.
  EXPECT_EQ(sms.Body, "NORTH TRANSMITTERS A\nLOW:12.02.15 07:40:00\n98.50MHz:12");
}

// The number's first character is skipped and the rest must begin with the permit. So "0447"
// passes "44", "+49" fails "4917" for being shorter, and an empty permit lets every number
// through.
TEST_F(NotifyTest, ThePermitIgnoresTheFirstCharacter) {
  struct {
    const char* permit;
    const char* number;
    bool ok;
  } cases[] = {{"", "+4917", true},  {"44", "+4477", true}, {"44", "+4917", false},
               {"44", "0447", true}, {"44", "+44", true},   {"4917", "+49", false}};
  for (const auto& c : cases) {
    S->AppConfig.GSM_PERMIT.Set(QString(c.permit));
    EXPECT_EQ(S->IsNumberPermitted(c.number), c.ok) << c.permit << " " << c.number;
  }
}

TEST_F(NotifyTest, MessagesThatCannotBeSentSayWhy) {
  // Ages count back from 12.02.15, the date of the fresh texts. So 01.02.15 is 11 days old and
  // 10.02.15 is 2, both over a retention of 1.
  S->AppConfig.POP3_MessageRetention = 1;
  TCustomMessage decided = StoredSMS();
  // A status the messenger already decided is kept and only logged.
  decided.Status = msUnknownFreq;
  // A Return-Path of MAILER-DAEMON makes the headers invalid.
  TCustomMessage bounce = StoredEmail(kEmailText, "Return-Path: <MAILER-DAEMON>\r\nSubject: x");
  TCustomMessage oldMail = StoredEmail(QString(kEmailText).replace("12.02.15", "01.02.15"));
  // A date that does not parse also counts as expired, logged as ERR DATE.
  TCustomMessage badDate = StoredEmail(QString(kEmailText).replace("12.02.15", "xx.02.15"));
  TCustomMessage oldSMS = StoredSMS(QString(kSMSText).replace("12.02.15", "10.02.15"));
  const std::vector<TUser> users{User(2, "Jane", "+447700900123", "jane@x.test")};

  struct {
    TCustomMessage* msg;
    TAMessageStatus status;
    QString line;
  } cases[] = {
      {&decided, msUnknownFreq, "FAIL SMS [Unknown Freq], Msg ID:%1"},
      {&bounce, msInvalidHeaders, "INVALID HEADERS - <MAILER-DAEMON> : ID[%1]"},
      {&oldMail, msExpired, "FAIL Email [EXPIRED - 11 days old], Msg ID:%1"},
      {&badDate, msExpired, "FAIL Email [ERR DATE], Msg ID:%1"},
      {&oldSMS, msExpired, "FAIL SMS [EXPIRED - 2 days old], Msg ID:%1"},
  };
  QStringList expected;
  for (auto& c : cases) {
    EXPECT_EQ(Send(users, *c.msg, &Dev), c.status) << c.line.toStdString();
    expected << c.line.arg(c.msg->ID);
  }
  EXPECT_EQ(LogLines("Messenger"), expected);
  // None of the refused messages writes a history row.
  EXPECT_EQ(HistoryRows(users[0]), 0);
}

TEST_F(NotifyTest, AlarmSMSWaitForGSMOutAndGoOnceItIsUp) {
  // Without GSM Out the alarm waits as msNoService and writes no history. The same message goes
  // through once the modem is up.
  S->GSMOutStat.Initialized = false;
  TCustomMessage msg = StoredSMS();
  const std::vector<TUser> users{User(2, "Jane", "+447700900123")};
  EXPECT_EQ(Send(users, msg, &Dev), msNoService);
  EXPECT_EQ(HistoryRows(users[0]), 0);
  S->GSMOutStat.Initialized = true;
  EXPECT_EQ(Send(users, msg, &Dev), msSending);
  EXPECT_EQ(HistoryRows(users[0]), 1);
}

TEST_F(NotifyTest, ARequestIsSentFromGSMInToTheReceiverWithTheGroupPrefix) {
  // As the messenger rewrote it: keyword, frequency, requester's number.
  TCustomMessage msg = StoredSMS("+4917222222\r\nlisten 98,5 north transmitters area one");
  // Type and content are set as the messenger leaves a request: keyword, frequency and the
  // requester's number.
  msg.SetMType(mtSMSRequest);
  msg.SetContent("LISTEN 98.50 +4917222222");
  const TUser requester = User(5, "Rita", "+4917222222");

  // A request depends on GSM In rather than GSM Out.
  S->GSMInStat.Initialized = false;
  EXPECT_EQ(Send({requester}, msg, &Dev), msNoService);
  S->GSMInStat.Initialized = true;
  EXPECT_EQ(Send({requester}, msg, &Dev), msSending);

  EXPECT_EQ(LogLines("Messenger"),
            QStringList{QString("Try SMS REDIRECT From:Rita, Msg ID:%1").arg(msg.ID)});
  TSimpleSMS sms;
  // The SMS goes to the receiver, the history names the requester.
  const int32_t smsID = Pending(S->GSMin.get(), Dev.GSM, sms);
  ASSERT_GT(smsID, 0);
  // The history row belongs to the requester, although the SMS goes to the device's number.
  EXPECT_EQ(HistoryRows(requester), 1);
  // Text := prefix + state + ":" + body; a request has no state part.
  EXPECT_EQ(sms.Body, "NORTH TRANSMITTERS A\n:LISTEN 98.50 +4917222222");
  // Until the modem confirms it, a retry judges it again as the SMS it came in as.
  EXPECT_EQ(StoredRow(msg.ID).MTYPE, mtSMS);
  // The confirmation is what marks the message sent and stores the request type.
  S->SMSConfirmed(smsID);
  EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSent);
  EXPECT_EQ(StoredRow(msg.ID).MTYPE, mtSMSRequest);
}

// Until every notification of a message is confirmed (an SMS by the modem's
// OK, an e-mail by the SMTP server), a restart must send it again: it stays
// msSending.
TEST_F(NotifyTest, AMessageIsSentOnlyWhenEveryNotificationIsConfirmed) {
  // The same rule is checked for an SMS, confirmed by its identifier, and for an e-mail, confirmed
  // by message ID and user UID.
  for (const bool sms : {true, false}) {
    SCOPED_TRACE(sms ? "SMS" : "e-mail");
    // The tag makes the names, and so the UIDs, differ between the two rounds.
    const QString tag = sms ? "s" : "e";
    TCustomMessage msg = sms ? StoredSMS() : StoredEmail();
    const std::vector<TUser> users{User(2, "Jane" + tag, "+447700900123", "jane@x.test"),
                                   User(3, "Kim" + tag, "+447700900124", "kim@x.test")};
    // As the messenger stores the outcome.
    msg.Status = Send(users, msg, &Dev);
    EXPECT_EQ(msg.Status, msSending);
    // Storing msSending leaves one open notification per user.
    S->MessengerAlterMessage(&msg);
    EXPECT_EQ(S->UnconfirmedNotifications(msg.ID), 2);

    const auto confirm = [&](const TUser& u) {
      if (sms) {
        TSimpleSMS held;
        const int32_t id = Pending(S->GSMout.get(), u.GSM, held);
        ASSERT_GT(id, 0);
        S->SMSConfirmed(id);
      } else {
        TsmtpMSG sent;
        sent.mID = msg.ID;
        sent.uUID = u.UID;
        sent.uName = u.Name;
        S->SMTPMessagesSent(S->SMTP.get(), {&sent});
      }
    };
    confirm(users[1]);
    // One of the two notifications is confirmed, so the message stays msSending.
    EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSending);
    // The same confirmation twice does not stand for the other one.
    confirm(users[1]);
    EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSending);
    confirm(users[0]);
    EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSent);
    EXPECT_EQ(S->UnconfirmedNotifications(msg.ID), 0);
  }
}

// The modem's confirmation arrives before the messenger stores its msSending decision. Storing
// that older decision must not turn msSent back.
TEST_F(NotifyTest, ConfirmationsBeforeTheDecisionIsStoredAreNotUndone) {
  TCustomMessage msg = StoredSMS();
  const TUser jane = User(2, "Jane", "+447700900123");
  msg.Status = Send({jane}, msg, &Dev);
  TSimpleSMS held;
  S->SMSConfirmed(Pending(S->GSMout.get(), jane.GSM, held));
  EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSent);
  S->MessengerAlterMessage(&msg);
  EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSent);
}

TEST_F(NotifyTest, AConvertedSMSHeldBackIsJudgedAsAnSMSAgain) {
  // SMS2EMAIL turns the SMS into an e-mail, and the failing SMTP leaves that e-mail without a
  // service, so the step answers msNoService.
  S->AppConfig.SMS2EMAIL = true;
  S->SetErroneousSMTP(true);
  TCustomMessage first = StoredSMS();
  const int id = first.ID;
  const std::vector<TUser> users{User(2, "Jane", "+447700900123", "jane@x.test")};
  EXPECT_EQ(Send(users, first, &Dev), msNoService);
  EXPECT_EQ(LogLines("Messenger"),
            QStringList{QString("SMS Converted to EMAIL, Msg ID:%1").arg(id)});
  // The messenger stores the status; the stored text and type stay the SMS's.
  first.Status = msNoService;
  S->MessengerAlterMessage(&first);
  // The stored row keeps mtSMS, so a later fetch rebuilds the SMS rather than the conversion.
  EXPECT_EQ(StoredRow(id).MTYPE, mtSMS);

  // The retry fetches it again as the SMS it is.
  S->SetErroneousSMTP(false);
  // Moving msNoService back to msNew lets MessengerGetMessages fetch the message again.
  S->MessengerResetStatus(msNoService, msNew);
  TMessageList again;
  S->MessengerGetMessages(&again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->MType(), mtSMS);
  EXPECT_EQ(again[0]->Sender(), "+4917000001");
  // The second try converts again and is queued, while the row stays mtSMS until the SMTP
  // confirmation.
  EXPECT_EQ(Send(users, *again[0], &Dev), msSending);
  EXPECT_EQ(StoredRow(id).MTYPE, mtSMS);

  // Confirmed: sent, with its history row, and stored as the e-mail it became.
  TsmtpMSG sent;
  sent.mID = id;
  sent.uUID = users[0].UID;
  sent.uName = users[0].Name;
  // Only this confirmation writes mtEmail, the history row and the last SMTP send time.
  S->SMTPMessagesSent(S->SMTP.get(), {&sent});
  EXPECT_EQ(StoredRow(id).MSTATUS, msSent);
  EXPECT_EQ(StoredRow(id).MTYPE, mtEmail);
  EXPECT_EQ(HistoryRows(users[0]), 1);
  EXPECT_EQ(S->LastSMTPSend(), FClock.Now());
}

TEST_F(NotifyTest, AConfirmationThatCannotBeStoredIsReported) {
  TCustomMessage msg = StoredEmail();
  const TUser jane = User(2, "Jane", "", "jane@x.test");
  EXPECT_EQ(Send({jane}, msg, &Dev), msSending);
  TsmtpMSG sent;
  sent.mID = msg.ID;
  sent.uUID = jane.UID;
  // Storing the confirmation fails, so the row keeps the msNew it was added with and a single
  // warning names the message.
  Store->FailAlter = true;
  S->SMTPMessagesSent(S->SMTP.get(), {&sent});
  EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msNew);
  ASSERT_EQ(LogLines("Warnings").size(), 1);
  EXPECT_TRUE(
      LogLines("Warnings")[0].startsWith(QString("Sent message %1 not recorded: ").arg(msg.ID)));
}

// The e-mails as a real SMTP server receives them, and the completion.
TEST_F(NotifyTest, EmailsCarryEveryFieldAndAreConfirmedBySending) {
  // The capturing server needs Python's aiosmtpd; without it the test is skipped.
  if (!TSmtpCapture::Available()) GTEST_SKIP() << "python3-aiosmtpd not installed";
  TSmtpCapture server("mailer", "smtp-pw");
  QString err;
  ASSERT_TRUE(server.Start(&err)) << err.toStdString();
  S->AppConfig.SMTP_User.Set(QString("mailer@server.test"));
  S->AppConfig.SMTP_Reply.Set(QString("desk@server.test"));
  S->SMTP->SetUser("mailer");
  S->SMTP->SetPass("smtp-pw");
  S->SMTP->SetHeloName("nv5200.test");
  S->SMTP->SetSessionMessagesLimit(10);
  // The session is pointed at the local capture server, using the login the server was started
  // with.
  S->SMTP->Conn()->SetProperties({"127.0.0.1", QString::number(server.Port())});
  S->SMTP->Conn()->SetReconnectTimeout(10);
  S->SMTP->SetSilent(false);

  TCustomMessage msg = StoredEmail();
  // An alarm SMS sent on as e-mail: date, time, state and frequency from the SMS.
  S->AppConfig.SMS2EMAIL = true;
  TCustomMessage sms = StoredSMS();
  const TUser jane = User(2, "Jane", "", "jane@x.test");
  // Self has the POP3 mailbox's own address and is refused, Nobody has no address, and Bad's is
  // not an address, so only Jane receives.
  const TUser same = User(3, "Self", "", "alarms@server.test");
  const TUser none = User(4, "Nobody", "", "");
  const TUser bad = User(5, "Bad", "", "no address");
  EXPECT_EQ(Send({same, jane, none, bad}, msg, &Dev), msSending);
  const QString n = QString::number(msg.ID);
  EXPECT_EQ(LogLines("Messenger"),
            (QStringList{"Try Email To:Self, Msg ID:" + n,
                         "INVALID EMAIL - POP3 SERVER HAS SAME : ID[" + n + "]",
                         "Try Email To:Jane, Msg ID:" + n, "Try Email To:Nobody, Msg ID:" + n,
                         "User \"Nobody\" has NO EMAIL", "Try Email To:Bad, Msg ID:" + n,
                         "Bad has INVALID EMAIL: no address"}));
  EXPECT_EQ(Send({jane}, sms, &Dev), msSending);
  // E-mail history rows are written when the SMTP server takes the mail, not when it is queued.
  EXPECT_EQ(HistoryRows(jane), 0);  // written with the confirmation

  S->SMTP->Connect();
  // Wait serving hand-overs (the session reports through the main thread);
  // the connection's pause before an attempt runs on the held clock.
  ASSERT_TRUE(MainThread::WaitUntil(
      [&] {
        // While the session is down, the held clock moves on so the connection's pause before an
        // attempt can end.
        if (!S->SMTP->Connected()) FClock.Advance(20);
        return server.MessageCount() >= 2;
      },
      5000ms));
  // The server holding both mails does not mean the confirmations are stored yet, so the converted
  // SMS's status is awaited separately.
  ASSERT_TRUE(MainThread::WaitUntil([&] { return StoredRow(sms.ID).MSTATUS == msSent; }, 5000ms));
  EXPECT_EQ(StoredRow(msg.ID).MSTATUS, msSent);
  EXPECT_EQ(StoredRow(sms.ID).MTYPE, mtEmail);
  // Jane has one row per confirmed mail, and Self, who was refused, has none.
  EXPECT_EQ(HistoryRows(jane), 2);
  EXPECT_EQ(HistoryRows(same), 0);

  const auto got = server.Messages();
  ASSERT_EQ(got.size(), 2);
  EXPECT_EQ(got[0].MailFrom, "mailer@server.test");
  EXPECT_EQ(got[0].RcptTos, QList<QByteArray>{"jane@x.test"});
  const QByteArray mail = got[0].Content;
  const qsizetype split = mail.indexOf("\r\n\r\n");
  const QByteArray head = mail.left(split);
  // The full group name, not cut to 20 characters, is the sender's display name, and the address
  // is the SMTP user.
  EXPECT_TRUE(head.contains("From: \"NORTH TRANSMITTERS AREA ONE\"<mailer@server.test>"))
      << head.constData();
  EXPECT_TRUE(head.contains("To: jane@x.test")) << head.constData();
  EXPECT_TRUE(head.contains("Reply-To: desk@server.test")) << head.constData();
  EXPECT_TRUE(head.contains("Subject: Alarm LOW Report")) << head.constData();
  // Message-Id is built from the device serial, the message ID and the message's UIDS.
  EXPECT_TRUE(head.contains(("Message-Id: <SN100." + n + "." + msg.UIDS() + "@2>").toLatin1()))
      << head.constData();
  // The body is quoted-printable; once decoded it lists the alarm fields, then the level line from
  // the stored text.
  EXPECT_EQ(QpDecode(mail.mid(split + 4)).toStdString(),
            // the last line end is the one before the end-of-data dot
            "Date: 12.02.15\r\nTime: 07:40:00\r\nFrequency: 98.50 MHz\r\nAlarm State: "
            "LOW\r\n\r\nLevel 12\r\n\r\n");

  // The converted SMS has the same subject and field order, with date, time, state and frequency
  // taken from the SMS text.
  const QByteArray converted = got[1].Content;
  EXPECT_TRUE(converted.contains("Subject: Alarm LOW Report\r\n")) << converted.constData();
  EXPECT_TRUE(
      converted.contains(("Message-Id: <SN100." + QString::number(sms.ID) + ".").toLatin1()));
  EXPECT_TRUE(
      QpDecode(converted.mid(converted.indexOf("\r\n\r\n") + 4))
          .startsWith(
              "Date: 12.02.15\r\nTime: 07:40:00\r\nFrequency: 98.50 MHz\r\nAlarm State: LOW\r\n"))
      << converted.constData();
}

}  // namespace
