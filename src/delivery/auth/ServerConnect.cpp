#include "delivery/auth/ServerConnect.h"

#include <algorithm>

#include "_conn/ConnTCPfun.h"
#include "_conn/PACRLF.h"
#include "server/util/AnsiCodec.h"

namespace {

// The plain device of the exchange; it only keeps the password out of the
// traffic trace (the real bytes still go on the wire).
class TAuthDevice final : public TCustomDevice {
public:
  ~TAuthDevice() override { Shutdown(); }

protected:
  QByteArray TraceCopy(const QByteArray& AWire) const override {
    const qsizetype at = AuthWire::PasswordOffset(AWire);
    if (at < 0) return AWire;
    const qsizetype end = AWire.endsWith("\r\n") ? AWire.size() - 2 : AWire.size();
    return AWire.left(at) + QByteArray("********") + AWire.mid(end);
  }
};

}  // namespace

TServerConnect::TServerConnect() : FDev(std::make_unique<TAuthDevice>()) {
  FData.open(QIODevice::ReadWrite);
  FDev->SetAdoptConnections(true);
  FConn = new TConn1TCPfun(true);
  // A server that stops answering is dropped instead of holding the exchange open.
  FConn->SetDisconnectInactive(true);
  FDev->SetConn(FConn);
  // The whole directory arrives as one line: a large one compresses to more
  // than the usual line limit, so the limit is that of the inflated data.
  auto pa = std::make_unique<TpaCRLF>();
  pa->SetMaxLineLength(static_cast<int32_t>(AuthWire::MaxDirectorySize));
  FDev->SetPA(std::move(pa));
  FDev->SetOnDeviceStatus(TDeviceStatusEvent(this, &TServerConnect::DevStatus));
  FDev->SetOnDevicePacket(TDevicePacketEvent(this, &TServerConnect::DevPacket));
  FDev->SetOnDeviceData(TDeviceQueryDataEvent(this, &TServerConnect::DevData));
  FDev->SetSilent(false);
}

TServerConnect::~TServerConnect() {
  // The owner may be half gone already: no event reaches it from here on.
  FOnStatus = nullptr;
  FOnTraffic = nullptr;
  // Stops the device thread (serving its hand-overs) before the handlers go.
  FDev->Disconnect();
  FDev.reset();
}

bool TServerConnect::Connected() const { return FDev && FDev->Connected(); }

void TServerConnect::Request(const QString& Cmd) {
  FCommand = Cmd;
  FConn->SetProperties({FHost, QString::number(FPort)});
  FDev->Connect();
}

void TServerConnect::Disconnect() { FDev->Disconnect(); }

void TServerConnect::SetStatus(TSCStatus AStatus, int32_t Reason) {
  FStatus = AStatus;
  if (FOnStatus) FOnStatus(AStatus, FCommand, Reason);
}

void TServerConnect::DevStatus(TCustomDevice*, TConnStatus AStatus) {
  switch (AStatus) {
    case stConnected:
      FLastError.clear();
      SetStatus(scsConnected, 0);
      break;
    case stDisconnected:
      // A close we asked for while the peer was closing too is announced
      // twice by the link; the exchange ends once.
      if (FStatus != scsClose) SetStatus(scsClose, 0);
      break;
    case stConnectTimeout:
    case stConnectionRefused:
    case stUnableToConnect:
    case stInvalidConnectionParams:
      SetStatus(scsConnectFail, 0);
      break;
    default:
      break;
  }
}

void TServerConnect::DevPacket(TCustomDevice*, TCustomAutomata* Automata) {
  for (int i = 0; i < Automata->PacketCount(); ++i) Line(Automata->GetPacket(i)->Data);
}

void TServerConnect::DevData(TCustomDevice*, const char* AData, int32_t ASize, TDataDirection DD,
                             bool& Proceed) {
  Proceed = true;
  if (!FOnTraffic) return;
  QByteArray shown(AData, ASize);
  if (DD == ddIncoming && FStatus == scsBannerOK) {
    const qsizetype head = std::max<qsizetype>(0, AnswerTraceBytes - FAnswerTraced);
    FAnswerTraced += shown.size();
    if (shown.size() > head)
      shown =
          shown.left(head) + "[" + QByteArray::number(shown.size() - head) + " bytes not traced]";
  }
  FOnTraffic(shown, DD == ddIncoming);
}

void TServerConnect::Line(const QByteArray& ALine) {
  if (FStatus == scsConnected) {
    if (ALine != AuthWire::ServerIdent) {
      SetStatus(scsWrongServer, 0);
      FDev->Disconnect();
      return;
    }
    FAnswerTraced = 0;
    SetStatus(scsBannerOK, 0);
    // The status handler may have ended the exchange.
    if (FStatus == scsBannerOK) FDev->PushCommand(AuthWire::CommandLine(FCommand, FPass), true);
    return;
  }
  if (FStatus != scsBannerOK) return;

  AuthWire::TAnswer a = AuthWire::ParseAnswer(ALine, Ansi::Encode(FCommand));
  if (a.Status == scsReady) {
    QBuffer decoded;
    decoded.open(QIODevice::ReadWrite);
    try {
      AuthWire::DecodePayload(a.Payload, Ansi::Encode(FPass), decoded);
      FData.close();
      FData.setData(decoded.data());
      FData.open(QIODevice::ReadWrite);
    } catch (const AuthWire::EAuthFormat& e) {
      a.Status = scsFail;
      a.Error = QString::fromStdString(e.what());
    }
  }
  FLastError = a.Error;
  SetStatus(a.Status, a.Code);
  FDev->Disconnect();
}
