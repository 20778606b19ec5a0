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

  // Starts a session and notes how many sessions had ended before it.
  void Connect() {
    FEndsBefore = Disconnects();
    Dev->Connect();
  }
  // Waits (serving hand-overs) until the session started last has ended.
  bool WaitSessionEnd(int ms = 5000) {
    return MainThread::WaitUntil([this] { return Disconnects() > FEndsBefore; },
                                 std::chrono::milliseconds(ms));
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
  int FEndsBefore = 0;
};
