// CPU used by six connected, idle devices (each with its connection and
// buffer threads) against a local TCP peer that accepts and stays silent.
// Reported as the process's user+system time over the window and as a share
// of one core. For comparison, the same number of threads polling with a
// literal 1 ms sleep per pass.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "_conn/ConnTCPfun.h"
#include "_conn/PACRLF.h"
#include "_conn/dev.h"
#include "server/util/MainThread.h"

namespace {

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Accepts every client and never says a word.
class TSilentPeer {
public:
  TSilentPeer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(FListen, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FStop = ::eventfd(0, EFD_CLOEXEC);
    FThread = std::thread([this] {
      std::vector<int> clients;
      for (;;) {
        pollfd fds[2] = {{FStop, POLLIN, 0}, {FListen, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents) break;
        int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (int c : clients) ::close(c);
    });
  }
  ~TSilentPeer() {
    const uint64_t one = 1;
    (void)!::write(FStop, &one, sizeof one);
    FThread.join();
    ::close(FStop);
    ::close(FListen);
  }
  uint16_t Port() const { return FPort; }

private:
  int FListen = -1, FStop = -1;
  uint16_t FPort = 0;
  std::thread FThread;
};

// A protocol client with nothing to do: the queue step runs on every idle pass.
class TIdleDevice : public TCustomQueueDevice {
public:
  ~TIdleDevice() override { Shutdown(); }
  std::atomic<int> steps{0};

protected:
  void OnQueue(PPack, PPack, bool&, bool&) override { ++steps; }
};

void BM_SixIdleDevices(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  TSilentPeer peer;
  std::vector<std::unique_ptr<TIdleDevice>> devices;
  std::atomic<int> connected{0};
  int key = 0;
  for (int i = 0; i < 6; ++i) {
    auto d = std::make_unique<TIdleDevice>();
    auto* c = new TConn1TCPfun(true);  // owned by the device
    c->SetProperties({"127.0.0.1", QString::number(peer.Port())});
    d->SetAdoptConnections(true);
    d->SetConn(c);
    d->SetPA(std::make_unique<TpaCRLF>());
    d->SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&key, [&](TCustomDevice*, TConnStatus s) {
      if (s == stConnected) ++connected;
    }));
    d->SetSilent(false);
    d->Connect();
    devices.push_back(std::move(d));
  }
  if (!MainThread::WaitUntil([&] { return connected.load() == 6; }, std::chrono::seconds(10))) {
    state.SkipWithError("devices did not connect");
    return;
  }
  double cpu = 0;
  int steps = 0;
  for (auto _ : state) {
    for (auto& d : devices) d->steps = 0;
    const double before = ProcessCpuSeconds();
    // The main thread waits as the program's event loop would, serving hand-overs.
    MainThread::WaitUntil([] { return false; }, std::chrono::seconds(seconds));
    cpu = ProcessCpuSeconds() - before;
    for (auto& d : devices) steps += d->steps.load();
  }
  state.counters["cpu_ms"] = cpu * 1000;
  state.counters["core_pct"] = cpu / seconds * 100;
  state.counters["idle_steps_per_s"] = double(steps) / seconds;
  devices.clear();
}
BENCHMARK(BM_SixIdleDevices)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same eighteen threads (device, connection, buffer per device) each
// sleeping 1 ms per pass, as a literal polling loop would.
void BM_Literal1msPolling(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  double cpu = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const double before = ProcessCpuSeconds();
    for (int i = 0; i < 18; ++i)
      threads.emplace_back([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    cpu = ProcessCpuSeconds() - before;
  }
  state.counters["cpu_ms"] = cpu * 1000;
  state.counters["core_pct"] = cpu / seconds * 100;
}
BENCHMARK(BM_Literal1msPolling)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MainThread::Init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
