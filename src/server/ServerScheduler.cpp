// The scheduler: the two one-second ticks, what starting and stopping the
// server do, the force buttons and the messenger's status display.
#include <algorithm>

#include "server/Server.h"
#include "server/util/Clock.h"
#include "store/DBM.h"

namespace {

// Seconds in one day: CountdownText wraps any value into this range, so a countdown never shows
// more than 23:59:59.
constexpr int64_t kDaySeconds = 86400;
// The SMTP back-off: the label counts 15 minutes, the flag clears after 16.
constexpr int64_t kSMTPBackOffSeconds = 900;
constexpr int64_t kSMTPBackOffMinutes = 15;
// Passed as the timeout argument of the +CMGL="ALL" request in ModemTick; the status request gets
// 0 instead.
constexpr int32_t kListTimeout = 20000;

}  // namespace

// Takes the seconds left and prints them as hh:mm:ss after wrapping into one day. For example,
// 3725 gives "01:02:05". An overdue value such as -5 gives -5 % 86400 = -5, plus 86400 = 86395, so
// "23:59:55" rather than a negative time.
QString TServer::CountdownText(int64_t r) {
  int64_t s = r % kDaySeconds;
  if (s < 0) s += kDaySeconds;
  return QString::asprintf("%02d:%02d:%02d", static_cast<int>(s / 3600),
                           static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
}

// Zeroing the auth and mail time stamps makes both checks overdue, so the first refresh tick after
// a start runs them. FLastSMTPSend = now starts both the SMTP session delay and the back-off
// countdown from the moment of the start.
void TServer::StartServices() {
  // What the SMTP client and the modems still hold was never confirmed: its
  // message is stored as msSending and goes back to msNew below, so the
  // messenger queues it again (holding on to it as well would send it twice).
  DropQueuedNotifications();
  FDBM->ResetStatus(msSending, msNew);
  if (Links.MessengerReset) Links.MessengerReset();
  const TDateTime now = Now();
  FLastAuthCheck = 0;
  FLastEmailCheck = 0;
  FLastSMTPSend = now;
  FErroneousSMTP = false;
  GSMInStat = TGSMStatusRec{};
  GSMOutStat = TGSMStatusRec{};
  FInRetry = TModemRetry{};
  FOutRetry = TModemRetry{};
}

// Takes everything started by the ticks back down and puts every lamp, label and gauge of the
// Services tab back to its idle text. ServiceStatus then reads those idle texts.
void TServer::StopServices() {
  if (Links.AuthDisconnect) Links.AuthDisconnect();
  FView.lbUsers().SetText("");
  FView.lbGroups().SetText("");
  FView.lbdevices().SetText("");
  FView.diSC().SetOn(false);
  DMgr.Clear();
  UMgr.Clear();
  RMgr.Clear();
  GMgr.Clear();
  if (POP31) POP31->Disconnect();
  FView.diPOP31().SetOn(false);
  if (POP32) POP32->Disconnect();
  FView.diPOP32().SetOn(false);
  if (Links.MessengerDeactivate) Links.MessengerDeactivate();
  FView.diMessenger().SetOn(false);
  FView.diSMTP().SetOn(false);
  if (SMTP) SMTP->Disconnect();
  if (GSMin) GSMin->Disconnect();
  FView.lbInitI().SetText("Not Initialized");
  FView.dii0().SetOn(false);
  FView.lbIMSIi().SetText("IMSI:");
  FView.lbOperi().SetText("Operator:");
  FView.ggSTRi().SetValue(0);
  FView.ggBERi().SetValue(0);
  if (GSMout) GSMout->Disconnect();
  FView.lbInitO().SetText("Not Initialized");
  FView.dio0().SetOn(false);
  FView.lbIMSIo().SetText("IMSI:");
  FView.lbOpero().SetText("Operator:");
  FView.ggSTRo().SetValue(0);
  FView.ggBERo().SetValue(0);
}

// Called once for each mailbox with the same AConfigured, so the flag ends true if either box is
// fully set up. An incomplete setting or a missing box returns before touching the flag. A box
// that is still connected keeps its session and leaves FLastEmailCheck unchanged. The stamp moves
// only when a connect is actually started.
void TServer::MailboxCheck(TDevPop3* ABox, bool APrimary, bool& AConfigured) {
  const QString user = APrimary ? AppConfig.POP31_User.Get() : AppConfig.POP32_User.Get();
  const QString pass = APrimary ? AppConfig.POP31_Pass.Get() : AppConfig.POP32_Pass.Get();
  const QString host = APrimary ? AppConfig.POP31_Host.Get() : AppConfig.POP32_Host.Get();
  const int32_t port = APrimary ? AppConfig.POP31_Port : AppConfig.POP32_Port;
  if (user.isEmpty() || pass.isEmpty() || host.isEmpty() || !ABox) return;
  AConfigured = true;
  if (ABox->Connected()) return;
  ABox->SetUser(user);
  ABox->SetPass(pass);
  ABox->Conn()->SetProperties({host, QString::number(port)});
  ABox->Connect();
  FLastEmailCheck = Now();
}

// Runs once per refresh tick for one modem, with that modem's own status and retry records. While
// disconnected it reconnects, subject to the back-off. Once initialised it queues the periodic
// signal-status and SMS-list requests.
void TServer::ModemTick(TDevGSM* AModem, TGSMStatusRec& AStat, TModemRetry& ARetry) {
  const bool in = AModem == GSMin.get();
  const QString channel = in ? "GSM In" : "GSM Out";
  const TDateTime now = Now();
  if (!AModem->Connected()) {
    if (ARetry.Attempted) {
      // The last connect did not end initialised. After a few such failures
      // the modem is tried less and less often (up to once a minute), so a
      // modem that keeps failing neither spins nor fills the disk with logs.
      ARetry.Attempted = false;
      ++ARetry.Failures;
      if (ARetry.Failures >= kModemRetriesBeforeBackOff) {
        // With N = kModemRetriesBeforeBackOff, failure N waits 2 s, N+1 waits 4 s, and so on. From
        // failure N+5 on, step stays at 6 and the wait is 64 s, capped by kModemBackOffMax.
        const int step = std::min(ARetry.Failures - kModemRetriesBeforeBackOff + 1, 6);
        const int pause = std::min(kModemBackOffMax, 1 << step);
        ARetry.NextConnect = GetTickMs() + static_cast<uint64_t>(pause) * 1000;
        if (!ARetry.Warned) {
          ARetry.Warned = true;
          SafeLog(QString("%1: initialisation failed %2 times in a row; trying again less "
                          "often (at most once a minute) until it succeeds")
                      .arg(channel)
                      .arg(ARetry.Failures),
                  {channel, "Warnings"});
        }
      }
    }
    // A fresh TModemRetry has NextConnect 0, so the first connect and every connect before the
    // back-off starts are immediate.
    if (GetTickMs() < ARetry.NextConnect) return;
    // Attempted marks the connect so that, if the modem is found disconnected again without having
    // initialised, the next tick counts one failure. ModemStatus clears the record only when the
    // lost link had initialised.
    ARetry.Attempted = true;
    AModem->Connect();
    return;
  }
  // The link is up but the initialisation commands have not finished. No requests are queued yet,
  // and the GSM In countdown is blanked.
  if (!AStat.Initialized) {
    if (in) FView.lbSMSAfter().SetText("");
    return;
  }
  if (ARetry.Warned) SafeLog(channel + ": initialised again", {channel, "Warnings"});
  ARetry = TModemRetry{};  // initialised: back to the normal cycle
  // StatusSent keeps a second request from being queued while one is outstanding. ModemStatus
  // clears it, together with SMSListSent, when the link drops.
  if (SecondsBetween(AStat.LastStatusRequest, now) > AppConfig.GSM_STATUS_RECHECK &&
      !AStat.StatusSent) {
    AModem->AddCommand(4, ctREQ, 0, QByteArray("+CSQ"), false);
    AModem->AddCommand(-1001, ctSYS, 0, QByteArray(), false);
    AStat.StatusSent = true;
    AStat.LastStatusRequest = now;
  }
  if (SecondsBetween(AStat.LastSMSListRequest, now) > AppConfig.GSM_SMS_RECHECK &&
      !AStat.SMSListSent) {
    AModem->AddCommand(3, ctREQ, kListTimeout, QByteArray("+CMGL=\"ALL\""), false);
    AModem->AddCommand(-1002, ctSYS, 0, QByteArray(), false);
    AStat.SMSListSent = true;
    AStat.LastSMSListRequest = now;
  }
  // Only GSM In has a countdown label. An overdue list shows as a late-evening time because of
  // CountdownText's wrap.
  if (in)
    FView.lbSMSAfter().SetText(
        CountdownText(AppConfig.GSM_SMS_RECHECK - SecondsBetween(AStat.LastSMSListRequest, now)));
}

// Maintenance is tested again after MaintenanceSchedule, because that call may have just started
// it. The rest of the tick must not touch the devices during maintenance.
void TServer::RefreshTimerTimer() {
  if (FUnderMaintenance) return;
  // The countdown, and the run itself when due (whether the server runs or not).
  MaintenanceSchedule();
  if (FUnderMaintenance) return;
  if (FStarted) {
    const TDateTime now = Now();
    if (SecondsBetween(FLastAuthCheck, now) > AppConfig.AUTH_RECHECK) {
      if (Links.AuthRequestDirectory) Links.AuthRequestDirectory();
      FLastAuthCheck = now;
    }
    FView.lbAuthAfter().SetText(
        CountdownText(AppConfig.AUTH_RECHECK - SecondsBetween(FLastAuthCheck, now)));

    bool configured = false;
    // Both boxes are checked on the same shared stamp. MailboxCheck sets configured if either has
    // complete settings.
    if (SecondsBetween(FLastEmailCheck, now) > AppConfig.POP3_RECHECK) {
      MailboxCheck(POP31.get(), true, configured);
      MailboxCheck(POP32.get(), false, configured);
    } else {
      configured = true;  // a check has run, so a mailbox is configured
    }
    // With no mailbox at all the time stamp stays "never" and a countdown
    // from it would mean nothing.
    FView.lbPop31After().SetText(
        configured ? CountdownText(AppConfig.POP3_RECHECK - SecondsBetween(FLastEmailCheck, now))
                   : QString("No mailbox configured"));

    // A missing modem object is skipped; its status record keeps whatever StartServices left.
    if (GSMin) ModemTick(GSMin.get(), GSMInStat, FInRetry);
    if (GSMout) ModemTick(GSMout.get(), GSMOutStat, FOutRetry);
  } else {
    FView.lbAuthAfter().SetText("Stopped");
    FView.lbPop31After().SetText("Stopped");
  }
  FView.btnForceAuth().SetEnabled(FStarted);
  FView.btnForcePOP3().SetEnabled(FStarted);
  FView.btnGSMInReconnect().SetEnabled(FStarted);
  FView.btnGSMOutReconnect().SetEnabled(FStarted);
  // A forced SMS list is offered only when the modem is initialised and no list request is already
  // waiting.
  FView.btnForceGSMIn().SetEnabled(FStarted && !GSMInStat.SMSListSent && GSMInStat.Initialized);
  FView.RepaintStatusBar();
}

// The second one-second tick decides when an SMTP session starts. First comes the back-off, then
// missing settings, then a running session. After that, a queue shorter than SMTP_Min_Msg waits
// SMTP_Wait after it was last seen empty. Any session also waits SMTP_Delay after FLastSMTPSend.
void TServer::SMTPTimerTimer() {
  if (FUnderMaintenance) return;
  if (!FStarted || !SMTP) {
    FView.lbSMTPAfter().SetText("");
    return;
  }
  const TDateTime now = Now();
  const int count = SMTP->Count();
  if (count > 0) {
    FView.lbSMTP().SetText(QString::asprintf("Pending: %d", count));
  } else {
    FView.lbSMTP().SetText("Idle");
    FView.lbSMTPAfter().SetText("");
    // The collection wait counts from the last tick that saw an empty queue. For example, with
    // SMTP_Wait 60 and 2 messages queued below the minimum, the connect waits until 60 s after the
    // queue was last empty.
    FLastSMTPCountCheck = now;
  }
  if (FErroneousSMTP && MinutesBetween(now, FLastSMTPSend) > kSMTPBackOffMinutes) {
    FErroneousSMTP = false;
    FLastSMTPSend = now;
    // E-mails held back during the back-off are decided again; with nothing
    // else queued no session would start to do it.
    if (Links.MessengerReset) Links.MessengerReset();
  }
  // Missing SMTP settings are shown and flagged like a failed session. When the back-off clears
  // the flag, this check sets it again on the same tick, so the countdown just restarts.
  if (AppConfig.SMTP_User.Get().isEmpty() || AppConfig.SMTP_Pass.Get().isEmpty() ||
      AppConfig.SMTP_Host.Get().isEmpty() || FErroneousSMTP) {
    FView.lbSMTPAfter().SetText(
        "Erroneous SMTP! " +
        CountdownText(kSMTPBackOffSeconds - SecondsBetween(FLastSMTPSend, now)));
    FErroneousSMTP = true;
    return;
  }
  // A running session is left to send; no further connect is tried until it ends.
  if (SMTP->Connected()) {
    FView.lbSMTPAfter().SetText("Sent Messages: " + QString::number(SMTP->SendQueueCount()));
    return;
  }
  if (count <= 0) return;
  // Shared by both paths. Connecting also restarts the collection-wait clock, so the next small
  // batch waits its full SMTP_Wait again.
  const auto sessionDelay = [&] {
    if (SecondsBetween(now, FLastSMTPSend) > AppConfig.SMTP_Delay) {
      SMTP->Connect();
      FLastSMTPCountCheck = now;
    } else {
      FView.lbSMTPAfter().SetText(
          "Session Delay: " +
          CountdownText(AppConfig.SMTP_Delay - SecondsBetween(FLastSMTPSend, now)));
    }
  };
  if (count < AppConfig.SMTP_Min_Msg) {
    if (SecondsBetween(now, FLastSMTPCountCheck) > AppConfig.SMTP_Wait)
      sessionDelay();
    else
      FView.lbSMTPAfter().SetText(
          "Collection Wait: " +
          CountdownText(AppConfig.SMTP_Wait - SecondsBetween(FLastSMTPCountCheck, now)));
  } else {
    sessionDelay();
  }
}

// The buttons only move time stamps or drop links; the actual check or reconnect happens on the
// next refresh tick.
void TServer::ForceClick(TForceButton AButton) {
  if (!FStarted) return;
  switch (AButton) {
    case TForceButton::btnForceAuth:
      if (Links.AuthConnected && Links.AuthConnected()) return;
      FLastAuthCheck = 0;
      Log("Forced Refresh", {"AUTH", "General"});
      break;
    case TForceButton::btnForcePOP3:
      // Either idle box zeroes the shared stamp, so the next tick runs MailboxCheck for both
      // boxes. A box still connected is then left alone there.
      if (POP31 && !POP31->Connected()) {
        FLastEmailCheck = 0;
        Log("Forced Refresh", {"POP3 Pri", "General"});
      }
      if (POP32 && !POP32->Connected()) {
        FLastEmailCheck = 0;
        Log("Forced Refresh", {"POP3 Sec", "General"});
      }
      break;
    case TForceButton::btnGSMInReconnect:
      // ModemTick reconnects on a later tick, still subject to any back-off pause.
      if (GSMin) GSMin->Disconnect();
      Log("Forced Reconnect", {"GSM In", "General"});
      break;
    case TForceButton::btnForceGSMIn:
      // Has an effect only when no list request is outstanding, which is the condition under which
      // the button is enabled.
      GSMInStat.LastSMSListRequest = 0;
      Log("Forced Refresh", {"GSM In", "General"});
      break;
    case TForceButton::btnGSMOutReconnect:
      if (GSMout) GSMout->Disconnect();
      Log("Forced Reconnect", {"GSM Out", "General"});
      break;
  }
}

// Inactive overrides the queue text. While active, the lamp flips on every call. With an empty
// queue it is first forced off and then flipped on, so an idle active messenger shows the lamp on.
void TServer::MessengerStatus(bool AActive, int AQueueCount) {
  if (AQueueCount <= 0) {
    FView.lbMessengerStatus().SetText("Idle");
    FMessengerLamp = false;
  } else {
    FView.lbMessengerStatus().SetText(QString::asprintf("Processing Messages:%d", AQueueCount));
  }
  if (AActive) {
    // The lamp blinks once per status event.
    FMessengerLamp = !FMessengerLamp;
  } else {
    FView.lbMessengerStatus().SetText("Inactive");
    FMessengerLamp = false;
  }
  FView.diMessenger().SetOn(FMessengerLamp);
}
