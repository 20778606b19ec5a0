// The POP3 mailbox client against scripted servers: every way a session can
// go, checked line by line on the wire, plus what the owner is told.
#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MailRig.h"
#include "_conn/PACRLF.h"
#include "_conn/devPop3.h"
#include "dev/DevSupport.h"
#include "server/util/Clock.h"
#include "support/ScriptedPeer.h"
#include "support/TestNames.h"

namespace {

struct TGot {
  int32_t num, len;
  QString start, msg;
};

// What the owner saw of one or more sessions.
class TPop3Owner {
public:
  explicit TPop3Owner(TDevPop3& dev, std::function<bool(int32_t)> allow = nullptr)
      : FAllow(std::move(allow)) {
    dev.SetOnNewMessage(
        TPOP3NewMessageEvent::Keyed(this, [this](TDevPop3*, PPop3MSG m, bool& canDelete) {
          EXPECT_TRUE(MainThread::IsMainThread());
          EXPECT_FALSE(canDelete);
          Got.push_back({m->num, m->len, m->start, m->msg});
          canDelete = FAllow && FAllow(m->num);
        }));
    dev.SetOnList(TPOP3NotifyEvent::Keyed(&Lists, [this](TDevPop3* d) {
      EXPECT_TRUE(MainThread::IsMainThread());
      Lists.push_back({d->PendingCount(), d->PendingSize()});
    }));
  }
  std::vector<TGot> Got;
  std::vector<std::pair<int, int64_t>> Lists;  // PendingCount, PendingSize at each OnList
  std::vector<int32_t> Nums() const {
    std::vector<int32_t> n;
    for (const TGot& g : Got) n.push_back(g.num);
    return n;
  }

private:
  std::function<bool(int32_t)> FAllow;
};

TScript Login() {
  return {"S: +OK POP3 ready", "C: USER alarm",    "S: +OK",
          "C: PASS pw",        "S: +OK logged in", "C: LIST"};
}

void Add(TScript& s, const TScript& more) { s.insert(s.end(), more.begin(), more.end()); }

std::string Body(int n) { return "Subject: alarm " + std::to_string(n); }

// The LIST size of the scripted message n: its one line with CR LF, as a
// server counts it (a message that arrives shorter is never taken).
int32_t SizeOf(int n) { return static_cast<int32_t>(Body(n).size()) + 2; }

void AddList(TScript& s, int listed) {
  s.push_back("S: +OK " + std::to_string(listed) + " messages");
  for (int n = 1; n <= listed; ++n)
    s.push_back("S: " + std::to_string(n) + " " + std::to_string(SizeOf(n)));
  s.push_back("S: .");
}

void AddRetr(TScript& s, int n) {
  s.push_back("C: RETR " + std::to_string(n));
  s.push_back("S: +OK " + std::to_string(SizeOf(n)) + " octets");
  s.push_back("S: " + Body(n));
  s.push_back("S: .");
}

// A regular session: `listed` messages, the first `limit` retrieved, those
// allowed deleted (DELE number `failDele` answered negatively, 0: none).
TScript Session(int listed, int limit, const std::function<bool(int)>& allow, int failDele = 0) {
  TScript s = Login();
  AddList(s, listed);
  int fetched = listed == 0 ? 0 : std::max(1, std::min(limit, listed));
  std::vector<int> dele;
  for (int n = 1; n <= fetched; ++n) {
    AddRetr(s, n);
    if (allow && allow(n)) dele.push_back(n);
  }
  for (int n : dele) {
    s.push_back("C: DELE " + std::to_string(n));
    if (n == failDele) {
      s.push_back("S: -ERR cannot delete");
      return s;  // the client closes: no QUIT
    }
    s.push_back("S: +OK marked");
  }
  if (!dele.empty()) {
    s.push_back("C: QUIT");
    s.push_back("S: +OK bye");
  }
  return s;
}

std::vector<int32_t> Range(int from, int to) {
  std::vector<int32_t> r;
  for (int n = from; n <= to; ++n) r.push_back(n);
  return r;
}

struct TSessionCase {
  const char* name;
  TScript script;
  int limit;
  std::function<bool(int32_t)> allow;
  std::vector<int32_t> retrieved;
  size_t listEvents;
};

const auto kAll = [](int32_t) { return true; };
const auto kOdd = [](int32_t n) { return n % 2 == 1; };

std::vector<TSessionCase> SessionCases() {
  return {
      {"empty mailbox: one OnList, no RETR, closed without QUIT",
       Session(0, 10, kAll),
       10,
       kAll,
       {},
       1},
      {"25 listed, limit 10: first 10 in LIST order, DELE each, QUIT", Session(25, 10, kAll), 10,
       kAll, Range(1, 10), 26},
      {"handler never allows deletion: closed without QUIT", Session(25, 10, nullptr), 10, nullptr,
       Range(1, 10), 26},
      {"only odd numbers allowed: DELE 1, 3, 5", Session(5, 10, kOdd), 10, kOdd, Range(1, 5), 6},
      {"negative DELE: closed without QUIT, later DELE not sent", Session(3, 10, kAll, 2), 10, kAll,
       Range(1, 3), 4},
      {"limit 1", Session(3, 1, kAll), 1, kAll, {1}, 4},
      {"negative greeting: no USER", {"S: -ERR busy"}, 10, kAll, {}, 0},
      {"negative USER answer: no PASS",
       {"S: +OK", "C: USER alarm", "S: -ERR no such user"},
       10,
       kAll,
       {},
       0},
      {"negative PASS answer: no LIST",
       {"S: +OK", "C: USER alarm", "S: +OK", "C: PASS pw", "S: -ERR [AUTH] failed"},
       10,
       kAll,
       {},
       0},
      {"+OK followed by a letter is negative",
       {
           "S: +OKAY",
       },
       10,
       kAll,
       {},
       0},
      {"answers compared without regard to case, greeting in two chunks",
       {"B: +o", "B: k hi\\r\\n", "C: USER alarm", "S: +ok", "C: PASS pw", "S: +Ok", "C: LIST",
        "S: +OK", "S: 1 3", "S: .", "C: RETR 1", "S: +ok", "S: x", "S: ."},
       10,
       nullptr,
       {1},
       2},
      {"negative LIST answer: closed",
       {"S: +OK", "C: USER alarm", "S: +OK", "C: PASS pw", "S: +OK", "C: LIST", "S: -ERR locked"},
       10,
       kAll,
       {},
       0},
      {"negative RETR answer of the only message: skipped, nothing delivered, closed",
       {"S: +OK", "C: USER alarm", "S: +OK", "C: PASS pw", "S: +OK", "C: LIST", "S: +OK", "S: 1 10",
        "S: .", "C: RETR 1", "S: -ERR gone"},
       10,
       kAll,
       {},
       2},
      {"LIST lines with size 0, without size or without number are dropped",
       {"S: +OK", "C: USER alarm", "S: +OK", "C: PASS pw", "S: +OK", "C: LIST", "S: +OK",
        "S: 1 3", "S: 2 0",        "S: 3",   "S: x 40",    "S: 4 3", "S: .",    "C: RETR 1",
        "S: +OK", "S: a",          "S: .",   "C: RETR 4",  "S: +OK", "S: b",    "S: ."},
       10,
       nullptr,
       {1, 4},
       3},
  };
}

class Pop3SessionTest : public ::testing::TestWithParam<size_t> {};

TEST_P(Pop3SessionTest, RunsTheScriptedSession) {
  const TSessionCase c = SessionCases()[GetParam()];
  SCOPED_TRACE(c.name);
  TScriptedPeer peer(c.script);
  TMailRig<TDevPop3> rig(peer.Port());
  TPop3Owner owner(*rig.Dev, c.allow);
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Dev->SetSessionMessagesLimit(c.limit);
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_TRUE(peer.ClosedByClient(0)) << "the client must end every session";
  EXPECT_EQ(owner.Nums(), c.retrieved);
  EXPECT_EQ(owner.Lists.size(), c.listEvents);
  // The link-down resets the client for the next session.
  EXPECT_EQ(rig.Dev->State(), pop3Hello);
  EXPECT_EQ(rig.Dev->PendingCount(), 0);
}

// Test names from the case names: letters and digits only.
std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  return TestNameOf(SessionCases()[info.param].name);
}

INSTANTIATE_TEST_SUITE_P(Scripted, Pop3SessionTest,
                         ::testing::Range<size_t>(0, SessionCases().size()), CaseName);

TEST(Pop3Test, DeliversWholeMessagesWithTransparencyDotsRemoved) {
  TScriptedPeer peer(
      {"S: +OK",           "C: USER alarm",    "S: +OK",     "C: PASS pw", "S: +OK",
       "C: LIST",          "S: +OK",           "S: 7 47",    "S: .",       "C: RETR 7",
       "S: +OK 47 octets", "S: From: rx@site", "S: ",        "S: ..",      "S: ...x",
       "S: ..dot line",    "S: a.b",           "S: caf\xe9", "S: .",       "C: DELE 7",
       "S: +OK",           "C: QUIT",          "S: +OK"});
  TMailRig<TDevPop3> rig(peer.Port());
  TPop3Owner owner(*rig.Dev, kAll);
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  ASSERT_EQ(owner.Got.size(), 1u);
  EXPECT_EQ(owner.Got[0].num, 7);
  EXPECT_EQ(owner.Got[0].len, 47);
  EXPECT_EQ(owner.Got[0].start, "+OK 47 octets");
  EXPECT_EQ(owner.Got[0].msg,
            QString::fromUtf8("From: rx@site\r\n\r\n.\r\n..x\r\n.dot line\r\na.b\r\ncafé\r\n"));
  ASSERT_EQ(owner.Lists.size(), 2u);
  EXPECT_EQ(owner.Lists.back(), (std::pair<int, int64_t>{1, 47}));
}

TEST(Pop3Test, ListEventsShowTheGrowingMailbox) {
  TScriptedPeer peer(Session(3, 10, nullptr));
  TMailRig<TDevPop3> rig(peer.Port());
  TPop3Owner owner(*rig.Dev);
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  const std::vector<std::pair<int, int64_t>> expected = {{1, SizeOf(1)},
                                                         {2, SizeOf(1) + SizeOf(2)},
                                                         {3, SizeOf(1) + SizeOf(2) + SizeOf(3)},
                                                         {3, SizeOf(1) + SizeOf(2) + SizeOf(3)}};
  EXPECT_EQ(owner.Lists, expected);
}

TEST(Pop3Test, MessagesNotDeletedAreFetchedAgainNextSession) {
  // The server keeps what was not deleted; the client starts afresh each time.
  TScriptedPeer peer(std::vector<TScript>{Session(12, 10, nullptr), Session(12, 10, kAll)});
  TMailRig<TDevPop3> rig(peer.Port());
  bool allow = false;
  TPop3Owner owner(*rig.Dev, [&](int32_t) { return allow; });
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Connect();
  ASSERT_TRUE(peer.WaitReceived(0, 13));  // USER, PASS, LIST, 10 RETR
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_EQ(owner.Nums(), Range(1, 10));
  allow = true;
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  std::vector<int32_t> both = Range(1, 10);
  both.insert(both.end(), both.begin(), both.end());
  EXPECT_EQ(owner.Nums(), both);
}

TEST(Pop3Test, LinesLeftFromAClosedLinkNeverLeakIntoTheNextSession) {
  // Servers close right after their last answer; that answer and the close
  // reach the client together. Whatever of the old link is still queued
  // must not be taken as the next server's greeting.
  const struct {
    const char* name;
    TScript first;
  } cases[] = {
      {"after QUIT",
       [] {
         TScript s = Session(2, 10, kAll);
         s.push_back("CLOSE");
         return s;
       }()},
      {"in the middle of a message",
       {"S: +OK", "C: USER alarm", "S: +OK", "C: PASS pw", "S: +OK", "C: LIST", "S: +OK", "S: 1 10",
        "S: .", "C: RETR 1", "S: +OK", "S: half a", "CLOSE"}},
      {"after the greeting", {"S: +OK hello", "CLOSE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedPeer peer(std::vector<TScript>{c.first, Session(3, 10, kAll)});
    TMailRig<TDevPop3> rig(peer.Port());
    TPop3Owner owner(*rig.Dev, kAll);
    rig.Dev->SetUser("alarm");
    rig.Dev->SetPass("pw");
    rig.Connect();
    ASSERT_TRUE(rig.WaitSessionEnd());
    // Give the device a few passes over whatever was left queued.
    MainThread::WaitUntil([] { return false; }, std::chrono::milliseconds(30));
    owner.Got.clear();
    rig.Connect();
    ASSERT_TRUE(peer.WaitDone()) << peer.Report();
    ASSERT_TRUE(rig.WaitSessionEnd());
    EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
    EXPECT_EQ(owner.Nums(), Range(1, 3));
  }
}

TEST(Pop3Test, SilentServerIsCutOffByTheInactivityLimit) {
  TManualClock clock(EncodeDateTime(2024, 5, 1, 12, 0, 0));
  TScopedClock scoped(clock);
  TScriptedPeer peer({"S: +OK", "C: USER alarm", "STALL"});
  TMailRig<TDevPop3> rig(peer.Port(), 1000);
  rig.Conn->SetNoDataTimeout(60000);
  TPop3Owner owner(*rig.Dev);
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Connect();
  // The second connect attempt follows one reconnect pause of the clock.
  ASSERT_TRUE(MainThread::WaitUntil(
      [&] {
        if (rig.Dev->State() == pop3USER) return true;
        // Only the connect pause is moved on, never the silence that follows.
        if (!rig.Dev->Connected()) clock.Advance(1001);
        return false;
      },
      std::chrono::milliseconds(3000)));
  ASSERT_TRUE(peer.WaitReceived(0, 1));
  // Not yet: 59 s of silence are tolerated.
  clock.Advance(59000);
  EXPECT_FALSE(rig.WaitSessionEnd(150));
  clock.Advance(1500);
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(rig.SawStatus(stSocketError));
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  EXPECT_TRUE(peer.ClosedByClient(0));
  EXPECT_EQ(peer.Received(0), std::vector<std::string>{"USER alarm"});
  EXPECT_EQ(rig.Dev->State(), pop3Hello);
}

TEST(Pop3Test, PasswordNeverReachesTheTrafficTrace) {
  const std::string pass = "s3cr3t-Pw!";
  TScriptedPeer peer({"S: +OK", "C: USER alarm", "S: +OK", "C: PASS " + pass, "S: +OK", "C: LIST",
                      "S: +OK", "S: .", "CLOSE"});
  TMailRig<TDevPop3> rig(peer.Port());
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass(QString::fromStdString(pass));
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();  // the real password went on the wire
  bool sawMask = false;
  for (const TTraceEvent& e : rig.Trace()) {
    EXPECT_FALSE(e.Bytes.contains(pass.c_str())) << e.Bytes.toStdString();
    sawMask |= e.Bytes == "PASS ********\r\n";
  }
  EXPECT_TRUE(sawMask) << rig.Outgoing().toStdString();
  EXPECT_TRUE(rig.Outgoing().contains("USER alarm\r\n"));
}

TEST(Pop3Test, AHandlerErrorNeitherStallsTheSessionNorDeletesTheMessage) {
  // An intake that fails on one message (a store error, say) must not hold
  // up the mailbox: that message stays on the server, the session goes on,
  // and no handler is run twice for the same line.
  TScript s = Login();
  AddList(s, 3);
  AddRetr(s, 1);
  AddRetr(s, 2);
  AddRetr(s, 3);
  Add(s, {"C: DELE 1", "S: +OK", "C: DELE 3", "S: +OK", "C: QUIT", "S: +OK"});
  TScriptedPeer peer(s);
  TMailRig<TDevPop3> rig(peer.Port());
  std::vector<int32_t> seen;
  int lists = 0;
  rig.Dev->SetOnNewMessage(
      TPOP3NewMessageEvent::Keyed(&seen, [&](TDevPop3*, PPop3MSG m, bool& canDelete) {
        seen.push_back(m->num);
        canDelete = true;
        if (m->num == 2) throw std::runtime_error("intake failed");
      }));
  rig.Dev->SetOnList(TPOP3NotifyEvent::Keyed(&lists, [&](TDevPop3*) {
    if (++lists == 2) throw std::runtime_error("view failed");
  }));
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(lists, 4);
}

// What the owner is told of messages left on the server.
struct TSkipped {
  int32_t num;
  Tpop3Skip why;
  QString text;
};

std::vector<TSkipped>* BindSkipped(TDevPop3& dev, std::vector<TSkipped>& into) {
  dev.SetOnMessageSkipped(TPOP3MessageSkippedEvent::Keyed(
      &into, [&into](TDevPop3*, PPop3MSG m, Tpop3Skip why, const QString& text) {
        EXPECT_TRUE(MainThread::IsMainThread());
        into.push_back({m->num, why, text});
      }));
  return &into;
}

TEST(Pop3Test, IncompleteOversizedAndRefusedMessagesStayOnTheServerAndTheRestIsFetched) {
  // 1 and 6 are fine; 2 is refused by the server, 3 is above the size limit,
  // 4 has a line longer than the line cap, 5 arrives shorter than listed.
  const std::string longLine(MaxLineLength + 1000, 'x');
  const int32_t longSize = static_cast<int32_t>(longLine.size()) + 2 + SizeOf(4);
  auto session = [&](bool refuse2) {
    TScript s = Login();
    Add(s, {"S: +OK", "S: 1 " + std::to_string(SizeOf(1)), "S: 2 " + std::to_string(SizeOf(2)),
            "S: 3 3000000", "S: 4 " + std::to_string(longSize), "S: 5 500",
            "S: 6 " + std::to_string(SizeOf(6)), "S: ."});
    AddRetr(s, 1);
    if (refuse2) {
      Add(s, {"C: RETR 2", "S: -ERR [SYS/TEMP] cannot read message"});
    } else {
      AddRetr(s, 2);
    }
    Add(s, {"C: RETR 4", "S: +OK", "S: " + Body(4), "S: " + longLine, "S: ."});
    Add(s, {"C: RETR 5", "S: +OK", "S: " + Body(5), "S: ."});
    AddRetr(s, 6);
    Add(s, {"C: DELE 1"});
    if (!refuse2) Add(s, {"S: +OK", "C: DELE 2"});
    Add(s, {"S: +OK", "C: DELE 6", "S: +OK", "C: QUIT", "S: +OK"});
    return s;
  };
  TScriptedPeer peer(std::vector<TScript>{session(true), session(false)});
  TMailRig<TDevPop3> rig(peer.Port());
  TPop3Owner owner(*rig.Dev, kAll);
  std::vector<TSkipped> skipped;
  BindSkipped(*rig.Dev, skipped);
  rig.Dev->SetUser("alarm");
  rig.Dev->SetPass("pw");
  rig.Dev->SetMaxMessageSize(2 * 1024 * 1024);
  rig.Connect();
  ASSERT_TRUE(peer.WaitReceived(0, 11)) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_EQ(owner.Nums(), (std::vector<int32_t>{1, 6}));
  ASSERT_EQ(skipped.size(), 4u);
  const std::pair<int32_t, Tpop3Skip> expected[] = {
      {2, pop3SkipRefused}, {3, pop3SkipTooLarge}, {4, pop3SkipCut}, {5, pop3SkipShort}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(skipped[i].num, expected[i].first) << i;
    EXPECT_EQ(skipped[i].why, expected[i].second) << i;
    EXPECT_FALSE(skipped[i].text.isEmpty());
  }
  EXPECT_TRUE(skipped[0].text.contains("cannot read message")) << skipped[0].text.toStdString();
  EXPECT_TRUE(skipped[1].text.contains("3000000")) << skipped[1].text.toStdString();
  EXPECT_TRUE(skipped[3].text.contains("500")) << skipped[3].text.toStdString();
  // The next session: 2 is retrieved now; the oversized 3 is passed over
  // without a second report; 4 and 5 are reported again, as they are tried again.
  owner.Got.clear();
  skipped.clear();
  rig.Connect();
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  ASSERT_TRUE(rig.WaitSessionEnd());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_EQ(owner.Nums(), (std::vector<int32_t>{1, 2, 6}));
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].why, pop3SkipCut);
  EXPECT_EQ(skipped[1].why, pop3SkipShort);
}

struct TRetrRunCase {
  const char* name;
  int32_t cap;                     // the automaton's line cap
  std::vector<std::string> lines;  // the RETR answer's lines between "+OK" and "."
  std::string msg;                 // the message handed over ("" when none)
};

// The RETR answer reaches the client in runs of lines, as the reads bring
// them. However the reads split it (CR | LF, a dot-stuffed line, the final
// "." line, a line at or over the cap on either side of a split), the
// message handed over is the same; a line over the cap leaves it on the
// server, reported.
TEST(Pop3Test, RetrAnswerSplitAnywhereAcrossReadsGivesTheSameMessage) {
  const TRetrRunCase cases[] = {
      {"dot-stuffed lines, lone CR and LF",
       1024,
       {"From: rx@site", "", "..", "...x", "..dot", "a.b", "x\ry", "p\nq"},
       "From: rx@site\r\n\r\n.\r\n..x\r\n.dot\r\na.b\r\nx\ry\r\np\nq\r\n"},
      {"lines of exactly the cap are whole",
       16,
       {"0123456789abcdef", "..123456789abcde", ""},
       "0123456789abcdef\r\n.123456789abcde\r\n\r\n"},
      {"a line over the cap: cut, not deleted", 16, {"ok", "0123456789abcdefg", "ok"}, ""},
      {"a CR at the cap that is data: cut", 16, {"0123456789abcdef\rx"}, ""},
  };
  for (const TRetrRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t size = 0;
    std::string answer = "+OK\r\n";
    for (const std::string& l : c.lines) {
      answer += l + "\r\n";
      size += static_cast<int32_t>(l.size()) + 2 - (l.rfind("..", 0) == 0 ? 1 : 0);
    }
    answer += ".\r\n";
    const bool whole = !c.msg.empty();
    // Split in two at every point of the answer, then one byte per read.
    std::vector<std::vector<std::string>> feeds;
    for (size_t cut = 0; cut <= answer.size(); ++cut)
      feeds.push_back({answer.substr(0, cut), answer.substr(cut)});
    std::vector<std::string> bytes;
    for (char ch : answer) bytes.emplace_back(1, ch);
    feeds.push_back(bytes);
    for (size_t f = 0; f < feeds.size(); ++f) {
      SCOPED_TRACE(f + 1 < feeds.size() ? "split at " + std::to_string(f) : "one byte per read");
      TScriptConn conn;
      TDevPop3 dev;
      auto pa = std::make_unique<TpaCRLF>();
      pa->SetMaxLineLength(c.cap);
      dev.SetPA(std::move(pa));
      dev.SetConn(&conn);
      std::atomic<bool> down{false};
      dev.SetOnDeviceStatusAsync(
          TDeviceStatusEvent::Keyed(&down, [&](TCustomDevice*, TConnStatus s) {
            if (s == stDisconnected) down = true;
          }));
      TPop3Owner owner(dev, kAll);
      std::vector<TSkipped> skipped;
      BindSkipped(dev, skipped);
      dev.SetUser("alarm");
      dev.SetPass("pw");
      dev.SetSilent(false);
      // The server's side: each answer once its command is on the wire.
      std::string sent;
      auto answerTo = [&](const std::string& command, const std::vector<std::string>& reads) {
        sent += command;
        if (!WaitMain([&] { return Bytes(conn.Sent()) == sent; })) return false;
        for (const std::string& r : reads)
          if (!r.empty()) conn.Feed(QByteArray::fromStdString(r));
        return true;
      };
      conn.Feed("+OK ready\r\n");
      dev.Connect();
      ASSERT_TRUE(answerTo("USER alarm\r\n", {"+OK\r\n"})) << Bytes(conn.Sent());
      ASSERT_TRUE(answerTo("PASS pw\r\n", {"+OK\r\n"})) << Bytes(conn.Sent());
      ASSERT_TRUE(answerTo("LIST\r\n", {"+OK\r\n1 " + std::to_string(size) + "\r\n.\r\n"}))
          << Bytes(conn.Sent());
      ASSERT_TRUE(answerTo("RETR 1\r\n", feeds[f])) << Bytes(conn.Sent());
      if (whole) {
        ASSERT_TRUE(answerTo("DELE 1\r\n", {"+OK\r\n"})) << Bytes(conn.Sent());
        ASSERT_TRUE(answerTo("QUIT\r\n", {"+OK\r\n"})) << Bytes(conn.Sent());
      }
      ASSERT_TRUE(WaitMain([&] { return down.load(); }));
      EXPECT_EQ(Bytes(conn.Sent()), sent);  // a cut message: no DELE
      if (whole) {
        ASSERT_EQ(owner.Got.size(), 1u);
        EXPECT_EQ(owner.Got[0].msg.toStdString(), c.msg);
        EXPECT_TRUE(skipped.empty());
      } else {
        EXPECT_TRUE(owner.Got.empty());
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].why, pop3SkipCut);
      }
      dev.Shutdown();
    }
  }
}

TEST(Pop3Test, IdentityAndDefaults) {
  TDevPop3 dev;
  EXPECT_EQ(dev.Name(), "DEV_Queue__POP3");
  EXPECT_EQ(dev.Ver(), 0x10104u);
  EXPECT_EQ(dev.SessionMessagesLimit(), 10);
  EXPECT_EQ(dev.MaxMessageSize(), 16 * 1024 * 1024);
  EXPECT_EQ(dev.State(), pop3Hello);
  EXPECT_EQ(dev.PendingCount(), 0);
  EXPECT_EQ(dev.GetPending(0), nullptr);
  EXPECT_EQ(dev.GetPending(-1), nullptr);
}

}  // namespace
