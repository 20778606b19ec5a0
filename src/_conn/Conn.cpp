#include "_conn/Conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QtGlobal>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "server/util/Clock.h"

const char* const ConnStatusNames[ConnStatusCount] = {"Unknown",
                                                      "Strobe",
                                                      "Idle",
                                                      "Buffer Overrun",
                                                      "Clear Buffer",
                                                      "Connecting",
                                                      "Resolving",
                                                      "Connected",
                                                      "Already Connected",
                                                      "Disconnecting",
                                                      "Disconnected",
                                                      "Not Connected",
                                                      "Socket Error",
                                                      "Connection Timeout",
                                                      "Connection Refused",
                                                      "Disconnected from Device",
                                                      "Unable to Connect",
                                                      "Invalid Connection Params"};

QString ConnStatusText(int status) {
  if (status < 0 || status >= ConnStatusCount) status = stUnknown;
  return QString::fromLatin1(ConnStatusNames[status]);
}

void ConnAssert(bool condition, const char* message) {
  if (!condition) throw std::logic_error(message);
}

void CheckConnAncestorVersion(uint32_t ver) {
  ConnAssert((ver & 0xFF) == ConnBaseVer, "Conn Ancestor Version Differs");
}

// ---------------------------------------------------------------------------
// TConnProp

QString TConnProp::AsString() const {
  const int chars = ValueData.size() / 2;
  QString s = QString::fromUtf16(reinterpret_cast<const char16_t*>(ValueData.constData()), chars);
  const int zero = s.indexOf(QChar(0));
  if (zero >= 0) s.truncate(zero);
  return s;
}

int32_t TConnProp::AsInteger() const {
  if (ValueData.size() < 4) return 0;
  int32_t v;
  std::memcpy(&v, ValueData.constData(), 4);
  return v;
}

// ---------------------------------------------------------------------------
// TCustomBuffer

namespace {
// While messages are held, the buffer thread looks again this often, so that
// released messages go soon and ageing follows the clock (also a manual one).
constexpr int64_t HeldRecheckMs = 100;
}  // namespace

TCustomBuffer::TCustomBuffer(TCustomConnection* AOwner) : FOwner(AOwner) {}

TCustomBuffer::~TCustomBuffer() { Stop(); }

void TCustomBuffer::Post(const PInnerMessage& msg) { FQueue.Post(msg); }

void TCustomBuffer::RequestClear() { FWantToClear.store(true); }

size_t TCustomBuffer::HeldCount() const {
  std::lock_guard<std::mutex> g(FDataCS);
  return FData.size();
}

void TCustomBuffer::WakeUp() { FQueue.Wake(); }

int64_t TCustomBuffer::NextAgeingWaitMs() const {
  std::lock_guard<std::mutex> g(FDataCS);
  return FData.empty() ? -1 : HeldRecheckMs;
}

void TCustomBuffer::Execute() {
  for (;;) {
    if (FWantToClear.exchange(false)) Drain();
    // Checked right before the wait: the drain's own takes may have used up
    // the wake-up that came with Terminate.
    if (Terminated()) break;
    auto item = FQueue.Take(std::chrono::milliseconds(NextAgeingWaitMs()));
    while (item) {
      if (FWantToClear.exchange(false)) {
        // A clear is pending: what is queued goes the drain's way, starting
        // with the message already taken, so the statuses keep their order.
        Drain(&*item);
        break;
      }
      Handle(*item);
      item = FQueue.TryTake();
    }
    Cleanup(true);
  }
  if (FWantToClear.exchange(false)) Drain();
}

void TCustomBuffer::Handle(const PInnerMessage& msg) {
  const bool silent = FOwner->Silent();
  if (!silent && msg->MT == mtStatus && msg->Status != stStrobe) {
    {
      std::lock_guard<std::mutex> g(FDataCS);
      FData.push_back(msg);
    }
    FOwner->DispatchMessage(ConnMsgStatus, msg);
  } else if (!silent && msg->MT == mtData) {
    {
      std::lock_guard<std::mutex> g(FDataCS);
      FData.push_back(msg);
    }
    FOwner->DispatchMessage(ConnMsgData, msg);
  }
  // Otherwise (silent, or the strobe) the message is simply let go.
}

void TCustomBuffer::Drain(const PInnerMessage* first) {
  auto drainOne = [this](const PInnerMessage& msg) {
    if (msg->MT != mtStatus) return;  // data is dropped unread
    {
      std::lock_guard<std::mutex> g(FDataCS);
      FData.push_back(msg);
    }
    if (!FOwner->Silent() && msg->Status != stStrobe) FOwner->DispatchMessage(ConnMsgStatus, msg);
  };
  if (first) drainOne(*first);
  while (auto m = FQueue.TryTake()) drainOne(*m);
  Cleanup(false);
}

void TCustomBuffer::Cleanup(bool ageing) {
  std::lock_guard<std::mutex> g(FDataCS);
  if (!ageing) {
    FData.clear();
    return;
  }
  if (FData.empty()) return;
  const TDateTime now = Now();
  std::erase_if(FData, [&](const PInnerMessage& m) {
    return m->Used.load(std::memory_order_acquire) <= 0 ||
           MilliSecondsBetween(now, m->TimeStamp) > AgeLimitMs;
  });
}

// ---------------------------------------------------------------------------
// TCustomConnection

TCustomConnection::TCustomConnection(bool ASilent) : FSilent(ASilent) {
  FBuffer = std::make_unique<TCustomBuffer>(this);
  FBuffer->SetThreadName(
      QString("Buffer of %1:%2").arg(GetName()).arg(GetVer(), 0, 16).toStdString());
  FSendBuffer.resize(1024);
  FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FBuffer->Start();
}

TCustomConnection::~TCustomConnection() {
  Stop();
  ClearBuffer();
  FBuffer->Stop();
  FBuffer.reset();
  if (FWakeFd >= 0) ::close(FWakeFd);
}

QString TCustomConnection::GetName() const { return QStringLiteral("Conn1_"); }
uint32_t TCustomConnection::GetVer() const { return ConnBaseVer; }

void TCustomConnection::EnsureThread() {
  // The connection thread starts on the first request, when the object is
  // fully built, so that it never runs link steps of a half-built subclass.
  std::lock_guard<std::mutex> g(FStartCS);
  if (FThreadStarted || Terminated()) return;
  FThreadStarted = true;
  SetThreadName(QString("%1:%2").arg(Name()).arg(Ver(), 0, 16).toStdString());
  Start();
}

void TCustomConnection::WakeConnThread() {
  if (FWakeFd < 0) return;
  const uint64_t one = 1;
  ssize_t r = ::write(FWakeFd, &one, sizeof one);
  (void)r;  // a full counter still wakes the poll
}

void TCustomConnection::WakeUp() { WakeConnThread(); }

void TCustomConnection::PostStatus(TConnStatus AStatus) {
  auto m = std::make_shared<TInnerMessage>();
  m->MT = mtStatus;
  m->Status = AStatus;
  std::lock_guard<std::mutex> g(FPostCS);
  m->PID = FPID++;
  m->TimeStamp = Now();
  FBuffer->Post(m);
}

void TCustomConnection::PostData(QByteArray AData) {
  auto m = std::make_shared<TInnerMessage>();
  m->MT = mtData;
  m->DataSize = static_cast<int32_t>(AData.size());
  m->Data = std::move(AData);
  std::lock_guard<std::mutex> g(FPostCS);
  m->PID = FPID++;
  m->TimeStamp = Now();
  FBuffer->Post(m);
}

void TCustomConnection::DispatchMessage(uint32_t MsgID, const PInnerMessage& Msg) {
  std::lock_guard<std::mutex> g(FLisCS);
  Msg->Used.store(static_cast<int32_t>(FThrdListeners.size()), std::memory_order_release);
  for (IConnListener* l : FThrdListeners) l->PostConnMessage(MsgID, this, Msg);
}

void TCustomConnection::AddThreadListener(IConnListener* Listener) {
  if (!Listener) return;
  std::lock_guard<std::mutex> g(FLisCS);
  auto it = std::find(FThrdListeners.begin(), FThrdListeners.end(), Listener);
  if (it != FThrdListeners.end())
    FThrdListeners.erase(it);
  else
    FThrdListeners.push_back(Listener);
}

int TCustomConnection::ListenerCount() const {
  std::lock_guard<std::mutex> g(FLisCS);
  return static_cast<int>(FThrdListeners.size());
}

size_t TCustomConnection::BufferedMessageCount() const { return FBuffer->HeldCount(); }

void TCustomConnection::SetNoDataTimeout(int32_t v) {
  FNoDataTimeout.store(v);
  WakeConnThread();
}

void TCustomConnection::SetDisconnectInactive(bool v) {
  FDisconnectInactive.store(v);
  WakeConnThread();
}

// --- requests from the owner ---------------------------------------------

bool TCustomConnection::Connect() {
  EnsureThread();
  std::lock_guard<std::recursive_mutex> g(FConnectCS);
  if (FConnected.load() == stConnected || FWaitForConnect.load()) {
    PostStatus(stAlreadyConnected);
    return false;
  }
  // Posted before the request is visible, so that it always comes ahead of
  // the first attempt's own stConnecting.
  PostStatus(stConnecting);
  // The link is down here, so a close still pending has nothing left to
  // close; left standing it would cancel this request on the next pass.
  FWantDisconnect.store(false);
  FWaitForConnect.store(true);
  WakeConnThread();
  return true;
}

void TCustomConnection::Disconnect(TConnStatus DisconnectMessage) {
  EnsureThread();
  PostStatus(DisconnectMessage);
  FWantDisconnect.store(true);
  WakeConnThread();
}

void TCustomConnection::ClearBuffer() {
  auto m = std::make_shared<TInnerMessage>();
  m->MT = mtStatus;
  m->Status = stStrobe;
  m->PID = 0;
  m->TimeStamp = Now();
  FBuffer->RequestClear();
  FBuffer->Post(m);
}

void TCustomConnection::PushCommand(const void* Data, int32_t DataSize) {
  if (!Data || DataSize <= 0) return;
  DoSend(static_cast<const char*>(Data), DataSize);
}

void TCustomConnection::PushCommand(const QByteArray& ACommand) {
  PushCommand(ACommand.constData(), static_cast<int32_t>(ACommand.size()));
}

void TCustomConnection::PushCommand(const std::vector<uint8_t>& AData) {
  PushCommand(AData.data(), static_cast<int32_t>(AData.size()));
}

// --- property list ---------------------------------------------------------

void TCustomConnection::SetProp(const QString& PropName, TPropValueType PropType,
                                const void* PropValue, int32_t PropSize) {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  TConnProp* p = GetPropS(PropName);
  if (!p) {
    auto n = std::make_unique<TConnProp>();
    n->Name = PropName.toUpper();
    n->ValueType = PropType;
    p = n.get();
    FProps.push_back(std::move(n));
  }
  const int32_t size = std::max<int32_t>(PropSize, 0);
  if (PropValue)
    p->ValueData = QByteArray(static_cast<const char*>(PropValue), size);
  else
    p->ValueData = QByteArray(size, '\0');
  p->ValueSize = size;
}

void TCustomConnection::SetProp(const QString& PropName, const QString& PropValue) {
  QByteArray block(static_cast<int>((PropValue.size() + 1) * 2), '\0');
  std::memcpy(block.data(), PropValue.utf16(), PropValue.size() * 2);
  SetProp(PropName, pvtString, block.constData(), static_cast<int32_t>(block.size()));
}

void TCustomConnection::SetProp(const QString& PropName, int32_t PropValue) {
  SetProp(PropName, pvtInteger, &PropValue, 4);
}

void TCustomConnection::SetProperties(const QStringList&) {}

PConnProp TCustomConnection::GetProp(int Index) const {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  if (Index < 0 || Index >= static_cast<int>(FProps.size())) return nullptr;
  return FProps[Index].get();
}

PConnProp TCustomConnection::GetPropS(const QString& PropName) const {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  for (const auto& p : FProps)
    if (p->Name.compare(PropName, Qt::CaseInsensitive) == 0) return p.get();
  return nullptr;
}

int TCustomConnection::PropCount() const {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  return static_cast<int>(FProps.size());
}

// --- link steps of the base ---------------------------------------------------

TConnStatus TCustomConnection::DoConnect() {
  FLastConnectAnnounce.store(Now());
  return stConnected;
}

TConnStatus TCustomConnection::DoDisconnect() {
  FLastConnectAnnounce.store(0);
  return stDisconnecting;
}

TConnStatus TCustomConnection::DoRead(QByteArray& AData) {
  AData.clear();
  return stConnected;
}

TConnStatus TCustomConnection::DoFlush() { return stConnected; }

void TCustomConnection::DoReceived(QByteArray AData) {
  FLastReadData.store(Now());
  PostData(std::move(AData));
}

bool TCustomConnection::DoSend(const char* AData, int32_t ASize) {
  if (ASize <= 0 || !AData || FConnected.load() != stConnected) return false;
  if (!FBufferedSend.load()) return true;
  return QueueSend(AData, ASize);
}

bool TCustomConnection::QueueSend(const char* AData, int32_t ASize) {
  if (ASize <= 0 || !AData || FConnected.load() != stConnected) return false;
  {
    std::lock_guard<std::mutex> g(FSendBufferCS);
    if (FSendIdx == FSendLength) FSendIdx = FSendLength = 0;
    const int32_t need = FSendLength + ASize;
    if (need > FSendBuffer.size()) {
      // Grows in 1 KiB steps and is reused from its start once written.
      const int32_t grown = ((need + 1023) / 1024) * 1024;
      FSendBuffer.resize(grown);
    }
    std::memcpy(FSendBuffer.data() + FSendLength, AData, ASize);
    FSendLength += ASize;
  }
  WakeConnThread();
  return true;
}

void TCustomConnection::GetWaitHandle(int& fd, short& events) const {
  fd = -1;
  events = 0;
}

void TCustomConnection::DoLinkEvent(short) {}

// --- the connection thread ----------------------------------------------------

namespace {
// The longest single wait while a clock-based limit is armed, so that a moved
// clock (also a manual one in tests) is noticed soon.
constexpr int64_t ClockRecheckMs = 100;
// After this many link wake-ups in a row that gave nothing to read, the loop
// falls back to a 1 ms pace instead of spinning on a descriptor that keeps
// signalling.
constexpr int SpinLimit = 100;
}  // namespace

short TCustomConnection::WaitPass(int64_t timeoutMs, bool watchLink) {
  pollfd fds[2];
  fds[0] = {FWakeFd, POLLIN, 0};
  nfds_t n = 1;
  if (watchLink && FSpin < SpinLimit) {
    int fd;
    short events;
    GetWaitHandle(fd, events);
    if (fd >= 0 && events) {
      fds[1] = {fd, events, 0};
      n = 2;
    }
  } else if (watchLink) {
    timeoutMs = 1;
  }
  const int t = timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, 1 << 30));
  int r = ::poll(fds, n, t);
  if (r <= 0) return 0;
  if (fds[0].revents) {
    uint64_t v;
    ssize_t rd = ::read(FWakeFd, &v, sizeof v);
    (void)rd;
  }
  return n == 2 ? fds[1].revents : 0;
}

void TCustomConnection::Pause(int64_t ms) {
  // The pause between attempts. Measured with the clock's tick; woken only to
  // end early for Terminate or a Disconnect, and to pass link notifications on.
  const uint64_t deadline = GetTickMs() + static_cast<uint64_t>(std::max<int64_t>(ms, 0));
  int fired = 0;
  for (;;) {
    if (Terminated() || FWantDisconnect.load()) return;
    const uint64_t now = GetTickMs();
    if (now >= deadline) {
      // A notification that came while this thread was not looking still
      // belongs before the next attempt.
      if (fired < 3)
        if (const short ev = WaitPass(0, true)) DoLinkEvent(ev);
      return;
    }
    const int64_t left = static_cast<int64_t>(deadline - now);
    // A link that keeps signalling without the notification changing
    // anything is not watched for the rest of the pause.
    const short ev = WaitPass(std::min(left, ClockRecheckMs), fired < 3);
    if (ev) {
      ++fired;
      DoLinkEvent(ev);
    }
  }
}

void TCustomConnection::ConnectPhase(int& attempts) {
  bool want;
  {
    std::lock_guard<std::recursive_mutex> g(FConnectCS);
    want = FWaitForConnect.load() && !FWantDisconnect.load();
  }
  if (!want) {
    attempts = 0;
    return;
  }
  const int32_t reconnect = FReconnectTimeout.load();
  const TDateTime last = FLastConnectAnnounce.load();
  if (last != 0 && reconnect > 0 && MilliSecondsBetween(Now(), last) <= reconnect) {
    Pause(reconnect - MilliSecondsBetween(Now(), last) + 1);
    return;
  }
  PostStatus(stConnecting);
  FLastConnectAnnounce.store(Now());
  TConnStatus r = DoConnect();
  FConnected.store(r);
  if (r == stConnected) {
    FWaitForConnect.store(false);
    FLastReadData.store(0);
  } else if (r == stConnecting) {
    if (attempts == FConnectAttempts.load()) {
      // The request stays pending until the close phase ends it (under the
      // connect lock): a Connect meanwhile is refused rather than let the
      // failed attempt's link skip its close.
      FWantDisconnect.store(true);
      attempts = 0;
      PostStatus(stUnableToConnect);
      r = stConnectTimeout;
    } else {
      ++attempts;
    }
  } else {
    FWantDisconnect.store(true);  // the request ends in the close phase, as above
    attempts = 0;
    PostStatus(stUnableToConnect);
  }
  if (r != stConnecting) PostStatus(r);
  // The pause belongs between attempts; a finished request goes straight on
  // (to reading, or to the close sequence).
  if (r == stConnecting) Pause(reconnect);
}

bool TCustomConnection::InactivityArmed() const { return FDisconnectInactive.load(); }

bool TCustomConnection::ConnectedPhase() {
  TConnStatus r = DoFlush();
  if (r != stConnected) {
    PostStatus(r);
    FWantDisconnect.store(true);
  }
  QByteArray data;
  bool idle = false;
  r = DoRead(data);
  if (r == stConnected) {
    if (!data.isEmpty()) {
      DoReceived(std::move(data));
      FSpin = 0;
    } else {
      idle = true;
    }
  } else {
    PostStatus(r);
    FWantDisconnect.store(true);
  }
  if (FLastReadData.load() == 0) FLastReadData.store(Now());
  if (FDisconnectInactive.load() && !FWantDisconnect.load() &&
      MilliSecondsBetween(Now(), FLastReadData.load()) >= FNoDataTimeout.load()) {
    PostStatus(stSocketError);
    FWantDisconnect.store(true);
  }
  return idle;
}

void TCustomConnection::ClosePhase() {
  {
    std::lock_guard<std::recursive_mutex> g(FConnectCS);
    // A Connect since this pass looked at the flag has withdrawn the close of
    // a link that was already down; its request must not be cancelled here.
    if (!FWantDisconnect.load()) return;
    FWantDisconnect.store(false);
    FWaitForConnect.store(false);
  }
  if (FConnected.load() == stConnected) {
    DoFlush();
    QByteArray data;
    DoRead(data);
    if (!data.isEmpty()) DoReceived(std::move(data));
    const TConnStatus r = DoDisconnect();
    FConnected.store(r);
    PostStatus(r);
    FConnected.store(stDisconnected);
    PostStatus(stDisconnected);
  } else {
    FConnected.store(stDisconnected);
    PostStatus(stNotConnected);
    PostStatus(DoDisconnect());
    PostStatus(stDisconnected);
  }
  FLastConnectAnnounce.store(0);
  FSpin = 0;
}

void TCustomConnection::Execute() {
  FLastConnectAnnounce.store(0);
  int attempts = 0;
  while (!Terminated()) {
    try {
      RunPass(attempts);
    } catch (const std::exception& e) {
      LinkStepFailed(e.what());
      attempts = 0;
    } catch (...) {
      LinkStepFailed("unknown error");
      attempts = 0;
    }
  }
}

void TCustomConnection::LinkStepFailed(const char* what) {
  // The thread goes on, but the link is closed and reported failed, so that
  // the owner's reconnect logic takes over; left alone, Connect would keep
  // answering true with nothing happening.
  qWarning("thread %s: a link step failed: %s", ThreadName().c_str(), what);
  {
    std::lock_guard<std::recursive_mutex> g(FConnectCS);
    FWaitForConnect.store(false);
    FWantDisconnect.store(false);
  }
  const bool wasOpen = FConnected.load() != stDisconnected;
  PostStatus(stSocketError);
  if (wasOpen) {
    try {
      DoDisconnect();
    } catch (...) {
    }
  }
  FConnected.store(stDisconnected);
  PostStatus(stDisconnected);
  FLastConnectAnnounce.store(0);
  FSpin = 0;
}

void TCustomConnection::RunPass(int& attempts) {
  ConnectPhase(attempts);
  if (Terminated()) return;
  bool idle = true;
  bool connected = false;
  if (FConnected.load() == stConnected && !FWantDisconnect.load()) {
    connected = true;
    idle = ConnectedPhase();
  }
  if (FWantDisconnect.load()) {
    ClosePhase();
    return;
  }
  if (Terminated()) return;
  if (FWaitForConnect.load() || !idle) return;
  if (connected) {
    int64_t timeout = -1;
    if (InactivityArmed()) {
      const int64_t left = FNoDataTimeout.load() - MilliSecondsBetween(Now(), FLastReadData.load());
      timeout = std::clamp<int64_t>(left, 1, ClockRecheckMs);
    }
    const short ev = WaitPass(timeout, true);
    // A descriptor that keeps waking us with nothing to read is counted,
    // so that it cannot make the loop spin; room to write is progress.
    if (ev & ~POLLOUT)
      ++FSpin;
    else if (ev == 0 && FSpin < SpinLimit)
      FSpin = 0;
  } else {
    WaitPass(-1, false);
  }
}

// ---------------------------------------------------------------------------
// TAConnTCP

QString TAConnTCP::Host() const {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  return FHost;
}

int32_t TAConnTCP::Port() const {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  return FPort;
}

void TAConnTCP::SetProp(const QString& PropName, TPropValueType PropType, const void* PropValue,
                        int32_t PropSize) {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  TCustomConnection::SetProp(PropName, PropType, PropValue, PropSize);
  // Only entries of the expected type count: a "PORT" made as a string
  // leaves the port alone.
  if (const TConnProp* h = GetPropS(QStringLiteral("HOST")); h && h->ValueType == pvtString)
    FHost = h->AsString();
  if (const TConnProp* p = GetPropS(QStringLiteral("PORT")); p && p->ValueType == pvtInteger)
    FPort = p->AsInteger();
}

int32_t StrToIntOrThrow(const QString& text) {
  bool ok = false;
  const int v = text.toInt(&ok, 10);
  if (!ok)
    throw EConvertError(QString("'%1' is not a valid integer value").arg(text).toStdString());
  return v;
}

void TAConnTCP::SetProperties(const QStringList& AProps) {
  if (AProps.size() > 0) SetProp(QStringLiteral("HOST"), AProps[0]);
  if (AProps.size() > 1) SetProp(QStringLiteral("PORT"), StrToIntOrThrow(AProps[1]));
}
