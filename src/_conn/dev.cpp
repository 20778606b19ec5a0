#include "_conn/dev.h"

#include <QtGlobal>
#include <exception>

#include "server/util/Clock.h"
#include "server/util/MainThread.h"

namespace {

// Runs one handler; an error inside it is reported and the others still run,
// as an event handler error never stops the program.
template <class F>
void Guarded(const TCustomDevice* dev, const char* where, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qWarning("%s: error in %s handler: %s", qPrintable(dev->Name()), where, e.what());
  } catch (...) {
    qWarning("%s: error in %s handler", qPrintable(dev->Name()), where);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TCustomDevice

TCustomDevice::TCustomDevice() = default;

TCustomDevice::~TCustomDevice() { Shutdown(); }

QString TCustomDevice::GetName() const { return QStringLiteral("DEV_"); }

uint32_t TCustomDevice::GetVer() const { return DevBaseVer; }

bool TCustomDevice::Connected() const { return FConn && FConn->Connected() == stConnected; }

void TCustomDevice::ReportError(const char* where, const char* what) const {
  qWarning("%s: error in %s: %s", qPrintable(Name()), where, what);
}

void TCustomDevice::EnsureStarted() {
  std::lock_guard<std::mutex> g(FStartCS);
  // A thread that ended by an error is started again.
  if (FShutDown || (Started() && !Finished())) return;
  SetThreadName(QStringLiteral("%1:%2").arg(Name()).arg(Ver(), 0, 16).toStdString());
  Start();
}

void TCustomDevice::Wake() {
  EnsureStarted();
  FQueue.Wake();
}

void TCustomDevice::WakeUp() { FQueue.Wake(); }

void TCustomDevice::Failed(const std::string&) {
  if (FConn && !Terminated()) FConn->Disconnect(stSocketError);
}

void TCustomDevice::RaiseAction(TdAction a) {
  if (auto list = FOnDeviceAction.Snapshot())
    for (const TDeviceActionEvent& h : *list)
      if (h) h(this, a);
}

void TCustomDevice::SetConn(TCustomConnection* AConn) {
  if (!AConn || AConn == FConn) return;
  if (FConn && FRegistered) {
    FConn->AddThreadListener(this);
    FRegistered = false;
  }
  RaiseAction(daBeforeChangeConnection);
  ConnAssert((AConn->Ver() & 0xFF) == ConnBaseVer, "Conn Version Differs");
  FConn = AConn;
  FConn->AddThreadListener(this);
  FRegistered = true;
  RaiseAction(daAfterChangeConnection);
}

void TCustomDevice::SetPA(std::unique_ptr<TCustomAutomata> APA) {
  if (!APA || APA.get() == FPA.get()) {
    if (APA) (void)APA.release();  // the same object: it is ours already
    return;
  }
  RaiseAction(daBeforeChangeProtocol);
  FPA.reset();
  if ((APA->Ver() & 0xFF) != 6) AutomataAssertFailed("Automata Version Differs");
  FPA = std::move(APA);
  FPA->Clear();
  FPA->SetOnPacket(TPacketEvent(this, &TCustomDevice::DoPacket));
}

void TCustomDevice::SetSilent(bool v) {
  EnsureStarted();
  if (v == FSilent.load()) return;
  RaiseAction(daBeforeChangeSilent);
  FSilent.store(v);
  if (FAdoptC && FConn) FConn->SetSilent(v);
}

void TCustomDevice::SetConfig(std::shared_ptr<void> AConfig) {
  RaiseAction(daBeforeChangeConfig);
  FConfig = std::move(AConfig);
  RaiseAction(daAfterChangeConfig);
}

void TCustomDevice::SetOnDeviceData(const TDeviceQueryDataEvent& h) {
  std::lock_guard<std::mutex> g(FSingleCS);
  FOnDeviceData = h;
}

void TCustomDevice::SetOnDeviceDataAsync(const TDeviceQueryDataEvent& h) {
  std::lock_guard<std::mutex> g(FSingleCS);
  FOnDeviceDataAsync = h;
}

void TCustomDevice::Connect() {
  EnsureStarted();
  RaiseAction(daBeforeConnect);
  if (!FConn) return;
  const TTlsOptions tls = Tls();
  if (!FConn->SetTls(tls)) {
    // Never a session in clear that was meant to be encrypted.
    RaiseWarning(
        QStringLiteral("%1: the link cannot be encrypted; no session started").arg(LinkHost()));
    return;
  }
  FConn->Connect();
}

void TCustomDevice::SetTls(const TTlsOptions& AOptions) {
  std::lock_guard<std::mutex> g(FSingleCS);
  FTls = AOptions;
}

TTlsOptions TCustomDevice::Tls() const {
  std::lock_guard<std::mutex> g(FSingleCS);
  return FTls;
}

void TCustomDevice::SetOnDeviceWarning(const TDeviceWarningEvent& h) {
  std::lock_guard<std::mutex> g(FSingleCS);
  FOnDeviceWarning = h;
}

QString TCustomDevice::LinkHost() const {
  if (const auto* tcp = dynamic_cast<const TAConnTCP*>(FConn))
    return QStringLiteral("%1:%2").arg(tcp->Host()).arg(tcp->Port());
  return {};
}

void TCustomDevice::RaiseWarning(const QString& AText) {
  TDeviceWarningEvent h;
  {
    std::lock_guard<std::mutex> g(FSingleCS);
    h = FOnDeviceWarning;
  }
  qWarning("%s: %s", qPrintable(Name()), qPrintable(AText));
  if (h) MainThread::Invoke([&] { Guarded(this, "warning", [&] { h(this, AText); }); });
}

void TCustomDevice::Disconnect() {
  RaiseAction(daBeforeDisconnect);
  if (FConn && FConn->Connected() != stDisconnected) FConn->Disconnect(stDisconnecting);
}

void TCustomDevice::PushCommand(const char* ACommand, uint32_t ASize, bool Formatted) {
  SendDirect(ACommand, ASize, Formatted);
}

void TCustomDevice::SendDirect(const char* ACommand, uint32_t ASize, bool Formatted) {
  if (!FConn) return;
  if (Formatted && !FPA) return;
  QByteArray bytes = Formatted ? FPA->FormatCommand(ACommand, static_cast<int32_t>(ASize))
                               : QByteArray(ACommand, static_cast<qsizetype>(ASize));
  bool proceed = true;
  TDeviceQueryDataEvent query;
  {
    std::lock_guard<std::mutex> g(FSingleCS);
    query = FOnDeviceData;
  }
  if (query) {
    const QByteArray shown = TraceCopy(bytes);
    proceed = false;
    query(this, shown.constData(), static_cast<int32_t>(shown.size()), ddOutgoing, proceed);
  }
  if (proceed) FConn->PushCommand(bytes);
}

void TCustomDevice::PostConnMessage(uint32_t MsgID, TCustomConnection* AConn, const PInnerMessage& Msg) {
  // Called by the buffer thread under the connection's listener lock: only queue.
  FQueue.Post(TConnMsg{MsgID, AConn, Msg});
}

void TCustomDevice::Execute() {
  while (!Terminated()) {
    const int32_t wait = FImmediatePass.exchange(false) ? 0 : FIdleInterval.load();
    std::optional<TConnMsg> m = FQueue.Take(std::chrono::milliseconds(wait));
    // Every waiting message first, then one idle pass.
    while (m) {
      Handle(*m);
      if (Terminated()) break;
      m = FQueue.TryTake();
    }
    if (Terminated()) break;
    try {
      DoIdle();
    } catch (const std::exception& e) {
      ReportError("the idle pass", e.what());
    } catch (...) {
      ReportError("the idle pass", "unknown");
    }
  }
  // Whatever is still queued is acknowledged unread.
  while (std::optional<TConnMsg> rest = FQueue.TryTake())
    if (rest->Msg) rest->Msg->Done();
}

void TCustomDevice::Handle(const TConnMsg& m) {
  if (!m.Msg) return;
  FIM = m.Msg;
  // The message is acknowledged in every case, also when a handler fails.
  struct TAck {
    TCustomDevice* d;
    ~TAck() {
      d->FIM->Done();
      d->FIM.reset();
    }
  } ack{this};
  if (FSilent.load()) return;
  try {
    if (m.MsgID == ConnMsgStatus && m.Msg->MT == mtStatus)
      HandleStatus(m.Msg->Status);
    else if (m.MsgID == ConnMsgData && m.Msg->MT == mtData)
      HandleData(m.Msg->Data.constData(), static_cast<int32_t>(m.Msg->Data.size()));
  } catch (const std::exception& e) {
    ReportError("a connection message", e.what());
  } catch (...) {
    ReportError("a connection message", "unknown");
  }
}

void TCustomDevice::HandleStatus(TConnStatus status) {
  // A partial line of a link that went down must never be completed by the next one.
  if (FPA && ConnStatusIsDown(status)) FPA->Clear();
  if (FConn && (status == stSocketError || ConnStatusIsDown(status))) {
    // The reason an encrypted link failed comes before the statuses of its end.
    const QString tls = FConn->TakeTlsError();
    if (!tls.isEmpty()) RaiseWarning(tls);
  }
  if (status == stConnected) {
    const TTlsOptions tls = Tls();
    if (tls.Mode != tlsNone && !tls.Verify)
      RaiseWarning(QStringLiteral("%1: the server's certificate is not checked "
                                  "(verification is off for this host)")
                       .arg(LinkHost()));
  }
  if (auto list = FOnDeviceStatusAsync.Snapshot())
    for (const TDeviceStatusEvent& h : *list)
      if (h) Guarded(this, "status", [&] { h(this, status); });
  auto list = FOnDeviceStatus.Snapshot();
  if (!list || list->empty()) return;
  MainThread::Invoke([&] {
    for (const TDeviceStatusEvent& h : *list)
      if (h) Guarded(this, "status", [&] { h(this, status); });
  });
}

void TCustomDevice::HandleData(const char* data, int32_t size) {
  TDeviceQueryDataEvent async, main;
  {
    std::lock_guard<std::mutex> g(FSingleCS);
    async = FOnDeviceDataAsync;
    main = FOnDeviceData;
  }
  FProcAsyncData = true;
  if (async) {
    FProcAsyncData = false;
    Guarded(this, "data", [&] { async(this, data, size, ddIncoming, FProcAsyncData); });
  }
  // Without a handler the answer is yes, and no hand-over is needed for it.
  FProcData = true;
  if (main) {
    FProcData = false;
    MainThread::Invoke(
        [&] { Guarded(this, "data", [&] { main(this, data, size, ddIncoming, FProcData); }); });
  }
  if (FPA && FProcAsyncData && FProcData) FPA->OnData(data, size);
}

void TCustomDevice::DoPacket(TCustomAutomata* Automata) {
  if (auto list = FOnDevicePacketAsync.Snapshot())
    for (const TDevicePacketEvent& h : *list)
      if (h) Guarded(this, "packet", [&] { h(this, Automata); });
  // A list with only empty slots still costs its hand-over, as any list with entries.
  auto list = FOnDevicePacket.Snapshot();
  if (!list || list->empty()) return;
  MainThread::Invoke([&] {
    for (const TDevicePacketEvent& h : *list)
      if (h) Guarded(this, "packet", [&] { h(this, Automata); });
  });
}

void TCustomDevice::Shutdown() {
  {
    std::lock_guard<std::mutex> g(FStartCS);
    if (FShutDown) return;
    FShutDown = true;
  }
  BeforeShutdown();
  if (FConn && FRegistered) {
    FConn->AddThreadListener(this);
    FRegistered = false;
  }
  if (FConn && FAdoptC) {
    FConn->Disconnect(stDisconnecting);
    FConn->Terminate();
    FConn->WaitFor();
  }
  // The device thread may be waiting for the main thread; WaitFor serves it.
  Terminate();
  WaitFor();
  while (std::optional<TConnMsg> rest = FQueue.TryTake())
    if (rest->Msg) rest->Msg->Done();
  ThreadStopped();
  // Freed only now: until the device thread has ended it may still send.
  if (FConn && FAdoptC) delete FConn;
  FConn = nullptr;
  FPA.reset();
  FConfig.reset();
}

// ---------------------------------------------------------------------------
// TCustomQueueDevice

TCustomQueueDevice::TCustomQueueDevice() {
  SetOnDeviceStatus(TDeviceStatusEvent(this, &TCustomQueueDevice::QueueStatus));
}

TCustomQueueDevice::~TCustomQueueDevice() { Shutdown(); }

QString TCustomQueueDevice::GetName() const { return TCustomDevice::GetName() + QStringLiteral("Queue_"); }

uint32_t TCustomQueueDevice::GetVer() const { return TCustomDevice::GetVer() | 0x100; }

void TCustomQueueDevice::BeforeShutdown() {
  // From here on the queues are only freed, never handed to OnQueue.
  FClosing.store(true);
}

void TCustomQueueDevice::ThreadStopped() {
  // Pending requests and responses go without being shown to OnQueue.
  std::lock_guard<std::recursive_mutex> g(FCS);
  FREQ.clear();
  FRES.clear();
}

void TCustomQueueDevice::PushCommand(const char* ACommand, uint32_t ASize, bool Formatted) {
  auto p = std::make_unique<TPack>();
  p->TimeStamp = Now();
  if (ACommand && ASize > 0) p->Data = QByteArray(ACommand, static_cast<qsizetype>(ASize));
  p->Formatted = Formatted;
  {
    std::lock_guard<std::recursive_mutex> g(FCS);
    FREQ.push_back(std::move(p));
  }
  // Wakes a running device thread; a thread not yet started sees it at its first pass.
  WakeUp();
}

int TCustomQueueDevice::RequestCount() const {
  std::lock_guard<std::recursive_mutex> g(FCS);
  return static_cast<int>(FREQ.size());
}

int TCustomQueueDevice::ResponseCount() const {
  std::lock_guard<std::recursive_mutex> g(FCS);
  return static_cast<int>(FRES.size());
}

void TCustomQueueDevice::DoPacket(TCustomAutomata* Automata) {
  TCustomDevice::DoPacket(Automata);
  // Every handler has seen the packets; the queue takes them over as they are.
  std::vector<std::unique_ptr<TPack>> packets = Automata->TakePackets();
  std::lock_guard<std::recursive_mutex> g(FCS);
  for (std::unique_ptr<TPack>& p : packets) FRES.push_back(std::move(p));
}

void TCustomQueueDevice::DoIdle() {
  std::lock_guard<std::recursive_mutex> g(FCS);
  // The responses queued when the pass begins (the lines of the reads
  // handled just before it) are one run: they are stepped through in this
  // pass, one OnQueue call each, as long as each is consumed. A long answer
  // thus costs one pass per read, not one per line, and the steps come in
  // the same order as with one pass per response. Connection messages that
  // arrive meanwhile (later reads, statuses) are handled after the run, as
  // they came after its lines.
  size_t run = FRES.size();
  bool more;
  do {
    more = false;
    if (FClosing.load()) return;
    PPack req = FREQ.empty() ? nullptr : FREQ.front().get();
    PPack res = FRES.empty() ? nullptr : FRES.front().get();
    bool delReq = true, delRes = true;
    OnQueue(req, res, delReq, delRes);
    bool consumed = false;
    // OnQueue may have queued more (same thread, recursive lock), but never
    // removed entries itself, so the fronts are still the ones it was shown.
    if (req && delReq && !FREQ.empty() && FREQ.front().get() == req) {
      FREQ.pop_front();
      consumed = true;
    }
    if (res && delRes && !FRES.empty() && FRES.front().get() == res) {
      FRES.pop_front();
      consumed = true;
      more = --run > 0 && !FRES.empty();
    }
    // More work waiting: the next pass follows at once instead of after the idle pause.
    if (!more && consumed && (!FREQ.empty() || !FRES.empty())) RequestPass();
  } while (more);
}

void TCustomQueueDevice::QueueStatus(TCustomDevice*, TConnStatus AStatus) {
  // The automaton was already cleared on the device thread; only collected
  // unknown bytes can still come out.
  if (AStatus == stDisconnected && PA()) PA()->Flush();
}
