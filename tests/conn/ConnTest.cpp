// The connection base: status texts, property list, status sequences of the
// connection thread, message accounting of the buffer thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <stdexcept>
#include <thread>

#include "_conn/ConnCOM.h"
#include "_conn/ConnTCPfun.h"
#include "conn/ConnSupport.h"
#include "server/util/Clock.h"
#include "support/WarningCapture.h"

namespace {

// A fixed instant for the manual and gate clocks; message TimeStamps are compared with it.
const TDateTime kStart = EncodeDateTime(2024, 3, 1, 12, 0, 0);

// Each status must map to its text in both ConnStatusNames and ConnStatusText. ConnStatusIsDown
// must be true exactly for numeric values from 10 upward. Out-of-range values such as 18 and -1
// give "Unknown".
TEST(ConnStatusText, TableMatchesValues) {
  const std::pair<TConnStatus, const char*> cases[] = {
      {stUnknown, "Unknown"},
      {stStrobe, "Strobe"},
      {stIdle, "Idle"},
      {stBufferOverrun, "Buffer Overrun"},
      {stClearBuffer, "Clear Buffer"},
      {stConnecting, "Connecting"},
      {stResolving, "Resolving"},
      {stConnected, "Connected"},
      {stAlreadyConnected, "Already Connected"},
      {stDisconnecting, "Disconnecting"},
      {stDisconnected, "Disconnected"},
      {stNotConnected, "Not Connected"},
      {stSocketError, "Socket Error"},
      {stConnectTimeout, "Connection Timeout"},
      {stConnectionRefused, "Connection Refused"},
      {stDisconnectedFromDevice, "Disconnected from Device"},
      {stUnableToConnect, "Unable to Connect"},
      {stInvalidConnectionParams, "Invalid Connection Params"},
  };
  for (const auto& [st, text] : cases) {
    EXPECT_STREQ(ConnStatusNames[st], text);
    EXPECT_EQ(ConnStatusText(st), QString(text));
    EXPECT_EQ(ConnStatusIsDown(st), st >= 10) << text;
  }
  EXPECT_EQ(ConnStatusText(18), "Unknown");
  EXPECT_EQ(ConnStatusText(-1), "Unknown");
}

TEST(ConnIdentity, NamesAndVersions) {
  TCustomConnection base(true);
  TConn1TCPfun tcp(true);
  TConnCOM com(true);
  EXPECT_EQ(base.Name(), "Conn1_");
  EXPECT_EQ(base.Ver(), 4u);
  EXPECT_EQ(tcp.Name(), "Conn1_TCP_Client_Socket_");
  EXPECT_EQ(tcp.Ver(), 0x604u);
  EXPECT_EQ(com.Name(), "Conn1_COM_Client_Serial_");
  EXPECT_EQ(com.Ver(), 0x104u);
}

// A layer built on a base of another revision refuses to be created.
class TWrongBaseConn : public TCustomConnection {
public:
  // The check receives this layer's own GetVer result; the test expects it to throw
  // std::logic_error with a fixed message.
  TWrongBaseConn() : TCustomConnection(true) { CheckConnAncestorVersion(GetVer()); }
  // Stop runs here so that the base's threads end while this layer still exists.
  ~TWrongBaseConn() override { Stop(); }

protected:
  // A revision value that the ancestor check rejects, so construction throws.
  uint32_t GetVer() const override { return 0x105; }
};

// FAIL is reached only if construction did not throw.
TEST(ConnIdentity, AncestorVersionMismatchFailsTheAssertion) {
  try {
    TWrongBaseConn c;
    FAIL() << "no assertion";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Conn Ancestor Version Differs");
  }
}

// --- property list ----------------------------------------------------------

struct TPropStep {
  // Label printed when a step fails.
  const char* what;
  // Action applied to the shared connection.
  std::function<void(TCustomConnection&)> act;
  const char* lookup;  // name looked up with GetPropS after the step
  // Expected value type after the step.
  TPropValueType type;
  // Expected ValueSize and ValueData length in bytes.
  int32_t size;
  // Expected PropCount after the step.
  int count;
};

// The steps run in order on one connection, and each relies on the entries left by the ones before
// it.
TEST(ConnProps, ListBehaviour) {
  // An 8-byte value whose bytes must come back unchanged from PORT.
  const int64_t wide = 0x0102030405060708LL;
  const std::vector<TPropStep> steps = {
      {"integer under a lower-case name", [](auto& c) { c.SetProp("port", 110); }, "PORT",
       pvtInteger, 4, 1},
      {"same name, other size: exactly that size",
       [&](auto& c) { c.SetProp("Port", pvtInteger, &wide, 8); }, "port", pvtInteger, 8, 1},
      {"string: text plus zero, UTF-16", [](auto& c) { c.SetProp("host", QString("mail.x")); },
       "HOST", pvtString, 14, 2},
      {"type stays as created", [](auto& c) { c.SetProp("HOST", 7); }, "host", pvtString, 4, 2},
      {"empty value block", [](auto& c) { c.SetProp("EMPTY", pvtUnknown, nullptr, 0); }, "Empty",
       pvtUnknown, 0, 3},
  };
  // Silent connection, used only for its property list.
  TCustomConnection c(true);
  for (const auto& s : steps) {
    s.act(c);
    const TConnProp* p = c.GetPropS(s.lookup);
    ASSERT_NE(p, nullptr) << s.what;
    // Names are stored upper-cased whatever case was used to set or look them up.
    EXPECT_EQ(p->Name, QString(s.lookup).toUpper()) << s.what;
    EXPECT_EQ(p->ValueType, s.type) << s.what;
    EXPECT_EQ(p->ValueSize, s.size) << s.what;
    EXPECT_EQ(p->ValueData.size(), s.size) << s.what;
    EXPECT_EQ(c.PropCount(), s.count) << s.what;
  }
  // HOST now holds the integer 7 in its value bytes, even though its type stays pvtString.
  EXPECT_EQ(c.GetPropS("HOST")->AsInteger(), 7);
  EXPECT_EQ(c.GetPropS("PORT")->ValueData, QByteArray(reinterpret_cast<const char*>(&wide), 8));
  // GetProp indexes in creation order: PORT is 0 and HOST is 1.
  EXPECT_EQ(c.GetProp(0), c.GetPropS("PORT"));
  EXPECT_EQ(c.GetProp(1), c.GetPropS("HOST"));
  // Indexes below 0 or at PropCount give nullptr.
  EXPECT_EQ(c.GetProp(-1), nullptr);
  EXPECT_EQ(c.GetProp(c.PropCount()), nullptr);
  EXPECT_EQ(c.GetPropS("NOPE"), nullptr);

  c.SetProp("TEXT", QString("Grüße"));
  EXPECT_EQ(c.GetPropS("text")->AsString(), QString("Grüße"));
  // "Grüße" is 5 UTF-16 units plus a terminating zero, 6 units of 2 bytes, so 12 bytes.
  EXPECT_EQ(c.GetPropS("text")->ValueSize, 12);
}

// One SetProperties/SetProp case, with the expected Host, Port and PropCount afterwards and
// whether the action throws.
struct THostPortCase {
  const char* what;
  std::function<void(TConn1TCPfun&)> act;
  bool throws;
  const char* host;
  int32_t port;
  int count;
};

TEST(ConnProps, HostAndPortOfTcpLinks) {
  const std::vector<THostPortCase> cases = {
      {"one element sets HOST only", [](auto& c) { c.SetProperties({"mail.example"}); }, false,
       "mail.example", 0, 1},
      {"host and port",
       [](auto& c) {
         // Elements after the second are ignored, so only HOST and PORT exist.
         c.SetProperties({"10.0.0.5", "110", "ignored"});
       },
       false, "10.0.0.5", 110, 2},
      {"port that is no number",
       [](auto& c) {
         // "11x" is not a number: EConvertError is thrown after HOST is already set, so the count
         // stays 1 and Port reads 0.
         c.SetProperties({"h", "11x"});
       },
       true, "h", 0, 1},
      {"lower-case name", [](auto& c) { c.SetProp("port", 995); }, false, "", 995, 1},
      {"PORT made as a string is ignored", [](auto& c) { c.SetProp("PORT", QString("25")); }, false,
       "", 0, 1},
      {"HOST made as an integer is ignored", [](auto& c) { c.SetProp("HOST", 1); }, false, "", 0,
       1},
  };
  // Each case uses a fresh connection, so no entries carry over.
  for (const auto& k : cases) {
    TConn1TCPfun c(true);
    if (k.throws)
      EXPECT_THROW(k.act(c), EConvertError) << k.what;
    else
      k.act(c);
    EXPECT_EQ(c.Host(), QString(k.host)) << k.what;
    EXPECT_EQ(c.Port(), k.port) << k.what;
    EXPECT_EQ(c.PropCount(), k.count) << k.what;
  }
  // An entry made as a string keeps that type: a later integer does not count.
  TConn1TCPfun c(true);
  // PORT is created as a string; the integer set afterwards keeps that type, and Port still reads
  // 0.
  c.SetProp("PORT", QString("25"));
  c.SetProp("PORT", 25);
  EXPECT_EQ(c.Port(), 0);
}

// --- status sequences ---------------------------------------------------------

constexpr TConnStatus C = stConnecting;

// Scripted DoConnect results, the result once they are used up, the attempt limit, the full
// expected status list and the expected number of DoConnect calls.
struct TSeqCase {
  const char* what;
  std::deque<TConnStatus> script;
  TConnStatus later;
  int attempts;
  std::vector<TConnStatus> expected;
  int connectCalls;
};

// Keeps the test names readable in test listings.
void PrintTo(const TSeqCase& k, std::ostream* os) { *os << k.what; }

// Parameterised over kSequences.
class ConnSequence : public ::testing::TestWithParam<TSeqCase> {};

TEST_P(ConnSequence, ListenersSeeTheSequence) {
  const TSeqCase& k = GetParam();
  TRecorder rec;
  TScriptConn conn;
  conn.Script(k.script, k.later);
  // A 5 ms pause between attempts keeps the retry cases short.
  conn.SetReconnectTimeout(5);
  conn.SetConnectAttempts(k.attempts);
  conn.AddThreadListener(&rec);
  EXPECT_TRUE(conn.Connect());
  // The wait is for the expected count; the sleep then shows nothing comes after it.
  ASSERT_TRUE(rec.WaitStatusCount(k.expected.size())) << StatusList(rec.Statuses());
  // Nothing follows the sequence.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rec.Statuses(), k.expected) << StatusList(rec.Statuses());
  EXPECT_EQ(conn.ConnectCalls.load(), k.connectCalls);
  // The link ends up connected only when the sequence ended in stConnected; every give-up leaves
  // it stDisconnected.
  EXPECT_EQ(conn.Connected(), k.expected.back() == stConnected ? stConnected : stDisconnected);
  // The second registration removes rec before it is destroyed.
  conn.AddThreadListener(&rec);
}

// Pattern: two stConnecting, then one more for each scripted stConnecting result that is retried.
// For example, with attempts 2 and every result stConnecting there are 3 DoConnect calls and 4
// stConnecting before the give-up: stUnableToConnect, stConnectTimeout, stNotConnected,
// stDisconnecting, stDisconnected. With attempts 5 there are 6 calls and 7 stConnecting. An error
// result replaces stConnectTimeout with that error.
const std::vector<TSeqCase> kSequences = {
    {"opens at once", {}, stConnected, 5, {C, C, stConnected}, 1},
    {"opens on the third attempt", {C, C}, stConnected, 5, {C, C, C, C, stConnected}, 3},
    {"ConnectAttempts 0 gives up on the first stConnecting",
     {},
     C,
     0,
     {C, C, stUnableToConnect, stConnectTimeout, stNotConnected, stDisconnecting, stDisconnected},
     1},
    {"ConnectAttempts 2: the third stConnecting gives up",
     {},
     C,
     2,
     {C, C, C, C, stUnableToConnect, stConnectTimeout, stNotConnected, stDisconnecting,
      stDisconnected},
     3},
    {"default 5: the sixth stConnecting gives up",
     {},
     C,
     5,
     {C, C, C, C, C, C, C, stUnableToConnect, stConnectTimeout, stNotConnected, stDisconnecting,
      stDisconnected},
     6},
    {"an attempt fails with an error",
     {stSocketError},
     stConnected,
     5,
     {C, C, stUnableToConnect, stSocketError, stNotConnected, stDisconnecting, stDisconnected},
     1},
};

// Cases are named Case0, Case1 and so on by index.
INSTANTIATE_TEST_SUITE_P(Script, ConnSequence, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(ConnThread, CloseOfALiveLinkAndReconnect) {
  TRecorder rec;
  TScriptConn conn;
  conn.AddThreadListener(&rec);
  ASSERT_TRUE(conn.Connect());
  // Three statuses are stConnecting twice and then stConnected.
  ASSERT_TRUE(rec.WaitStatusCount(3));
  conn.Disconnect(stDisconnecting);
  ASSERT_TRUE(rec.WaitStatusCount(6));
  EXPECT_EQ(rec.Statuses(), (std::vector<TConnStatus>{C, C, stConnected, stDisconnecting,
                                                      stDisconnecting, stDisconnected}));
  EXPECT_EQ(conn.Connected(), stDisconnected);
  // Exactly one DoDisconnect for one close.
  EXPECT_EQ(conn.DisconnectCalls.load(), 1);
  // Any number of times again.
  ASSERT_TRUE(conn.Connect());
  // A second connect adds three more statuses, for 9 in total.
  ASSERT_TRUE(rec.WaitStatusCount(9));
  EXPECT_EQ(rec.Statuses().back(), stConnected);
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, ConnectTwiceReportsAlreadyConnected) {
  TRecorder rec;
  TScriptConn conn;
  conn.AddThreadListener(&rec);
  EXPECT_TRUE(conn.Connect());
  // While a request is connecting or connected, Connect returns false and reports
  // stAlreadyConnected.
  EXPECT_FALSE(conn.Connect());  // still connecting, or connected already
  ASSERT_TRUE(rec.WaitForStatus(stConnected));
  EXPECT_FALSE(conn.Connect());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto s = rec.Statuses();
  EXPECT_EQ(std::count(s.begin(), s.end(), stAlreadyConnected), 2) << StatusList(s);
  EXPECT_EQ(std::count(s.begin(), s.end(), stConnecting), 2) << StatusList(s);
  EXPECT_EQ(std::count(s.begin(), s.end(), stConnected), 1) << StatusList(s);
  // Neither rejected Connect started another attempt: one DoConnect and only two stConnecting.
  EXPECT_EQ(conn.ConnectCalls.load(), 1);
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, DisconnectWhileNotConnected) {
  TRecorder rec;
  TScriptConn conn;
  conn.AddThreadListener(&rec);
  conn.Disconnect(stDisconnecting);
  ASSERT_TRUE(rec.WaitStatusCount(4));
  // Closing a link that was never up still runs the full close and reports stNotConnected in
  // between.
  EXPECT_EQ(rec.Statuses(), (std::vector<TConnStatus>{stDisconnecting, stNotConnected,
                                                      stDisconnecting, stDisconnected}));
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, ConnectRightAfterDisconnectOfADownLinkIsNotLost) {
  // Twenty rounds make it more likely to hit the timing where a Connect issued right after
  // Disconnect could be lost.
  for (int round = 0; round < 20; ++round) {
    TRecorder rec;
    TScriptConn conn;
    conn.AddThreadListener(&rec);
    conn.Disconnect(stDisconnecting);
    EXPECT_TRUE(conn.Connect());
    ASSERT_TRUE(rec.WaitForStatus(stConnected)) << StatusList(rec.Statuses());
    conn.AddThreadListener(&rec);
  }
}

// A clock that stands still and can hold one thread at its next reading, so
// that a test can act while that thread is between two of its steps.
class TGateClock final : public IClock {
public:
  explicit TGateClock(TDateTime now) : FNow(now) {}
  // Only the armed thread is held, and only at its first reading after arming. It disarms, marks
  // itself held, wakes WaitHeld and sleeps until Release clears FHeld. Every other reading returns
  // FNow at once.
  TDateTime Now() const override {
    std::unique_lock<std::mutex> g(FLock);
    if (FArmed && std::this_thread::get_id() == FThread) {
      FArmed = false;
      FHeld = true;
      FCond.notify_all();
      FCond.wait(g, [&] { return !FHeld; });
    }
    return FNow;
  }
  // A constant tick; these tests never move it.
  uint64_t TickMs() const override { return 1000; }
  // Arms for the calling thread. It is called from DoConnect, so it is the connection thread that
  // gets held.
  void HoldNextReadingOfThisThread() {
    std::lock_guard<std::mutex> g(FLock);
    FArmed = true;
    FThread = std::this_thread::get_id();
  }
  bool WaitHeld(int ms = 3000) const {
    std::unique_lock<std::mutex> g(FLock);
    return FCond.wait_for(g, std::chrono::milliseconds(ms), [&] { return FHeld; });
  }
  // Also disarms, so a gate armed but never reached cannot hold a later reading.
  void Release() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FArmed = false;
      FHeld = false;
    }
    FCond.notify_all();
  }

private:
  const TDateTime FNow;
  mutable std::mutex FLock;
  mutable std::condition_variable FCond;
  // Mutable because the const Now changes them.
  mutable bool FArmed = false;
  mutable bool FHeld = false;
  std::thread::id FThread;
};

// Its first attempt holds the connection thread right after DoConnect, where
// the thread gives the request up and is about to announce it and close.
class TGiveUpConn : public TScriptConn {
public:
  // Keeps a reference; the gate must outlive this connection.
  explicit TGiveUpConn(TGateClock& gate) : FGate(gate) {}
  // The connection thread calls DoConnect: it must end before this layer goes.
  ~TGiveUpConn() override { Stop(); }
  using TCustomConnection::ConnectLock;

protected:
  TConnStatus DoConnect() override {
    const TConnStatus r = TScriptConn::DoConnect();
    // Only the first DoConnect arms the gate, so later attempts run freely.
    if (ConnectCalls.load() == 1) FGate.HoldNextReadingOfThisThread();
    return r;
  }

private:
  TGateClock& FGate;
};

TEST(ConnThread, ConnectWhileAnAttemptIsGivenUpNeverSkipsItsClose) {
  // The attempt ends with a link failure (Script) or with the last allowed
  // stConnecting (attempts 0); either way the failed link is closed before
  // anything else, and a Connect in between is told the request still runs.
  struct TCase {
    const char* what;
    std::deque<TConnStatus> script;
    int attempts;
    std::vector<TConnStatus> expected;
  };
  // Each case expects stAlreadyConnected between the failure status and stNotConnected. The
  // Connect made while the request is given up is rejected, and the close still follows.
  const std::vector<TCase> cases = {
      {"error result",
       {stSocketError},
       5,
       {C, C, stUnableToConnect, stSocketError, stAlreadyConnected, stNotConnected,
        stDisconnecting, stDisconnected}},
      {"attempts used up",
       {C},
       0,
       {C, C, stUnableToConnect, stConnectTimeout, stAlreadyConnected, stNotConnected,
        stDisconnecting, stDisconnected}},
  };
  for (const auto& k : cases) {
    TGateClock gate(kStart);
    // Installs the gate clock for the scope of this round.
    TScopedClock use(gate);
    TRecorder rec;
    TGiveUpConn conn(gate);
    // letGo is declared after conn, so it is destroyed first. A failed ASSERT therefore still
    // releases a parked connection thread before conn's destructor stops it.
    struct TLetGo {
      TGateClock& g;
      ~TLetGo() { g.Release(); }
    } letGo{gate};
    // Deferred: the connect lock is taken only once the connection thread is parked.
    std::unique_lock<std::recursive_mutex> closeHeld(conn.ConnectLock(), std::defer_lock);
    conn.Script(k.script, stConnected);
    // No pause between attempts.
    conn.SetReconnectTimeout(0);
    conn.SetConnectAttempts(k.attempts);
    conn.AddThreadListener(&rec);
    ASSERT_TRUE(conn.Connect()) << k.what;
    // Past its look at the request: let it announce the failure, but keep the
    // close phase waiting (it takes the connect lock) until Connect has run.
    ASSERT_TRUE(gate.WaitHeld()) << k.what;
    // The lock is taken while the thread is parked. After Release it can post the failure but must
    // wait for this lock before its close phase.
    closeHeld.lock();
    gate.Release();
    // expected[3] is the failure status, stSocketError or stConnectTimeout.
    ASSERT_TRUE(rec.WaitForStatus(k.expected[3])) << k.what << ": " << StatusList(rec.Statuses());
    // This Connect runs while the close is still blocked, and must be refused.
    EXPECT_FALSE(conn.Connect()) << k.what;
    // Unlocking lets the close phase continue.
    closeHeld.unlock();
    ASSERT_TRUE(rec.WaitForStatus(stDisconnected)) << k.what << ": " << StatusList(rec.Statuses());
    EXPECT_EQ(rec.Statuses(), k.expected) << k.what << ": " << StatusList(rec.Statuses());
    // One disconnect and one connect show that the rejected Connect neither skipped the close nor
    // started an attempt.
    EXPECT_EQ(conn.DisconnectCalls.load(), 1) << k.what;
    EXPECT_EQ(conn.ConnectCalls.load(), 1) << k.what;
    // Once closed, a new request starts afresh.
    ASSERT_TRUE(conn.Connect()) << k.what;
    ASSERT_TRUE(rec.WaitForStatus(stConnected)) << k.what << ": " << StatusList(rec.Statuses());
    EXPECT_EQ(conn.ConnectCalls.load(), 2) << k.what;
    conn.AddThreadListener(&rec);
  }
}

TEST(ConnThread, DataInOrderWithConsecutiveSequenceNumbers) {
  TRecorder rec;
  TScriptConn conn;
  conn.AddThreadListener(&rec);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(rec.WaitForStatus(stConnected));
  QByteArray all;
  // 200 pieces with a short sleep every 50, so they arrive over several reads.
  for (int i = 0; i < 200; ++i) {
    const QByteArray piece = "line " + QByteArray::number(i) + "\r\n";
    all += piece;
    conn.Feed(piece);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(rec.WaitForData(all)) << rec.Data().size();
  EXPECT_EQ(rec.Data(), all);
  const auto entries = rec.Entries();
  // PIDs count from 1 with no gap across both status and data entries.
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].PID, i + 1);
  // The listener is given this connection as the sender.
  EXPECT_EQ(rec.LastConn(), &conn);
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, SilentConnectionConnectsReadsAndClosesWithoutMessages) {
  TRecorder rec;
  TScriptConn conn(true);
  conn.AddThreadListener(&rec);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.Connected() == stConnected; }));
  conn.Feed("+CMTI: \"SM\",3\r\n");
  // An empty pipe shows the read loop consumed the fed bytes even though nothing was posted.
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.PendingInLink() == 0; }));
  conn.Disconnect();
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.DisconnectCalls.load() == 1; }));
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.Connected() == stDisconnected; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec.Count(), 0u);
  // A silent connection leaves no messages buffered.
  EXPECT_EQ(conn.BufferedMessageCount(), 0u);
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, BufferedSendsGoOutThroughTheFlushAndEarlyBytesAreDropped) {
  TRecorder rec;
  TScriptConn conn;
  conn.SetBufferedSend(true);
  conn.AddThreadListener(&rec);
  // Pushed before the connect, so it is dropped.
  conn.PushCommand(QByteArray("dropped"));
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(rec.WaitForStatus(stConnected));
  conn.PushCommand(QByteArray("AT\r"));
  const QByteArray big(3000, 'x');
  conn.PushCommand(big);
  conn.PushCommand(std::vector<uint8_t>{'O', 'K'});
  // A null pointer and a zero length add nothing.
  conn.PushCommand(nullptr, 5);
  conn.PushCommand("zz", 0);
  // 3 + 3000 + 2 = 3005 bytes, so "AT\r", the block and "OK" in order.
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.Sent().size() == 3 + 3000 + 2; }));
  EXPECT_EQ(conn.Sent(), "AT\r" + big + "OK");
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, InactivityLimitFollowsTheClock) {
  TManualClock clock(kStart);
  TScopedClock use(clock);
  TRecorder rec;
  TScriptConn conn;
  conn.SetDisconnectInactive(true);
  // The connection closes after 60000 ms of the installed clock without received data.
  conn.SetNoDataTimeout(60000);
  conn.AddThreadListener(&rec);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(rec.WaitForStatus(stConnected));
  // Silence from the connect on.
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.ReadCalls.load() >= 2; }));
  clock.Advance(59000);
  // 150 ms of real time gives the thread chances to re-check against the advanced clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(rec.Statuses().back(), stConnected);
  // A received chunk restarts the limit.
  conn.Feed("RING\r\n");
  ASSERT_TRUE(rec.WaitForData("RING\r\n"));
  // Counted from the received chunk, 59000 ms stays under the limit.
  clock.Advance(59000);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(rec.Statuses().back(), stConnected) << StatusList(rec.Statuses());
  // This takes the silence since the chunk to 60000 ms, and the expected result is stSocketError
  // followed by the close.
  clock.Advance(1000);
  ASSERT_TRUE(rec.WaitForStatus(stDisconnected, 2000)) << StatusList(rec.Statuses());
  EXPECT_EQ(rec.Statuses(), (std::vector<TConnStatus>{C, C, stConnected, stSocketError,
                                                      stDisconnecting, stDisconnected}));
  conn.AddThreadListener(&rec);
}

TEST(ConnThread, RetryPauseFollowsTheClock) {
  TManualClock clock(kStart);
  TScopedClock use(clock);
  TRecorder rec;
  TScriptConn conn;
  // The first attempt yields stConnecting, so a 1000 ms pause follows before the second.
  conn.Script({C}, stConnected);
  conn.SetReconnectTimeout(1000);
  conn.AddThreadListener(&rec);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(rec.WaitStatusCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The pause is measured on the installed clock, so real time alone does not end it.
  EXPECT_EQ(conn.ConnectCalls.load(), 1);  // still pausing: the clock has not moved
  // 1001 ms passes the 1000 ms pause, so the second attempt runs.
  clock.Advance(1001);
  ASSERT_TRUE(rec.WaitForStatus(stConnected, 2000));
  EXPECT_EQ(conn.ConnectCalls.load(), 2);
  conn.AddThreadListener(&rec);
}

// --- buffer thread -----------------------------------------------------------------

TEST(ConnBuffer, ListenerCountAndRelease) {
  TRecorder a, b;
  TScriptConn conn;
  conn.AddThreadListener(&a);
  conn.AddThreadListener(&b);
  EXPECT_EQ(conn.ListenerCount(), 2);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(a.WaitForStatus(stConnected));
  ASSERT_TRUE(b.WaitForStatus(stConnected));
  // Each message's Used count at post time equals the two listeners.
  for (const auto& e : a.Entries()) EXPECT_EQ(e.UsedAtPost, 2);
  // Both are done with everything: nothing stays held.
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 0; }));
  // Toggle: registering again removes; a removed listener gets nothing more.
  conn.AddThreadListener(&b);
  EXPECT_EQ(conn.ListenerCount(), 1);
  const size_t before = b.Count();
  conn.Feed("x");
  ASSERT_TRUE(a.WaitForData("x"));
  EXPECT_EQ(b.Count(), before);
  // nullptr is ignored, and the count stays 1.
  conn.AddThreadListener(nullptr);
  EXPECT_EQ(conn.ListenerCount(), 1);
  conn.AddThreadListener(&a);
}

// With no listener registered, posted messages must not stay in the buffer.
TEST(ConnBuffer, MessagesWithoutListenersAreReleased) {
  TScriptConn conn;
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.Connected() == stConnected; }));
  conn.Feed("data");
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.PendingInLink() == 0; }));
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 0; }));
}

TEST(ConnBuffer, UnreleasedMessagesAgeOutWithoutDangling) {
  TManualClock clock(kStart);
  TScopedClock use(clock);
  // keeper holds every message and never reports it done.
  TRecorder keeper(true);
  std::vector<std::weak_ptr<TInnerMessage>> watch;
  {
    TScriptConn conn;
    conn.AddThreadListener(&keeper);
    ASSERT_TRUE(conn.Connect());
    ASSERT_TRUE(keeper.WaitForStatus(stConnected));
    // The three messages are stConnecting, stConnecting and stConnected.
    ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 3; }));
    // At 59000 ms the unreleased messages are still buffered.
    clock.Advance(59000);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(conn.BufferedMessageCount(), 3u);
    // A total of 60001 ms drops them from the buffer.
    clock.Advance(1001);
    ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 0; }, 2000));
    conn.AddThreadListener(&keeper);
  }
  // The listener still holds valid messages after the expiry and the
  // connection's end; they go when it lets them go.
  {
    // The copies the listener holds stay valid after the expiry and after the connection is
    // destroyed.
    const auto held = keeper.Held();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[2]->Status, stConnected);
    EXPECT_EQ(held[2]->PID, 3u);
    // The clock stood at kStart when the message was posted.
    EXPECT_EQ(held[2]->TimeStamp, kStart);
    for (const auto& m : held) watch.push_back(m);
  }
  keeper.DropHeld();
  // Expiry after DropHeld shows the listener held the last references.
  for (auto& w : watch) EXPECT_TRUE(w.expired());
}

TEST(ConnBuffer, ClearBufferReleasesEverythingHeld) {
  TRecorder keeper(true);
  std::weak_ptr<TInnerMessage> first;
  {
    TScriptConn conn;
    conn.AddThreadListener(&keeper);
    ASSERT_TRUE(conn.Connect());
    ASSERT_TRUE(keeper.WaitForStatus(stConnected));
    ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 3; }));
    // ClearBuffer empties the buffer's count but leaves the listener's copies intact.
    conn.ClearBuffer();
    ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 0; }));
    first = keeper.Held().front();
    EXPECT_EQ(keeper.Held().front()->Status, stConnecting);
    conn.AddThreadListener(&keeper);
  }
  // The listener's copy outlives the connection.
  EXPECT_FALSE(first.expired());
  keeper.DropHeld();
  EXPECT_TRUE(first.expired());
}

// Holds the buffer thread inside the dispatch of the first message until
// the test opens the gate.
class TGatedRecorder : public TRecorder {
public:
  void PostConnMessage(uint32_t MsgID, TCustomConnection* Conn, const PInnerMessage& Msg) override {
    TRecorder::PostConnMessage(MsgID, Conn, Msg);
    std::unique_lock<std::mutex> g(FGateLock);
    // Only the first call waits at the gate; later calls return after recording.
    if (FPassed++ > 0) return;
    FEntered = true;
    FGateCond.notify_all();
    FGateCond.wait(g, [&] { return FOpen; });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(FGateLock);
    return FGateCond.wait_for(g, std::chrono::seconds(3), [&] { return FEntered; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(FGateLock);
      FOpen = true;
    }
    FGateCond.notify_all();
  }

private:
  std::mutex FGateLock;
  std::condition_variable FGateCond;
  int FPassed = 0;
  bool FEntered = false;
  bool FOpen = false;
};

class TPostingConn : public TScriptConn {
public:
  using TCustomConnection::PostStatus;
};

TEST(ConnBuffer, ClearBufferKeepsTheOrderOfStatusesStillQueued) {
  TGatedRecorder rec;
  TPostingConn conn;
  // Opens the gate on any exit, so the buffer thread is never left parked.
  struct TLetGo {
    TGatedRecorder& r;
    ~TLetGo() { r.Open(); }
  } letGo{rec};
  conn.AddThreadListener(&rec);
  conn.PostStatus(stConnecting);
  ASSERT_TRUE(rec.WaitEntered());
  // Queued behind the message being dispatched, then the clear.
  const std::vector<TConnStatus> later = {stDisconnecting, stNotConnected, stSocketError,
                                          stDisconnected};
  // Posted while the first message is parked in dispatch, and cleared right after. All of them
  // must still arrive in order with PIDs 1 to 5.
  for (TConnStatus s : later) conn.PostStatus(s);
  conn.ClearBuffer();
  rec.Open();
  ASSERT_TRUE(rec.WaitStatusCount(1 + later.size())) << StatusList(rec.Statuses());
  std::vector<TConnStatus> expected = {stConnecting};
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(rec.Statuses(), expected) << StatusList(rec.Statuses());
  const auto e = rec.Entries();
  for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].PID, i + 1);
  ASSERT_TRUE(WaitUntilTrue([&] { return conn.BufferedMessageCount() == 0; }));
  conn.AddThreadListener(&rec);
}

TEST(ConnBuffer, DestroyingAConnectionWithQueuedMessagesIsClean) {
  // Repeated start-up and tear-down with traffic: no hang, no leak, no crash.
  for (int i = 0; i < 50; ++i) {
    // Even rounds keep the messages and odd rounds release them. Every third round also
    // disconnects, so tear-down meets several buffer states.
    TRecorder rec(i % 2 == 0);
    auto conn = std::make_unique<TScriptConn>();
    conn->AddThreadListener(&rec);
    conn->Connect();
    conn->Feed("abc");
    if (i % 3 == 0) conn->Disconnect();
    // Removes rec before the connection is stopped and reset.
    conn->AddThreadListener(&rec);
    conn->Terminate();
    EXPECT_TRUE(conn->WaitFor(std::chrono::milliseconds(2000)));
    conn.reset();
  }
}

}  // namespace

namespace {

// A link whose read step throws once when armed.
class TThrowingConn : public TScriptConn {
public:
  // Stop runs here so the threads end while DoRead is still available.
  ~TThrowingConn() override { Stop(); }
  std::atomic<bool> ThrowOnRead{false};

protected:
  TConnStatus DoRead(QByteArray& AData) override {
    // exchange clears the flag, so only one read throws.
    if (ThrowOnRead.exchange(false)) throw std::runtime_error("read step broke");
    return TScriptConn::DoRead(AData);
  }
};

}  // namespace

TEST(ConnThread, AFailingLinkStepIsLoggedAndReportedAndTheLinkCanReconnect) {
  TWarningCapture warnings;
  TRecorder rec;
  TThrowingConn conn;
  conn.AddThreadListener(&rec);
  ASSERT_TRUE(conn.Connect());
  ASSERT_TRUE(rec.WaitForStatus(stConnected));
  conn.ThrowOnRead = true;
  conn.Feed("x");
  ASSERT_TRUE(rec.WaitForStatus(stDisconnected)) << StatusList(rec.Statuses());
  const auto seen = rec.Statuses();
  // An exception in the read step ends the link with stSocketError and stDisconnected.
  EXPECT_EQ(std::vector<TConnStatus>(seen.end() - 2, seen.end()),
            (std::vector<TConnStatus>{stSocketError, stDisconnected}))
      << StatusList(seen);
  EXPECT_EQ(conn.Connected(), stDisconnected);
  EXPECT_EQ(conn.DisconnectCalls.load(), 1);
  // The warning carries both the exception text and the connection's name.
  EXPECT_TRUE(warnings.Contains("read step broke"));
  EXPECT_TRUE(warnings.Contains(conn.Name())) << warnings.Lines().join("\n").toStdString();
  // The owner's reconnect works: the thread is still there and reads again.
  ASSERT_TRUE(conn.Connect());
  // n=2 waits for the second stConnected after the reconnect.
  ASSERT_TRUE(rec.WaitForStatus(stConnected, 3000, 2));
  conn.Feed("after");
  EXPECT_TRUE(rec.WaitForData("after"));
  conn.AddThreadListener(&rec);
}
