// The notification step: the messenger hands over each decided message with
// its recipients; the SMS and e-mails are queued here, every decision is
// logged on "Messenger", and the message's new status goes back.
#include <QRegularExpression>

#include "server/Server.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "store/DBM.h"

namespace {

const QString kMessenger = "Messenger";

QString TypeText(const TCustomMessage& m) { return MessageTypeText(m.MType()); }

// An e-mail among its message's notifications (one per user).
QString EmailKey(const QString& AUID) { return "E-mail " + AUID; }

}  // namespace

void TServer::LogMessenger(const QString& msg) noexcept {
  // The log has always shown what the code page can hold.
  SafeLog(Ansi::Decode(Ansi::Encode(msg)), {kMessenger});
}

TGroup* TServer::FirstGroupOf(const TDev* ADevice) const {
  if (!ADevice) return nullptr;
  const std::vector<TGroupRule*> links = GMgr.FindGroupRuleByDID(ADevice->ID);
  if (links.empty() || !links.front()) return nullptr;
  return GMgr.FindGroupByDBID(links.front()->GID);
}

bool TServer::IsNumberPermitted(const QString& ANumber) const {
  const QString permit = AppConfig.GSM_PERMIT.Get();
  if (permit.isEmpty()) return true;
  // The first character (normally "+") is not compared.
  return ANumber.mid(1).startsWith(permit);
}

bool TServer::SendAlarmSMS(const TUser& AUser, const TDev* ADevice, TDevGSM* AModem,
                           const TCustomMessage& AMsg) {
  if (!AModem) return false;
  // The modem takes only "+" and digits; a number that passed the address
  // check on one of several lines would be refused after its history row.
  static const QRegularExpression dial(QStringLiteral("^\\+?[0-9]+$"));
  if (!dial.match(AUser.GSM).hasMatch()) {
    LogMessenger(QString("%1 has INVALID GSM NUMBER: %2").arg(AUser.Name, AUser.GSM));
    return false;
  }
  TAlarmMessage parts;
  AMsg.RefineSMS(parts);
  QString prefix;
  if (const TGroup* g = FirstGroupOf(ADevice)) prefix = g->Name.left(20) + "\n";
  const QString text = prefix + parts.State + ":" + parts.Body;
  const int32_t h = FDBM->AddHistory(AUser.UID, AUser.Name, AMsg.ID);
  // The modem reads the text in the set its command list selected.
  const TGSMCharset cs = ModemCharset(AModem);
  return QueueSMS(AModem, Ansi::Encode(AUser.GSM), GsmText::EncodeSMSBody(text, cs), h, AMsg.ID);
}

void TServer::SendAlarmEmail(const TUser& AUser, const TDev* ADevice, const TCustomMessage& AMsg) {
  if (!SMTP) return;
  TAlarmMessage parts;
  AMsg.RefineEmail(parts);
  auto m = std::make_unique<TsmtpMSG>();
  m->mID = AMsg.ID;
  m->uUID = AUser.UID;
  m->uName = AUser.Name;
  m->hFrom = AppConfig.SMTP_User.Get();
  const TGroup* g = FirstGroupOf(ADevice);
  m->hFromAlias = g ? g->Name : QString("NV5200 Alarm Server");
  m->hTo = AUser.Email;
  m->hToCnt = 0;
  m->hReplyTo = AppConfig.SMTP_Reply.Get();
  m->hReplyToAlias.clear();
  m->hSubject = "Alarm " + parts.State + " Report";
  m->hID = QString("%1.%2.%3@%4")
               .arg(ADevice ? ADevice->SERIAL : QString())
               .arg(AMsg.ID)
               .arg(AMsg.UIDS())
               .arg(AUser.ID);
  m->Body = "Date: " + parts.Date + "\r\nTime: " + parts.Time + "\r\nFrequency: " + parts.Freq +
            "\r\nAlarm State: " + parts.State + "\r\n" + parts.Body;
  SMTP->PushMessage(std::move(m));
  NotificationQueued(AMsg.ID, EmailKey(AUser.UID));
}

void TServer::MessengerMessageSend(const std::vector<TUser>& AUsers, const TDev* ADevice,
                                   TCustomMessage& AMsg, TAMessageStatus& AMsgStatus) {
  const int32_t id = AMsg.ID;
  // 1. Already decided by the messenger (unknown sender, frequency, ...).
  if (AMsg.Status != msNew) {
    LogMessenger(QString("FAIL %1 [%2], Msg ID:%3")
                     .arg(TypeText(AMsg), MessageStatusText(AMsg.Status))
                     .arg(id));
    return;
  }
  // 2. Bounces.
  QString reason;
  if (!AMsg.ValidHeaders(reason)) {
    LogMessenger(QString("INVALID HEADERS - %1 : ID[%2]").arg(reason).arg(id));
    AMsgStatus = msInvalidHeaders;
    return;
  }
  // 3. Age.
  if (AMsg.MType() == mtSMS || AMsg.MType() == mtEmail) {
    int days = 0;
    if (!AMsg.ValidRetention(AppConfig.POP3_MessageRetention, days)) {
      if (days < 0)
        LogMessenger(QString("FAIL %1 [ERR DATE], Msg ID:%2").arg(TypeText(AMsg)).arg(id));
      else
        LogMessenger(QString("FAIL %1 [EXPIRED - %2 days old], Msg ID:%3")
                         .arg(TypeText(AMsg))
                         .arg(days)
                         .arg(id));
      AMsgStatus = msExpired;
      return;
    }
  }
  // 4. SMS sent on as e-mail. The stored type follows only once the e-mail
  // is confirmed: a message held back now is fetched again as the SMS it is
  // (its text never changed), or it would find no device as an e-mail.
  bool converted = false;
  if (AppConfig.SMS2EMAIL && AMsg.MType() == mtSMS) {
    AMsg.ConvertToEmail();
    converted = true;
    LogMessenger(QString("SMS Converted to EMAIL, Msg ID:%1").arg(id));
  }
  // 5. The channel.
  switch (AMsg.MType()) {
    case mtSMS:
      if (!GSMOutStat.Initialized || !GSMout) {
        AMsgStatus = msNoService;
        return;
      }
      break;
    case mtEmail:
      if (FErroneousSMTP || !SMTP) {
        AMsgStatus = msNoService;
        return;
      }
      break;
    case mtSMSRequest: {
      if (!GSMInStat.Initialized || !GSMin) {
        AMsgStatus = msNoService;
        return;
      }
      // Once queued, the request is sent when the modem confirms it; only
      // then is it stored as a request (until then a retry judges it again as
      // the SMS it came in as).
      bool queued = false;
      for (const TUser& u : AUsers) {
        LogMessenger(QString("Try %1 From:%2, Msg ID:%3").arg("SMS REDIRECT", u.Name).arg(id));
        if (!ValidGSMNumber(u.GSM)) {
          LogMessenger(u.GSM.isEmpty()
                           ? QString("User \"%1\" has NO GSM NUMBER").arg(u.Name)
                           : QString("%1 has INVALID GSM NUMBER: %2").arg(u.Name, u.GSM));
        } else if (IsNumberPermitted(u.GSM)) {
          // The request goes to the receiver; the history names the requester.
          TUser to = u;
          to.GSM = ADevice ? ADevice->GSM : QString();
          if (SendAlarmSMS(to, ADevice, GSMin.get(), AMsg))
            queued = true;
          else
            FDBM->AlterMessage(id, mtSMSRequest);
        } else {
          LogMessenger(QString("%1 has RESTRICTED GSM NUMBER: %2").arg(u.Name, u.GSM));
        }
      }
      if (queued) FUnconfirmed[id].SentAs = mtSMSRequest;
      AMsgStatus = queued ? msSending : msSent;
      return;
    }
    default:
      break;
  }
  // 6. One notification per user.
  AMsgStatus = msNoRecipients;
  for (const TUser& u : AUsers) {
    LogMessenger(QString("Try %1 To:%2, Msg ID:%3").arg(TypeText(AMsg), u.Name).arg(id));
    if (AMsg.MType() == mtSMS) {
      if (!ValidGSMNumber(u.GSM)) {
        LogMessenger(u.GSM.isEmpty() ? QString("User \"%1\" has NO GSM NUMBER").arg(u.Name)
                                     : QString("%1 has INVALID GSM NUMBER: %2").arg(u.Name, u.GSM));
      } else if (IsNumberPermitted(u.GSM)) {
        if (SendAlarmSMS(u, ADevice, GSMout.get(), AMsg)) AMsgStatus = msSending;
      } else {
        LogMessenger(QString("%1 has RESTRICTED GSM NUMBER: %2").arg(u.Name, u.GSM));
      }
    } else if (AMsg.MType() == mtEmail) {
      if (!ValidEmailAddress(u.Email)) {
        LogMessenger(u.Email.isEmpty() ? QString("User \"%1\" has NO EMAIL").arg(u.Name)
                                       : QString("%1 has INVALID EMAIL: %2").arg(u.Name, u.Email));
      } else if (u.Email == AppConfig.POP31_User.Get() || u.Email == AppConfig.POP32_User.Get()) {
        LogMessenger(QString("INVALID EMAIL - %1 : ID[%2]").arg("POP3 SERVER HAS SAME").arg(id));
      } else {
        SendAlarmEmail(u, ADevice, AMsg);
        AMsgStatus = msSending;
      }
    }
  }
  if (converted && AMsgStatus == msSending) FUnconfirmed[id].SentAs = mtEmail;
}

void TServer::NotificationQueued(int32_t AMsgID, const QString& AKey) {
  FUnconfirmed[AMsgID].Keys.insert(AKey);
}

void TServer::NotificationDone(int32_t AMsgID, const QString& AKey, const QString& AChannel) {
  const auto it = FUnconfirmed.find(AMsgID);
  if (it == FUnconfirmed.end() || !it->second.Keys.erase(AKey) || !it->second.Keys.empty()) return;
  const std::optional<TAMessageType> sentAs = it->second.SentAs;
  FUnconfirmed.erase(it);
  try {
    FDBM->AlterMessage(AMsgID, msSent);
    if (sentAs) FDBM->AlterMessage(AMsgID, *sentAs);
  } catch (const std::exception& e) {
    // The message stays msSending and is sent again after the next start (a
    // duplicate, never a lost alarm).
    SafeLog(
        QString("Sent message %1 not recorded: %2").arg(AMsgID).arg(QString::fromUtf8(e.what())),
        {AChannel, "Warnings"});
  }
}

void TServer::SMTPMessagesSent(TDevSMTP*, const std::vector<TsmtpMSG*>& AMessages) {
  for (const TsmtpMSG* m : AMessages) {
    if (!m) continue;
    try {
      FDBM->AddHistory(m->uUID, m->uName, m->mID);
      Guard([&] { NoteHistoryUser(m->uUID, m->uName); });
    } catch (const std::exception& e) {
      SafeLog(QString("History of sent message %1 not recorded: %2")
                  .arg(m->mID)
                  .arg(QString::fromUtf8(e.what())),
              {"SMTP", "Warnings"});
    }
    NotificationDone(m->mID, EmailKey(m->uUID), "SMTP");
  }
  FLastSMTPSend = Now();
  FLastSMTPCountCheck = FLastSMTPSend;
}

void TServer::MessengerGetMessages(TMessageList* AMessages) { FDBM->GetMessages(AMessages); }

void TServer::MessengerAlterMessage(TCustomMessage* AMsg) {
  // Every notification of the message may be confirmed before the messenger
  // stores its decision: the message is sent then, not waiting.
  if (AMsg && AMsg->Status == msSending && !FUnconfirmed.count(AMsg->ID)) AMsg->Status = msSent;
  FDBM->AlterMessage(AMsg);
}

void TServer::MessengerResetStatus(TAMessageStatus AOld, TAMessageStatus ANew) {
  FDBM->ResetStatus(AOld, ANew);
}
