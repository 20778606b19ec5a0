#include "_conn/devGSM.h"

#include <QStringDecoder>
#include <QtGlobal>
#include <algorithm>
#include <exception>

#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"

const char* const GSMCommandTypeNames[GSMCommandTypeCount] = {"SET", "REQ", "SMS", "SYS", "CANCEL", "WAIT"};

const char* const GSMStateNames[GSMStateCount] = {
    "Unknown",     "Idle",          "Do Commands", "Wait Request", "Wait Request Data",
    "Wait Response", "Wait Data", "Error",       "Timeout"};

namespace {

// An error inside an event handler is reported and the driver goes on, as
// the program does with any handler error.
template <class F>
void RunHandler(const TDevGSM* dev, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qWarning("%s: error in the %s handler: %s", qPrintable(dev->Name()), what, e.what());
  } catch (...) {
    qWarning("%s: error in the %s handler", qPrintable(dev->Name()), what);
  }
}

// The header line of a listed or read message; its text follows on the next line.
bool IsMessageHeader(const QByteArray& line) {
  return line.startsWith("+CMGL: ") || line.startsWith("+CMGR: ");
}

bool IsDialNumber(const QByteArray& n) {
  if (n.isEmpty()) return false;
  int start = n[0] == '+' ? 1 : 0;
  if (start == n.size()) return false;
  for (int i = start; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

}  // namespace

TDevGSM::TDevGSM() {
  ConnAssert(((GetVer() >> 8) & 0xFF) == 1, "Ancestor Version Differs");
  FBaseIdleInterval = IdleInterval();
  // After the queue device's own status handler, before any of the owner's.
  SetOnDeviceStatus(TDeviceStatusEvent(this, &TDevGSM::DeviceStatus));
}

TDevGSM::~TDevGSM() {
  // The device thread must be gone before the lists it works on.
  Shutdown();
}

QString TDevGSM::GetName() const { return TCustomQueueDevice::GetName() + QStringLiteral("GSM_"); }

uint32_t TDevGSM::GetVer() const { return TCustomQueueDevice::GetVer() | 0x10000; }

// ---------------------------------------------------------------------------
// Command list

void TDevGSM::AppendCommand(std::unique_ptr<TGSMCommand> c) {
  {
    std::lock_guard<std::mutex> g(FCmdCS);
    FCmd.push_back(std::move(c));
  }
  // A running device thread takes it on its next pass (the thread itself
  // starts with Connect, as for every device).
  WakeUp();
}

void TDevGSM::AddCommand(int32_t UID, TGSMCommandType CT, int32_t Timeout, const QByteArray& Data,
                         bool Cycle) {
  auto c = std::make_unique<TGSMCommand>();
  c->UID = UID;
  c->CT = CT;
  c->Timeout = Timeout;
  c->Data = Data;
  c->Cycle = Cycle;
  AppendCommand(std::move(c));
}

void TDevGSM::AddCommand(int32_t UID, TGSMCommandType CT, int32_t Timeout, const std::vector<uint8_t>& Data,
                         bool Cycle) {
  AddCommand(UID, CT, Timeout, Data.data(), static_cast<int32_t>(Data.size()), Cycle);
}

void TDevGSM::AddCommand(int32_t UID, TGSMCommandType CT, int32_t Timeout, const void* Data,
                         int32_t DataSize, bool Cycle) {
  QByteArray d;
  if (Data && DataSize > 0) d = QByteArray(static_cast<const char*>(Data), DataSize);
  AddCommand(UID, CT, Timeout, d, Cycle);
}

void TDevGSM::AddCommand(const TGSMCommand* Command) {
  if (!Command) return;
  AddCommand(Command->UID, Command->CT, Command->Timeout, Command->Data, Command->Cycle);
}

void TDevGSM::AddCommands(const std::vector<PGSMCommand>& Commands) {
  {
    std::lock_guard<std::mutex> g(FCmdCS);
    for (PGSMCommand src : Commands) {
      if (!src) continue;
      auto c = std::make_unique<TGSMCommand>();
      c->UID = src->UID;
      c->CT = src->CT;
      c->Timeout = src->Timeout;
      c->Data = src->Data;
      c->Cycle = src->Cycle;
      FCmd.push_back(std::move(c));
    }
  }
  WakeUp();
}

void TDevGSM::AddCommands(const TGSMCommandList& Commands) {
  std::vector<PGSMCommand> v;
  v.reserve(Commands.size());
  for (const auto& c : Commands) v.push_back(c.get());
  AddCommands(v);
}

void TDevGSM::QueueCommand(TGSMCommandList& Q, int32_t UID, TGSMCommandType CT, int32_t Timeout,
                           const void* Data, int32_t DataSize, bool Cycle) {
  auto c = std::make_unique<TGSMCommand>();
  c->UID = UID;
  c->CT = CT;
  c->Timeout = Timeout;
  if (Data && DataSize > 0) c->Data = QByteArray(static_cast<const char*>(Data), DataSize);
  c->Cycle = Cycle;
  Q.push_back(std::move(c));
}

void TDevGSM::QueueCommandClear(TGSMCommandList& Q) { Q.clear(); }

TGSMCommandList TDevGSM::CommandsFromText(const QString& Text) {
  TGSMCommandList list;
  // Lines end with CR LF, LF or CR, as a text list splits them.
  QString normal = Text;
  normal.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  normal.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  const QStringList lines = normal.split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    if (line.isEmpty()) continue;
    const QStringList parts = line.split(QLatin1Char(';'));
    auto c = std::make_unique<TGSMCommand>();
    c->Data = Ansi::Encode(parts[0]);
    c->UID = 0;
    c->CT = ctSET;
    c->Cycle = false;
    c->Ref = nullptr;
    c->Timeout = 0;
    if (parts.size() > 1) {
      bool ok = false;
      int v = parts[1].trimmed().toInt(&ok);
      c->Timeout = ok ? v : 0;
    }
    if (parts.size() > 2) c->Comment = parts[2];
    list.push_back(std::move(c));
  }
  return list;
}

TGSMCommandList TDevGSM::CommandsFromBytes(const QByteArray& Bytes) {
  QString text;
  if (Bytes.startsWith("\xEF\xBB\xBF")) {
    text = QString::fromUtf8(Bytes.mid(3));
  } else if (Bytes.startsWith("\xFF\xFE")) {
    QStringDecoder dec(QStringDecoder::Utf16LE);
    text = dec.decode(Bytes.mid(2));
  } else if (Bytes.startsWith("\xFE\xFF")) {
    QStringDecoder dec(QStringDecoder::Utf16BE);
    text = dec.decode(Bytes.mid(2));
  } else {
    text = Ansi::Decode(Bytes);
  }
  return CommandsFromText(text);
}

TGSMCommandList TDevGSM::CommandsFromStream(QIODevice& Stream) { return CommandsFromBytes(Stream.readAll()); }

bool TDevGSM::AddSMS(const QByteArray& ANumber, const QByteArray& ABody, int32_t AID) {
  // The number goes into the command line: only a plain dial number may get
  // there, never a quotation mark, a ';' or a line end that would start
  // commands of its own.
  if (!IsDialNumber(ANumber)) {
    qWarning("%s: SMS %d refused, number is not + and digits", qPrintable(Name()), AID);
    return false;
  }
  TSimpleSMS sms;
  sms.Number = ANumber;
  sms.Body = ABody;
  // Ctrl-Z would send the text early and ESC would cancel it.
  for (char& ch : sms.Body)
    if (ch == char(CtrlZ) || ch == char(Esc)) ch = '?';
  sms.msgID = AID;
  {
    std::lock_guard<std::mutex> g(FCmdCS);
    FSMSQueue.push_back(std::move(sms));
    FSMSCount.store(static_cast<uint32_t>(FSMSQueue.size()));
  }
  // Text mode takes the number as a quoted string.
  AddCommand(AID, ctSMS, SMSTimeout, QByteArray("+CMGS=\"") + ANumber + '"', false);
  return true;
}

void TDevGSM::DropSMS(int32_t AID) {
  std::lock_guard<std::mutex> g(FCmdCS);
  auto it = std::find_if(FSMSQueue.begin(), FSMSQueue.end(),
                         [&](const TSimpleSMS& m) { return m.msgID == AID; });
  if (it != FSMSQueue.end()) FSMSQueue.erase(it);
  FSMSCount.store(static_cast<uint32_t>(FSMSQueue.size()));
}

bool TDevGSM::PendingSMS(int32_t AID, TSimpleSMS& out) const {
  std::lock_guard<std::mutex> g(FCmdCS);
  for (const TSimpleSMS& s : FSMSQueue)
    if (s.msgID == AID) {
      out = s;
      return true;
    }
  return false;
}

int32_t TDevGSM::GetResCode(const QByteArray& S) {
  if (S == "OK") return 1;
  if (S == "ERROR") return 2;
  if (S.contains("+CMS ERROR:")) return 3;
  if (S.contains("+CME ERROR:")) return 4;
  if (S == "> ") return 5;
  return 0;
}

// ---------------------------------------------------------------------------
// Events (main thread, the device thread waiting)

void TDevGSM::SetOnState(const TGSMStateEvent& h) {
  std::lock_guard<std::mutex> g(FEventCS);
  FOnState = h;
}

void TDevGSM::SetOnBeforeSend(const TGSMBeforeSendEvent& h) {
  std::lock_guard<std::mutex> g(FEventCS);
  FOnBeforeSend = h;
}

void TDevGSM::SetOnMessage(const TGSMMessageEvent& h) {
  std::lock_guard<std::mutex> g(FEventCS);
  FOnMessage = h;
}

void TDevGSM::SetOnError(const TGSMErrorEvent& h) {
  std::lock_guard<std::mutex> g(FEventCS);
  FOnError = h;
}

void TDevGSM::SetOnUnknownResCode(const TGSMErrorEvent& h) {
  std::lock_guard<std::mutex> g(FEventCS);
  FOnUnknownResCode = h;
}

void TDevGSM::RaiseState(int32_t s) {
  TGSMStateEvent h;
  {
    std::lock_guard<std::mutex> g(FEventCS);
    h = FOnState;
  }
  if (h) MainThread::Invoke([&] { RunHandler(this, "state", [&] { h(this, s); }); });
}

void TDevGSM::RaiseBeforeSend(PGSMCommand c) {
  TGSMBeforeSendEvent h;
  {
    std::lock_guard<std::mutex> g(FEventCS);
    h = FOnBeforeSend;
  }
  if (h) MainThread::Invoke([&] { RunHandler(this, "before-send", [&] { h(this, c); }); });
}

void TDevGSM::RaiseMessage(TGSMFrame* f, PGSMCommand c) {
  TGSMMessageEvent h;
  {
    std::lock_guard<std::mutex> g(FEventCS);
    h = FOnMessage;
  }
  if (h) MainThread::Invoke([&] { RunHandler(this, "message", [&] { h(this, f, c); }); });
}

bool TDevGSM::RaiseError(const TGSMErrorEvent& h, TGSMFrame* f, PGSMCommand c) {
  bool isOK = false;
  MainThread::Invoke([&] { RunHandler(this, "error", [&] { h(this, f, c, isOK); }); });
  return isOK;
}

// ---------------------------------------------------------------------------
// The queue step (device thread, FCS held)

void TDevGSM::OnQueue(PPack Request, PPack Response, bool& DeleteRequest, bool& DeleteResponse) {
  // 1. A received line.
  if (Response) {
    const QByteArray& line = Response->Data;
    // A modem with echo on sends the command line back before its answer:
    // it is no answer line (nor a request's data).
    const bool echo = FEchoPending && line == FLastReq.data &&
                      (FState == gsmWaitResponse || FState == gsmWaitData);
    FEchoPending = false;
    switch (echo ? gsmUnknown : FState.load()) {
      case gsmUnknown:
        break;
      case gsmWaitResponse:
        HandleAnswer(line);
        break;
      case gsmWaitData: {
        if (!FFr) FFr = std::make_unique<TGSMFrame>();
        FFr->data = line;
        FState = gsmWaitResponse;
        FTextLineNext = IsMessageHeader(line);
        // A final result or the prompt as first line is handled once more,
        // now as an answer line.
        const int32_t rc = GetResCode(line);
        if (rc >= 1 && rc <= 5) {
          DeleteResponse = false;
          RequestPass();
        }
        break;
      }
      default: {
        TGSMMessageEvent h;
        {
          std::lock_guard<std::mutex> g(FEventCS);
          h = FOnMessage;
        }
        if (h) {
          FFr = std::make_unique<TGSMFrame>();
          FFr->data = line;
          RaiseMessage(FFr.get(), &FLastReqCmd);
          FFr.reset();
        }
        break;
      }
    }
  }

  // 2. Time-out of the answer.
  const uint64_t now = GetTickMs();
  if (FState == gsmWaitResponse || FState == gsmWaitData) {
    const int32_t limit = FLastReqCmd.Timeout > 0 ? FLastReqCmd.Timeout : FFrameTimeout.load();
    if (now - FLastSend.load() > static_cast<uint64_t>(std::max(limit, 0))) FState = gsmTimeout;
  }

  // 3. The queued command text goes out once the frame delay has passed.
  bool requestWaiting = false;
  if (Request) {
    if (now - FLastSend.load() > static_cast<uint64_t>(std::max(FFrameDelay.load(), 0))) {
      const TGSMState s = FState.load();
      if (s == gsmWaitRequest || s == gsmWaitRequestData) {
        FState = s == gsmWaitRequest ? gsmWaitResponse : gsmWaitData;
        FLastReq.data = Request->Data;
        PushCommandInherited(Request->Data, Request->Formatted);
        FLastSend = now;
        FEchoPending = true;
      }
      // Consumed in any case; in other states it is dropped unsent.
    } else {
      DeleteRequest = false;
      requestWaiting = true;
    }
  }

  // 4. The next command.
  if (FState == gsmIdle || FState == gsmDoCommands) StartCommand();

  // 5. State report.
  const TGSMState s = FState.load();
  if (s != FLastState) {
    bool assigned;
    {
      std::lock_guard<std::mutex> g(FEventCS);
      assigned = static_cast<bool>(FOnState);
    }
    if (assigned) {
      FLastState = s;
      RaiseState(s);
    }
  }

  ScheduleNextPass(requestWaiting);
}

void TDevGSM::HandleAnswer(const QByteArray& line) {
  if (!FFr) FFr = std::make_unique<TGSMFrame>();
  FFr->res = line;
  // A stored message's text comes from whoever sent the SMS: a text reading
  // "OK", "ERROR" or "+CMS ERROR: ..." must neither end the listing early nor
  // stop the driver, or one such SMS would block every later listing.
  const bool text = FTextLineNext;
  FTextLineNext = false;
  switch (text ? 0 : GetResCode(line)) {
    case 0: {
      bool isOK = true;
      TGSMErrorEvent h;
      {
        std::lock_guard<std::mutex> g(FEventCS);
        h = FOnUnknownResCode;
      }
      if (h) isOK = RaiseError(h, FFr.get(), &FLastReqCmd);
      if (isOK) {
        FFr->data += "\r\n";
        FFr->data += line;
        FFr->res.clear();
        FTextLineNext = !text && IsMessageHeader(line);
      } else {
        FState = gsmError;
      }
      break;
    }
    case 1: {
      RaiseMessage(FFr.get(), &FLastReqCmd);
      if (FLastReqCmd.Ref) {
        std::unique_ptr<TGSMCommand> finished;  // freed outside the lock
        {
          std::lock_guard<std::mutex> g(FCmdCS);
          auto it = std::find_if(FCmd.begin(), FCmd.end(),
                                 [&](const auto& c) { return c.get() == FLastReqCmd.Ref; });
          if (it != FCmd.end()) {
            if (FLastReqCmd.Cycle) {
              // A handler may have changed the text of the next run.
              (*it)->Data = FLastReqCmd.Data;
            } else {
              finished = std::move(*it);
              FCmd.erase(it);
              FCmdCount.store(static_cast<uint32_t>(FCmd.size()));
            }
          }
        }
        if (finished) FLastReqCmd.Ref = nullptr;
      }
      FState = gsmIdle;
      FFr.reset();
      break;
    }
    case 2:
    case 3:
    case 4: {
      // An SMS refused before its prompt (a wrong number, no network, a full
      // queue in the modem) is not sent: its text leaves the queue here and
      // the owner learns of the failure through the events below.
      if (FLastReqCmd.CT == ctSMS) DropSMS(FLastReqCmd.UID);
      RaiseMessage(FFr.get(), &FLastReqCmd);
      TGSMErrorEvent h;
      {
        std::lock_guard<std::mutex> g(FEventCS);
        h = FOnError;
      }
      const bool isOK = h ? RaiseError(h, FFr.get(), &FLastReqCmd) : false;
      // The frame stays: its lines carry over into the next command's frame.
      FState = isOK ? gsmIdle : gsmError;
      break;
    }
    case 5: {
      if (FLastReqCmd.CT != ctSMS) break;  // a prompt for anything else is ignored
      bool found = false;
      QByteArray text;
      {
        std::lock_guard<std::mutex> g(FCmdCS);
        auto it = std::find_if(FSMSQueue.begin(), FSMSQueue.end(),
                               [&](const TSimpleSMS& m) { return m.msgID == FLastReqCmd.UID; });
        if (it != FSMSQueue.end()) {
          found = true;
          text = it->Body;
          FSMSQueue.erase(it);
        }
        FSMSCount.store(static_cast<uint32_t>(FSMSQueue.size()));
      }
      if (found) {
        text += char(CtrlZ);
        PushCommandInherited(text, false);
      } else {
        // The text is gone: cancel the prompt.
        PushCommandInherited(QByteArray(1, char(Esc)), false);
      }
      // The answer time-out counts again from the text.
      FLastSend = GetTickMs();
      break;
    }
  }
}

void TDevGSM::StartCommand() {
  PGSMCommand entry;
  {
    std::lock_guard<std::mutex> g(FCmdCS);
    FCmdCount.store(static_cast<uint32_t>(FCmd.size()));
    if (FCmd.empty()) {
      FState = gsmIdle;
      return;
    }
    entry = FCmd.front().get();
  }
  // Entries are freed only by this thread and by the status handler, which
  // never runs during a queue step, so the entry stays valid here.
  FState = gsmDoCommands;
  FTextLineNext = false;
  FEchoPending = false;
  RaiseBeforeSend(entry);
  FLastReqCmd = *entry;
  FLastReqCmd.Ref = entry->Cycle ? entry : nullptr;
  switch (FLastReqCmd.CT) {
    case ctSET:
    case ctSMS:
      FState = gsmWaitRequest;
      PushCommand(QByteArray("AT") + FLastReqCmd.Data, true);
      break;
    case ctREQ:
      FState = gsmWaitRequestData;
      PushCommand(QByteArray("AT") + FLastReqCmd.Data, true);
      break;
    case ctSYS:
      RaiseMessage(nullptr, entry);
      FState = gsmIdle;
      break;
    case ctCANCEL: {
      std::lock_guard<std::mutex> g(FCmdCS);
      entry->Cycle = false;
      break;
    }
    case ctWAIT:
      FState = gsmWaitResponse;
      break;
  }
  std::unique_ptr<TGSMCommand> finished;  // freed outside the lock
  {
    std::lock_guard<std::mutex> g(FCmdCS);
    if (!entry->Cycle) {
      auto it = std::find_if(FCmd.begin(), FCmd.end(), [&](const auto& c) { return c.get() == entry; });
      if (it != FCmd.end()) {
        finished = std::move(*it);
        FCmd.erase(it);
      }
    }
    FCmdCount.store(static_cast<uint32_t>(FCmd.size()));
  }
  // A cyclic command cancelled right away (ctCANCEL) has no entry to refer to.
  if (finished) FLastReqCmd.Ref = nullptr;
}

// The device thread makes a pass at least every FBaseIdleInterval ms; while
// the driver waits for a deadline that comes sooner (the end of the frame
// delay, an answer time-out), the next pass is brought forward to it.
void TDevGSM::ScheduleNextPass(bool requestWaiting) {
  const uint64_t now = GetTickMs();
  int64_t next = FBaseIdleInterval;
  const uint64_t last = FLastSend.load();
  if (requestWaiting) next = std::min<int64_t>(next, static_cast<int64_t>(last + FFrameDelay.load() + 1 - now));
  const TGSMState s = FState.load();
  if (s == gsmWaitResponse || s == gsmWaitData) {
    const int32_t limit = FLastReqCmd.Timeout > 0 ? FLastReqCmd.Timeout : FFrameTimeout.load();
    next = std::min<int64_t>(next, static_cast<int64_t>(last + limit + 1 - now));
  }
  SetIdleInterval(static_cast<int32_t>(std::clamp<int64_t>(next, 1, FBaseIdleInterval)));
}

// ---------------------------------------------------------------------------
// The driver's own status handler (main thread, the device thread waiting)

void TDevGSM::DeviceStatus(TCustomDevice*, TConnStatus AStatus) {
  if (AStatus == stConnected || AStatus == stDisconnected) {
    FTextLineNext = false;
    FEchoPending = false;
    // The answer lines of a command that failed before the link went down
    // belong to no command of the new connection.
    FFr.reset();
  }
  if (AStatus == stConnected) {
    FState = gsmIdle;
    // A prompt left open in the modem would swallow the first command. The
    // ESC goes out with a line end of its own, so that a modem not in text
    // entry never sees "ESC AT..." as one malformed line, and it counts as a
    // transmission: the first command follows a frame delay later, after any
    // answer to the cancelled prompt.
    PushCommandInherited(QByteArray("\x1b\r", 2), false);
    FLastSend = GetTickMs();
  } else if (AStatus == stDisconnected) {
    FState = gsmIdle;
    std::deque<std::unique_ptr<TGSMCommand>> gone;
    {
      std::lock_guard<std::mutex> g(FCmdCS);
      gone.swap(FCmd);
      FCmdCount.store(0);
    }
    FLastReqCmd.Ref = nullptr;
    // The SMS queue stays: the owner's texts are sent after the reconnect.
  }
}
