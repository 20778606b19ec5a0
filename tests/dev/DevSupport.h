#pragma once
// Helpers shared by the device tests: hand-made connection messages, a
// connection whose link is a script, and bounded waits on the main thread.
#include <QByteArray>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "_conn/Conn.h"
#include "_conn/dev.h"
#include "server/util/MainThread.h"

inline PInnerMessage StatusMsg(TConnStatus s) {
  auto m = std::make_shared<TInnerMessage>();
  m->MT = mtStatus;
  m->Status = s;
  m->Used = 1;
  return m;
}

inline PInnerMessage DataMsg(const QByteArray& b) {
  auto m = std::make_shared<TInnerMessage>();
  m->MT = mtData;
  m->Data = b;
  m->DataSize = static_cast<int32_t>(b.size());
  m->Used = 1;
  return m;
}

inline void PostStatus(TCustomDevice& d, TConnStatus s, PInnerMessage* out = nullptr) {
  PInnerMessage m = StatusMsg(s);
  if (out) *out = m;
  d.PostConnMessage(ConnMsgStatus, nullptr, m);
}

inline void PostData(TCustomDevice& d, const QByteArray& b, PInnerMessage* out = nullptr) {
  PInnerMessage m = DataMsg(b);
  if (out) *out = m;
  d.PostConnMessage(ConnMsgData, nullptr, m);
}

// Waits on the main thread, serving hand-overs, for at most `ms` of real
// time. Short slices: most predicates change without waking the main thread.
inline bool WaitMain(const std::function<bool()>& pred, int ms = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!MainThread::WaitUntil(pred, std::chrono::milliseconds(2)))
    if (std::chrono::steady_clock::now() >= deadline) return pred();
  return true;
}

// A message is acknowledged once every listener has called Done().
inline bool WaitAcked(const PInnerMessage& m) {
  return WaitMain([&] { return m->Used.load() <= 0; });
}

// A connection whose link always connects, reads what the test feeds and
// records what is sent.
class TScriptConn : public TCustomConnection {
public:
  explicit TScriptConn(bool ASilent = false, uint32_t ver = ConnBaseVer)
      : TCustomConnection(ASilent), FVer(ver) {}
  ~TScriptConn() override { Stop(); }

  void Feed(const QByteArray& b) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FIn.push_back(b);
    }
    WakeConnThread();
  }
  QByteArray Sent() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSent;
  }

protected:
  TConnStatus DoConnect() override {
    TCustomConnection::DoConnect();
    return stConnected;
  }
  TConnStatus DoRead(QByteArray& AData) override {
    std::lock_guard<std::mutex> g(FLock);
    if (!FIn.empty()) {
      AData = FIn.front();
      FIn.pop_front();
      // More to come: read again at once.
      if (!FIn.empty()) WakeConnThread();
    }
    return stConnected;
  }
  bool DoSend(const char* AData, int32_t ASize) override {
    if (!TCustomConnection::DoSend(AData, ASize)) return false;
    std::lock_guard<std::mutex> g(FLock);
    FSent.append(AData, ASize);
    return true;
  }
  uint32_t GetVer() const override { return FVer; }

private:
  uint32_t FVer;
  mutable std::mutex FLock;
  std::deque<QByteArray> FIn;
  QByteArray FSent;
};

// Thread-safe record of what handlers saw, with the thread they ran on.
struct TEventLog {
  struct TEntry {
    std::string what;
    std::thread::id thread;
  };
  mutable std::mutex lock;
  std::vector<TEntry> entries;

  void Add(std::string what) {
    std::lock_guard<std::mutex> g(lock);
    entries.push_back({std::move(what), std::this_thread::get_id()});
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const TEntry& e : entries) out.push_back(e.what);
    return out;
  }
  std::vector<TEntry> Entries() const {
    std::lock_guard<std::mutex> g(lock);
    return entries;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(lock);
    return entries.size();
  }
  bool Has(const std::string& what) const {
    std::lock_guard<std::mutex> g(lock);
    for (const TEntry& e : entries)
      if (e.what == what) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    entries.clear();
  }
};

inline std::string Bytes(const char* d, int32_t n) { return std::string(d, static_cast<size_t>(n)); }
inline std::string Bytes(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

// Every packet of a packet event as one text: lines joined by "|".
inline std::string PacketsText(TCustomAutomata* a) {
  std::string s;
  for (int i = 0; i < a->PacketCount(); ++i) {
    if (i) s += "|";
    s += Bytes(a->GetPacket(i)->Data);
  }
  return s;
}
