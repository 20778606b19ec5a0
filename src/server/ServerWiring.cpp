// The service wiring: the devices' events bound to the server, their
// settings, the status handler with the modems' initialisation, the traces,
// and the SMS kept until the modem confirms them.
#include "_conn/ConnCOM.h"
#include "_conn/ConnTCPfun.h"
#include "delivery/auth/AuthWire.h"
#include "server/Server.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"
#include "server/util/Utils.h"
#include "store/DBM.h"

namespace {

// The identifiers of the fixed requests queued after the operator's
// initialisation commands, and their marker.
struct TFixedRequest {
  int32_t UID;
  TGSMCommandType CT;
  const char* Data;
};
constexpr TFixedRequest kFixedRequests[] = {
    {5, ctREQ, "+CIMI"}, {1, ctREQ, "+COPS?"}, {7, ctREQ, "+GMI"},
    {8, ctREQ, "+GMM"},  {9, ctREQ, "+GMR"},   {-1000, ctSYS, ""},
};

constexpr int32_t kDefaultSpeedIndex = 7;

// An SMS among its message's notifications.
QString SMSKey(int32_t AID) { return QString("SMS %1").arg(AID); }

}  // namespace

int32_t TServer::ComSpeed(int32_t AIndex, bool* AValid) {
  const bool valid = AIndex >= 0 && AIndex < static_cast<int32_t>(ComSpeedTable.size());
  if (AValid) *AValid = valid;
  return ComSpeedTable[valid ? AIndex : kDefaultSpeedIndex];
}

void TServer::CreateAuth() {
  ServConn = std::make_unique<TServerConnect>();
  ServConn->SetOnStatus([this](TSCStatus AStatus, const QString& Cmd, int32_t Reason) {
    ServConnStatus(AStatus, Cmd, Reason);
  });
  ServConn->SetOnTraffic(
      [this](const QByteArray& AData, bool AIncoming) { SafeTraffic("AUTH", AData, AIncoming); });
  Links.AuthConnected = [this] { return ServConn->Connected(); };
  Links.AuthRequestDirectory = [this] { ServConn->Request(AuthWire::CmdDirectory); };
  Links.AuthDisconnect = [this] { ServConn->Disconnect(); };
  // Each complete load: the messenger takes its copy (which also releases
  // the messages held back for want of a service) and starts deciding.
  SetOnDirectoryLoaded([this] {
    if (!FMessenger) return;
    FMessenger->Load(UMgr, RMgr, GMgr, DMgr);
    FMessenger->SetActive(true);
    // The statistics tab shows the directory's data of the selected user.
    Guard([this] { View().HistoryUsersRebuilt(); });
  });
}

void TServer::ReleaseAuth() {
  if (!ServConn) return;
  Links.AuthConnected = nullptr;
  Links.AuthRequestDirectory = nullptr;
  Links.AuthDisconnect = nullptr;
  SetOnDirectoryLoaded(nullptr);
  ServConn.reset();
}

void TServer::SafeTraffic(const QString& AChannel, const QByteArray& AData,
                          bool AIncoming) noexcept {
  try {
    LogTraffic(FLogs, AChannel, AData, AIncoming);
  } catch (...) {
    // A trace line that cannot be written never stops the exchange.
  }
}

void TServer::BindDevices() {
  for (TCustomDevice* d : std::initializer_list<TCustomDevice*>{
           POP31.get(), POP32.get(), SMTP.get(), GSMin.get(), GSMout.get()}) {
    d->SetOnDeviceStatus(TDeviceStatusEvent(this, &TServer::DeviceStatus));
    d->SetOnDevicePacket(TDevicePacketEvent(this, &TServer::DevicePacket));
    d->SetOnDeviceData(TDeviceQueryDataEvent(this, &TServer::DeviceData));
    d->SetSilent(false);
  }
  for (TCustomDevice* d :
       std::initializer_list<TCustomDevice*>{POP31.get(), POP32.get(), SMTP.get()}) {
    d->Conn()->SetDisconnectInactive(true);
    d->Conn()->SetSilent(false);
  }
  SMTP->SetOnSMTPCommand(TSMTPCommandEvent(this, &TServer::SMTPCommand));
  SMTP->SetOnSMTPMessageRefused(TSMTPMessageRefusedEvent(this, &TServer::SMTPMessageRefused));
  for (TDevGSM* m : {GSMin.get(), GSMout.get()}) {
    // An idle modem line is never dropped.
    m->Conn()->SetDisconnectInactive(false);
    m->Conn()->SetSilent(false);
    m->SetOnState(TGSMStateEvent(this, &TServer::GSMState));
    m->SetOnError(TGSMErrorEvent(this, &TServer::GSMError));
  }
}

void TServer::PopulateDevices() {
  if (ServConn) {
    ServConn->SetHost(AppConfig.AUTH_Host.Get());
    ServConn->SetPort(AppConfig.AUTH_Port);
    ServConn->SetPass(AppConfig.AUTH_Pass.Get());
  }
  if (!POP31) return;
  for (TDevPop3* p : {POP31.get(), POP32.get()})
    p->SetSessionMessagesLimit(AppConfig.POP3_Max_Session_Msg);

  SMTP->Conn()->SetProperties({AppConfig.SMTP_Host.Get(), QString::number(AppConfig.SMTP_Port)});
  SMTP->SetUser(AppConfig.SMTP_User.Get());
  SMTP->SetPass(AppConfig.SMTP_Pass.Get());
  SMTP->SetHeloName("NV5200ALARMSERVER_" + GetAppVersion("%d.%d.%d.%d"));
  SMTP->SetSessionMessagesLimit(AppConfig.SMTP_Max_Session_Msg);

  const struct {
    TDevGSM* Modem;
    QString Port;
    int32_t Speed;
    const char* Channel;
    const char* Field;
  } modems[] = {
      {GSMin.get(), AppConfig.COM_IN.Get(), AppConfig.COM_IN_SPEED, "GSM In", "COM_IN_SPEED"},
      {GSMout.get(), AppConfig.COM_OUT.Get(), AppConfig.COM_OUT_SPEED, "GSM Out", "COM_OUT_SPEED"}};
  for (const auto& m : modems) {
    bool valid = true;
    const int32_t bps = ComSpeed(m.Speed, &valid);
    if (!valid)
      SafeLog(QString("%1: %2 %3 is not a known speed; %4 bps is used")
                  .arg(m.Channel, m.Field)
                  .arg(m.Speed)
                  .arg(bps),
              {m.Channel, "Warnings"});
    m.Modem->Conn()->SetProperties(
        {m.Port, "30000", "0", "3", "0", "0", "0", "0", QString::number(bps)});
  }
}

void TServer::DeviceStatus(TCustomDevice* Sender, TConnStatus AStatus) {
  const bool down = ConnStatusIsDown(AStatus);
  if (Sender == POP31.get() || Sender == POP32.get()) {
    const bool pri = Sender == POP31.get();
    SafeLog(ConnStatusText(AStatus), {pri ? "POP3 Pri" : "POP3 Sec"});
    if (down) {
      (pri ? FView.lbpop31List() : FView.lbpop32List()).SetText("");
      (pri ? FView.lbpop31Message() : FView.lbpop32Message()).SetText("");
      (pri ? FView.diPOP31() : FView.diPOP32()).SetOn(false);
    } else if (AStatus == stConnected) {
      (pri ? FView.diPOP31() : FView.diPOP32()).SetOn(true);
    }
  } else if (Sender == SMTP.get()) {
    SafeLog(ConnStatusText(AStatus), {"SMTP"});
    if (down) FView.diSMTP().SetOn(false);
    switch (AStatus) {
      case stConnected:
        FView.diSMTP().SetOn(true);
        FErroneousSMTP = false;
        if (Links.MessengerReset) Links.MessengerReset();
        break;
      case stSocketError:
      case stConnectTimeout:
      case stConnectionRefused:
      case stUnableToConnect:
      case stInvalidConnectionParams:
        FErroneousSMTP = true;
        break;
      default:
        break;
    }
  } else if (Sender == GSMin.get() || Sender == GSMout.get()) {
    ModemStatus(static_cast<TDevGSM*>(Sender), AStatus);
  }
}

void TServer::ModemStatus(TDevGSM* AModem, TConnStatus AStatus) {
  const bool in = AModem == GSMin.get();
  SafeLog(ConnStatusText(AStatus), {in ? "GSM In" : "GSM Out"});
  if (AStatus == stConnected) {
    (in ? FView.dii0() : FView.dio0()).SetOn(true);
    QueueModemInit(AModem);
    RequeueWaitingSMS(AModem);
    if (Links.MessengerReset) Links.MessengerReset();
  } else if (AStatus == stDisconnected) {
    // A link that was initialised ends the run of failed initialisations.
    TModemRetry& retry = in ? FInRetry : FOutRetry;
    if ((in ? GSMInStat : GSMOutStat).Initialized) {
      if (retry.Warned)
        SafeLog((in ? "GSM In" : "GSM Out") + QString(": initialised again"),
                {in ? "GSM In" : "GSM Out", "Warnings"});
      retry = TModemRetry{};
    }
    (in ? FView.dii0() : FView.dio0()).SetOn(false);
    (in ? FView.diInitI() : FView.diInitO()).SetOn(false);
    (in ? FView.lbInitI() : FView.lbInitO()).SetText("Not Initialized");
    TGSMStatusRec& stat = in ? GSMInStat : GSMOutStat;
    stat.LastSMSListRequest = Now();
    stat.LastStatusRequest = stat.LastSMSListRequest;
    stat.SMSListSent = false;
    stat.StatusSent = false;
    stat.Initialized = false;
  }
}

void TServer::QueueModemInit(TDevGSM* AModem) {
  // The driver allows commands to be added from inside its events (only its
  // queued PushCommand would wait for the lock it holds).
  TGSMCommandList init = ModemInitCommands(AModem == GSMin.get());
  for (size_t i = 0; i < init.size(); ++i) {
    init[i]->UID = -static_cast<int32_t>(i + 1);
    init[i]->CT = ctSET;
  }
  for (const TFixedRequest& r : kFixedRequests)
    TDevGSM::QueueCommand(init, r.UID, r.CT, 0, r.Data, static_cast<int32_t>(qstrlen(r.Data)),
                          false);
  AModem->AddCommands(init);
}

void TServer::RequeueWaitingSMS(TDevGSM* AModem) {
  // Queued after the initialisation marker. First the texts the driver still
  // holds (their command went with the disconnect), in their order; then the
  // texts the modem refused (or lost after its prompt), while tries are left,
  // so that one refused SMS does not hold the others back.
  const bool in = AModem == GSMin.get();
  std::vector<int32_t> lost;
  for (const auto& [id, sms] : FOutSMS) {
    TSimpleSMS held;
    if (sms.In != in || AModem->RequeueSMS(id) || AModem->PendingSMS(id, held)) continue;
    lost.push_back(id);
  }
  for (int32_t id : lost) {
    TOutSMS& sms = FOutSMS[id];
    if (sms.Tries >= kSMSTries) {
      GiveUpSMS(AModem, sms, QString());
      FinishSMS(id);
    } else {
      AModem->AddSMS(sms.Number, sms.Body, id);
      ++sms.Tries;
    }
  }
}

void TServer::GiveUpSMS(TDevGSM* AModem, const TOutSMS& ASMS, const QString& AAnswer) {
  SafeLog(QString("SMS to %1 for message %2 not sent after %3 tries%4")
              .arg(Ansi::Decode(ASMS.Number))
              .arg(ASMS.MsgID)
              .arg(ASMS.Tries)
              .arg(AAnswer.isEmpty() ? QString() : " (" + AAnswer + ")"),
          {AModem == GSMin.get() ? "GSM In" : "GSM Out", "Warnings"});
}

void TServer::FinishSMS(int32_t AID) {
  const auto it = FOutSMS.find(AID);
  if (it == FOutSMS.end()) return;
  const int32_t msgID = it->second.MsgID;
  const bool in = it->second.In;
  FOutSMS.erase(it);
  NotificationDone(msgID, SMSKey(AID), in ? "GSM In" : "GSM Out");
}

void TServer::DropQueuedNotifications() {
  if (SMTP) SMTP->ClearPendingMessages();
  // A text already handed to the modem may still be confirmed: that answer
  // then finds nothing waiting and changes nothing.
  for (const auto& [id, sms] : FOutSMS)
    if (TDevGSM* modem = sms.In ? GSMin.get() : GSMout.get()) modem->DropSMS(id);
  FOutSMS.clear();
  FUnconfirmed.clear();
}

void TServer::ReturnUnconfirmedSMS() {
  for (const auto& [id, sms] : FOutSMS)
    SafeLog(QString("SMS to %1 for message %2 not confirmed by the modem at shutdown; the "
                    "message is sent again at the next start")
                .arg(Ansi::Decode(sms.Number))
                .arg(sms.MsgID),
            {sms.In ? "GSM In" : "GSM Out", "Warnings"});
  FOutSMS.clear();
}

bool TServer::QueueSMS(TDevGSM* AModem, const QByteArray& ANumber, const QByteArray& ABody,
                       int32_t AID, int32_t AMsgID) {
  if (!AModem || !AModem->AddSMS(ANumber, ABody, AID)) return false;
  TOutSMS& sms = FOutSMS[AID];
  sms.In = AModem == GSMin.get();
  sms.Number = ANumber;
  sms.Body = ABody;
  sms.MsgID = AMsgID;
  sms.Tries = 1;
  NotificationQueued(AMsgID, SMSKey(AID));
  return true;
}

void TServer::GSMError(TDevGSM* Sender, TGSMFrame* AFrame, PGSMCommand ACmd, bool& isOK) {
  if (!ACmd) return;
  // An error answer to an identification request is only a missing detail.
  if (ACmd->UID == 7 || ACmd->UID == 8 || ACmd->UID == 9) {
    isOK = true;
    return;
  }
  if (ACmd->CT != ctSMS) return;
  const auto it = FOutSMS.find(ACmd->UID);
  if (it == FOutSMS.end()) return;
  const QString answer = AFrame ? Ansi::Decode(AFrame->res) : QString();
  if (it->second.Tries < kSMSTries) {
    SafeLog(QString("SMS to %1 for message %2 refused (%3); queued again after reconnecting")
                .arg(Ansi::Decode(it->second.Number))
                .arg(it->second.MsgID)
                .arg(answer),
            {Sender == GSMin.get() ? "GSM In" : "GSM Out"});
    return;
  }
  GiveUpSMS(Sender, it->second, answer);
  FinishSMS(ACmd->UID);
}

void TServer::GSMState(TDevGSM* Sender, int32_t AState) {
  const bool in = Sender == GSMin.get();
  const int s = AState >= 0 && AState < GSMStateCount ? AState : 0;
  (in ? FView.lbStatusi() : FView.lbStatuso()).SetText(GSMStateNames[s]);
  const int count = static_cast<int>(Sender->CommandCount());
  (in ? FView.ggQueueIn() : FView.ggQueueOut()).SetValue(std::min(count, 30));
  (in ? FView.lbQueueI() : FView.lbQueueO()).SetText(QString::number(count));
  (in ? FView.lbSMSPendingIn() : FView.lbSMSPendingOut())
      .SetText("SMS OUT: " + QString::number(Sender->SMSCount()));
  if (AState == gsmError || AState == gsmTimeout) {
    Sender->Disconnect();
    SafeLog(QString("State:") + GSMStateNames[s], {in ? "GSM In" : "GSM Out"});
  }
}

void TServer::DeviceData(TCustomDevice* Sender, const char* AData, int32_t ASize,
                         TDataDirection ADir, bool& Proceed) {
  Proceed = true;
  QString channel = "RAW";
  if (Sender == GSMin.get())
    channel = "GSM In";
  else if (Sender == GSMout.get())
    channel = "GSM Out";
  else if (Sender == POP31.get())
    channel = "POP3 Pri";
  else if (Sender == POP32.get())
    channel = "POP3 Sec";
  else if (Sender == SMTP.get())
    channel = "SMTP";
  // Outgoing bytes arrive here as the device's trace copy, with passwords
  // and login lines masked, on the thread that sends them: mostly the device
  // thread, often while it holds the device's queue lock. The log channels
  // belong to the main thread, so the line goes there without waiting for
  // it (a wait could meet a main thread that wants that lock); it still
  // comes before anything the device hands over afterwards.
  QByteArray data(AData, ASize);
  const bool incoming = ADir == ddIncoming;
  if (MainThread::IsMainThread()) {
    SafeTraffic(channel, data, incoming);
    return;
  }
  MainThread::Post([this, alive = std::weak_ptr<int>(FAlive), channel, data, incoming] {
    if (alive.lock()) SafeTraffic(channel, data, incoming);
  });
}

void TServer::SMTPMessageRefused(TDevSMTP*, TsmtpMSG* AMsg, const QString& ARecipient,
                                 const QString& AReply) {
  if (!AMsg) return;
  // The stored message keeps its status (msSending, reset to msNew at the
  // next start): the operator sees it was never confirmed.
  SafeLog(QString("E-mail for message %1 to %2 (%3) refused: %4")
              .arg(AMsg->mID)
              .arg(ARecipient.isEmpty() ? AMsg->hTo : ARecipient, AMsg->uName, AReply),
          {"SMTP", "Warnings"});
}

void TServer::SMTPCommand(TDevSMTP*, const QString& ACmd, bool AIsResponse, TsmtpState AState) {
  if (AState == smtpErroneous) FErroneousSMTP = true;
  const int s = AState >= 0 && AState < SmtpStateCount ? AState : 0;
  LogSMTPCommand(FLogs, ACmd, AIsResponse, SmtpStateNames[s]);
}
