// The SMTP sender against scripted servers: greeting, login, batches within
// the session limit, every failure path, what is reported as sent, and the
// command trace.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <cctype>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "MailRig.h"
#include "_conn/MailText.h"
#include "_conn/devSMTP.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "support/ScriptedPeer.h"
#include "support/TestNames.h"

namespace {

const char* const kUser = "mailer";
const char* const kPass = "pw";

struct TCmdEvent {
  QString Cmd;
  bool IsResponse;
  TsmtpState State;
};

// What the owner saw.
class TSmtpOwner {
public:
  explicit TSmtpOwner(TDevSMTP& dev) {
    dev.SetOnSMTPCommand(TSMTPCommandEvent::Keyed(
        this, [this](TDevSMTP*, const QString& cmd, bool isResponse, TsmtpState state) {
          EXPECT_TRUE(MainThread::IsMainThread());
          Commands.push_back({cmd, isResponse, state});
        }));
    dev.SetOnSMTPMessagesSent(TSMTPMessagesSentEvent::Keyed(
        &Reports, [this](TDevSMTP* d, const std::vector<TsmtpMSG*>& msgs) {
          EXPECT_TRUE(MainThread::IsMainThread());
          EXPECT_EQ(static_cast<size_t>(d->SendQueueCount()), msgs.size());
          std::vector<int32_t> ids;
          for (const TsmtpMSG* m : msgs) ids.push_back(m->mID);
          Reports.push_back(ids);
        }));
    dev.SetOnSMTPMessageRefused(TSMTPMessageRefusedEvent::Keyed(
        &Refused, [this](TDevSMTP*, TsmtpMSG* m, const QString& rcpt, const QString& reply) {
          EXPECT_TRUE(MainThread::IsMainThread());
          Refused.push_back({m->mID, rcpt.toStdString()});
          RefusedReplies.push_back(reply);
        }));
  }
  std::vector<TCmdEvent> Commands;
  std::vector<std::vector<int32_t>> Reports;
  std::vector<std::pair<int32_t, std::string>> Refused;  // message, recipient ("" = all)
  QStringList RefusedReplies;
  bool SawErroneous() const {
    for (const TCmdEvent& e : Commands)
      if (e.State == smtpErroneous) return true;
    return false;
  }
};

std::unique_ptr<TsmtpMSG> Msg(int32_t id, const QString& to = QString()) {
  auto m = std::make_unique<TsmtpMSG>();
  m->mID = id;
  m->hFrom = "alarm@station.test";
  m->hTo = to.isEmpty() ? QString("user%1@x.test").arg(id) : to;
  m->hSubject = QString("Alarm %1").arg(id);
  m->Body = QString("Carrier lost\r\nStation %1").arg(id);
  return m;
}

std::string B64(const char* s) { return Base64Encode(QByteArray(s)).toStdString(); }

void Add(TScript& s, const TScript& more) { s.insert(s.end(), more.begin(), more.end()); }

TScript Ehlo(const std::string& authLine = "250-AUTH LOGIN PLAIN") {
  return {"C: EHLO tester.local", "S: 250-mx.test", "S: " + authLine, "S: 250 HELP"};
}

TScript Login() {
  return {"C: AUTH LOGIN",    "S: 334 VXNlcm5hbWU6",
          "C: " + B64(kUser), "S: 334 UGFzc3dvcmQ6",
          "C: " + B64(kPass), "S: 235 2.7.0 Authentication successful",
          "C: NOOP",          "S: 250 OK"};
}

// The greeting, EHLO with AUTH LOGIN and the login.
TScript Opening() {
  TScript s = {"S: 220 mx.test ESMTP"};
  Add(s, Ehlo());
  Add(s, Login());
  return s;
}

// The envelope and text of Msg(id) as the server must see them, up to DATA.
TScript Envelope(int id, const std::vector<std::string>& rcpts = {}) {
  TScript s = {"C: MAIL FROM:<alarm@station.test>", "S: 250 2.1.0 Ok"};
  std::vector<std::string> r = rcpts;
  if (r.empty()) r.push_back("user" + std::to_string(id) + "@x.test");
  for (const std::string& to : r) {
    s.push_back("C: RCPT TO:<" + to + ">");
    s.push_back("S: 250 2.1.5 Ok");
  }
  s.push_back("C: DATA");
  return s;
}

TScript Text(int id, const std::string& firstTo = "") {
  std::string to = firstTo.empty() ? "user" + std::to_string(id) + "@x.test" : firstTo;
  return {
      "S: 354 End data with <CR><LF>.<CR><LF>",
      "C: From: alarm@station.test",
      "C: To: " + to,
      "C: Subject: Alarm " + std::to_string(id),
      "C: X-Mailer: NV5200 Alarm Server",
      "C~ Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{1,2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}",
      "C: MIME-Version: 1.0",
      "C: Content-Type: text/plain; charset=windows-1252",
      "C: Content-Transfer-Encoding: quoted-printable",
      "C: ",
      "C: Carrier lost",
      "C: Station " + std::to_string(id),
      "C: ."};
}

// A whole accepted message.
TScript Accepted(int id) {
  TScript s = Envelope(id);
  Add(s, Text(id));
  s.push_back("S: 250 2.0.0 Ok: queued");
  return s;
}

const TScript kNormalEnd = {"C: QUIT", "S: 221 Bye"};
const TScript kFailedEnd = {"C: NOOP", "S: 250 OK", "C: QUIT", "S: 221 Bye"};

struct TSmtpCase {
  const char* name;
  TScript script;
  int32_t limit;
  std::vector<QString> pushed;  // recipients of the messages pushed (ids 1, 2, ...)
  std::vector<int32_t> reported;
  int pendingAfter;
  bool erroneous;
  std::vector<std::pair<int32_t, std::string>> refused = {};
};

std::vector<TSmtpCase> Cases() {
  std::vector<TSmtpCase> c;
  {
    TScript s = {"S: 220-mx.test first line", "S: 220-second line", "S: 220 ready"};
    Add(s, Ehlo());
    Add(s, Login());
    Add(s, Accepted(1));
    Add(s, Accepted(2));
    Add(s, kNormalEnd);
    c.push_back({"multi-line greeting: EHLO once after the last line; two messages",
                 s,
                 5,
                 {"", ""},
                 {1, 2},
                 0,
                 false});
  }
  {
    TScript s = {"S: 220 mx.test"};
    Add(s, Ehlo("250-AUTH PLAIN"));
    Add(s, kFailedEnd);
    c.push_back(
        {"AUTH PLAIN only: failure, nothing sent, messages stay", s, 5, {"", ""}, {}, 2, true});
  }
  {
    TScript s = {"S: 220 mx.test"};
    Add(s, Ehlo("250-AUTH PLAIN LOGIN CRAM-MD5"));
    Add(s, Login());
    Add(s, Accepted(1));
    Add(s, kNormalEnd);
    c.push_back({"LOGIN among other mechanisms on one line", s, 5, {""}, {1}, 0, false});
  }
  {
    TScript s = {"S: 220 mx.test"};
    Add(s, Ehlo("250-AUTH=LOGIN"));
    Add(s, Login());
    Add(s, Accepted(1));
    Add(s, kNormalEnd);
    c.push_back({"AUTH=LOGIN form", s, 5, {""}, {1}, 0, false});
  }
  {
    TScript s = {"S: 220 mx.test", "C: EHLO tester.local", "S: 250-mx.test", "S: 250-AUTH LOGIN",
                 "S: 250"};
    Add(s, Login());
    Add(s, Accepted(1));
    Add(s, kNormalEnd);
    c.push_back({"a bare 250 is the last EHLO line", s, 5, {""}, {1}, 0, false});
  }
  {
    TScript s = Opening();
    Add(s, Accepted(1));
    Add(s, Accepted(2));
    Add(s, kNormalEnd);
    c.push_back({"session limit 2 of 5: two sent, three stay",
                 s,
                 2,
                 {"", "", "", "", ""},
                 {1, 2},
                 3,
                 false});
  }
  {
    TScript s = Opening();
    Add(s, Envelope(1, {"a@x.test", "b@y.test", "c@z.test"}));
    Add(s, Text(1, "a@x.test"));
    s.push_back("S: 250 Ok");
    Add(s, kNormalEnd);
    c.push_back({"three recipients: RCPT in order, To names the first",
                 s,
                 5,
                 {"a@x.test;b@y.test;c@z.test"},
                 {1},
                 0,
                 false});
  }
  {
    TScript s = Opening();
    Add(s, Accepted(1));
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 250 Ok", "C: RCPT TO:<a@x.test>", "S: 250 Ok",
            "C: RCPT TO:<b@y.test>", "S: 550 5.1.1 No such user", "C: DATA"});
    Add(s, Text(2, "a@x.test"));
    s.push_back("S: 250 Ok");
    Add(s, Accepted(3));
    Add(s, kNormalEnd);
    c.push_back({"550 on one RCPT: that recipient reported, the others get the message",
                 s,
                 5,
                 {"", "a@x.test;b@y.test", ""},
                 {1, 2, 3},
                 0,
                 false,
                 {{2, "b@y.test"}}});
  }
  {
    TScript s = Opening();
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 250 Ok", "C: RCPT TO:<a@x.test>", "S: 550 no",
            "C: RCPT TO:<b@y.test>", "S: 553 no", "C: RSET", "S: 250 Ok"});
    Add(s, Accepted(2));
    Add(s, kNormalEnd);
    c.push_back({"every recipient refused: each reported, RSET, the next message goes",
                 s,
                 5,
                 {"a@x.test;b@y.test", ""},
                 {2},
                 0,
                 false,
                 {{1, "a@x.test"}, {1, "b@y.test"}}});
  }
  {
    // Refusals in several lines (as large providers send them) are one refusal.
    TScript s = Opening();
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 250 Ok", "C: RCPT TO:<user1@x.test>",
            "S: 550-5.1.1 The account you tried to reach does not exist.",
            "S: 550-5.1.1 Please check the address", "S: 550 5.1.1 for typos.", "C: RSET",
            "S: 250-Ok", "S: 250 flushed"});
    Add(s, Accepted(2));
    Add(s, {"C: QUIT", "S: 221-Bye", "S: 221 closing"});
    c.push_back({"multi-line replies are acted on once, at their last line",
                 s,
                 5,
                 {"", ""},
                 {2},
                 0,
                 false,
                 {{1, "user1@x.test"}}});
  }
  {
    TScript s = Opening();
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 550 5.7.1 sender refused", "C: RSET",
            "S: 250 Ok"});
    Add(s, Accepted(2));
    Add(s, kNormalEnd);
    c.push_back({"550 to MAIL: the message reported, RSET, the next message goes",
                 s,
                 5,
                 {"", ""},
                 {2},
                 0,
                 false,
                 {{1, ""}}});
  }
  {
    TScript s = Opening();
    Add(s, Envelope(1));
    s.push_back("S: 554 5.5.1 no valid recipients");
    Add(s, {"C: RSET", "S: 250 Ok"});
    Add(s, kNormalEnd);
    c.push_back({"554 to DATA: the message reported, RSET", s, 5, {""}, {}, 0, false, {{1, ""}}});
  }
  {
    TScript s = Opening();
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 250 Ok", "C: RCPT TO:<user1@x.test>",
            "S: 452 4.2.2 mailbox full"});
    Add(s, kFailedEnd);
    c.push_back(
        {"452 to RCPT: the message is kept for the next session", s, 5, {"", ""}, {}, 2, true});
  }
  {
    TScript s = Opening();
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 250 Ok", "C: RCPT TO:<user1@x.test>",
            "S: 251 User not local; will forward", "C: DATA"});
    Add(s, Text(1));
    s.push_back("S: 250 Ok");
    Add(s, kNormalEnd);
    c.push_back({"251 accepts the recipient", s, 5, {""}, {1}, 0, false});
  }
  {
    TScript s = Opening();
    Add(s, kNormalEnd);
    c.push_back({"limit 0: login, QUIT, nothing transferred", s, 0, {"", ""}, {}, 2, false});
  }
  {
    TScript s = Opening();
    Add(s, Accepted(1));
    Add(s, Envelope(2));
    Add(s, Text(2));
    s.push_back("S: 554 5.7.1 Message rejected");
    Add(s, kNormalEnd);
    c.push_back({"refused after end of data: reported as refused, the session goes on",
                 s,
                 5,
                 {"", ""},
                 {1},
                 0,
                 false,
                 {{2, ""}}});
  }
  {
    TScript s = Opening();
    Add(s, Envelope(1));
    Add(s, Text(1));
    s.push_back("S: 451 4.3.0 try again later");
    Add(s, kFailedEnd);
    c.push_back({"451 after end of data: the message is kept for the next session",
                 s,
                 5,
                 {"", ""},
                 {},
                 2,
                 true});
  }
  {
    TScript s = {"S: 220 mx.test", "C: EHLO tester.local", "S: 502 5.5.2 Command not recognized",
                 "C: HELO tester.local", "S: 250 mx.test"};
    Add(s, Accepted(1));
    Add(s, kNormalEnd);
    c.push_back({"EHLO refused: HELO and no login", s, 5, {""}, {1}, 0, false});
  }
  {
    TScript s = {"S: 554 no service"};
    Add(s, kFailedEnd);
    c.push_back({"negative greeting", s, 5, {""}, {}, 1, true});
  }
  {
    TScript s = {"S: 220 mx.test"};
    Add(s, Ehlo());
    Add(s, {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + B64(kUser), "S: 334 UGFzc3dvcmQ6",
            "C: " + B64(kPass), "S: 535 5.7.8 Authentication failed"});
    Add(s, kFailedEnd);
    c.push_back({"wrong password", s, 5, {""}, {}, 1, true});
  }
  {
    TScript s = Opening();
    Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 421 closing"});
    Add(s, kFailedEnd);
    c.push_back(
        {"421 to MAIL: the message is kept for the next session", s, 5, {"", ""}, {}, 2, true});
  }
  return c;
}

class SmtpSessionTest : public ::testing::TestWithParam<size_t> {};

TEST_P(SmtpSessionTest, RunsTheScriptedSession) {
  const TSmtpCase c = Cases()[GetParam()];
  SCOPED_TRACE(c.name);
  TScriptedPeer peer(c.script);
  TMailRig<TDevSMTP> rig(peer.Port());
  TSmtpOwner owner(*rig.Dev);
  rig.Dev->SetUser(kUser);
  rig.Dev->SetPass(kPass);
  rig.Dev->SetHeloName("tester.local");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(c.limit);
  for (size_t i = 0; i < c.pushed.size(); ++i)
    rig.Dev->PushMessage(Msg(static_cast<int32_t>(i + 1), c.pushed[i]));
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_TRUE(peer.ClosedByClient(0));
  ASSERT_EQ(owner.Reports.size(), 1u) << "one report per session";
  EXPECT_EQ(owner.Reports[0], c.reported);
  EXPECT_EQ(rig.Dev->Count(), c.pendingAfter);
  EXPECT_EQ(owner.SawErroneous(), c.erroneous);
  EXPECT_EQ(owner.Refused, c.refused);
  // The link-down frees the session and resets the sender.
  EXPECT_EQ(rig.Dev->SendQueueCount(), 0);
  EXPECT_EQ(rig.Dev->State(), smtpHello);
}

// Test names from the case names: letters and digits only.
std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  return TestNameOf(Cases()[info.param].name);
}

INSTANTIATE_TEST_SUITE_P(Scripted, SmtpSessionTest, ::testing::Range<size_t>(0, Cases().size()),
                         CaseName);

TEST(SmtpTest, CommandTraceShowsEveryLineWithItsStateAndMasksTheLogin) {
  TScript s = {"S: 220 mx.test"};
  Add(s, Ehlo());
  Add(s, Login());
  Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 451 no"});
  Add(s, kFailedEnd);
  TScriptedPeer peer(s);
  TMailRig<TDevSMTP> rig(peer.Port());
  TSmtpOwner owner(*rig.Dev);
  rig.Dev->SetUser(kUser);
  rig.Dev->SetPass(kPass);
  rig.Dev->SetHeloName("tester.local");
  rig.Dev->SetSessionMessagesLimit(5);
  rig.Dev->PushMessage(Msg(1));
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  using E = std::tuple<std::string, bool, TsmtpState>;
  const std::vector<E> expected = {
      {"220 mx.test", true, smtpHello},
      {"EHLO tester.local", false, smtpEHLO},
      {"250-mx.test", true, smtpEHLO},
      {"250-AUTH LOGIN PLAIN", true, smtpEHLO},
      {"250 HELP", true, smtpEHLO},
      {"AUTH LOGIN", false, smtpAUTH},
      {"334 VXNlcm5hbWU6", true, smtpAUTH},
      {"********", false, smtpUSER},
      {"334 UGFzc3dvcmQ6", true, smtpUSER},
      {"********", false, smtpPASS},
      {"235 2.7.0 Authentication successful", true, smtpPASS},
      {"NOOP", false, smtpHELO},
      {"250 OK", true, smtpHELO},
      {"MAIL FROM:<alarm@station.test>", false, smtpMAIL},
      {"451 no", true, smtpMAIL},
      {"NOOP", false, smtpErroneous},
      {"250 OK", true, smtpErroneous},
      {"QUIT", false, smtpQUIT},
      {"221 Bye", true, smtpQUIT},
  };
  std::vector<E> got;
  for (const TCmdEvent& e : owner.Commands)
    got.emplace_back(e.Cmd.toStdString(), e.IsResponse, e.State);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(SmtpStateText(smtpErroneous), "Erroneous");
}

TEST(SmtpTest, NoPasswordOrLoginByteSequenceReachesAnyTraceEvent) {
  const char* pass = "p@ss-W\xf6rd-42";  // code-page bytes, as on the wire
  const QString passText = Ansi::Decode(QByteArray(pass));
  const QByteArray user64 = Base64Encode(kUser), pass64 = Base64Encode(pass);
  TScript s = {"S: 220 mx.test"};
  Add(s, Ehlo());
  Add(s,
      {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + user64.toStdString(), "S: 334 UGFzc3dvcmQ6",
       "C: " + pass64.toStdString(), "S: 235 ok", "C: NOOP", "S: 250 OK"});
  Add(s, Accepted(1));
  Add(s, kNormalEnd);
  TScriptedPeer peer(s);
  TMailRig<TDevSMTP> rig(peer.Port());
  TSmtpOwner owner(*rig.Dev);
  rig.Dev->SetUser(kUser);
  rig.Dev->SetPass(passText);
  rig.Dev->SetHeloName("tester.local");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(5);
  rig.Dev->PushMessage(Msg(1));
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  // The real credentials went on the wire ...
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  // ... but no trace event carries them, in any form.
  const QList<QByteArray> secrets = {QByteArray(pass), passText.toUtf8(), pass64, user64};
  int masks = 0;
  for (const TTraceEvent& e : rig.Trace()) {
    for (const QByteArray& secret : secrets)
      EXPECT_FALSE(e.Bytes.contains(secret)) << e.Bytes.toStdString();
    masks += e.Bytes == "********\r\n" ? 1 : 0;
  }
  EXPECT_EQ(masks, 2);
  for (const TCmdEvent& e : owner.Commands) {
    EXPECT_FALSE(e.Cmd.contains(passText));
    for (const QByteArray& secret : secrets)
      EXPECT_FALSE(e.Cmd.contains(QString::fromLatin1(secret)));
  }
}

TEST(SmtpTest, MessagesPushedDuringASessionWaitForTheirTurn) {
  // One session sends what was there; a message pushed later goes next time.
  TScript first = Opening();
  Add(first, Accepted(1));
  Add(first, kNormalEnd);
  TScript second = Opening();
  Add(second, Accepted(2));
  Add(second, kNormalEnd);
  TScriptedPeer peer(std::vector<TScript>{first, second});
  TMailRig<TDevSMTP> rig(peer.Port());
  TSmtpOwner owner(*rig.Dev);
  rig.Dev->SetUser(kUser);
  rig.Dev->SetPass(kPass);
  rig.Dev->SetHeloName("tester.local");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(1);
  rig.Dev->PushMessage(Msg(1));
  rig.Dev->PushMessage(Msg(2));
  rig.Connect();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_EQ(rig.Dev->Count(), 1);
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_EQ(owner.Reports, (std::vector<std::vector<int32_t>>{{1}, {2}}));
  EXPECT_EQ(rig.Dev->Count(), 0);
}

TEST(SmtpTest, EachSessionIsReportedOnceHoweverTheLinkEnds) {
  // Servers close right after their last answer (or drop the link); that
  // answer and the close reach the client together, in either order. A
  // session that got to its end is reported exactly once (its end time
  // paces the next session), so is one that dropped after accepted
  // messages; nothing of the old link leaks into the next session.
  TScript next = Opening();
  Add(next, Accepted(3));
  Add(next, kNormalEnd);
  const struct {
    const char* name;
    TScript first;
    std::vector<std::vector<int32_t>> firstReports;
    int32_t limit;
  } cases[] = {
      {"221 and close after a failure",
       [] {
         TScript s = Opening();
         Add(s, Accepted(1));
         Add(s, {"C: MAIL FROM:<alarm@station.test>", "S: 451 no"});
         Add(s, kFailedEnd);
         s.push_back("CLOSE");
         return s;
       }(),
       {{1}},
       5},
      {"refused login, 221 and close",
       [] {
         TScript s = {"S: 220 mx.test"};
         Add(s, Ehlo());
         Add(s, {"C: AUTH LOGIN", "S: 334 VXNlcm5hbWU6", "C: " + B64(kUser), "S: 535 no"});
         Add(s, kFailedEnd);
         s.push_back("CLOSE");
         return s;
       }(),
       {{}},
       5},
      {"link dropped after an accepted message",
       [] {
         TScript s = Opening();
         Add(s, Accepted(1));
         Add(s, {"C: MAIL FROM:<alarm@station.test>", "CLOSE"});
         return s;
       }(),
       {{1}},
       5},
      {"close right after the answer to QUIT",
       [] {
         TScript s = Opening();
         Add(s, Accepted(1));
         Add(s, Accepted(2));
         Add(s, kNormalEnd);
         s.push_back("CLOSE");
         return s;
       }(),
       {{1, 2}},
       2},
      {"greeting and close: no session to report", {"S: 220 mx.test", "CLOSE"}, {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedPeer peer(std::vector<TScript>{c.first, next});
    TMailRig<TDevSMTP> rig(peer.Port());
    TSmtpOwner owner(*rig.Dev);
    rig.Dev->SetUser(kUser);
    rig.Dev->SetPass(kPass);
    rig.Dev->SetHeloName("tester.local");
    rig.Dev->SetMailAgent("NV5200 Alarm Server");
    rig.Dev->SetSessionMessagesLimit(c.limit);
    rig.Dev->PushMessage(Msg(1));
    rig.Dev->PushMessage(Msg(2));
    rig.Connect();
    ASSERT_TRUE(rig.WaitSessionEnd());
    // A few passes over whatever the old link left queued.
    MainThread::WaitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(owner.Reports, c.firstReports);
    // The next session: whatever was not taken, plus message 3.
    rig.Dev->ClearPendingMessages();
    rig.Dev->PushMessage(Msg(3));
    owner.Reports.clear();
    rig.Connect();
    ASSERT_TRUE(peer.WaitDone()) << peer.Report();
    ASSERT_TRUE(rig.WaitSessionEnd());
    EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
    EXPECT_EQ(owner.Reports, std::vector<std::vector<int32_t>>{{3}});
  }
}

TEST(SmtpTest, SilentServerIsCutOffAndOnlyTheAcceptedMessageCounts) {
  // The server takes message 1, then says nothing after the data of message
  // 2: the inactivity limit ends the session; 1 is reported, 2 is not, and
  // 2 is kept for the next session (its data may or may not have arrived).
  TManualClock clock(EncodeDateTime(2024, 5, 1, 12, 0, 0));
  TScopedClock scoped(clock);
  TScript s = Opening();
  Add(s, Accepted(1));
  Add(s, Envelope(2));
  Add(s, Text(2));
  s.push_back("STALL");
  TScriptedPeer peer(s);
  TMailRig<TDevSMTP> rig(peer.Port(), 1000);
  rig.Conn->SetNoDataTimeout(60000);
  TSmtpOwner owner(*rig.Dev);
  rig.Dev->SetUser(kUser);
  rig.Dev->SetPass(kPass);
  rig.Dev->SetHeloName("tester.local");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(5);
  rig.Dev->PushMessage(Msg(1));
  rig.Dev->PushMessage(Msg(2));
  rig.Connect();
  // Moves the clock over the connect pause only, never over the silence.
  ASSERT_TRUE(MainThread::WaitUntil(
      [&] {
        if (!rig.Dev->Connected()) clock.Advance(1001);
        return peer.Received(0).size() >= 35;  // login 5, message 1 15, message 2 15
      },
      std::chrono::milliseconds(3000)))
      << peer.Report();
  EXPECT_EQ(rig.Dev->SendQueueCount(), 1);
  clock.Advance(59000);
  EXPECT_FALSE(rig.WaitEnded(150));
  clock.Advance(1500);
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(rig.SawStatus(stSocketError));
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_EQ(owner.Reports, std::vector<std::vector<int32_t>>{{1}});
  EXPECT_EQ(rig.Dev->State(), smtpHello);
  EXPECT_EQ(rig.Dev->Count(), 1);
  EXPECT_TRUE(owner.Refused.empty());
}

TEST(SmtpTest, AHandlerErrorNeitherStallsTheSessionNorRepeatsTheReport) {
  // A failing log or a failing "mark as sent" must not hold the session: the
  // sender goes on, ends the session, reports it once and is ready for the
  // next one.
  TScript second = Opening();
  Add(second, Accepted(2));
  Add(second, kNormalEnd);
  const struct {
    const char* name;
    TScript first;
    int commands;  // command trace events of the first session
  } cases[] = {
      {"session ended with QUIT",
       [] {
         TScript s = Opening();
         Add(s, Accepted(1));
         Add(s, kNormalEnd);
         return s;
       }(),
       // Opening 13, message 1 18 (the body is one event), the end 2.
       33},
      {"link dropped after an accepted message",
       [] {
         TScript s = Opening();
         Add(s, Accepted(1));
         Add(s, {"C: QUIT", "CLOSE"});
         return s;
       }(),
       32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedPeer peer(std::vector<TScript>{c.first, second});
    TMailRig<TDevSMTP> rig(peer.Port());
    int commands = 0;
    std::vector<std::vector<int32_t>> reports;
    rig.Dev->SetOnSMTPCommand(
        TSMTPCommandEvent::Keyed(&commands, [&](TDevSMTP*, const QString& cmd, bool, TsmtpState) {
          ++commands;
          if (cmd.startsWith("235") || cmd.startsWith("MAIL")) throw std::runtime_error("log full");
        }));
    rig.Dev->SetOnSMTPMessagesSent(
        TSMTPMessagesSentEvent::Keyed(&reports, [&](TDevSMTP*, const std::vector<TsmtpMSG*>& msgs) {
          std::vector<int32_t> ids;
          for (const TsmtpMSG* m : msgs) ids.push_back(m->mID);
          reports.push_back(ids);
          throw std::runtime_error("store unavailable");
        }));
    rig.Dev->SetUser(kUser);
    rig.Dev->SetPass(kPass);
    rig.Dev->SetHeloName("tester.local");
    rig.Dev->SetMailAgent("NV5200 Alarm Server");
    rig.Dev->SetSessionMessagesLimit(1);
    rig.Dev->PushMessage(Msg(1));
    rig.Dev->PushMessage(Msg(2));
    rig.Connect();
    ASSERT_TRUE(rig.WaitSessionEnd());
    EXPECT_EQ(commands, c.commands);
    EXPECT_EQ(reports, std::vector<std::vector<int32_t>>{{1}});
    EXPECT_EQ(rig.Dev->State(), smtpHello);
    EXPECT_EQ(rig.Dev->SendQueueCount(), 0);
    rig.Connect();
    ASSERT_TRUE(peer.WaitDone()) << peer.Report();
    ASSERT_TRUE(rig.WaitSessionEnd());
    EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
    EXPECT_TRUE(peer.ClosedByClient(1));
    EXPECT_EQ(reports, (std::vector<std::vector<int32_t>>{{1}, {2}}));
  }
}

TEST(SmtpTest, AMessageWithoutItsFinalAnswerGoesAgainNextSessionUntilItsTriesAreUsedUp) {
  // Session 1 drops the link after the data of message 1 (its fate is
  // unknown); session 2 sends it again (a duplicate at worst) before message
  // 2. With two tries, message 3 is given up after a 451 in session 3 and a
  // drop in session 4, and reported, never silently dropped.
  TScript first = Opening();
  Add(first, Envelope(1));
  Add(first, Text(1));
  first.push_back("CLOSE");
  TScript second = Opening();
  Add(second, Accepted(1));
  Add(second, Accepted(2));
  Add(second, kNormalEnd);
  TScript third = Opening();
  Add(third, {"C: MAIL FROM:<alarm@station.test>", "S: 451 4.3.2 busy"});
  Add(third, kFailedEnd);
  TScript fourth = Opening();
  Add(fourth, {"C: MAIL FROM:<alarm@station.test>", "CLOSE"});
  TScriptedPeer peer(std::vector<TScript>{first, second, third, fourth});
  TMailRig<TDevSMTP> rig(peer.Port());
  TSmtpOwner owner(*rig.Dev);
  rig.Dev->SetUser(kUser);
  rig.Dev->SetPass(kPass);
  rig.Dev->SetHeloName("tester.local");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(5);
  rig.Dev->SetMessageTries(2);
  rig.Dev->PushMessage(Msg(1));
  rig.Dev->PushMessage(Msg(2));
  rig.Connect();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_EQ(rig.Dev->Count(), 2);
  EXPECT_TRUE(owner.Reports.empty());
  rig.Connect();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_EQ(owner.Reports, (std::vector<std::vector<int32_t>>{{1, 2}}));
  EXPECT_EQ(rig.Dev->Count(), 0);
  rig.Dev->PushMessage(Msg(3));
  rig.Connect();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_EQ(rig.Dev->Count(), 1);
  EXPECT_TRUE(owner.Refused.empty());
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_EQ(rig.Dev->Count(), 0);
  ASSERT_EQ(owner.Refused, (std::vector<std::pair<int32_t, std::string>>{{3, ""}}));
  EXPECT_TRUE(owner.RefusedReplies[0].contains("2 tries")) << owner.RefusedReplies[0].toStdString();
}

TEST(SmtpTest, ListsAndProperties) {
  TDevSMTP dev;
  EXPECT_EQ(dev.Name(), "DEV_Queue__SMTP");
  EXPECT_EQ(dev.Ver(), 0x10104u);
  EXPECT_EQ(dev.SessionMessagesLimit(), 0);
  EXPECT_EQ(dev.MessageTries(), 3);
  EXPECT_EQ(dev.State(), smtpHello);
  dev.PushMessage(nullptr);
  EXPECT_EQ(dev.Count(), 0);
  auto m = Msg(1);
  m->hToCnt = 3;
  TsmtpMSG* raw = m.get();
  dev.PushMessage(std::move(m));
  dev.PushMessage(Msg(2));
  EXPECT_EQ(raw->hToCnt, 0);
  EXPECT_EQ(dev.Count(), 2);
  dev.ClearPendingMessages();
  EXPECT_EQ(dev.Count(), 0);
  dev.ClearSessionMessages();
  EXPECT_EQ(dev.SendQueueCount(), 0);
  // Without a name of its own the sender greets with the host's IPv4 address.
  EXPECT_TRUE(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(dev.HeloName()).hasMatch())
      << dev.HeloName().toStdString();
  dev.SetHeloName("relay.example");
  EXPECT_EQ(dev.HeloName(), "relay.example");
  const char* names[] = {"Unknown", "Timeout", "Erroneous", "Hello", "EHLO", "HELO", "QUIT",
                         "MAIL",    "AUTH",    "USER",      "PASS",  "RCPT", "DATA", "STARTTLS"};
  static_assert(std::size(names) == SmtpStateCount);
  for (int i = 0; i < SmtpStateCount; ++i) EXPECT_EQ(SmtpStateText(i), names[i]);
  EXPECT_EQ(SmtpStateText(99), "Unknown");
}

}  // namespace
