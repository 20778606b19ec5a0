#pragma once
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "_conn/Automata.h"
#include "_conn/Conn.h"
#include "server/util/Thread.h"
#include "server/util/WaitQueue.h"

// What a device is about to do or has just done.
enum TdAction {
  daUnknown,
  daBeforeConnect,
  daBeforeDisconnect,
  daBeforeChangeSilent,
  daBeforeChangeConnection,
  daAfterChangeConnection,
  daBeforeChangeProtocol,
  daBeforeChangeForm,
  daBeforeChangeConfig,
  daAfterChangeConfig
};

enum TDataDirection { ddIncoming, ddOutgoing };

class TCustomDevice;

// Device events. A handler is an (object, method) pair or a keyed callable
// (see TEventHandler); lists tell handlers apart by their code only.
using TDeviceActionEvent = TEventHandler<TCustomDevice*, TdAction>;
using TDeviceStatusEvent = TEventHandler<TCustomDevice*, TConnStatus>;
using TDevicePacketEvent = TEventHandler<TCustomDevice*, TCustomAutomata*>;
// Proceed is in-out: a handler that answers false stops the bytes (incoming:
// not framed; outgoing: not sent).
using TDeviceQueryDataEvent =
    TEventHandler<TCustomDevice*, const char*, int32_t, TDataDirection, bool&>;
// A text about the device's link that the operator must see.
using TDeviceWarningEvent = TEventHandler<TCustomDevice*, const QString&>;

// A multicast event. Assigning a handler adds it in a new slot when no slot
// holds the same code, and empties the slot that does otherwise; empty slots
// stay (and count) but are skipped. Readers take a snapshot, so the device
// thread may fire while the owner changes the list.
template <class Ev>
class THandlerList {
public:
  // 0 toggles, 1 only adds when absent, 2 only removes when present.
  void Assign(const Ev& h, int action = 0) {
    if (!h) return;
    std::lock_guard<std::mutex> g(FLock);
    auto next = std::make_shared<std::vector<Ev>>(FSlots ? *FSlots : std::vector<Ev>{});
    for (Ev& slot : *next) {
      if (slot && slot.SameCode(h)) {
        if (action == 1) return;
        slot = Ev();
        FSlots = std::move(next);
        return;
      }
    }
    if (action == 2) return;
    next->push_back(h);
    FSlots = std::move(next);
  }
  // Slots, empty ones included.
  int Count() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSlots ? static_cast<int>(FSlots->size()) : 0;
  }
  // Handlers actually assigned.
  int Assigned() const {
    int n = 0;
    if (auto s = Snapshot())
      for (const Ev& e : *s) n += e ? 1 : 0;
    return n;
  }
  std::shared_ptr<const std::vector<Ev>> Snapshot() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSlots;
  }

private:
  mutable std::mutex FLock;
  std::shared_ptr<const std::vector<Ev>> FSlots;
};

// The protocol-level partner of a connection: a thread of its own that
// listens to one connection, feeds received bytes through its framing
// automaton and hands statuses, data and packets on through its events.
// Events ending in Async run on the device thread; the others (apart from
// OnDeviceAction, which runs on the calling thread, and the outgoing
// OnDeviceData query, which runs on the sending thread) run on the main
// thread while the device thread waits for them.
//
// The device thread waits in one place: its queue of connection messages. It
// is woken by messages, Wake, queued requests and Terminate; otherwise it
// makes an idle pass (DoIdle) every IdleInterval ms so that protocol timers,
// which all measure time through Clock(), are checked.
//
// The thread starts with the first Connect, Silent change, Wake or an
// explicit Start, never from a constructor, so no pass ever runs on a
// half-built object. A subclass with its own DoIdle or handlers calls
// Shutdown() first thing in its destructor.
class TCustomDevice : public TThread, public IConnListener {
public:
  TCustomDevice();
  ~TCustomDevice() override;

  QString Name() const { return GetName(); }
  uint32_t Ver() const { return GetVer(); }

  // The device owns (and at destruction stops and frees) its connection.
  bool AdoptConnections() const { return FAdoptC; }
  void SetAdoptConnections(bool v) { FAdoptC = v; }

  // A connection is attached and connected.
  bool Connected() const;

  TCustomConnection* Conn() const { return FConn; }
  // Listens to AConn from now on (the old one is neither stopped nor freed).
  virtual void SetConn(TCustomConnection* AConn);
  TCustomAutomata* PA() const { return FPA.get(); }
  // Takes ownership; change it during set-up or while the device is silent.
  void SetPA(std::unique_ptr<TCustomAutomata> APA);
  bool Silent() const { return FSilent.load(); }
  void SetSilent(bool v);
  const std::shared_ptr<void>& Config() const { return FConfig; }
  void SetConfig(std::shared_ptr<void> AConfig);

  void Connect();
  virtual void Disconnect();

  // Sends the bytes (framed by the automaton when Formatted). A queue device
  // queues them instead.
  virtual void PushCommand(const char* ACommand, uint32_t ASize, bool Formatted);
  void PushCommand(const QByteArray& ACommand, bool Formatted) {
    PushCommand(ACommand.constData(), static_cast<uint32_t>(ACommand.size()), Formatted);
  }
  void PushCommand(const std::vector<uint8_t>& ACommand, bool Formatted) {
    PushCommand(reinterpret_cast<const char*>(ACommand.data()), static_cast<uint32_t>(ACommand.size()),
                Formatted);
  }

  // Handler lists: assigning adds, assigning the same code again empties its slot.
  void SetOnDeviceAction(const TDeviceActionEvent& h) { FOnDeviceAction.Assign(h); }
  void SetOnDeviceStatus(const TDeviceStatusEvent& h) { FOnDeviceStatus.Assign(h); }
  // Action 0 toggles, 1 only adds when absent, 2 only removes when present.
  void SetOnDeviceStatusEx(int32_t Action, const TDeviceStatusEvent& Value) {
    FOnDeviceStatus.Assign(Value, Action);
  }
  void SetOnDevicePacket(const TDevicePacketEvent& h) { FOnDevicePacket.Assign(h); }
  void SetOnDeviceStatusAsync(const TDeviceStatusEvent& h) { FOnDeviceStatusAsync.Assign(h); }
  void SetOnDevicePacketAsync(const TDevicePacketEvent& h) { FOnDevicePacketAsync.Assign(h); }
  const THandlerList<TDeviceActionEvent>& OnDeviceAction() const { return FOnDeviceAction; }
  const THandlerList<TDeviceStatusEvent>& OnDeviceStatus() const { return FOnDeviceStatus; }
  const THandlerList<TDevicePacketEvent>& OnDevicePacket() const { return FOnDevicePacket; }
  const THandlerList<TDeviceStatusEvent>& OnDeviceStatusAsync() const { return FOnDeviceStatusAsync; }
  const THandlerList<TDevicePacketEvent>& OnDevicePacketAsync() const { return FOnDevicePacketAsync; }
  // Single handlers (plain replacement; an empty handler clears).
  void SetOnDeviceData(const TDeviceQueryDataEvent& h);
  void SetOnDeviceDataAsync(const TDeviceQueryDataEvent& h);

  // Encryption of the link, handed to the connection at every Connect. A
  // connection that cannot encrypt as asked is not connected at all.
  void SetTls(const TTlsOptions& AOptions);
  TTlsOptions Tls() const;
  // Texts about the link that the operator must see (its log channel and
  // "Warnings"): a failed encryption or certificate, a server that does not
  // offer encryption, a session whose certificate is not checked. Runs on
  // the main thread (the device thread waits for it).
  void SetOnDeviceWarning(const TDeviceWarningEvent& h);

  // The message being handled (device thread, during its handlers), or null.
  const PInnerMessage& CurrentMessage() const { return FIM; }

  // Longest pause between two idle passes, in ms (default 100).
  int32_t IdleInterval() const { return FIdleInterval.load(); }
  void SetIdleInterval(int32_t ms) { FIdleInterval.store(ms < 1 ? 1 : ms); }
  // Runs a pass at once (starts the thread if needed).
  void Wake();

  // Ordered shutdown, also run by the destructor: detach from the connection;
  // an owned connection is told to disconnect and its thread is stopped; the
  // device thread is stopped (on the main thread, hand-overs are served while
  // waiting); then the queues (of a queue device), the owned connection, the
  // automaton and the configuration are freed. Idempotent; the device is of
  // no further use afterwards.
  void Shutdown();

  // IConnListener: called by the connection's buffer thread.
  void PostConnMessage(uint32_t MsgID, TCustomConnection* AConn, const PInnerMessage& Msg) override;

  static constexpr uint32_t DevBaseVer = 4;

protected:
  // Once per pass of the device thread. Base: nothing.
  virtual void DoIdle() {}
  virtual QString GetName() const;
  virtual uint32_t GetVer() const;
  // The automaton's packet handler (device thread).
  virtual void DoPacket(TCustomAutomata* Automata);
  // Called first by Shutdown, on the destroying thread, before anything stops.
  virtual void BeforeShutdown() {}
  // Called by Shutdown once the device thread has ended.
  virtual void ThreadStopped() {}
  // Asks for the next pass to follow at once (there is more work).
  void RequestPass() { FImmediatePass.store(true); }

  void Execute() override;
  void WakeUp() override;
  // The device thread died of an error: its link is reported failed and
  // closed, so that the owner's reconnect logic takes over (the next Connect
  // or Wake starts the thread again).
  void Failed(const std::string& what) override;

  // Hands a warning to OnDeviceWarning (any thread) and the program log.
  void RaiseWarning(const QString& AText);
  // The connection's host, for texts (empty when it has none).
  QString LinkHost() const;

  // Direct send on the calling thread, used by PushCommand.
  void SendDirect(const char* ACommand, uint32_t ASize, bool Formatted);
  // What the outgoing OnDeviceData query (the traffic trace) is shown of
  // bytes about to be sent: a device whose commands carry secrets returns a
  // masked copy; the real bytes still go on the wire. Base: the bytes.
  virtual QByteArray TraceCopy(const QByteArray& AWire) const { return AWire; }

private:
  void EnsureStarted();
  void Handle(const TConnMsg& m);
  void HandleStatus(TConnStatus status);
  void HandleData(const char* data, int32_t size);
  void RaiseAction(TdAction a);
  void ReportError(const char* where, const char* what) const;

  std::atomic<bool> FSilent{true};
  TCustomConnection* FConn = nullptr;  // owned only when FAdoptC (freed by Shutdown)
  bool FRegistered = false;            // this device is a listener of FConn
  PInnerMessage FIM;
  std::unique_ptr<TCustomAutomata> FPA;
  THandlerList<TDeviceStatusEvent> FOnDeviceStatusAsync;
  THandlerList<TDevicePacketEvent> FOnDevicePacketAsync;
  bool FProcAsyncData = true;
  mutable std::mutex FSingleCS;  // guards the two single data handlers
  TDeviceQueryDataEvent FOnDeviceDataAsync;
  std::shared_ptr<void> FConfig;
  bool FAdoptC = false;
  THandlerList<TDeviceActionEvent> FOnDeviceAction;
  THandlerList<TDeviceStatusEvent> FOnDeviceStatus;
  THandlerList<TDevicePacketEvent> FOnDevicePacket;
  bool FProcData = true;
  TDeviceQueryDataEvent FOnDeviceData;
  TDeviceWarningEvent FOnDeviceWarning;  // guarded by FSingleCS
  TTlsOptions FTls;                      // guarded by FSingleCS

  TConnMsgQueue FQueue;
  std::atomic<int32_t> FIdleInterval{100};
  std::atomic<bool> FImmediatePass{false};
  std::mutex FStartCS;
  bool FShutDown = false;
};

// A device with a request queue and a response queue. PushCommand queues a
// request; received packets are queued as responses; once per pass OnQueue
// sees the oldest of each and says which it has consumed. The responses
// already queued when a pass begins are stepped through in that pass (one
// OnQueue call each, while each is consumed), so a long answer costs a pass
// per read rather than per line. Both queues survive a reconnect; only
// destruction empties them (without OnQueue).
class TCustomQueueDevice : public TCustomDevice {
public:
  TCustomQueueDevice();
  ~TCustomQueueDevice() override;

  // Queues a request (a copy of the bytes) and wakes the device thread.
  void PushCommand(const char* ACommand, uint32_t ASize, bool Formatted) override;
  using TCustomDevice::PushCommand;
  // The direct send, for OnQueue to put bytes on the wire.
  void PushCommandInherited(const char* ACommand, uint32_t ASize, bool Formatted) {
    SendDirect(ACommand, ASize, Formatted);
  }
  void PushCommandInherited(const QByteArray& ACommand, bool Formatted) {
    SendDirect(ACommand.constData(), static_cast<uint32_t>(ACommand.size()), Formatted);
  }

  int RequestCount() const;
  int ResponseCount() const;

protected:
  // One queue step, under FCS: the oldest request and response (or null).
  // Leave a delete flag false to see the same entry again on the next pass.
  // Called on every pass, also with neither present, so timers can run. A
  // main-thread handler reached from here must not call the queued
  // PushCommand of this device from another thread (FCS is held).
  virtual void OnQueue(PPack Request, PPack Response, bool& DeleteRequest, bool& DeleteResponse) = 0;

  void DoIdle() override;
  void DoPacket(TCustomAutomata* Automata) override;
  QString GetName() const override;
  uint32_t GetVer() const override;
  void BeforeShutdown() override;
  void ThreadStopped() override;

  // Inside OnQueue: drops the responses queued behind the one being handled
  // (lines the peer must not have sent; never to be read as answers).
  void DropLinesBehindAnswer() {
    std::lock_guard<std::recursive_mutex> g(FCS);
    while (FRES.size() > 1) FRES.pop_back();
  }

  // Guards FREQ and FRES for the whole of a queue step. Recursive: OnQueue
  // may queue further requests on its own device.
  mutable std::recursive_mutex FCS;
  std::deque<std::unique_ptr<TPack>> FREQ;  // requests, oldest first
  std::deque<std::unique_ptr<TPack>> FRES;  // responses, oldest first

private:
  void QueueStatus(TCustomDevice* Dev, TConnStatus AStatus);
  std::atomic<bool> FClosing{false};
};
