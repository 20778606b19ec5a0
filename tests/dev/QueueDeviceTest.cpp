#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "DevSupport.h"
#include "_conn/PACRLF.h"

namespace {

// A queue device whose step is given by the test. Every call is logged as
// "request/response" ("-" for none).
class TTestQueueDevice : public TCustomQueueDevice {
public:
  using TStep = std::function<void(TTestQueueDevice&, PPack, PPack, bool&, bool&)>;
  explicit TTestQueueDevice(TStep step) : FStep(std::move(step)) {
    SetIdleInterval(5);
    SetPA(std::make_unique<TpaCRLF>());
  }
  ~TTestQueueDevice() override { Shutdown(); }

  TEventLog calls;
  std::atomic<bool> closing{false};
  std::atomic<bool> calledWhileClosing{false};

protected:
  void OnQueue(PPack req, PPack res, bool& delReq, bool& delRes) override {
    if (closing.load()) calledWhileClosing = true;
    calls.Add((req ? Bytes(req->Data) : "-") + "/" + (res ? Bytes(res->Data) : "-"));
    if (FStep) FStep(*this, req, res, delReq, delRes);
  }
  void BeforeShutdown() override {
    TCustomQueueDevice::BeforeShutdown();
    // A step already under way ends before the flag is raised.
    { std::lock_guard<std::recursive_mutex> g(FCS); }
    closing = true;
  }

private:
  TStep FStep;
};

// The calls that saw something, in order (idle calls "-/-" left out).
std::vector<std::string> Busy(const TEventLog& log) {
  std::vector<std::string> out;
  for (const std::string& s : log.Texts())
    if (s != "-/-") out.push_back(s);
  return out;
}

TEST(QueueDevice, NameAndVersion) {
  TTestQueueDevice d(nullptr);
  EXPECT_EQ(d.Name(), "DEV_Queue_");
  EXPECT_EQ(d.Ver(), 0x104u);
}

TEST(QueueDevice, RequestComesBackWhileDeleteFlagFalse) {
  std::map<std::string, int> seen;
  TTestQueueDevice d([&](TTestQueueDevice&, PPack req, PPack res, bool& delReq, bool&) {
    EXPECT_EQ(res, nullptr);
    if (req && ++seen[Bytes(req->Data)] < 3) delReq = false;  // consumed at the third look
  });
  d.PushCommand(QByteArray("R1"), true);
  d.PushCommand(QByteArray("R2"), false);
  EXPECT_EQ(d.RequestCount(), 2);
  d.SetSilent(false);
  ASSERT_TRUE(WaitMain([&] { return d.RequestCount() == 0; }));
  EXPECT_EQ(Busy(d.calls), (std::vector<std::string>{"R1/-", "R1/-", "R1/-", "R2/-", "R2/-", "R2/-"}));
}

TEST(QueueDevice, StepRunsWithNothingQueued) {
  TTestQueueDevice d(nullptr);
  d.SetSilent(false);
  ASSERT_TRUE(WaitMain([&] { return d.calls.Size() >= 2; }));
  EXPECT_TRUE(Busy(d.calls).empty());
}

TEST(QueueDevice, RequestFlagsAndStepOnDeviceThread) {
  std::vector<std::pair<std::string, bool>> got;
  std::thread::id stepThread;
  TTestQueueDevice d([&](TTestQueueDevice&, PPack req, PPack, bool&, bool&) {
    if (!req) return;
    got.emplace_back(Bytes(req->Data), req->Formatted);
    stepThread = std::this_thread::get_id();
  });
  d.PushCommand(QByteArray("A"), true);
  d.PushCommand(std::vector<uint8_t>{'B', 0}, false);
  d.SetSilent(false);
  ASSERT_TRUE(WaitMain([&] { return d.RequestCount() == 0; }));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"A", true}, {std::string("B\0", 2), false}}));
  EXPECT_NE(stepThread, std::this_thread::get_id());
}

TEST(QueueDevice, ResponsesQueuedInOrderOneStepEach) {
  TEventLog packets;
  int k;
  TTestQueueDevice d([](TTestQueueDevice&, PPack req, PPack, bool&, bool&) { EXPECT_EQ(req, nullptr); });
  // The plain device's packet handlers still run before the copies are queued.
  d.SetOnDevicePacket(TDevicePacketEvent::Keyed(&k, [&](TCustomDevice*, TCustomAutomata* a) { packets.Add(PacketsText(a)); }));
  d.SetSilent(false);
  PInnerMessage m;
  PostData(d, "A\r\nB\r\nC", &m);
  PostData(d, "\r\n");
  ASSERT_TRUE(WaitMain([&] { return Busy(d.calls).size() == 3 && d.ResponseCount() == 0; }));
  EXPECT_EQ(Busy(d.calls), (std::vector<std::string>{"-/A", "-/B", "-/C"}));
  EXPECT_EQ(packets.Texts(), (std::vector<std::string>{"A|B", "C"}));
}

// The lines one read brought are one run: stepped through in one pass, in
// order, as long as each is consumed; one left for later ends the run.
TEST(QueueDevice, ARunOfLinesIsSteppedInOnePassUntilOneIsLeft) {
  struct TPassDevice : TTestQueueDevice {
    using TTestQueueDevice::TTestQueueDevice;
    ~TPassDevice() override { Shutdown(); }
    void DoIdle() override {
      calls.Add("pass");
      TTestQueueDevice::DoIdle();
    }
  };
  int seenC = 0;
  TPassDevice d([&](TTestQueueDevice&, PPack, PPack res, bool&, bool& delRes) {
    if (res && Bytes(res->Data) == "C" && ++seenC == 1) delRes = false;
  });
  d.SetSilent(false);
  PostData(d, "A\r\nB\r\nC\r\nD\r\n");
  ASSERT_TRUE(WaitMain([&] { return d.ResponseCount() == 0 && d.calls.Has("-/D"); }));
  std::vector<std::string> seen;
  for (const std::string& s : d.calls.Texts())
    if (s != "-/-") seen.push_back(s);
  // Idle passes before the data are left out.
  while (seen.size() > 1 && seen[0] == "pass" && seen[1] == "pass") seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{"pass", "-/A", "-/B", "-/C", "pass", "-/C", "-/D"}));
}

TEST(QueueDevice, QueuesSurviveAReconnect) {
  TTestQueueDevice d([](TTestQueueDevice&, PPack, PPack, bool& delReq, bool& delRes) {
    delReq = delRes = false;  // waits for ever
  });
  d.PushCommand(QByteArray("REQ"), true);
  d.SetSilent(false);
  PostData(d, "RES\r\n");
  ASSERT_TRUE(WaitMain([&] { return d.calls.Has("REQ/RES"); }));
  PInnerMessage last;
  for (TConnStatus s : {stDisconnecting, stDisconnecting, stDisconnected, stConnecting, stConnected})
    PostStatus(d, s, &last);
  ASSERT_TRUE(WaitAcked(last));
  d.calls.Clear();
  ASSERT_TRUE(WaitMain([&] { return d.calls.Size() >= 2; }));
  EXPECT_EQ(d.RequestCount(), 1);
  EXPECT_EQ(d.ResponseCount(), 1);
  EXPECT_EQ(d.calls.Texts()[0], "REQ/RES");
}

TEST(QueueDevice, StepMayQueueOnItsOwnDevice) {
  // The step holds the queue lock; queuing from inside it must not block.
  TTestQueueDevice d([](TTestQueueDevice& self, PPack req, PPack, bool&, bool&) {
    if (req && Bytes(req->Data) == "first") self.PushCommand(QByteArray("second"), false);
  });
  d.PushCommand(QByteArray("first"), false);
  d.SetSilent(false);
  ASSERT_TRUE(WaitMain([&] { return d.calls.Has("second/-"); }));
  EXPECT_EQ(d.RequestCount(), 0);
}

TEST(QueueDevice, StepSendsThroughTheConnection) {
  auto conn = std::make_unique<TScriptConn>();
  TEventLog log;
  int k;
  TTestQueueDevice d([](TTestQueueDevice& self, PPack req, PPack, bool& delReq, bool&) {
    if (!req) return;
    if (!self.Connected()) {
      delReq = false;  // kept until the link is up
      return;
    }
    self.PushCommandInherited(req->Data, req->Formatted);
  });
  d.SetConn(conn.get());
  d.SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k, [&](TCustomDevice*, TConnStatus s) { log.Add(std::to_string(s)); }));
  d.PushCommand(QByteArray("AT"), true);
  d.PushCommand(QByteArray("RAW"), false);
  EXPECT_TRUE(conn->Sent().isEmpty());  // queued, not sent
  d.SetSilent(false);
  d.Connect();
  ASSERT_TRUE(WaitMain([&] { return Bytes(conn->Sent()) == "AT\r\nRAW"; })) << Bytes(conn->Sent());
}

// The queue device's own main-thread status handler flushes the automaton
// when the link has gone down, and only then.
TEST(QueueDevice, OwnStatusHandlerFlushesOnDisconnected) {
  struct TCountingPA : TpaCRLF {
    std::atomic<int> flushes{0};
    std::atomic<bool> offMain{false};
    void Flush() override {
      ++flushes;
      if (!MainThread::IsMainThread()) offMain = true;
      TpaCRLF::Flush();
    }
  };
  TTestQueueDevice d(nullptr);
  auto pa = std::make_unique<TCountingPA>();
  TCountingPA* counter = pa.get();
  d.SetPA(std::move(pa));
  EXPECT_EQ(d.OnDeviceStatus().Count(), 1);  // registered at creation
  d.SetSilent(false);
  PInnerMessage m;
  for (TConnStatus s : {stConnected, stDisconnecting, stSocketError, stNotConnected})
    PostStatus(d, s, &m);
  ASSERT_TRUE(WaitAcked(m));
  EXPECT_EQ(counter->flushes.load(), 0);
  PostStatus(d, stDisconnected, &m);
  ASSERT_TRUE(WaitAcked(m));
  EXPECT_EQ(counter->flushes.load(), 1);
  EXPECT_FALSE(counter->offMain.load());
}

TEST(QueueDevice, DestructionFreesQueuesWithoutTheStep) {
  for (bool started : {false, true}) {
    SCOPED_TRACE(started);
    TTestQueueDevice d([](TTestQueueDevice&, PPack, PPack, bool& delReq, bool& delRes) {
      delReq = delRes = false;
    });
    for (const char* r : {"R1", "R2", "R3"}) d.PushCommand(QByteArray(r), true);
    if (started) {
      d.SetSilent(false);
      PostData(d, "S1\r\nS2\r\n");
      ASSERT_TRUE(WaitMain([&] { return d.ResponseCount() == 2 && d.calls.Has("R1/S1"); }));
    }
    const size_t before = d.calls.Size();
    d.Shutdown();
    EXPECT_EQ(d.RequestCount(), 0);
    EXPECT_EQ(d.ResponseCount(), 0);
    EXPECT_FALSE(d.calledWhileClosing.load());
    EXPECT_LE(d.calls.Size(), before + 1);  // at most the step already under way
    if (!started) {
      EXPECT_EQ(d.calls.Size(), 0u);
    }
  }
}

TEST(QueueDevice, NoStepOnceDestructionBegins) {
  // A device that keeps busy until the end: no step may start once
  // destruction has begun.
  for (int round = 0; round < 20; ++round) {
    TTestQueueDevice d([](TTestQueueDevice& self, PPack req, PPack, bool&, bool&) {
      if (req) self.PushCommand(req->Data, false);  // always more work
    });
    d.PushCommand(QByteArray("loop"), false);
    d.SetSilent(false);
    ASSERT_TRUE(WaitMain([&] { return d.calls.Size() > 3; }));
    d.Shutdown();
    EXPECT_FALSE(d.calledWhileClosing.load());
  }
}

}  // namespace
