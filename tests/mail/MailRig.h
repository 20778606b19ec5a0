#pragma once
// A mail device wired the way the server wires it (owned TCP connection with
// the inactivity limit on, CR LF automaton, traffic trace, status handler),
// pointed at a peer on 127.0.0.1. Records statuses and every trace event.
#include <QByteArray>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "_conn/ConnTCPfun.h"
#include "_conn/PACRLF.h"
#include "_conn/dev.h"
#include "server/util/MainThread.h"

struct TTraceEvent {
  TDataDirection Dir;
  QByteArray Bytes;
};

template <class TDev>
class TMailRig {
public:
  explicit TMailRig(uint16_t port, int32_t reconnectMs = 10) {
    Dev = std::make_unique<TDev>();
    Dev->SetAdoptConnections(true);
    Conn = new TConn1TCPfun(true);
    Conn->SetDisconnectInactive(true);
    Conn->SetReconnectTimeout(reconnectMs);
    Conn->SetProperties({"127.0.0.1", QString::number(port)});
    Dev->SetConn(Conn);
    Dev->SetPA(std::make_unique<TpaCRLF>());
    Dev->SetOnDeviceStatus(
        TDeviceStatusEvent::Keyed(&FStatuses, [this](TCustomDevice*, TConnStatus s) {
          std::lock_guard<std::mutex> g(FLock);
          FStatuses.push_back(s);
        }));
    Dev->SetOnDeviceData(TDeviceQueryDataEvent::Keyed(
        &FTrace,
        [this](TCustomDevice*, const char* d, int32_t n, TDataDirection dd, bool& proceed) {
          std::lock_guard<std::mutex> g(FLock);
          FTrace.push_back({dd, QByteArray(d, n)});
          proceed = true;
        }));
    Dev->SetSilent(false);
  }
  ~TMailRig() { Dev.reset(); }

  // Starts a session; its end is judged from the statuses that follow.
  void Connect() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStart = FStatuses.size();
    }
    Dev->Connect();
  }
  // Waits (serving hand-overs) until the session started last has ended (a
  // stDisconnected after its stConnecting), then settles.
  bool WaitSessionEnd(int ms = 5000) {
    if (!WaitEnded(ms)) return false;
    Settle();
    return true;
  }
  bool WaitEnded(int ms = 5000) {
    return MainThread::WaitUntil([this] { return Ended(); }, std::chrono::milliseconds(ms));
  }
  // Lets a trailing close sequence (a close asked for while the link was
  // already closing) die down: statuses quiet for 20 ms, so that the next
  // Connect is not taken by it.
  void Settle() {
    using clock = std::chrono::steady_clock;
    size_t seen = Statuses().size();
    auto quietSince = clock::now();
    MainThread::WaitUntil(
        [&] {
          size_t n = Statuses().size();
          if (n != seen) {
            seen = n;
            quietSince = clock::now();
          }
          return clock::now() - quietSince >= std::chrono::milliseconds(20);
        },
        std::chrono::milliseconds(1000));
  }
  bool Ended() const {
    std::lock_guard<std::mutex> g(FLock);
    bool connecting = false;
    for (size_t i = FStart; i < FStatuses.size(); ++i) {
      if (FStatuses[i] == stConnecting) connecting = true;
      if (connecting && FStatuses[i] == stDisconnected) return true;
    }
    return false;
  }
  int Disconnects() const {
    std::lock_guard<std::mutex> g(FLock);
    int n = 0;
    for (TConnStatus s : FStatuses) n += s == stDisconnected ? 1 : 0;
    return n;
  }
  std::vector<TConnStatus> Statuses() const {
    std::lock_guard<std::mutex> g(FLock);
    return FStatuses;
  }
  bool SawStatus(TConnStatus s) const {
    for (TConnStatus x : Statuses())
      if (x == s) return true;
    return false;
  }
  std::vector<TTraceEvent> Trace() const {
    std::lock_guard<std::mutex> g(FLock);
    return FTrace;
  }
  // Every outgoing trace event as text, in order.
  QByteArray Outgoing() const {
    QByteArray out;
    for (const TTraceEvent& e : Trace())
      if (e.Dir == ddOutgoing) out += e.Bytes;
    return out;
  }

  std::unique_ptr<TDev> Dev;
  TConn1TCPfun* Conn = nullptr;  // owned by Dev

private:
  mutable std::mutex FLock;
  std::vector<TConnStatus> FStatuses;
  std::vector<TTraceEvent> FTrace;
  size_t FStart = 0;
};
