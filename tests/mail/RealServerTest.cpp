// The mail clients against real servers on loopback: Dovecot for POP3; two
// SMTP server implementations (aiosmtpd and the npm smtp-server package) with
// mandatory AUTH LOGIN for SMTP. Skipped only when the servers are not
// installed (and the npm package cannot be installed).
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <memory>
#include <vector>

#include "MailRig.h"
#include "QpDecode.h"
#include "_conn/devPop3.h"
#include "_conn/devSMTP.h"
#include "server/util/AnsiCodec.h"
#include "support/ChildProcess.h"
#include "support/Dovecot.h"
#include "support/SmtpCapture.h"

namespace {

// ---- POP3 against Dovecot ------------------------------------------------------

class DovecotPop3Test : public ::testing::Test {
protected:
  // Starts one Dovecot for the whole suite. When Dovecot is absent it returns with Server still
  // null, and SetUp skips every test before Server is touched. A failed start is kept in Started
  // and Error, so each test fails with the reason instead of the suite aborting.
  static void SetUpTestSuite() {
    if (!TDovecot::Available()) return;
    Server = new TDovecot();
    // Each test delivers to and reads from its own user, all with the password "pop-pw", so one
    // test's mail never shows up in another test's session.
    for (const char* u : {"fetch", "limit", "keep", "wrong", "hard"}) Server->AddUser(u, "pop-pw");
    Started = Server->Start(&Error);
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
  }
  // The skip comes before the Started assertion, so a machine without Dovecot reports skips, not
  // failures.
  void SetUp() override {
    if (!TDovecot::Available()) GTEST_SKIP() << "dovecot-core/dovecot-pop3d not installed";
    ASSERT_TRUE(Started) << Error.toStdString();
  }

  // One session as the server runs it; returns the messages handed over.
  std::vector<TPop3MSG> Session(const QString& user, const QString& pass, int limit,
                                bool allowDelete) {
    // Each call builds a fresh rig, so every session starts from a new device. The handler stores
    // a copy of each message and answers the delete question with allowDelete, which decides
    // whether DELE is sent.
    TMailRig<TDevPop3> rig(Server->Port());
    std::vector<TPop3MSG> got;
    rig.Dev->SetOnNewMessage(
        TPOP3NewMessageEvent::Keyed(&got, [&](TDevPop3*, PPop3MSG m, bool& canDelete) {
          got.push_back(*m);
          canDelete = allowDelete;
        }));
    rig.Dev->SetUser(user);
    rig.Dev->SetPass(pass);
    rig.Dev->SetSessionMessagesLimit(limit);
    rig.Connect();
    // A session that does not end within 10 s fails the test, but whatever was handed over by then
    // is still returned.
    EXPECT_TRUE(rig.WaitSessionEnd(10000));
    return got;
  }

  static TDovecot* Server;
  static bool Started;
  static QString Error;
};

TDovecot* DovecotPop3Test::Server = nullptr;
bool DovecotPop3Test::Started = false;
QString DovecotPop3Test::Error;

// Dovecot hands out LF line ends as CR LF.
QString AsReceived(const QByteArray& stored) {
  // Dovecot stores the messages with LF line ends, so "a\nb\n" is expected as "a\r\nb\r\n",
  // decoded with the same code page the client uses for msg.
  QByteArray b = stored;
  b.replace("\n", "\r\n");
  return Ansi::Decode(b);
}

TEST_F(DovecotPop3Test, FetchesAndDeletesRealMessagesIntact) {
  const QList<QByteArray> mails = {
      "From: rx1@site.test\nSubject: RDS alarm\n\nCarrier lost 98.50\n",
      "From: rx2@site.test\nSubject: dots\n\n.\n..two\n.leading\nend\n",
      "From: rx3@site.test\nSubject: 8 bit\n\nStation M\xfcnchen, level = low\n",
  };
  // All three messages are delivered before the session starts, so a single LIST sees them all.
  for (const QByteArray& m : mails) Server->Deliver("fetch", m);
  std::vector<TPop3MSG> got = Session("fetch", "pop-pw", 10, true);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Message numbers follow delivery order, starting at 1.
    EXPECT_EQ(got[i].num, i + 1);
    EXPECT_TRUE(got[i].start.startsWith("+OK")) << got[i].start.toStdString();
    EXPECT_EQ(got[i].msg, AsReceived(mails[i]));
    // LIST counts the octets of the message as stored: with the
    // transparency dots removed the text must have exactly that size.
    EXPECT_EQ(Ansi::Encode(got[i].msg).size(), got[i].len);
  }
  // A count of 0 shows that every DELE was accepted and that the QUIT made the deletions take
  // effect.
  EXPECT_EQ(Server->MessageCount("fetch"), 0) << Server->LogText().toStdString();
}

TEST_F(DovecotPop3Test, SessionLimitLeavesTheRestForLaterSessions) {
  for (int i = 1; i <= 5; ++i)
    Server->Deliver("limit", QString("Subject: n%1\n\nbody %1\n").arg(i).toLatin1());
  std::vector<QString> subjects;
  for (int session = 0; session < 3; ++session) {
    // With a limit of 2 the sessions take 2, 2 and 1 messages, which leaves max(0, 5 - 2(k+1)) on
    // the server after session k: 3, then 1, then 0.
    std::vector<TPop3MSG> got = Session("limit", "pop-pw", 2, true);
    // The first line of each message is its Subject header, which is enough to tell the five
    // apart.
    for (const TPop3MSG& m : got) subjects.push_back(m.msg.section("\r\n", 0, 0));
    EXPECT_EQ(Server->MessageCount("limit"), std::max(0, 5 - 2 * (session + 1)));
  }
  EXPECT_EQ(subjects, (std::vector<QString>{"Subject: n1", "Subject: n2", "Subject: n3",
                                            "Subject: n4", "Subject: n5"}));
}

TEST_F(DovecotPop3Test, NothingIsDeletedWithoutTheIntakesConsent) {
  Server->Deliver("keep", "Subject: a\n\nx\n");
  Server->Deliver("keep", "Subject: b\n\ny\n");
  // The second session sees the same two messages, which proves the first one deleted nothing it
  // was not allowed to.
  EXPECT_EQ(Session("keep", "pop-pw", 10, false).size(), 2u);
  EXPECT_EQ(Session("keep", "pop-pw", 10, false).size(), 2u);
  EXPECT_EQ(Server->MessageCount("keep"), 2);
}

TEST_F(DovecotPop3Test, WrongPasswordEndsTheSessionWithNothingFetched) {
  Server->Deliver("wrong", "Subject: a\n\nx\n");
  // A rejected PASS yields no messages, and the one message stays on the server.
  EXPECT_TRUE(Session("wrong", "not-the-pw", 10, true).empty());
  EXPECT_EQ(Server->MessageCount("wrong"), 1);
}

TEST_F(DovecotPop3Test, HardMessagesStayOnTheServerWhileTheRestIsFetched) {
  // 1 and 5 are ordinary; 2 has a 2 MB line (over the line cap), 3 is above
  // the size limit, 4 cannot be read by the server (it refuses RETR).
  const QByteArray longLine(2 * 1024 * 1024, 'y');
  // The 4 MB body is over the 3 MB limit set below. The 2 MB line is under that limit but over the
  // line cap, so these two exercise different skip reasons.
  const QList<QByteArray> mails = {
      "Subject: one\n\nfirst\n",
      "Subject: long line\n\n" + longLine + "\nend\n",
      "Subject: big\n\n" + QByteArray(4 * 1024 * 1024, 'z') + "\n",
      "Subject: unreadable\n\nx\n",
      "Subject: five\n\nlast\n",
  };
  QStringList names;
  // Deliver returns the stored file name, and names[3] is the fourth message, the one made
  // unreadable below.
  for (const QByteArray& m : mails) names << Server->Deliver("hard", m);
  // A file the server can list but not read: its sizes are in its name (as
  // Dovecot writes them itself), so only RETR needs its content.
  QDirIterator it(Server->Folder(), {names[3]}, QDir::Files, QDirIterator::Subdirectories);
  ASSERT_TRUE(it.hasNext());
  const QString path = it.next();
  // S= is the stored size and W= the size with CR LF line ends. For "Subject: unreadable\n\nx\n"
  // that is 23 bytes with 3 LFs, so S=23 and W=26.
  const QString sized = QString("%1,S=%2,W=%3")
                            .arg(path)
                            .arg(mails[3].size())
                            .arg(mails[3].size() + mails[3].count('\n'));
  ASSERT_TRUE(QFile::rename(path, sized));
  // Removing every permission lets the server still list the file from its name but fail to read
  // it, so RETR 4 is refused.
  ASSERT_TRUE(QFile::setPermissions(sized, QFileDevice::Permissions()));

  TMailRig<TDevPop3> rig(Server->Port());
  std::vector<QString> got;
  std::vector<std::pair<int32_t, Tpop3Skip>> skipped;
  rig.Dev->SetOnNewMessage(
      TPOP3NewMessageEvent::Keyed(&got, [&](TDevPop3*, PPop3MSG m, bool& canDelete) {
        got.push_back(m->msg.section("\r\n", 0, 0));
        canDelete = true;
      }));
  rig.Dev->SetOnMessageSkipped(TPOP3MessageSkippedEvent::Keyed(
      &skipped, [&](TDevPop3*, PPop3MSG m, Tpop3Skip why, const QString&) {
        skipped.push_back({m->num, why});
      }));
  rig.Dev->SetUser("hard");
  rig.Dev->SetPass("pop-pw");
  // The 3 MB limit applies to the LIST size. The 4 MB message is reported as too large without a
  // RETR, while the 2 MB-line message is retrieved and then cut.
  rig.Dev->SetMaxMessageSize(3 * 1024 * 1024);
  rig.Connect();
  ASSERT_TRUE(rig.WaitSessionEnd(20000));
  EXPECT_EQ(got, (std::vector<QString>{"Subject: one", "Subject: five"}));
  // Skips are reported in mailbox order, each with its own reason.
  EXPECT_EQ(skipped, (std::vector<std::pair<int32_t, Tpop3Skip>>{
                         {2, pop3SkipCut}, {3, pop3SkipTooLarge}, {4, pop3SkipRefused}}))
      << Server->LogText().toStdString();
  // What was skipped is still there, the long line whole.
  const QList<QByteArray> left = Server->Messages("hard");
  // Exactly messages 2, 3 and 4 remain. The first is compared byte for byte to prove the long line
  // is whole, and the second only by size.
  ASSERT_EQ(left.size(), 3);
  EXPECT_EQ(left[0], mails[1]);
  EXPECT_EQ(left[1].size(), mails[2].size());
}

// ---- SMTP against aiosmtpd ------------------------------------------------------

struct TParsed {
  // Keyed by header name, so a later header with the same name overwrites an earlier one.
  QMap<QByteArray, QByteArray> Headers;
  QByteArray Body;
};

// Splits the message at its first blank line. Each header line loses a trailing CR and is kept
// only when it has a name before ": ". The body is everything after the CR LF CR LF.
TParsed Parse(const QByteArray& content) {
  TParsed p;
  qsizetype split = content.indexOf("\r\n\r\n");
  for (const QByteArray& line : content.left(split).split('\n')) {
    QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
    qsizetype colon = l.indexOf(": ");
    if (colon > 0) p.Headers[l.left(colon)] = l.mid(colon + 2);
  }
  p.Body = content.mid(split + 4);
  return p;
}

// The parameter picks the server implementation. Each test starts its own capture server for user
// "mailer" with "smtp-pw" and is skipped, with the reason, where that server is unavailable.
class SmtpCaptureTest : public ::testing::TestWithParam<TSmtpImpl> {
protected:
  void SetUp() override {
    QString why;
    if (!TSmtpCapture::Available(GetParam(), &why)) GTEST_SKIP() << why.toStdString();
    Server = std::make_unique<TSmtpCapture>("mailer", "smtp-pw", GetParam());
    QString err;
    ASSERT_TRUE(Server->Start(&err)) << err.toStdString();
  }

  // The password is a parameter so a wrong one can be tried. Every sent event appends one vector
  // of IDs to Reports, and every refusal adds the ID and recipient to Refused and the server's
  // reply to RefusedReplies.
  std::unique_ptr<TMailRig<TDevSMTP>> Rig(const QString& pass) {
    auto rig = std::make_unique<TMailRig<TDevSMTP>>(Server->Port());
    rig->Dev->SetUser("mailer");
    rig->Dev->SetPass(pass);
    rig->Dev->SetHeloName("nv5200.test");
    rig->Dev->SetMailAgent("NV5200 Alarm Server");
    rig->Dev->SetSessionMessagesLimit(10);
    rig->Dev->SetOnSMTPMessagesSent(TSMTPMessagesSentEvent::Keyed(
        &Reports, [this](TDevSMTP*, const std::vector<TsmtpMSG*>& msgs) {
          std::vector<int32_t> ids;
          for (const TsmtpMSG* m : msgs) ids.push_back(m->mID);
          Reports.push_back(ids);
        }));
    rig->Dev->SetOnSMTPMessageRefused(TSMTPMessageRefusedEvent::Keyed(
        &Refused, [this](TDevSMTP*, TsmtpMSG* m, const QString& rcpt, const QString& reply) {
          Refused.push_back({m->mID, rcpt});
          RefusedReplies << reply;
        }));
    return rig;
  }

  std::unique_ptr<TSmtpCapture> Server;
  std::vector<std::vector<int32_t>> Reports;
  std::vector<std::pair<int32_t, QString>> Refused;
  QStringList RefusedReplies;
};

// The id also fixes uUID and the subject "Alarm <id>", which later tests use to tell stored copies
// apart.
std::unique_ptr<TsmtpMSG> Mail(int32_t id, const QString& to, const QString& body = "Alarm") {
  auto m = std::make_unique<TsmtpMSG>();
  m->mID = id;
  m->uUID = QString("user-%1").arg(id);
  m->hFrom = "alarm@station.test";
  m->hTo = to;
  m->hSubject = QString("Alarm %1").arg(id);
  m->Body = body;
  return m;
}

TEST_P(SmtpCaptureTest, DeliversABatchWithHeadersRecipientsAndBodyIntact) {
  auto rig = Rig("smtp-pw");
  // The bodies hold lines that start with dots, a non-ASCII letter, " = " and a 100-character run,
  // so dot-stuffing, the code page and quoted-printable soft breaks are all exercised.
  std::vector<QString> bodies = {
      QStringLiteral("Alarm on 98.50\r\n.\r\n.leading dot\r\nStation München, level = low\r\n") +
          QString(100, QChar('x')),
      QStringLiteral("Second alarm"),
      QStringLiteral("Third alarm\r\n..\r\nend"),
  };
  for (int i = 0; i < 3; ++i) {
    auto m = std::make_unique<TsmtpMSG>();
    m->mID = 10 + i;
    m->hFrom = "alarm@station.test";
    // The first message has two recipients separated by ";". Both go to RCPT TO, but the To header
    // checked below shows only the first.
    m->hTo = i == 0 ? "ops@x.test;boss@y.test" : QString("user%1@x.test").arg(i);
    m->hSubject = QString("RDS alarm %1").arg(i);
    m->Body = bodies[i];
    // Only the second message gets a From alias, a Reply-To and an hID, and the headers these
    // produce are checked at the end.
    if (i == 1) {
      m->hFromAlias = "Alarm Server";
      m->hReplyTo = "desk@x.test";
      m->hReplyToAlias = "Help Desk";
      m->hID = "12345@nv5200.test";
    }
    rig->Dev->PushMessage(std::move(m));
  }
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  ASSERT_TRUE(Server->WaitMessages(3));
  // A single report holding all three IDs shows the whole batch went out in one session.
  EXPECT_EQ(Reports, (std::vector<std::vector<int32_t>>{{10, 11, 12}}));
  EXPECT_EQ(rig->Dev->Count(), 0);
  EXPECT_EQ(Server->AuthLog(), QStringList{"LOGIN mailer ok"});

  const QList<TSmtpCapture::TCaptured> got = Server->Messages();
  ASSERT_EQ(got.size(), 3);
  EXPECT_EQ(got[0].RcptTos, (QList<QByteArray>{"ops@x.test", "boss@y.test"}));
  EXPECT_EQ(got[1].RcptTos, QList<QByteArray>{"user1@x.test"});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].MailFrom, "alarm@station.test");
    EXPECT_EQ(got[i].Login, "mailer");
    TParsed p = Parse(got[i].Content);
    EXPECT_EQ(p.Headers["To"], i == 0 ? "ops@x.test" : QString("user%1@x.test").arg(i).toLatin1());
    EXPECT_EQ(p.Headers["Subject"], QString("RDS alarm %1").arg(i).toLatin1());
    EXPECT_EQ(p.Headers["X-Mailer"], "NV5200 Alarm Server");
    EXPECT_EQ(p.Headers["MIME-Version"], "1.0");
    EXPECT_EQ(p.Headers["Content-Type"], "text/plain; charset=windows-1252");
    EXPECT_EQ(p.Headers["Content-Transfer-Encoding"], "quoted-printable");
    EXPECT_TRUE(
        QRegularExpression("^\\w{3}, \\d{1,2} \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}$")
            .match(QString::fromLatin1(p.Headers["Date"]))
            .hasMatch())
        << p.Headers["Date"].toStdString();
    // What the server stored decodes to exactly the text that was pushed.
    EXPECT_EQ(Ansi::Decode(QpDecode(p.Body)), bodies[i] + "\r\n");
    // Splitting on LF leaves the CR on each line, so 77 means at most 76 encoded characters per
    // line.
    for (const QByteArray& line : p.Body.split('\n')) EXPECT_LE(line.size(), 77);
  }
  // Without an alias, From is the bare address.
  EXPECT_EQ(Parse(got[0].Content).Headers["From"], "alarm@station.test");
  TParsed second = Parse(got[1].Content);
  EXPECT_EQ(second.Headers["From"], "\"Alarm Server\"<alarm@station.test>");
  EXPECT_EQ(second.Headers["Reply-To"], "\"Help Desk\" <desk@x.test>");
  EXPECT_EQ(second.Headers["Message-Id"], "<12345@nv5200.test>");
}

TEST_P(SmtpCaptureTest, RefusedLoginSendsNothingAndKeepsTheMessages) {
  auto rig = Rig("wrong-pw");
  auto m = std::make_unique<TsmtpMSG>();
  m->mID = 1;
  m->hFrom = "alarm@station.test";
  m->hTo = "ops@x.test";
  m->Body = "x";
  rig->Dev->PushMessage(std::move(m));
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  // The sent event still fires once, with an empty list, and the message stays queued.
  EXPECT_EQ(Reports, (std::vector<std::vector<int32_t>>{{}}));
  EXPECT_EQ(rig->Dev->Count(), 1);
  EXPECT_EQ(Server->MessageCount(), 0);
  EXPECT_EQ(Server->AuthLog(), QStringList{"LOGIN mailer fail"});
}

// Reads the headers of a stored message with Python's email package, which
// decodes encoded words: returns subject, From and Reply-To display names and
// addresses.
QJsonObject DecodedByPythonEmail(const QByteArray& content) {
  // The script reads the stored message from stdin and prints JSON with the decoded subject, the
  // display names and addresses of From and Reply-To, and the number of defects Python found.
  const char* script =
      "import email, email.policy, json, sys\n"
      "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
      "f = m['From'].addresses[0]; r = m['Reply-To'].addresses[0]\n"
      "print(json.dumps({'subject': str(m['Subject']), 'from_name': f.display_name,\n"
      "  'from_addr': f.addr_spec, 'reply_name': r.display_name, 'reply_addr': r.addr_spec,\n"
      "  'defects': len(m['Subject'].defects) + len(m.defects)}))\n";
  TChildProcess::TOptions options;
  // Stderr is thrown away. A failed run gives empty output, hence an empty object, which the
  // caller's isEmpty check catches.
  options.StderrFile = "/dev/null";
  const TChildProcess::TResult r = TChildProcess::Run("/usr/bin/python3", {"-c", script},
                                                      std::chrono::seconds(10), options, content);
  return QJsonDocument::fromJson(r.Output).object();
}

TEST_P(SmtpCaptureTest, NonAsciiHeadersAreDecodedBackExactlyByPythonsEmailPackage) {
  auto rig = Rig("smtp-pw");
  // Code-page text: umlauts, an en dash, a euro sign, quotes and "=?" that
  // must not be taken for an encoded word; long enough to be folded.
  const QString subject = QString::fromUtf8(
      "Störung \"Köln\" – Sender 98,5 MHz ausgefallen, Pegel −? nein: 5 € =?x?= "
      "Ersatzsender Süd übernimmt, bitte prüfen");
  // Characters the code page cannot hold do not survive the round trip, so the expected subject is
  // the round-tripped text, not the original.
  const QString subjectInCodePage = Ansi::Decode(Ansi::Encode(subject));
  auto m = Mail(1, "ops@x.test");
  m->hSubject = subject;
  m->hFromAlias = QString::fromUtf8("Gruppe Köln");
  m->hReplyTo = "desk@x.test";
  m->hReplyToAlias = QString::fromUtf8("Büro Süd, Leitstelle");
  rig->Dev->PushMessage(std::move(m));
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  ASSERT_TRUE(Server->WaitMessages(1));
  const QByteArray content = Server->Messages()[0].Content;
  // Only ASCII in the header block.
  const QByteArray head = content.left(content.indexOf("\r\n\r\n"));
  // Every header byte must be below 128, so all non-ASCII text has to be carried in encoded words.
  for (char c : head) EXPECT_LT(static_cast<unsigned char>(c), 128) << head.toStdString();
  const QJsonObject d = DecodedByPythonEmail(content);
  ASSERT_FALSE(d.isEmpty()) << content.toStdString();
  EXPECT_EQ(d["subject"].toString(), subjectInCodePage);
  EXPECT_EQ(d["from_name"].toString(), QString::fromUtf8("Gruppe Köln"));
  EXPECT_EQ(d["from_addr"].toString(), "alarm@station.test");
  EXPECT_EQ(d["reply_name"].toString(), QString::fromUtf8("Büro Süd, Leitstelle"));
  EXPECT_EQ(d["reply_addr"].toString(), "desk@x.test");
  // Zero defects means Python found the folding and the encoded words well formed.
  EXPECT_EQ(d["defects"].toInt(), 0);
}

TEST_P(SmtpCaptureTest, RefusedRecipientsAreReportedTheOthersServedAndTheSessionEndsWithQuit) {
  auto rig = Rig("smtp-pw");
  rig->Dev->PushMessage(Mail(1, "ops@x.test;refuse-me@x.test"));
  rig->Dev->PushMessage(Mail(2, "refuse-too@x.test"));
  rig->Dev->PushMessage(Mail(3, "boss@y.test"));
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  ASSERT_TRUE(Server->WaitMessages(2));
  // Message 1 is still sent to its accepted recipient. Message 2, whose only recipient is refused,
  // is not reported as sent, yet it leaves the queue like the others (Count is 0).
  EXPECT_EQ(Reports, (std::vector<std::vector<int32_t>>{{1, 3}}));
  EXPECT_EQ(Refused, (std::vector<std::pair<int32_t, QString>>{{1, "refuse-me@x.test"},
                                                               {2, "refuse-too@x.test"}}));
  // Each refusal passes on the server's own reply, expected here to be a 550.
  for (const QString& r : RefusedReplies) EXPECT_TRUE(r.startsWith("550")) << r.toStdString();
  EXPECT_EQ(rig->Dev->Count(), 0);
  const QList<TSmtpCapture::TCaptured> got = Server->Messages();
  ASSERT_EQ(got.size(), 2);
  EXPECT_EQ(got[0].RcptTos, QList<QByteArray>{"ops@x.test"});
  EXPECT_EQ(got[1].RcptTos, QList<QByteArray>{"boss@y.test"});
  // Refused recipients do not cut the session short: it ends with one QUIT.
  EXPECT_EQ(Server->QuitCount(), 1);
}

TEST_P(SmtpCaptureTest, AMessageWhoseAnswerNeverCameIsSentAgainInTheNextSession) {
  // The server stores message 2 but drops the link before answering its end
  // of data: the sender cannot know, so it sends it again (a duplicate
  // rather than a loss).
  auto rig = Rig("smtp-pw");
  rig->Dev->PushMessage(Mail(1, "ops@x.test"));
  // Only this body carries the "X-Test: drop-once" line, so only message 2 meets the drop
  // described above.
  rig->Dev->PushMessage(Mail(2, "ops@x.test", "Transmitter down\r\nX-Test: drop-once\r\nend"));
  rig->Dev->PushMessage(Mail(3, "ops@x.test"));
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  // Only message 1 was confirmed. Messages 2 and 3 stay queued for the next session.
  EXPECT_EQ(Reports, (std::vector<std::vector<int32_t>>{{1}}));
  EXPECT_EQ(rig->Dev->Count(), 2);
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  // Four stored messages: 1 and 2 from the first session, then 2 again and 3 from the second, so
  // the subjects at positions 1 to 3 are Alarm 2, Alarm 2, Alarm 3.
  ASSERT_TRUE(Server->WaitMessages(4));
  EXPECT_EQ(Reports, (std::vector<std::vector<int32_t>>{{1}, {2, 3}}));
  EXPECT_EQ(rig->Dev->Count(), 0);
  EXPECT_TRUE(Refused.empty());
  const QList<TSmtpCapture::TCaptured> got = Server->Messages();
  ASSERT_EQ(got.size(), 4);
  EXPECT_EQ(Parse(got[1].Content).Headers["Subject"], "Alarm 2");
  EXPECT_EQ(Parse(got[2].Content).Headers["Subject"], "Alarm 2");
  EXPECT_EQ(Parse(got[3].Content).Headers["Subject"], "Alarm 3");
  // The first session ended on the dropped link, so only the second one sent QUIT.
  EXPECT_EQ(Server->QuitCount(), 1);
}

// Every SmtpCaptureTest runs once per server implementation, named "aiosmtpd" or "smtpserver" in
// the test name.
INSTANTIATE_TEST_SUITE_P(Servers, SmtpCaptureTest,
                         ::testing::Values(TSmtpImpl::Aiosmtpd, TSmtpImpl::NodeSmtpServer),
                         [](const ::testing::TestParamInfo<TSmtpImpl>& info) {
                           return info.param == TSmtpImpl::Aiosmtpd ? "aiosmtpd" : "smtpserver";
                         });

}  // namespace
