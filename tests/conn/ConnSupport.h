#pragma once
// Helpers of the connection tests: a listener that records what it gets, a
// connection whose link steps are scripted, and bounded waiting.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "_conn/Conn.h"

// Waits (bounded, re-checking every few ms) until pred holds.
inline bool WaitUntilTrue(const std::function<bool()>& pred, int timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Records every message it is given, in order. With KeepMessages it holds on
// to them and never says it is done (a listener that forgets to release).
class TRecorder : public IConnListener {
public:
  explicit TRecorder(bool KeepMessages = false) : FKeep(KeepMessages) {}

  struct TEntry {
    uint32_t MsgID;
    TConnStatus Status;
    QByteArray Data;
    uint32_t PID;
    int32_t UsedAtPost;
  };

  void PostConnMessage(uint32_t MsgID, TCustomConnection* Conn, const PInnerMessage& Msg) override {
    std::lock_guard<std::mutex> g(FLock);
    FConn = Conn;
    FEntries.push_back({MsgID, Msg->Status, Msg->Data, Msg->PID, Msg->Used.load()});
    if (FKeep)
      FHeld.push_back(Msg);
    else
      Msg->Done();
  }

  std::vector<TEntry> Entries() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEntries;
  }
  std::vector<TConnStatus> Statuses() const {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<TConnStatus> r;
    for (const auto& e : FEntries)
      if (e.MsgID == ConnMsgStatus) r.push_back(e.Status);
    return r;
  }
  QByteArray Data() const {
    std::lock_guard<std::mutex> g(FLock);
    QByteArray r;
    for (const auto& e : FEntries)
      if (e.MsgID == ConnMsgData) r += e.Data;
    return r;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> g(FLock);
    return FEntries.size();
  }
  std::vector<PInnerMessage> Held() const {
    std::lock_guard<std::mutex> g(FLock);
    return FHeld;
  }
  void DropHeld() {
    std::lock_guard<std::mutex> g(FLock);
    FHeld.clear();
  }
  TCustomConnection* LastConn() const {
    std::lock_guard<std::mutex> g(FLock);
    return FConn;
  }

  bool WaitStatusCount(size_t n, int timeoutMs = 3000) const {
    return WaitUntilTrue([&] { return Statuses().size() >= n; }, timeoutMs);
  }
  // Waits until status s has come n times.
  bool WaitForStatus(TConnStatus s, int timeoutMs = 3000, int n = 1) const {
    return WaitUntilTrue(
        [&] {
          const auto v = Statuses();
          return std::count(v.begin(), v.end(), s) >= n;
        },
        timeoutMs);
  }
  bool WaitForData(const QByteArray& d, int timeoutMs = 3000) const {
    return WaitUntilTrue([&] { return Data().contains(d); }, timeoutMs);
  }

private:
  bool FKeep;
  mutable std::mutex FLock;
  std::vector<TEntry> FEntries;
  std::vector<PInnerMessage> FHeld;
  TCustomConnection* FConn = nullptr;
};

// A connection whose connect results are scripted and whose link is a pipe:
// the test writes into WriteFd() what the link "receives"; buffered sends
// are collected in Sent().
class TScriptConn : public TCustomConnection {
public:
  explicit TScriptConn(bool ASilent = false) : TCustomConnection(ASilent) {
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      FRead = p[0];
      FWrite = p[1];
    }
  }
  ~TScriptConn() override {
    Stop();
    if (FRead >= 0) ::close(FRead);
    if (FWrite >= 0) ::close(FWrite);
  }

  // Results of the next DoConnect calls; when used up, Default.
  void Script(std::deque<TConnStatus> results, TConnStatus Default = stConnected) {
    std::lock_guard<std::mutex> g(FLock);
    FScript = std::move(results);
    FDefault = Default;
  }
  void Feed(const QByteArray& bytes) {
    ssize_t n = ::write(FWrite, bytes.constData(), bytes.size());
    (void)n;
  }
  int WriteFd() const { return FWrite; }
  QByteArray Sent() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSent;
  }
  int PendingInLink() const {
    pollfd p{FRead, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }

  std::atomic<int> ConnectCalls{0};
  std::atomic<int> DisconnectCalls{0};
  std::atomic<int> ReadCalls{0};

protected:
  TConnStatus DoConnect() override {
    TCustomConnection::DoConnect();
    ++ConnectCalls;
    std::lock_guard<std::mutex> g(FLock);
    if (FScript.empty()) return FDefault;
    TConnStatus r = FScript.front();
    FScript.pop_front();
    return r;
  }
  TConnStatus DoDisconnect() override {
    ++DisconnectCalls;
    return TCustomConnection::DoDisconnect();
  }
  TConnStatus DoRead(QByteArray& AData) override {
    ++ReadCalls;
    AData.resize(4096);
    const ssize_t n = ::read(FRead, AData.data(), AData.size());
    AData.resize(n > 0 ? static_cast<int>(n) : 0);
    return stConnected;
  }
  TConnStatus DoFlush() override {
    std::lock_guard<std::mutex> g(FSendBufferCS);
    if (FSendIdx < FSendLength) {
      std::lock_guard<std::mutex> l(FLock);
      FSent.append(FSendBuffer.constData() + FSendIdx, FSendLength - FSendIdx);
      FSendIdx = FSendLength;
    }
    return stConnected;
  }
  void GetWaitHandle(int& fd, short& events) const override {
    fd = FRead;
    events = Connected() == stConnected ? POLLIN : 0;
  }

private:
  mutable std::mutex FLock;
  std::deque<TConnStatus> FScript;
  TConnStatus FDefault = stConnected;
  QByteArray FSent;
  int FRead = -1;
  int FWrite = -1;
};

// Status names for readable failure messages.
inline std::string StatusList(const std::vector<TConnStatus>& v) {
  std::string s;
  for (auto x : v) {
    if (!s.empty()) s += ", ";
    s += ConnStatusNames[x];
  }
  return s;
}
