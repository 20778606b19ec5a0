#include "_conn/devSMTP.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>
#include <exception>

#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"

const char* const SmtpStateNames[SmtpStateCount] = {
    "Unknown", "Timeout", "Erroneous", "Hello", "EHLO", "HELO", "QUIT",
    "MAIL",    "AUTH",    "USER",      "PASS",  "RCPT", "DATA", "STARTTLS"};

QString SmtpStateText(int AState) {
  return QString::fromLatin1(SmtpStateNames[AState >= 0 && AState < SmtpStateCount ? AState : 0]);
}

namespace {

// Runs an owner's handler. An error in it is reported and the session goes
// on: left to the queue step, it would leave the reply unconsumed and the
// same handler would run again on every pass; in the status handler it would
// skip the reset of the session.
template <class F>
void RunHandler(const TDevSMTP* dev, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qWarning("%s: error in %s handler: %s", qPrintable(dev->Name()), what, e.what());
  } catch (...) {
    qWarning("%s: error in %s handler", qPrintable(dev->Name()), what);
  }
}

// The first IPv4 address of the local host name, as dotted text.
QString FirstLocalIPv4() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return QString();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return QString();
  char text[INET_ADDRSTRLEN] = {};
  const auto* a = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  QString out;
  if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) out = QString::fromLatin1(text);
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

TDevSMTP::TDevSMTP() {
  ConnAssert(((TDevSMTP::GetVer() >> 8) & 0xFF) == 1, "Ancestor Version Differs");
  SetOnDeviceStatus(TDeviceStatusEvent(this, &TDevSMTP::StatusChanged));
  SetOnDeviceStatusAsync(TDeviceStatusEvent(this, &TDevSMTP::LinkStatus));
}

void TDevSMTP::LinkStatus(TCustomDevice*, TConnStatus AStatus) {
  // Device thread, in order with the received lines.
  if (AStatus == stConnecting || AStatus == stConnected)
    FLinkClosing.store(false);
  else if (AStatus == stDisconnecting || ConnStatusIsDown(AStatus))
    FLinkClosing.store(true);
}

TDevSMTP::~TDevSMTP() {
  // The device thread must be gone before the lists it works on.
  Shutdown();
  std::lock_guard<std::mutex> g(FMsgCS);
  FPendingMessages.clear();
  FSessionMessages.clear();
  FMsg.reset();
  FDataSent.reset();
}

QString TDevSMTP::GetName() const {
  return TCustomQueueDevice::GetName() + QStringLiteral("_SMTP");
}

uint32_t TDevSMTP::GetVer() const { return TCustomQueueDevice::GetVer() | 0x10000; }

// ---- settings ---------------------------------------------------------------

QString TDevSMTP::User() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FUser;
}

void TDevSMTP::SetUser(const QString& AUser) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FUser = AUser;
}

QString TDevSMTP::Pass() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FPass;
}

void TDevSMTP::SetPass(const QString& APass) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FPass = APass;
}

QString TDevSMTP::HeloName() const {
  {
    std::lock_guard<std::mutex> g(FCfgCS);
    if (!FHeloName.isEmpty()) return FHeloName;
  }
  QString ip = FirstLocalIPv4();
  return ip.isEmpty() ? QStringLiteral("127.0.0.1") : ip;
}

void TDevSMTP::SetHeloName(const QString& AName) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FHeloName = AName;
}

QString TDevSMTP::MailAgent() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FMailAgent;
}

void TDevSMTP::SetMailAgent(const QString& AAgent) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FMailAgent = AAgent;
}

void TDevSMTP::SetOnSMTPCommand(const TSMTPCommandEvent& h) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FOnSMTPCommand = h;
}

void TDevSMTP::SetOnSMTPMessagesSent(const TSMTPMessagesSentEvent& h) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FOnMessagesSent = h;
}

void TDevSMTP::SetOnSMTPMessageRefused(const TSMTPMessageRefusedEvent& h) {
  std::lock_guard<std::mutex> g(FCfgCS);
  FOnMessageRefused = h;
}

QStringList TDevSMTP::EhloParams() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FEhloParams;
}

QStringList TDevSMTP::AuthSchemesSupported() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  return FAuthSchemesSupported;
}

// ---- message lists ------------------------------------------------------------

void TDevSMTP::PushMessage(std::unique_ptr<TsmtpMSG> AMessage) {
  if (!AMessage) return;
  AMessage->hToCnt = 0;
  std::lock_guard<std::mutex> g(FMsgCS);
  FPendingMessages.push_back(std::move(AMessage));
}

void TDevSMTP::ClearPendingMessages() {
  std::lock_guard<std::mutex> g(FMsgCS);
  FPendingMessages.clear();
}

void TDevSMTP::ClearSessionMessages() {
  std::lock_guard<std::mutex> g(FMsgCS);
  FSessionMessages.clear();
}

int TDevSMTP::Count() const {
  std::lock_guard<std::mutex> g(FMsgCS);
  return static_cast<int>(FPendingMessages.size());
}

int TDevSMTP::SendQueueCount() const {
  std::lock_guard<std::mutex> g(FMsgCS);
  return static_cast<int>(FSessionMessages.size());
}

void TDevSMTP::StatusChanged(TCustomDevice*, TConnStatus AStatus) {
  if (AStatus != stDisconnected) return;
  // The trace of the last replies comes before anything this end reports.
  FlushCommands();
  // Runs on the main thread while the device thread waits for it, so no
  // queue step is under way.
  {
    // What the dead link left queued belongs to its session: a server's
    // last answer arrives together with its close and would otherwise be
    // read as the next server's greeting (and a command queued for it sent
    // first).
    std::lock_guard<std::recursive_mutex> g(FCS);
    FREQ.clear();
    FRES.clear();
  }
  // The session is reported once: also when its last answer came together
  // with the close (state QUIT), and when the link dropped after the server
  // had accepted messages.
  std::vector<TsmtpMSG*> accepted;
  {
    std::lock_guard<std::mutex> g(FMsgCS);
    for (const auto& m : FSessionMessages) accepted.push_back(m.get());
  }
  if (!FReported && (!accepted.empty() || FState.load() == smtpQUIT)) {
    TSMTPMessagesSentEvent h;
    {
      std::lock_guard<std::mutex> g(FCfgCS);
      h = FOnMessagesSent;
    }
    if (h) RunHandler(this, "OnSMTPMessagesSent", [&] { h(this, accepted); });
  }
  // A message without its final answer (also one whose data went out and
  // whose answer never came) is kept for the next session.
  std::unique_ptr<TsmtpMSG> inFlight;
  {
    std::lock_guard<std::mutex> g(FMsgCS);
    inFlight = FDataSent ? std::move(FDataSent) : std::move(FMsg);
    FMsg.reset();
    FDataSent.reset();
  }
  if (inFlight)
    KeepForNextSession(std::move(inFlight),
                       FFailReply.isEmpty()
                           ? QStringLiteral("the link ended before the server's final answer")
                           : FFailReply);
  FState.store(smtpHello);
  FSecrets.clear();
  FTlsStarted = false;
  FTextBlock.clear();
  FTextLines.clear();
  FReported = false;
  FFailReply.clear();
  std::lock_guard<std::mutex> g(FMsgCS);
  FSessionMessages.clear();
}

void TDevSMTP::RaiseRefused(TsmtpMSG* AMsg, const QString& ARecipient, const QString& AReply) {
  // The trace so far comes first.
  FlushCommands();
  TSMTPMessageRefusedEvent h;
  {
    std::lock_guard<std::mutex> g(FCfgCS);
    h = FOnMessageRefused;
  }
  if (h)
    RunHandler(this, "OnSMTPMessageRefused",
               [&] { MainThread::Invoke([&] { h(this, AMsg, ARecipient, AReply); }); });
  else
    qWarning("%s: message %d to %s refused: %s", qPrintable(Name()), AMsg->mID,
             qPrintable(ARecipient.isEmpty() ? AMsg->hTo : ARecipient), qPrintable(AReply));
}

void TDevSMTP::KeepForNextSession(std::unique_ptr<TsmtpMSG> AMsg, const QString& AReply) {
  AMsg->hToCnt = 0;
  if (++AMsg->Tries >= FMessageTries.load()) {
    RaiseRefused(AMsg.get(), QString(),
                 QStringLiteral("given up after %1 tries: %2").arg(AMsg->Tries).arg(AReply));
    return;
  }
  std::lock_guard<std::mutex> g(FMsgCS);
  FPendingMessages.push_front(std::move(AMsg));
}

void TDevSMTP::RefuseMessage(std::unique_ptr<TsmtpMSG> AMsg, const QString& AReply) {
  if (AMsg) RaiseRefused(AMsg.get(), QString(), AReply);
  // The transaction is reset; its 250 starts the next message.
  Queue("RSET");
  FState.store(smtpHELO);
}

void TDevSMTP::NextMessageOrQuit() {
  if (StartNextMessage()) {
    FRcptAccepted = 0;
    Queue("MAIL FROM:<" + Ansi::Encode(OneLine(FMsg->hFrom)) + ">");
    FState.store(smtpMAIL);
  } else {
    Queue("QUIT");
    FState.store(smtpQUIT);
  }
}

// ---- state machine --------------------------------------------------------------

void TDevSMTP::RaiseCommand(const QString& ACmd, bool AIsResponse, TsmtpState AState) {
  FCommandTrace.push_back({ACmd, AIsResponse, AState});
}

void TDevSMTP::RaiseCommands(const QByteArrayList& ALines, TsmtpState AState) {
  for (const QByteArray& l : ALines) RaiseCommand(Ansi::Decode(l), false, AState);
}

void TDevSMTP::FlushCommands() {
  if (FCommandTrace.empty()) return;
  std::vector<TCommandTrace> lines;
  lines.swap(FCommandTrace);
  TSMTPCommandEvent h;
  {
    std::lock_guard<std::mutex> g(FCfgCS);
    h = FOnSMTPCommand;
  }
  if (!h) return;
  // One hand-over for the lines collected: a wait for the main thread per
  // line would cost more than the exchange with the server. A failing
  // handler costs only its own line.
  RunHandler(this, "OnSMTPCommand", [&] {
    MainThread::Invoke([&] {
      for (const TCommandTrace& l : lines)
        RunHandler(this, "OnSMTPCommand", [&] { h(this, l.Cmd, l.IsResponse, l.State); });
    });
  });
}

QString TDevSMTP::ShownCommand(const QByteArray& ACommand) const {
  for (const QByteArray& s : FSecrets)
    if (s == ACommand) return QString::fromLatin1(Mask);
  return Ansi::Decode(ACommand);
}

QByteArray TDevSMTP::TraceCopy(const QByteArray& AWire) const {
  for (const QByteArray& s : FSecrets)
    if (AWire.startsWith(s) && AWire.size() <= s.size() + 2)
      return QByteArray(Mask) + AWire.mid(s.size());
  return AWire;
}

void TDevSMTP::OnQueue(PPack Request, PPack Response, bool& DeleteRequest,
                       bool& /*DeleteResponse*/) {
  if (Response) {
    // A reply first; a queued command waits for a later pass.
    DeleteRequest = false;
    HandleReply(Response->Data);
    // The trace of a reply that queued the next command goes out together
    // with that command's, in one hand-over; otherwise now.
    if (RequestCount() == 0) FlushCommands();
    return;
  }
  if (Request) {
    if (!FTextBlock.isEmpty() && Request->Data == FTextBlock) {
      // The command trace still shows the text line by line.
      RaiseCommands(FTextLines, FState.load());
      FTextBlock.clear();
      FTextLines.clear();
    } else {
      RaiseCommand(ShownCommand(Request->Data), false, FState.load());
    }
    FlushCommands();
    PushCommandInherited(Request->Data, Request->Formatted);
  }
}

void TDevSMTP::Queue(const QByteArray& ACommand) { PushCommand(ACommand, true); }

void TDevSMTP::QueueSecret(const QByteArray& ACommand) {
  FSecrets.push_back(ACommand);
  Queue(ACommand);
}

void TDevSMTP::Fail() {
  if (FFailReply.isEmpty()) FFailReply = FLastReply;
  FState.store(smtpErroneous);
  Queue("NOOP");
}

void TDevSMTP::CollectAuthSchemes() {
  std::lock_guard<std::mutex> g(FCfgCS);
  for (const QString& p : FEhloParams) {
    QString u = p.toUpper();
    if (!u.startsWith(QLatin1String("AUTH ")) && !u.startsWith(QLatin1String("AUTH="))) continue;
    QString schemes = u.mid(5);
    if (!FAuthSchemesSupported.contains(schemes)) FAuthSchemesSupported << schemes;
  }
}

bool TDevSMTP::StartTlsAnnounced() const {
  std::lock_guard<std::mutex> g(FCfgCS);
  for (const QString& p : FEhloParams)
    if (p.trimmed().compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0) return true;
  return false;
}

bool TDevSMTP::LoginAnnounced() const {
  // LOGIN may be one of several mechanisms announced on one line.
  std::lock_guard<std::mutex> g(FCfgCS);
  for (const QString& entry : FAuthSchemesSupported)
    if (entry.split(QLatin1Char(' '), Qt::SkipEmptyParts)
            .contains(QLatin1String("LOGIN"), Qt::CaseInsensitive))
      return true;
  return false;
}

bool TDevSMTP::StartNextMessage() {
  std::lock_guard<std::mutex> g(FMsgCS);
  if (FPendingMessages.empty() ||
      static_cast<int64_t>(FSessionMessages.size()) >= FSessionMessagesLimit.load())
    return false;
  FMsg = std::move(FPendingMessages.front());
  FPendingMessages.pop_front();
  return true;
}

void TDevSMTP::QueueRcpt() {
  QString to = FMsg->GetRecipient();
  ++FMsg->hToCnt;
  Queue("RCPT TO:<" + Ansi::Encode(OneLine(to)) + ">");
}

void TDevSMTP::QueueMessageText() {
  // The time is taken once per message.
  TDateTime now = Now();
  FTextLines = ComposeMessageLines(*FMsg, MailAgent(), now, LocalUtcOffsetMinutes(now));
  FTextLines << ".";
  // The text goes out in one write: line by line, each small write after the
  // first would wait for the server's delayed acknowledgement (about 40 ms
  // per message), as the server answers only after the final ".".
  FTextBlock = FTextLines.join("\r\n");
  Queue(FTextBlock);
}

void TDevSMTP::HandleReply(const QByteArray& ALine) {
  const QString s = Ansi::Decode(ALine);
  const int32_t code = GetResCode(s);
  // A line without a code counts as a whole (negative) reply.
  const bool last = IsLastMultiLine(s) || code < 0;
  const TsmtpState state = FState.load();
  RaiseCommand(s, true, state);
  // The reply text for reports holds every line of a multi-line reply.
  if (FReplyDone) FLastReply.clear();
  FLastReply += (FLastReply.isEmpty() ? QString() : QStringLiteral(" ")) + s;
  FReplyDone = last;
  // Apart from the greeting and the EHLO answer, whose lines are read one
  // by one, a reply is acted on once, at its last line: a refusal in
  // several lines is one refusal.
  if (!last && state != smtpHello && state != smtpEHLO) return;
  const QString reply = FLastReply;
  switch (state) {
    case smtpErroneous:
      Queue("QUIT");
      FState.store(smtpQUIT);
      return;
    case smtpHello:
      if (code != 220) return Fail();
      if (!last) return;
      {
        std::lock_guard<std::mutex> g(FCfgCS);
        FEhloParams.clear();
      }
      Queue("EHLO " + Ansi::Encode(OneLine(HeloName())));
      FState.store(smtpEHLO);
      return;
    case smtpEHLO:
      if (code != 250) {
        if (!last) return;
        // No extended hello: plain HELO, and no login.
        Queue("HELO " + Ansi::Encode(OneLine(HeloName())));
        FState.store(smtpHELO);
        return;
      }
      {
        std::lock_guard<std::mutex> g(FCfgCS);
        FEhloParams << s.mid(4);
      }
      if (!last) return;
      if (NeedStartTls()) {
        // No fallback to clear text: the login goes only over an encrypted link.
        if (!StartTlsAnnounced()) {
          RaiseWarning(QStringLiteral("%1 does not offer encryption (no STARTTLS); session "
                                      "ended before the login")
                           .arg(LinkHost()));
          return Fail();
        }
        Queue("STARTTLS");
        FState.store(smtpSTARTTLS);
        return;
      }
      CollectAuthSchemes();
      if (!LoginAnnounced()) return Fail();
      Queue("AUTH LOGIN");
      FState.store(smtpAUTH);
      return;
    case smtpSTARTTLS:
      // Lines already behind the answer came in clear before the encryption
      // (injected by someone on the way): the session is not continued.
      if (code == 220 && ResponseCount() > 1) {
        RaiseWarning(QStringLiteral("%1 sent more than its answer to STARTTLS; session ended "
                                    "before the login")
                         .arg(LinkHost()));
        DropLinesBehindAnswer();
        return Fail();
      }
      if (code != 220 || !Conn() || !Conn()->StartTls()) {
        RaiseWarning(QStringLiteral("%1: encryption could not be started (%2); session ended "
                                    "before the login")
                         .arg(LinkHost(), reply));
        return Fail();
      }
      FTlsStarted = true;
      {
        // What the server offers is asked again over the encrypted link.
        std::lock_guard<std::mutex> g(FCfgCS);
        FEhloParams.clear();
      }
      Queue("EHLO " + Ansi::Encode(OneLine(HeloName())));
      FState.store(smtpEHLO);
      return;
    case smtpAUTH:
      if (code != 334) return Fail();
      QueueSecret(Base64Encode(Ansi::Encode(User())));
      FState.store(smtpUSER);
      return;
    case smtpUSER:
      if (code != 334) return Fail();
      QueueSecret(Base64Encode(Ansi::Encode(Pass())));
      FState.store(smtpPASS);
      return;
    case smtpPASS:
      if (code != 235) return Fail();
      Queue("NOOP");
      FState.store(smtpHELO);
      return;
    case smtpHELO: {
      std::unique_ptr<TsmtpMSG> refused;
      {
        std::lock_guard<std::mutex> g(FMsgCS);
        if (FDataSent && code == 250)
          FSessionMessages.push_back(std::move(FDataSent));
        else if (FDataSent && code >= 500 && code <= 599)
          refused = std::move(FDataSent);
      }
      // Data refused for good: reported; the transaction is over already.
      if (refused) RaiseRefused(refused.get(), QString(), reply);
      // Anything else (a temporary failure among it) keeps a message whose
      // data went out for the next session.
      if (code != 250 && !refused) return Fail();
      return NextMessageOrQuit();
    }
    case smtpMAIL:
      if (code >= 500 && code <= 599) return RefuseMessage(std::move(FMsg), reply);
      if (code != 250) return Fail();
      QueueRcpt();
      FState.store(smtpRCPT);
      return;
    case smtpRCPT:
      if (code >= 500 && code <= 599) {
        // One refused recipient; the others still get the message.
        TsmtpMSG probe = *FMsg;
        --probe.hToCnt;
        RaiseRefused(FMsg.get(), probe.GetRecipient(), reply);
      } else if (code == 250 || code == 251) {
        ++FRcptAccepted;
      } else {
        return Fail();
      }
      if (FMsg->hToCnt < FMsg->RecipientCount()) return QueueRcpt();
      if (FRcptAccepted == 0) {
        // Every recipient refused (each reported): nothing left to send.
        FMsg.reset();
        Queue("RSET");
        FState.store(smtpHELO);
        return;
      }
      Queue("DATA");
      FState.store(smtpDATA);
      return;
    case smtpDATA:
      if (code >= 500 && code <= 599) return RefuseMessage(std::move(FMsg), reply);
      if (code != 354) return Fail();
      FMsg->hToCnt = 0;
      QueueMessageText();
      {
        std::lock_guard<std::mutex> g(FMsgCS);
        FDataSent = std::move(FMsg);
      }
      FState.store(smtpHELO);
      return;
    case smtpQUIT: {
      TSMTPMessagesSentEvent h;
      {
        std::lock_guard<std::mutex> g(FCfgCS);
        h = FOnMessagesSent;
      }
      std::vector<TsmtpMSG*> sent;
      {
        std::lock_guard<std::mutex> g(FMsgCS);
        for (const auto& m : FSessionMessages) sent.push_back(m.get());
      }
      // Once per session, even if the server sends more than one last line.
      if (h && !FReported)
        RunHandler(this, "OnSMTPMessagesSent", [&] {
          FlushCommands();
          MainThread::Invoke([&] { h(this, sent); });
        });
      FReported = true;
      // A link the server is already closing is not asked to close again (a
      // second request would run a second close sequence).
      if (!FLinkClosing.load()) Disconnect();
      return;
    }
    default:
      return;
  }
}
