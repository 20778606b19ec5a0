// CPU used by connected but idle TCP links (connection and buffer threads),
// against a stand-in for polling every link each millisecond.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "_conn/ConnTCPfun.h"

namespace {

// Length of the idle window that MeasureIdle sleeps through on each iteration.
constexpr int kWindowMs = 5000;

// CLOCK_PROCESS_CPUTIME_ID adds up the time of all threads in the process, so the connection
// threads count too. A tv_sec of 2 and a tv_nsec of 500000000 give 2.5.
double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Marks each posted message done at once, so the links have no messages left waiting.
class TDoneListener : public IConnListener {
public:
  void PostConnMessage(uint32_t, TCustomConnection*, const PInnerMessage& Msg) override {
    Msg->Done();
  }
};

// sin_port stays 0 in bind, so the kernel picks a free loopback port, which getsockname then reads
// back into port.
struct TLoopbackServer {
  int fd = -1;
  int port = 0;
  std::vector<int> clients;
  TLoopbackServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // accept4 blocks until a pending connection reaches the listener. The backlog of 16 is more than
  // the 6 links.
  void AcceptOne() { clients.push_back(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)); }
  ~TLoopbackServer() {
    for (int c : clients) ::close(c);
    ::close(fd);
  }
};

// Measures the process's CPU over the window while the links sit idle.
void MeasureIdle(benchmark::State& state) {
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ProcessCpuSeconds() - c0;
    // With UseManualTime, the measured wall time of the window is the time that gets reported.
    state.SetIterationTime(wall);
    // 100 means one full core. For example, 0.05 s of CPU over a 5 s window gives 1.
    state.counters["cpu_pct_of_one_core"] = cpu / wall * 100.0;
  }
}

void BM_IdleConnectedLinks(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  TLoopbackServer server;
  TDoneListener listener;
  std::vector<std::unique_ptr<TConn1TCPfun>> conns;
  for (int i = 0; i < links; ++i) {
    auto c = std::make_unique<TConn1TCPfun>(false);
    c->SetReconnectTimeout(10);
    c->AddThreadListener(&listener);
    c->SetProperties({"127.0.0.1", QString::number(server.port)});
    c->Connect();
    server.AcceptOne();
    conns.push_back(std::move(c));
  }
  // Each link is polled every 5 ms until it reports stConnected; there is no time limit.
  for (auto& c : conns)
    while (c->Connected() != stConnected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Let the start-up messages be released first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  MeasureIdle(state);
  for (auto& c : conns) {
    c->AddThreadListener(&listener);
    c->Disconnect();
    c->Terminate();
  }
  // Every connection is told to Terminate before any WaitFor, so their shutdowns overlap.
  for (auto& c : conns) c->WaitFor();
}
// Six links, one iteration, and the time comes from SetIterationTime.
BENCHMARK(BM_IdleConnectedLinks)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Two threads per link each waking every millisecond to look at a socket:
// what the same links cost when polled literally.
void BM_LiteralMillisecondPolling(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  TLoopbackServer server;
  std::vector<int> sockets;
  for (int i = 0; i < links; ++i) {
    // Plain blocking sockets connect straight to the loopback server, with no connection classes
    // involved.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server.AcceptOne();
    sockets.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s : sockets)
    for (int k = 0; k < 2; ++k)
      threads.emplace_back([&stop, s] {
        // Two threads per socket, 12 for six links. Each reads the pending byte count and sleeps 1
        // ms; after stop is set it ends within about one sleep.
        while (!stop.load()) {
          int n = 0;
          ioctl(s, FIONREAD, &n);
          benchmark::DoNotOptimize(n);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
  MeasureIdle(state);
  stop = true;
  // The threads are joined before the sockets close, so no ioctl runs on a closed descriptor.
  for (auto& t : threads) t.join();
  for (int s : sockets) ::close(s);
}
BENCHMARK(BM_LiteralMillisecondPolling)
    ->Arg(6)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
