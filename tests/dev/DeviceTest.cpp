/*
 * Tests TCustomDevice's event and connection plumbing. Covered: how status, packet, data and
 * action handlers are registered and toggled, which thread runs each one, and that every posted
 * connection message is acknowledged. Also covered: how the data queries gate framing and sending,
 * and the version and listener bookkeeping when a connection or automaton is attached. Messages
 * are posted with the DevSupport helpers, and each test then waits on the main thread until the
 * message's Used count drops to zero. The last test checks that the device thread starts again
 * after its body throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "DevSupport.h"
#include "_conn/PACRLF.h"
#include "_conn/paGSMCRLF.h"

namespace {

// Handlers of the tests: two methods (two codes), bound to any number of
// recorder objects; each entry names the method and the recorder.
struct TRecorder {
  std::string id;
  TEventLog* log;
  // Entries are the method letter, the recorder id, a colon and the status number. For example,
  // StatusA on recorder "1" receiving stConnected logs "A1:7", as the cases below expect.
  void StatusA(TCustomDevice*, TConnStatus s) { log->Add("A" + id + ":" + std::to_string(s)); }
  void StatusB(TCustomDevice*, TConnStatus s) { log->Add("B" + id + ":" + std::to_string(s)); }
  void Packet(TCustomDevice*, TCustomAutomata* a) { log->Add("P" + id + ":" + PacketsText(a)); }
  void Action(TCustomDevice*, TdAction a) { log->Add("act" + std::to_string(a)); }
};

// A device ready to handle messages: non-silent, with a CR LF automaton.
std::unique_ptr<TCustomDevice> LiveDevice() {
  // Silent is cleared last. A silent device acknowledges messages without running any handler, as
  // EveryMessageIsAcknowledged shows.
  auto d = std::make_unique<TCustomDevice>();
  d->SetPA(std::make_unique<TpaCRLF>());
  d->SetIdleInterval(5);
  d->SetSilent(false);
  return d;
}

// One registration step of a HandlerToggle case: which setter is used, which method (the code) and
// which bound object.
struct ToggleOp {
  int action;     // -1: SetOnDeviceStatus, else SetOnDeviceStatusEx(action)
  char method;    // 'A' or 'B'
  int recorder;   // 1 or 2 (same code, other object)
};

struct ToggleCase {
  const char* name;
  std::vector<ToggleOp> ops;
  // Slots the status event holds afterwards. Emptied slots still count, so "TwiceLeavesEmptySlot"
  // expects 1 slot but no call.
  int slotCount;
  std::vector<std::string> fired;  // for status 7
};

class HandlerToggle : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(HandlerToggle, AssigningTheSameCodeTogglesItsSlot) {
  const ToggleCase& c = GetParam();
  TEventLog log;
  TRecorder r1{"1", &log}, r2{"2", &log};
  auto d = LiveDevice();
  for (const ToggleOp& op : c.ops) {
    TRecorder* r = op.recorder == 1 ? &r1 : &r2;
    // Both recorders share the same member functions, so method A bound to recorder 2 has the same
    // code as method A bound to recorder 1.
    TDeviceStatusEvent h = op.method == 'A' ? TDeviceStatusEvent(r, &TRecorder::StatusA)
                                            : TDeviceStatusEvent(r, &TRecorder::StatusB);
    if (op.action < 0)
      d->SetOnDeviceStatus(h);
    else
      d->SetOnDeviceStatusEx(op.action, h);
  }
  EXPECT_EQ(d->OnDeviceStatus().Count(), c.slotCount);
  PInnerMessage m;
  // Waiting for this message's acknowledgement guarantees the main-thread status handlers have run
  // before the log is read.
  PostStatus(*d, stConnected, &m);
  ASSERT_TRUE(WaitAcked(m));
  EXPECT_EQ(log.Texts(), c.fired);
}

// Trace of ThirdTimeNewSlot: the first call fills slot 0 and the second empties it (Count 1). The
// third adds a new slot (Count 2) and fires once. Ex action 1 adds only when the code is absent;
// action 2 removes only when present.
INSTANTIATE_TEST_SUITE_P(
    Device, HandlerToggle,
    ::testing::Values(
        ToggleCase{"Add", {{-1, 'A', 1}}, 1, {"A1:7"}},
        ToggleCase{"TwiceLeavesEmptySlot", {{-1, 'A', 1}, {-1, 'A', 1}}, 1, {}},
        ToggleCase{"ThirdTimeNewSlot", {{-1, 'A', 1}, {-1, 'A', 1}, {-1, 'A', 1}}, 2, {"A1:7"}},
        // Told apart by code only: the same method of another object removes it.
        ToggleCase{"OtherObjectSameCode", {{-1, 'A', 1}, {-1, 'A', 2}}, 1, {}},
        ToggleCase{"TwoCodesInOrder", {{-1, 'B', 2}, {-1, 'A', 1}}, 2, {"B2:7", "A1:7"}},
        ToggleCase{"ExToggle", {{0, 'A', 1}, {0, 'A', 1}}, 1, {}},
        ToggleCase{"ExAddOnlyWhenAbsent", {{1, 'A', 1}, {1, 'A', 2}}, 1, {"A1:7"}},
        ToggleCase{"ExRemoveAbsentDoesNothing", {{2, 'A', 1}}, 0, {}},
        ToggleCase{"ExRemovePresent", {{-1, 'A', 1}, {-1, 'B', 1}, {2, 'A', 1}}, 2, {"B1:7"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Device, KeyedHandlersToggleByKey) {
  TCustomDevice d;
  int key1 = 0, key2 = 0;
  auto h1 = TDeviceStatusEvent::Keyed(&key1, [](TCustomDevice*, TConnStatus) {});
  auto h1b = TDeviceStatusEvent::Keyed(&key1, [](TCustomDevice*, TConnStatus) {});
  auto h2 = TDeviceStatusEvent::Keyed(&key2, [](TCustomDevice*, TConnStatus) {});
  d.SetOnDeviceStatusAsync(h1);
  d.SetOnDeviceStatusAsync(h2);
  d.SetOnDeviceStatusAsync(h1b);  // same key: removes the first
  // Count includes the slot emptied by h1b, while Assigned counts only live handlers: h2.
  EXPECT_EQ(d.OnDeviceStatusAsync().Count(), 2);
  EXPECT_EQ(d.OnDeviceStatusAsync().Assigned(), 1);
}

TEST(Device, HandlersRunOnTheirThreads) {
  TEventLog log;
  auto d = LiveDevice();
  int k[4];
  d->SetOnDeviceStatusAsync(TDeviceStatusEvent::Keyed(&k[0], [&](TCustomDevice*, TConnStatus) { log.Add("statusAsync"); }));
  d->SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k[1], [&](TCustomDevice*, TConnStatus) { log.Add("status"); }));
  d->SetOnDevicePacketAsync(TDevicePacketEvent::Keyed(&k[2], [&](TCustomDevice*, TCustomAutomata*) { log.Add("packetAsync"); }));
  d->SetOnDevicePacket(TDevicePacketEvent::Keyed(&k[3], [&](TCustomDevice*, TCustomAutomata*) { log.Add("packet"); }));
  PInnerMessage s, m;
  PostStatus(*d, stConnected, &s);
  PostData(*d, "x\r\n", &m);
  // Only the data message is awaited, so the check relies on messages being handled in the order
  // posted.
  ASSERT_TRUE(WaitAcked(m));
  const auto main = std::this_thread::get_id();
  std::vector<std::string> order;
  for (const auto& e : log.Entries()) {
    order.push_back(e.what);
    // Plain handlers must run on this (main) thread; the Async ones must run on another thread.
    const bool onMain = e.what == "status" || e.what == "packet";
    EXPECT_EQ(e.thread == main, onMain) << e.what;
  }
  // For each message the Async handler runs before the main-thread one, and the status message is
  // handled before the data.
  EXPECT_EQ(order, (std::vector<std::string>{"statusAsync", "status", "packetAsync", "packet"}));
}

// A message is always acknowledged: silent, without automaton, with a failing handler.
TEST(Device, EveryMessageIsAcknowledged) {
  struct AckCase {
    const char* name;
    bool silent, automaton, throwing;
    bool expectHandlers;
  };
  // Silent: nothing runs but both messages are still acknowledged. No automaton: status and data
  // handlers run but nothing is framed. Throwing: every handler fails, yet acknowledgement still
  // happens.
  const AckCase cases[] = {
      {"silent", true, true, false, false},
      {"noAutomaton", false, false, false, true},
      {"throwingHandlers", false, true, true, true},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TEventLog log;
    TCustomDevice d;
    d.SetIdleInterval(5);
    if (c.automaton) d.SetPA(std::make_unique<TpaCRLF>());
    int k[3];
    d.SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k[0], [&](TCustomDevice*, TConnStatus) {
      log.Add("status");
      if (c.throwing) throw std::runtime_error("status handler");
    }));
    d.SetOnDevicePacket(TDevicePacketEvent::Keyed(&k[1], [&](TCustomDevice*, TCustomAutomata*) {
      log.Add("packet");
      if (c.throwing) throw std::runtime_error("packet handler");
    }));
    d.SetOnDeviceData(TDeviceQueryDataEvent::Keyed(&k[2], [&](TCustomDevice*, const char*, int32_t, TDataDirection, bool& p) {
      log.Add("data");
      p = true;
      if (c.throwing) throw std::runtime_error("data handler");
    }));
    d.SetSilent(c.silent);
    d.Wake();  // starts the thread also when the device stays silent
    PInnerMessage s, m;
    PostStatus(d, stConnected, &s);
    PostData(d, "OK\r\n", &m);
    ASSERT_TRUE(WaitAcked(s));
    ASSERT_TRUE(WaitAcked(m));
    // Used must end exactly at zero: each message is acknowledged once, never twice.
    EXPECT_EQ(s->Used.load(), 0);
    EXPECT_EQ(m->Used.load(), 0);
    EXPECT_EQ(log.Has("status"), c.expectHandlers);
    EXPECT_EQ(log.Has("data"), c.expectHandlers);
    EXPECT_EQ(log.Has("packet"), c.expectHandlers && c.automaton);
  }
}

// Incoming bytes are always shown to both queries; they are framed only
// when both answer yes. No handler counts as yes.
TEST(Device, DataQueriesDecideFraming) {
  struct QueryCase {
    int async, main;  // -1 no handler, 0 answers false, 1 answers true
    bool framed;
  };
  // Trace of {-1, 0}: no async handler counts as yes, but the main handler answers false, so
  // "L1\r\n" is never framed.
  const QueryCase cases[] = {{-1, -1, true}, {1, 1, true}, {0, 1, false}, {1, 0, false}, {-1, 0, false}};
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.async << "/" << c.main);
    TEventLog log;
    auto d = LiveDevice();
    int k[3];
    if (c.async >= 0)
      d->SetOnDeviceDataAsync(TDeviceQueryDataEvent::Keyed(&k[0], [&](TCustomDevice*, const char* p, int32_t n, TDataDirection dd, bool& proceed) {
        EXPECT_FALSE(proceed);  // preset to false when a handler is asked
        EXPECT_EQ(dd, ddIncoming);
        log.Add("async:" + Bytes(p, n));
        proceed = c.async == 1;
      }));
    if (c.main >= 0)
      d->SetOnDeviceData(TDeviceQueryDataEvent::Keyed(&k[1], [&](TCustomDevice*, const char* p, int32_t n, TDataDirection, bool& proceed) {
        EXPECT_FALSE(proceed);
        log.Add("main:" + Bytes(p, n));
        proceed = c.main == 1;
      }));
    d->SetOnDevicePacketAsync(TDevicePacketEvent::Keyed(&k[2], [&](TCustomDevice*, TCustomAutomata* a) { log.Add("packet:" + PacketsText(a)); }));
    PInnerMessage m;
    PostData(*d, "L1\r\n", &m);
    ASSERT_TRUE(WaitAcked(m));
    // Both queries see the raw chunk with its CR LF even when framing is later refused.
    EXPECT_EQ(log.Has("async:L1\r\n"), c.async >= 0);
    EXPECT_EQ(log.Has("main:L1\r\n"), c.main >= 0);
    EXPECT_EQ(log.Has("packet:L1"), c.framed);
  }
}

TEST(Device, OutgoingQueryCanStopTheSend) {
  struct OutCase {
    int answer;  // -1 no handler
    bool formatted;
    std::string sent;
  };
  // With no handler the send goes ahead. Formatted text gets the CR LF automaton's line end.
  // Answer 0 stops the send entirely, leaving Sent empty.
  const OutCase cases[] = {{-1, true, "AT\r\n"}, {1, true, "AT\r\n"}, {1, false, "AT"}, {0, true, ""}};
  for (const OutCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answer << "/" << c.formatted);
    auto conn = std::make_unique<TScriptConn>();
    TEventLog log;
    auto d = LiveDevice();
    int k[2];
    d->SetConn(conn.get());
    d->SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k[0], [&](TCustomDevice*, TConnStatus s) { log.Add(std::to_string(s)); }));
    if (c.answer >= 0)
      d->SetOnDeviceData(TDeviceQueryDataEvent::Keyed(&k[1], [&](TCustomDevice*, const char* p, int32_t n, TDataDirection dd, bool& proceed) {
        EXPECT_EQ(dd, ddOutgoing);
        log.Add("out:" + Bytes(p, n));
        proceed = c.answer == 1;
      }));
    d->Connect();
    // Status 7 (stConnected) must arrive before pushing; otherwise the command would have no live
    // link.
    ASSERT_TRUE(WaitMain([&] { return log.Has("7"); }));
    d->PushCommand(QByteArray("AT"), c.formatted);
    // Checked right after PushCommand with no wait, so the send and the outgoing query happen on
    // the calling thread.
    EXPECT_EQ(Bytes(conn->Sent()), c.sent);
    EXPECT_EQ(log.Has("out:" + std::string(c.formatted ? "AT\r\n" : "AT")), c.answer >= 0);
    for (const auto& e : log.Entries())  // asked on the sending thread
      if (e.what.rfind("out:", 0) == 0) {
        EXPECT_EQ(e.thread, std::this_thread::get_id());
      }
  }
}

TEST(Device, PushCommandWithoutConnectionOrAutomatonSendsNothing) {
  auto conn = std::make_unique<TScriptConn>();
  TCustomDevice d;
  TEventLog log;
  int k;
  d.SetOnDeviceData(TDeviceQueryDataEvent::Keyed(&k, [&](TCustomDevice*, const char*, int32_t, TDataDirection, bool& p) {
    log.Add("asked");
    p = true;
  }));
  d.PushCommand(QByteArray("AT"), false);  // no connection
  d.SetConn(conn.get());
  d.PushCommand(QByteArray("AT"), true);  // formatted without automaton
  // Neither call reached the outgoing query: the send is refused before the handler would be
  // asked.
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_TRUE(conn->Sent().isEmpty());
}

// Only a link-down status clears a partial line.
TEST(Device, LinkDownStatusesClearAPartialLine) {
  // Each status from stConnecting up to stInvalidConnectionParams is posted between the two halves
  // of a line.
  for (int s = stConnecting; s <= stInvalidConnectionParams; ++s) {
    SCOPED_TRACE(s);
    TEventLog log;
    auto d = LiveDevice();
    int k;
    d->SetOnDevicePacketAsync(TDevicePacketEvent::Keyed(&k, [&](TCustomDevice*, TCustomAutomata* a) { log.Add(PacketsText(a)); }));
    PInnerMessage m;
    PostData(*d, "part");
    PostStatus(*d, static_cast<TConnStatus>(s));
    PostData(*d, "end\r\n", &m);
    ASSERT_TRUE(WaitAcked(m));
    // Statuses from stDisconnected upward count as link-down and drop "part"; earlier ones let the
    // halves join into "partend".
    const bool down = s >= stDisconnected;
    EXPECT_EQ(log.Texts(), std::vector<std::string>{down ? "end" : "partend"});
  }
}

TEST(Device, ActionsRaisedOnTheCallingThread) {
  struct ActionCase {
    const char* name;
    std::function<void(TCustomDevice&, TCustomConnection&)> op;
    std::vector<std::string> actions;
  };
  // silentSame raises nothing because a new device is already silent. connSame raises only the
  // first attach's two actions: repeating the same connection and then setting null add none.
  const ActionCase cases[] = {
      {"connect", [](TCustomDevice& d, TCustomConnection&) { d.Connect(); }, {"act1"}},
      {"disconnect", [](TCustomDevice& d, TCustomConnection&) { d.Disconnect(); }, {"act2"}},
      {"silentChange", [](TCustomDevice& d, TCustomConnection&) { d.SetSilent(false); }, {"act3"}},
      {"silentSame", [](TCustomDevice& d, TCustomConnection&) { d.SetSilent(true); }, {}},
      {"conn", [](TCustomDevice& d, TCustomConnection& c) { d.SetConn(&c); }, {"act4", "act5"}},
      {"connSame", [](TCustomDevice& d, TCustomConnection& c) { d.SetConn(&c); d.SetConn(&c); d.SetConn(nullptr); }, {"act4", "act5"}},
      {"protocol", [](TCustomDevice& d, TCustomConnection&) { d.SetPA(std::make_unique<TpaGSMCRLF>()); }, {"act6"}},
      {"config", [](TCustomDevice& d, TCustomConnection&) { d.SetConfig(std::make_shared<int>(5)); }, {"act8", "act9"}},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptConn conn;
    TEventLog log;
    // Action entries carry no recorder id: "act" plus the action number.
    TRecorder r{"", &log};
    {
      TCustomDevice d;
      d.SetOnDeviceAction(TDeviceActionEvent(&r, &TRecorder::Action));
      c.op(d, conn);
      // Each action handler must have run synchronously on the thread that made the change.
      for (const auto& e : log.Entries()) EXPECT_EQ(e.thread, std::this_thread::get_id());
      EXPECT_EQ(log.Texts(), c.actions);
    }
  }
}

TEST(Device, SilentIsPassedToAnOwnedConnectionOnly) {
  for (bool adopt : {false, true}) {
    // The connection starts silent. After SetSilent(false) it stays silent unless the device
    // adopted it.
    auto conn = std::make_unique<TScriptConn>(true);
    {
      TCustomDevice d;
      d.SetAdoptConnections(adopt);
      d.SetConn(conn.get());
      d.SetSilent(false);
      EXPECT_EQ(conn->Silent(), !adopt);
      d.SetAdoptConnections(false);  // the test keeps ownership
    }
  }
}

TEST(Device, VersionChecksOnAttach) {
  TCustomDevice d;
  // Version 0x105 differs from the connection base version this device checks for, so SetConn
  // throws.
  TScriptConn wrong(false, 0x105);
  try {
    d.SetConn(&wrong);
    FAIL() << "accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Conn Version Differs");
  }
  struct TWrongPA : TpaCRLF {
    // An automaton reporting version 0x107 is rejected the same way by SetPA.
    uint32_t GetVer() const override { return 0x107; }
  };
  try {
    d.SetPA(std::make_unique<TWrongPA>());
    FAIL() << "accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Automata Version Differs");
  }
  EXPECT_EQ(d.Name(), "DEV_");
  EXPECT_EQ(d.Ver(), 4u);
}

TEST(Device, ChangingConnectionDetachesFromTheOldOne) {
  TScriptConn a, b;
  TCustomDevice d;
  d.SetConn(&a);
  // Attaching registers the device as the connection's only listener.
  EXPECT_EQ(a.ListenerCount(), 1);
  d.SetConn(&b);
  EXPECT_EQ(a.ListenerCount(), 0);
  EXPECT_EQ(b.ListenerCount(), 1);
  d.Shutdown();
  // Shutdown detaches the device from its current connection too.
  EXPECT_EQ(b.ListenerCount(), 0);
}

}  // namespace

namespace {

// A device whose thread body fails once (as an unforeseen error would).
class TFailingDevice : public TCustomDevice {
public:
  // Stops the device thread while the derived object is still whole, since its Execute override
  // runs on that thread.
  ~TFailingDevice() override { Shutdown(); }
  std::atomic<bool> FailNextPass{false};

protected:
  void DoIdle() override {}
  // exchange(false) clears the flag as it reads it, so exactly one pass throws. Every other pass
  // hands the work to the base Execute until the thread is told to terminate.
  void Execute() override {
    while (!Terminated()) {
      if (FailNextPass.exchange(false)) throw std::runtime_error("pass broke");
      TCustomDevice::Execute();
    }
  }
};

}  // namespace

TEST(Device, AFailedDeviceThreadReportsItsLinkFailedAndStartsAgainOnConnect) {
  TEventLog log;
  TFailingDevice d;
  d.SetAdoptConnections(true);
  d.SetConn(new TScriptConn());
  d.SetPA(std::make_unique<TpaCRLF>());
  d.SetIdleInterval(5);
  d.SetOnDeviceStatus(TDeviceStatusEvent::Keyed(
      &log, [&](TCustomDevice*, TConnStatus s) { log.Add(std::to_string(s)); }));
  // The thread starts with the first change of Silent; its first pass fails.
  d.FailNextPass = true;
  d.SetSilent(false);
  // The thread died at once; its link was told to go down with a socket error.
  ASSERT_TRUE(WaitMain([&] { return d.Finished(); }));
  // After the thread died, the adopted connection reports stDisconnected.
  EXPECT_EQ(d.Conn()->Connected(), stDisconnected);
  // The next Connect starts the thread again and the statuses flow.
  d.Connect();
  ASSERT_TRUE(WaitMain([&] {
    for (const auto& e : log.Entries())
      if (e.what == std::to_string(stConnected)) return true;
    return false;
  }));
  // Among the logged statuses there must be stSocketError, reported for the failed thread before
  // the reconnect.
  bool sawError = false;
  for (const auto& e : log.Entries()) sawError |= e.what == std::to_string(stSocketError);
  EXPECT_TRUE(sawError);
  // The restarted thread is still running after the connect succeeded.
  EXPECT_FALSE(d.Finished());
}
