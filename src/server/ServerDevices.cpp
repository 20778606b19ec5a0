// The five protocol devices: creation with their connection and framing, the
// intake and notification handlers, and their release.
#include "_conn/ConnCOM.h"
#include "_conn/ConnTCPfun.h"
#include "_conn/PACRLF.h"
#include "_conn/paGSMCRLF.h"
#include "server/Server.h"
#include "store/DBM.h"
#include "store/MailTlsRow.h"

namespace {

// Builds a TCP device that adopts its connections and frames its data by CR LF; POP3 and SMTP both
// use it.
template <class TDev>
std::unique_ptr<TDev> MakeTcpDevice() {
  auto dev = std::make_unique<TDev>();
  dev->SetAdoptConnections(true);
  dev->SetConn(new TConn1TCPfun(true));
  dev->SetPA(std::make_unique<TpaCRLF>());
  return dev;
}

// Builds a modem on a serial port with GSM CR LF framing; both modems use it.
std::unique_ptr<TDevGSM> MakeModem() {
  auto dev = std::make_unique<TDevGSM>();
  dev->SetAdoptConnections(true);
  dev->SetConn(new TConnCOM(true));
  dev->SetPA(std::make_unique<TpaGSMCRLF>());
  return dev;
}

}  // namespace

// Both mailboxes share the same handlers, and so do both modems; each handler tells its source
// apart by comparing Sender. BindDevices runs last, when all five devices exist.
void TServer::CreateDevices() {
  POP31 = MakeTcpDevice<TDevPop3>();
  POP32 = MakeTcpDevice<TDevPop3>();
  for (TDevPop3* p : {POP31.get(), POP32.get()}) {
    p->SetOnNewMessage(TPOP3NewMessageEvent(this, &TServer::POP3NewMessage));
    p->SetOnList(TPOP3NotifyEvent(this, &TServer::POP3List));
  }
  SMTP = MakeTcpDevice<TDevSMTP>();
  SMTP->SetOnSMTPMessagesSent(TSMTPMessagesSentEvent(this, &TServer::SMTPMessagesSent));
  SMTP->SetMailAgent("NV5200 Alarm Server");
  for (TCustomDevice* d :
       std::initializer_list<TCustomDevice*>{POP31.get(), POP32.get(), SMTP.get()})
    d->SetOnDeviceWarning(TDeviceWarningEvent(this, &TServer::MailLinkWarning));
  GSMin = MakeModem();
  GSMout = MakeModem();
  for (TDevGSM* m : {GSMin.get(), GSMout.get()})
    m->SetOnMessage(TGSMMessageEvent(this, &TServer::GSMMessage));
  BindDevices();
}

namespace {
// Keeps the cast in ToTlsOptions valid: the stored mode values must equal the device's TLS mode
// values.
static_assert(static_cast<int>(TMailTlsMode::StartTls) == tlsStartTls &&
              static_cast<int>(TMailTlsMode::Implicit) == tlsImplicit);

TTlsOptions ToTlsOptions(const TMailTlsServer& s, const QString& caFile) {
  TTlsOptions o;
  o.Mode = static_cast<TTlsMode>(s.Mode);
  o.Verify = s.Verify;
  o.CaFile = caFile;
  return o;
}
}  // namespace

// Returns early until the devices exist and the store is open; each setting that cannot be read is
// logged and skipped, and one CA file is shared by all three mail links.
void TServer::ApplyMailTls() {
  if (!POP31 || !FDBM) return;
  QStringList problems;
  const TMailTlsSettings tls = ReadMailTls(*FDBM, &problems);
  for (const QString& p : problems)
    SafeLog("Mail encryption setting ignored: " + p, {"General", "Warnings"});
  POP31->SetTls(ToTlsOptions(tls.POP31, tls.CaFile));
  POP32->SetTls(ToTlsOptions(tls.POP32, tls.CaFile));
  SMTP->SetTls(ToTlsOptions(tls.SMTP, tls.CaFile));
}

// Any sender other than the two mailboxes is reported as SMTP.
void TServer::MailLinkWarning(TCustomDevice* Sender, const QString& AText) {
  const QString channel = Sender == POP31.get()   ? QStringLiteral("POP3 Pri")
                          : Sender == POP32.get() ? QStringLiteral("POP3 Sec")
                                                  : QStringLiteral("SMTP");
  SafeLog(channel + ": " + AText, {channel, "Warnings"});
}

void TServer::ReleaseDevices() {
  // Each destructor disconnects, ends the device thread and waits for it
  // (serving its hand-overs meanwhile); the order is that of shutdown.
  FView.SplashText("Release POP Servers");
  POP31.reset();
  POP32.reset();
  FView.SplashText("Release GSMs");
  GSMin.reset();
  GSMout.reset();
  FView.SplashText("Release SMTP Server");
  SMTP.reset();
}

// When no command list is stored for this modem, the built-in default text is parsed instead.
TGSMCommandList TServer::ModemInitCommands(bool AIn) const {
  TDBConfig row(AIn ? cfgGSMInCommands : cfgGSMOutCommands);
  if (FDBM) FDBM->ReadConfig(&row);
  if (row.VBlob.isEmpty())
    return TDevGSM::CommandsFromText(QString::fromLatin1(DefaultGSMCommands));
  return TDevGSM::CommandsFromBytes(row.VBlob);
}

TGSMCharset TServer::ModemCharset(const TDevGSM* AModem) const {
  // The charset follows the modem's own init commands; any modem other than GSMin reads the
  // outgoing modem's commands.
  return GsmText::CharsetOfCommands(ModemInitCommands(AModem == GSMin.get()));
}
