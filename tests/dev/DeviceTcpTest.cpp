// Devices over real loopback TCP links.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "DevSupport.h"
#include "LoopServer.h"
#include "_conn/ConnTCPfun.h"
#include "_conn/PACRLF.h"

namespace {

// Aborts the test program when a step does not end in time: a deadlock must
// fail the run, not hang it.
class TWatchdog {
public:
  TWatchdog(std::chrono::seconds limit, const char* what)
      : FThread([this, limit, what] {
          std::unique_lock<std::mutex> g(FLock);
          if (!FCond.wait_for(g, limit, [this] { return FDone; })) {
            std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FDone = true;
    }
    FCond.notify_all();
    FThread.join();
  }

private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FDone = false;
  std::thread FThread;
};

// An owned TCP connection to 127.0.0.1:port, set up the way the server does it.
TConn1TCPfun* NewTcp(uint16_t port) {
  auto* c = new TConn1TCPfun(true);  // owned by the device (AdoptConnections)
  c->SetProperties({"127.0.0.1", QString::number(port)});
  c->SetReconnectTimeout(20);
  return c;
}

class TEchoQueueDevice : public TCustomQueueDevice {
public:
  TEchoQueueDevice() { SetIdleInterval(5); }
  ~TEchoQueueDevice() override { Shutdown(); }
  std::atomic<int> responses{0};

protected:
  // Sends every request at once; counts the responses.
  void OnQueue(PPack req, PPack res, bool& delReq, bool&) override {
    if (res) ++responses;
    if (req) {
      if (Connected())
        PushCommandInherited(req->Data, req->Formatted);
      else
        delReq = false;
    }
  }
};

TEST(DeviceTcp, LinesBothWaysThroughALiveDevice) {
  TLoopServer server(3, true);
  TEventLog log;
  int k[2];
  TCustomDevice d;
  d.SetAdoptConnections(true);
  d.SetConn(NewTcp(server.Port()));
  d.SetPA(std::make_unique<TpaCRLF>());
  d.SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k[0], [&](TCustomDevice*, TConnStatus s) { log.Add("s" + std::to_string(s)); }));
  d.SetOnDevicePacket(TDevicePacketEvent::Keyed(&k[1], [&](TCustomDevice*, TCustomAutomata* a) {
    for (int i = 0; i < a->PacketCount(); ++i) log.Add(Bytes(a->GetPacket(i)->Data));
  }));
  d.SetSilent(false);
  d.Connect();
  ASSERT_TRUE(WaitMain([&] { return log.Has("+OK line 2"); }));
  EXPECT_TRUE(d.Connected());
  d.PushCommand(QByteArray("NOOP"), true);
  ASSERT_TRUE(WaitMain([&] { return log.Has("NOOP"); }));
  d.Disconnect();
  ASSERT_TRUE(WaitMain([&] { return log.Has("s10"); }));
  EXPECT_FALSE(d.Connected());
}

TEST(DeviceTcp, QueueDeviceRequestsWaitForTheLinkAndSurviveAReconnect) {
  TLoopServer server(0, true);
  TEventLog log;
  int k;
  TEchoQueueDevice d;
  d.SetAdoptConnections(true);
  d.SetConn(NewTcp(server.Port()));
  d.SetPA(std::make_unique<TpaCRLF>());
  d.SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k, [&](TCustomDevice*, TConnStatus s) { log.Add("s" + std::to_string(s)); }));
  d.SetSilent(false);
  d.PushCommand(QByteArray("ONE"), true);
  d.Connect();
  ASSERT_TRUE(WaitMain([&] { return d.responses.load() == 1; }));
  d.Disconnect();
  ASSERT_TRUE(WaitMain([&] { return log.Has("s10"); }));
  d.PushCommand(QByteArray("TWO"), true);  // queued while down
  log.Clear();
  d.Connect();
  ASSERT_TRUE(WaitMain([&] { return d.responses.load() == 2; }));
  EXPECT_EQ(server.Accepted(), 2);
}

// The owner destroys a connected, busy device on the main thread while the
// device thread hands events over to it: never a deadlock, every round ends.
TEST(DeviceTcp, ShutdownWhileConnectedNeverDeadlocks) {
  TLoopServer server(200, true);
  TWatchdog dog(std::chrono::seconds(120), "the shutdown rounds");
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> packets{0};
    std::atomic<bool> connected{false};
    int k[2];
    auto d = std::make_unique<TEchoQueueDevice>();
    d->SetAdoptConnections(true);
    d->SetConn(NewTcp(server.Port()));
    d->SetPA(std::make_unique<TpaCRLF>());
    d->SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&k[0], [&](TCustomDevice*, TConnStatus s) {
      if (s == stConnected) connected = true;
    }));
    d->SetOnDevicePacket(TDevicePacketEvent::Keyed(&k[1], [&](TCustomDevice*, TCustomAutomata* a) {
      packets += a->PacketCount();
    }));
    d->SetSilent(false);
    d->Connect();
    ASSERT_TRUE(WaitMain([&] { return connected.load(); })) << "round " << round;
    // Vary the moment: right after connecting, or in the middle of traffic.
    if (round % 2) {
      for (int i = 0; i < 20; ++i) d->PushCommand(QByteArray("ECHO ") + QByteArray::number(i), true);
      WaitMain([&] { return packets.load() > 10; }, 500);
    }
    d.reset();
  }
  // Every link was closed by the devices.
  EXPECT_TRUE(WaitMain([&] { return server.Open() == 0; }));
  EXPECT_EQ(server.Accepted(), kRounds);
}

}  // namespace
