#include "_conn/devPop3.h"

#include <QtGlobal>
#include <exception>

#include "_conn/MailText.h"
#include "server/util/AnsiCodec.h"
#include "server/util/MainThread.h"

namespace {

// Runs an owner's handler on the main thread. An error in it is reported and
// the session goes on: left to the queue step, it would leave the line
// unconsumed and the same handler would run again on every pass.
template <class F>
bool RunHandler(const TDevPop3* dev, const char* what, F&& f) {
  try {
    MainThread::Invoke(std::forward<F>(f));
    return true;
  } catch (const std::exception& e) {
    qWarning("%s: error in %s handler: %s", qPrintable(dev->Name()), what, e.what());
  } catch (...) {
    qWarning("%s: error in %s handler", qPrintable(dev->Name()), what);
  }
  return false;
}

}  // namespace

TDevPop3::TDevPop3() {
  ConnAssert(((TDevPop3::GetVer() >> 8) & 0xFF) == 1, "Ancestor Version Differs");
  SetOnDeviceStatus(TDeviceStatusEvent(this, &TDevPop3::StatusChanged));
  SetOnDeviceStatusAsync(TDeviceStatusEvent(this, &TDevPop3::LinkStatus));
}

void TDevPop3::LinkStatus(TCustomDevice*, TConnStatus AStatus) {
  // Device thread, in order with the received lines.
  if (AStatus == stConnecting || AStatus == stConnected)
    FLinkClosing.store(false);
  else if (AStatus == stDisconnecting || ConnStatusIsDown(AStatus))
    FLinkClosing.store(true);
}

TDevPop3::~TDevPop3() {
  // The device thread must be gone before the lists it works on.
  Shutdown();
  ClearLists();
}

QString TDevPop3::GetName() const {
  return TCustomQueueDevice::GetName() + QStringLiteral("_POP3");
}

uint32_t TDevPop3::GetVer() const { return TCustomQueueDevice::GetVer() | 0x10000; }

QString TDevPop3::User() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FUser;
}

void TDevPop3::SetUser(const QString& AUser) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FUser = AUser;
}

QString TDevPop3::Pass() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FPass;
}

void TDevPop3::SetPass(const QString& APass) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FPass = APass;
}

void TDevPop3::SetOnNewMessage(const TPOP3NewMessageEvent& h) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FOnNewMessage = h;
}

void TDevPop3::SetOnList(const TPOP3NotifyEvent& h) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FOnList = h;
}

void TDevPop3::SetOnMessageSkipped(const TPOP3MessageSkippedEvent& h) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FOnMessageSkipped = h;
}

int TDevPop3::PendingCount() const {
  std::lock_guard<std::mutex> g(FListCS);
  return static_cast<int>(FPendingMessages.size());
}

int64_t TDevPop3::PendingSize() const {
  std::lock_guard<std::mutex> g(FListCS);
  int64_t sum = 0;
  for (const auto& m : FPendingMessages) sum += m->len;
  return sum;
}

PPop3MSG TDevPop3::GetPending(int index) const {
  std::lock_guard<std::mutex> g(FListCS);
  if (index < 0 || index >= static_cast<int>(FPendingMessages.size())) return nullptr;
  return FPendingMessages[static_cast<size_t>(index)].get();
}

void TDevPop3::ClearLists() {
  std::lock_guard<std::mutex> g(FListCS);
  FPendingMessages.clear();
  FDelMessages.clear();
}

void TDevPop3::StatusChanged(TCustomDevice*, TConnStatus AStatus) {
  if (AStatus != stDisconnected) return;
  {
    // What the dead link left queued belongs to its session: a server's last
    // answer arrives together with its close and would otherwise be read as
    // the next server's greeting (and a command queued for it sent first).
    // The device thread waits for this handler, so no queue step runs now.
    std::lock_guard<std::recursive_mutex> g(FCS);
    FREQ.clear();
    FRES.clear();
  }
  FState.store(pop3Hello);
  ClearLists();
}

void TDevPop3::OnQueue(PPack Request, PPack Response, bool& DeleteRequest,
                       bool& /*DeleteResponse*/) {
  if (Response) {
    // A reply first; a queued command waits for a later pass.
    DeleteRequest = false;
    HandleLine(Response->Data, Response->Truncated);
    return;
  }
  if (Request) {
    PushCommandInherited(Request->Data, Request->Formatted);
  }
}

void TDevPop3::Queue(const QByteArray& ACommand) { PushCommand(ACommand, true); }

void TDevPop3::Close() {
  // A link the server is already closing is not asked to close again (a
  // second request would run a second close sequence).
  if (!FLinkClosing.load()) Disconnect();
  FState.store(pop3Hello);
}

void TDevPop3::RaiseList() {
  TPOP3NotifyEvent h;
  {
    std::lock_guard<std::mutex> g(FCfgCS);
    h = FOnList;
  }
  if (h) RunHandler(this, "OnList", [&] { h(this); });
}

void TDevPop3::QueueRetr() {
  int32_t num;
  {
    std::lock_guard<std::mutex> g(FListCS);
    num = FPendingMessages.front()->num;
  }
  Queue("RETR " + QByteArray::number(num));
  ++FSessionMessageCount;
  FState.store(pop3RETR);
}

void TDevPop3::RaiseSkipped(PPop3MSG AMsg, Tpop3Skip AWhy, const QString& AText) {
  TPOP3MessageSkippedEvent h;
  {
    std::lock_guard<std::mutex> g(FCfgCS);
    h = FOnMessageSkipped;
  }
  if (h) RunHandler(this, "OnMessageSkipped", [&] { h(this, AMsg, AWhy, AText); });
}

void TDevPop3::SkipFront(Tpop3Skip AWhy, const QString& AText) {
  // The handler sees the message while it is still listed; it leaves the
  // list afterwards, without a DELE.
  RaiseSkipped(GetPending(0), AWhy, AText);
  std::lock_guard<std::mutex> g(FListCS);
  if (!FPendingMessages.empty()) FPendingMessages.pop_front();
}

void TDevPop3::NextMessage() {
  // The first retrieval of a session needs no room under the limit.
  if (FSessionMessageCount == 0 || FSessionMessageCount < FSessionMessagesLimit.load()) {
    // Oversized messages are passed over by their LIST size, reported once
    // while they stay in the mailbox.
    for (;;) {
      PPop3MSG front = GetPending(0);
      if (!front || front->len <= FMaxMessageSize.load()) break;
      if (FReportedTooLarge.insert(front->len).second)
        SkipFront(pop3SkipTooLarge,
                  QStringLiteral("Message %1 of %2 octets is larger than the limit of %3 octets; "
                                 "left on the server")
                      .arg(front->num)
                      .arg(front->len)
                      .arg(FMaxMessageSize.load()));
      else {
        std::lock_guard<std::mutex> g(FListCS);
        FPendingMessages.pop_front();
      }
    }
    if (PendingCount() > 0) return QueueRetr();
  }
  int32_t firstDel = 0;
  {
    std::lock_guard<std::mutex> g(FListCS);
    if (!FDelMessages.empty()) firstDel = FDelMessages.front()->num;
  }
  if (firstDel != 0) {
    Queue("DELE " + QByteArray::number(firstDel));
    FState.store(pop3DELE);
    return;
  }
  Close();
}

void TDevPop3::HandleLine(const QByteArray& ALine, bool ATruncated) {
  if (FState.load() == pop3RETRGET && ALine != ".") {
    // The hot path of a retrieval: no decoding of the line twice.
    // The server doubled a leading dot for transparency; the stored text
    // must be the message as written.
    const QByteArray raw = Pop3UnstuffLine(ALine);
    std::lock_guard<std::mutex> g(FListCS);
    if (FPendingMessages.empty()) return;
    TPop3MSG& m = *FPendingMessages.front();
    // Decoded straight onto the text (reserved at its LIST size).
    Ansi::DecodeAppend(m.msg, raw.constData(), raw.size());
    m.msg += QLatin1String("\r\n");
    m.received += raw.size() + 2;
    if (ATruncated) m.cut = true;
    return;
  }
  const QString line = Ansi::Decode(ALine);
  switch (FState.load()) {
    case pop3Hello:
      if (!Pop3Positive(line)) return Close();
      if (Tls().Mode == tlsStartTls) {
        Queue("STLS");
        FState.store(pop3STLS);
        return;
      }
      Queue("USER " + Ansi::Encode(User()));
      FState.store(pop3USER);
      return;
    case pop3STLS:
      // No fallback to clear text: the login goes only over an encrypted link.
      if (!Pop3Positive(line)) {
        RaiseWarning(QStringLiteral("%1 does not offer encryption (STLS answered \"%2\"); "
                                    "session ended before the login")
                         .arg(LinkHost(), line));
        return Close();
      }
      // Lines already behind the answer came in clear before the encryption
      // (injected by someone on the way): the session is not continued.
      if (ResponseCount() > 1) {
        RaiseWarning(QStringLiteral("%1 sent more than its answer to STLS; session ended before "
                                    "the login")
                         .arg(LinkHost()));
        DropLinesBehindAnswer();
        return Close();
      }
      if (!Conn() || !Conn()->StartTls()) {
        RaiseWarning(QStringLiteral("%1: encryption could not be started; session ended before "
                                    "the login")
                         .arg(LinkHost()));
        return Close();
      }
      Queue("USER " + Ansi::Encode(User()));
      FState.store(pop3USER);
      return;
    case pop3USER:
      if (!Pop3Positive(line)) return Close();
      FPassLine = "PASS " + Ansi::Encode(Pass());
      Queue(FPassLine);
      FState.store(pop3PASS);
      return;
    case pop3PASS:
      if (!Pop3Positive(line)) return Close();
      Queue("LIST");
      FState.store(pop3LIST);
      return;
    case pop3LIST:
      if (!Pop3Positive(line)) return Close();
      {
        std::lock_guard<std::mutex> g(FListCS);
        FPendingMessages.clear();
      }
      FState.store(pop3LISTGET);
      return;
    case pop3LISTGET: {
      if (ALine == ".") {
        RaiseList();
        FSessionMessageCount = 0;
        {
          // An oversized message that left the mailbox may be reported
          // again should it ever come back.
          std::set<int32_t> listed;
          std::lock_guard<std::mutex> g(FListCS);
          for (const auto& m : FPendingMessages)
            if (FReportedTooLarge.count(m->len)) listed.insert(m->len);
          FReportedTooLarge.swap(listed);
        }
        return NextMessage();
      }
      auto m = std::make_unique<TPop3MSG>();
      if (!Pop3ParseListLine(line, m->num, m->len)) return;  // unusable line: skipped
      {
        std::lock_guard<std::mutex> g(FListCS);
        FPendingMessages.push_back(std::move(m));
      }
      RaiseList();
      return;
    }
    case pop3RETR:
      if (PendingCount() == 0) return Close();
      if (!Pop3Positive(line)) {
        // One message the server will not hand out must not block the
        // mailbox: it is skipped for this session and the rest is fetched.
        const PPop3MSG m = GetPending(0);
        SkipFront(pop3SkipRefused,
                  QStringLiteral("Message %1 could not be retrieved (%2); left on the server")
                      .arg(m->num)
                      .arg(line));
        return NextMessage();
      }
      {
        std::lock_guard<std::mutex> g(FListCS);
        TPop3MSG& m = *FPendingMessages.front();
        m.start = line;
        m.msg.clear();
        m.received = 0;
        m.cut = false;
        // The text grows line by line; one allocation up front.
        if (m.len > 0 && m.len <= FMaxMessageSize.load()) m.msg.reserve(m.len);
      }
      FState.store(pop3RETRGET);
      return;
    case pop3RETRGET:
      if (ALine == ".") return Deliver();
      return;
    case pop3DELE:
      if (!Pop3Positive(line)) return Close();
      {
        std::unique_lock<std::mutex> g(FListCS);
        if (!FDelMessages.empty()) FDelMessages.pop_front();
        if (!FDelMessages.empty()) {
          int32_t num = FDelMessages.front()->num;
          g.unlock();
          Queue("DELE " + QByteArray::number(num));
          return;
        }
      }
      Queue("QUIT");
      FState.store(pop3QUIT);
      return;
    case pop3QUIT:
      return Close();
    default:
      return;
  }
}

void TDevPop3::Deliver() {
  std::unique_ptr<TPop3MSG> m;
  const PPop3MSG front = GetPending(0);
  if (!front) return Close();
  // Only a whole message is handed over; an incomplete one stays on the
  // server, where nothing of it is lost.
  if (front->cut) {
    SkipFront(pop3SkipCut, QStringLiteral("Message %1 has a line longer than %2 octets and "
                                          "arrived incomplete; left on the server")
                               .arg(front->num)
                               .arg(MaxLineLength));
    return NextMessage();
  }
  if (front->received < front->len) {
    SkipFront(pop3SkipShort,
              QStringLiteral("Message %1 arrived with %2 of its %3 octets; left on the server")
                  .arg(front->num)
                  .arg(front->received)
                  .arg(front->len));
    return NextMessage();
  }
  TPOP3NewMessageEvent h;
  {
    std::lock_guard<std::mutex> g(FCfgCS);
    h = FOnNewMessage;
  }
  bool canDelete = false;
  if (h) {
    // The list does not change while the main thread runs the handler: the
    // device thread waits for it.
    PPop3MSG msg = GetPending(0);
    // A handler that failed has not taken the message: it stays on the server.
    if (!RunHandler(this, "OnNewMessage", [&] { h(this, msg, canDelete); })) canDelete = false;
  }
  {
    std::lock_guard<std::mutex> g(FListCS);
    m = std::move(FPendingMessages.front());
    FPendingMessages.pop_front();
    if (canDelete) {
      // Only its number is needed from here on; the text may be large.
      m->msg = QString();
      FDelMessages.push_back(std::move(m));
    }
  }
  NextMessage();
}

QByteArray TDevPop3::TraceCopy(const QByteArray& AWire) const {
  if (!FPassLine.isEmpty() && AWire.startsWith(FPassLine) && AWire.size() <= FPassLine.size() + 2)
    return QByteArray(MaskedPass) + AWire.mid(FPassLine.size());
  return AWire;
}
