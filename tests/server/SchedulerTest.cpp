// The scheduler headless on the manual clock: what the first tick after a
// start does, the strictly-greater comparisons, the SMTP session rules and
// back-off, the countdown texts, the force buttons and the modem back-off.
#include <QCoreApplication>
#include <map>

#include "ServerRig.h"
#include "_conn/ConnCOM.h"
#include "support/TestNames.h"

namespace {

// r is a signed number of seconds and text is the string CountdownText must give for it.
struct CountdownCase {
  int64_t r;
  const char* text;
};

class Countdown : public ::testing::TestWithParam<CountdownCase> {};

// Worked cases: 90061 is 86400 + 3661, so it shows 01:01:01; -1 becomes 86399 (23:59:59), and
// -86401 wraps to the same value, so counts past zero read as time left in the day.
TEST_P(Countdown, WrapsAtTwentyFourHoursBothWays) {
  EXPECT_EQ(TServer::CountdownText(GetParam().r), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Countdown,
    ::testing::Values(CountdownCase{0, "00:00:00"}, CountdownCase{1800, "00:30:00"},
                      CountdownCase{90061, "01:01:01"}, CountdownCase{86400, "00:00:00"},
                      CountdownCase{-1, "23:59:59"}, CountdownCase{-5, "23:59:55"},
                      CountdownCase{-86401, "23:59:59"}));

// ComSpeed indexes a speed table that runs from 0 (75) to 11 (115200); any other index gives 9600
// and sets valid to false, even right after a call that set it to true.
TEST(ComSpeed, TableIndexOrDefaultWithWarning) {
  bool valid = false;
  EXPECT_EQ(TServer::ComSpeed(0, &valid), 75);
  EXPECT_TRUE(valid);
  EXPECT_EQ(TServer::ComSpeed(11, &valid), 115200);
  EXPECT_TRUE(valid);
  for (int32_t bad : {-1, 12, 1000}) {
    EXPECT_EQ(TServer::ComSpeed(bad, &valid), 9600) << bad;
    EXPECT_FALSE(valid);
  }
}

// A server whose services point nowhere: the devices are asked to connect,
// which is what the tests watch (OnDeviceAction runs on the caller's thread).
class Scheduler : public ServerRig {
protected:
  // The base setup runs first. The settings below only take effect through the PopulateSettings
  // call at the end. MAINT_DoClean is off, so scheduled maintenance stays out of the timer ticks.
  // SMTP_Min_Msg 5 and Wait and Delay of 20 s are the numbers the SMTP tests count against.
  void SetUp() override {
    ServerRig::SetUp();
    TConfigData& c = S->AppConfig;
    c.MAINT_DoClean = false;
    c.POP31_User = TShortString<128>::Of("pri@example.org");
    c.POP31_Pass = TShortString<128>::Of("secret1");
    c.POP31_Host = TShortString<128>::Of("127.0.0.1");
    c.POP31_Port = 1;
    c.POP32_User = TShortString<128>::Of("sec@example.org");
    c.POP32_Pass = TShortString<128>::Of("secret2");
    c.POP32_Host = TShortString<128>::Of("127.0.0.1");
    c.POP32_Port = 1;
    c.SMTP_User = TShortString<128>::Of("server@example.org");
    c.SMTP_Pass = TShortString<128>::Of("secret3");
    c.SMTP_Host = TShortString<128>::Of("127.0.0.1");
    c.SMTP_Port = 1;
    c.SMTP_Min_Msg = 5;
    c.SMTP_Wait = 20;
    c.SMTP_Delay = 20;
    c.COM_IN = TShortString<10>::Of("nvnone0");
    c.COM_OUT = TShortString<10>::Of("nvnone1");
    S->PopulateSettings();
    // The directory links are replaced, so a test can count directory requests and choose what the
    // connected check answers.
    S->Links.AuthRequestDirectory = [this] { ++AuthRequests; };
    S->Links.AuthConnected = [this] { return AuthConnected; };
    // All five devices share one handler that counts only daBeforeConnect, so Connects records
    // attempts to connect, whether or not they succeed.
    for (TCustomDevice* d :
         {static_cast<TCustomDevice*>(S->POP31.get()), static_cast<TCustomDevice*>(S->POP32.get()),
          static_cast<TCustomDevice*>(S->SMTP.get()), static_cast<TCustomDevice*>(S->GSMin.get()),
          static_cast<TCustomDevice*>(S->GSMout.get())})
      d->SetOnDeviceAction(TDeviceActionEvent::Keyed(this, [this](TCustomDevice* dev, TdAction a) {
        if (a == daBeforeConnect) ++Connects[dev];
      }));
  }

  // One second passes, then both timers tick.
  void Second(int n = 1) {
    // The manual clock moves 1000 ms before each pair of timer calls, so both timers see the new
    // time, with the refresh timer always running first.
    for (int i = 0; i < n; ++i) {
      FClock.Advance(1000);
      S->RefreshTimerTimer();
      S->SMTPTimerTimer();
    }
  }
  void QueueEmails(int n) {
    for (int i = 0; i < n; ++i) {
      // IDs start at 100 and go up by one, so the messages in one batch are distinct; the queue
      // takes ownership.
      auto m = std::make_unique<TsmtpMSG>();
      m->mID = 100 + i;
      m->hTo = "user@example.org";
      S->SMTP->PushMessage(std::move(m));
    }
  }
  // operator[] gives 0 for a device that never connected.
  int ConnectsOf(TCustomDevice* d) { return Connects[d]; }

  int AuthRequests = 0;
  bool AuthConnected = false;
  std::map<TCustomDevice*, int> Connects;
};

// Before the start, the labels read "Stopped" and the force button is off; the first tick after
// the start does all the checks at once.
TEST_F(Scheduler, FirstTickAfterStartRequestsChecksAndConnects) {
  S->RefreshTimerTimer();
  EXPECT_EQ(AuthRequests, 0);
  EXPECT_EQ(FView.F_lbAuthAfter.Text(), "Stopped");
  EXPECT_EQ(FView.F_lbPop31After.Text(), "Stopped");
  EXPECT_FALSE(FView.F_btnForceAuth.IsEnabled());

  S->SetStarted(true);
  EXPECT_EQ(AuthRequests, 0);  // nothing connects at the start itself
  EXPECT_TRUE(Connects.empty());
  Second();
  EXPECT_EQ(AuthRequests, 1);
  EXPECT_EQ(ConnectsOf(S->POP31.get()), 1);
  EXPECT_EQ(ConnectsOf(S->POP32.get()), 1);
  EXPECT_EQ(ConnectsOf(S->GSMin.get()), 1);
  EXPECT_EQ(ConnectsOf(S->GSMout.get()), 1);
  // The first tick stamps the e-mail check with the clock's current time.
  EXPECT_EQ(S->LastEmailCheck(), FClock.Now());
  // Both countdowns start at their full intervals: 1800 s for the directory and 30 s for the
  // mailboxes.
  EXPECT_EQ(FView.F_lbAuthAfter.Text(), "00:30:00");
  EXPECT_EQ(FView.F_lbPop31After.Text(), "00:00:30");
  for (IViewButton* b : {&FView.btnForceAuth(), &FView.btnForcePOP3(), &FView.btnGSMInReconnect(),
                         &FView.btnGSMOutReconnect()})
    EXPECT_TRUE(b->IsEnabled());
  EXPECT_FALSE(FView.F_btnForceGSMIn.IsEnabled());  // not initialised
}

TEST_F(Scheduler, IntervalsCompareStrictlyGreater) {
  S->SetStarted(true);
  Second();
  ASSERT_EQ(AuthRequests, 1);
  const int pop = ConnectsOf(S->POP31.get());
  // The POP3 check ran at t=1 and the clock is now at t=32. Reaching exactly 30 s leaves the label
  // at zero without connecting; only the next second, with 31 s elapsed, triggers the check.
  Second(30);  // exactly POP3_RECHECK
  EXPECT_EQ(ConnectsOf(S->POP31.get()), pop);
  EXPECT_EQ(FView.F_lbPop31After.Text(), "00:00:00");
  Second();
  EXPECT_EQ(ConnectsOf(S->POP31.get()), pop + 1);

  // The directory request was at t=1 and the clock is at t=32, so moving 1769 s puts 1800 s since
  // the request; no request yet, and the next second sends one.
  FClock.AdvanceSeconds(1800 - 31);  // exactly AUTH_RECHECK after the request
  S->RefreshTimerTimer();
  EXPECT_EQ(AuthRequests, 1);
  EXPECT_EQ(FView.F_lbAuthAfter.Text(), "00:00:00");
  Second();
  EXPECT_EQ(AuthRequests, 2);
}

TEST_F(Scheduler, NoMailboxConfiguredIsSaidSo) {
  // A missing host on the primary mailbox and a missing password on the secondary are each enough
  // to stop that mailbox from connecting.
  S->AppConfig.POP31_Host = TShortString<128>::Of("");
  S->AppConfig.POP32_Pass = TShortString<128>::Of("");
  S->SetStarted(true);
  Second(3);
  EXPECT_EQ(ConnectsOf(S->POP31.get()), 0);
  EXPECT_EQ(ConnectsOf(S->POP32.get()), 0);
  EXPECT_EQ(FView.F_lbPop31After.Text(), "No mailbox configured");
  // Forcing a refresh does not get past the missing settings.
  S->ForceClick(TServer::TForceButton::btnForcePOP3);
  Second();
  EXPECT_EQ(FView.F_lbPop31After.Text(), "No mailbox configured");
}

TEST_F(Scheduler, FourEmailsWaitForCompanyFiveGoAtOnce) {
  S->SetStarted(true);
  Second(100);  // the queue is seen empty, the last session long ago
  const TDateTime empty = FClock.Now();
  QueueEmails(4);
  // Called without moving the clock, so the collection wait shows its full 20 s.
  S->SMTPTimerTimer();
  EXPECT_EQ(FView.F_lbSMTP.Text(), "Pending: 4");
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Collection Wait: 00:00:20");
  // With 20 s elapsed, equal to SMTP_Wait, there is no session; the 21st second starts one.
  Second(20);
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 0);
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Collection Wait: 00:00:00");
  Second();
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 1);
  // The count check is stamped at the tick that started the session, 21 s after the queue was seen
  // empty.
  EXPECT_EQ(SecondsBetween(empty, S->LastSMTPCountCheck()), 21);

  // A fifth joins the four: the next session waits only for the delay
  // after the last session end.
  QueueEmails(1);
  // An empty list of sent messages is enough to mark the session end at the current time.
  S->SMTPMessagesSent(S->SMTP.get(), {});  // a session ended now
  Second();
  // The label shows the 20 s delay minus the one second that passed since the session end.
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Session Delay: 00:00:19");
  Second(19);
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 1);
  Second();
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 2);
}

// Five messages meet SMTP_Min_Msg, so the collection wait is skipped and the next tick connects.
TEST_F(Scheduler, FiveEmailsStartASessionOnTheNextTick) {
  S->SetStarted(true);
  Second(100);
  QueueEmails(5);
  Second();
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 1);
}

TEST_F(Scheduler, RefusedSMTPBacksOffSixteenMinutesAndRecovers) {
  S->SetStarted(true);
  int resets = 0;
  S->Links.MessengerReset = [&] { ++resets; };
  const TDateTime start = FClock.Now();
  QueueEmails(5);
  // Even with five messages queued at the start, no session begins until the 21st second.
  Second(20);
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 0);
  Second();
  ASSERT_EQ(ConnectsOf(S->SMTP.get()), 1);
  // A refused connection sets the erroneous flag and logs the status on the SMTP tab.
  S->DeviceStatus(S->SMTP.get(), stConnectionRefused);
  EXPECT_TRUE(S->ErroneousSMTP());
  EXPECT_EQ(LogLines("SMTP").last(), "Connection Refused");
  Second();
  // The clock is at 22 s, and 900 - 22 = 878 s, which is 14:38.
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Erroneous SMTP! 00:14:38");  // from the start
  // TDateTime counts days, so seconds are divided by 86400.
  FClock.SetNow(start + 900.0 / 86400);
  S->SMTPTimerTimer();
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Erroneous SMTP! 00:00:00");
  FClock.SetNow(start + 959.0 / 86400);
  S->SMTPTimerTimer();
  // At 959 s the countdown is -59 s and wraps to 23:59:01, yet the flag stays set and no new
  // attempt is made.
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Erroneous SMTP! 23:59:01");
  EXPECT_TRUE(S->ErroneousSMTP());
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 1);

  EXPECT_EQ(resets, 0);
  FClock.SetNow(start + 960.0 / 86400);  // 16 whole minutes
  S->SMTPTimerTimer();
  EXPECT_FALSE(S->ErroneousSMTP());
  // The e-mails held back meanwhile are decided again, even with nothing
  // queued that would start a session.
  EXPECT_EQ(resets, 1);
  // After the back-off ends, the session delay counts its full 20 s from that moment.
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Session Delay: 00:00:20");
  Second(20);
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 1);
  Second();
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 2);

  // Refused again, then a connection clears the flag at once.
  S->DeviceStatus(S->SMTP.get(), stUnableToConnect);
  EXPECT_TRUE(S->ErroneousSMTP());
  // Only a successful connection clears the flag, and it also turns the SMTP lamp on.
  S->DeviceStatus(S->SMTP.get(), stConnected);
  EXPECT_FALSE(S->ErroneousSMTP());
  EXPECT_TRUE(FView.F_diSMTP.IsOn());
  // A plain disconnect leaves the flag alone.
  S->DeviceStatus(S->SMTP.get(), stDisconnected);
  EXPECT_FALSE(S->ErroneousSMTP());
  EXPECT_FALSE(FView.F_diSMTP.IsOn());
}

TEST_F(Scheduler, ErroneousStateInTheCommandTraceStartsTheBackOff) {
  S->SetStarted(true);
  // Reporting the smtpErroneous state with a command sets the flag. The log gets the state line
  // first and then the command line.
  S->SMTPCommand(S->SMTP.get(), "NOOP", false, smtpErroneous);
  EXPECT_TRUE(S->ErroneousSMTP());
  EXPECT_EQ(LogLines("SMTP"), (QStringList{"State Req:Erroneous", ">>>NOOP"}));
}

TEST_F(Scheduler, AnEmailRefusedForGoodIsReportedWithItsUserAndMessage) {
  TsmtpMSG m;
  m.mID = 42;
  m.uName = "Jane";
  m.hTo = "jane@x.test";
  // The refusal text is the fourth argument. The line gives the message ID, the recipient and the
  // user name in parentheses, and it goes to both the Warnings tab and the SMTP tab.
  S->SMTPMessageRefused(S->SMTP.get(), &m, "", "554 5.7.1 rejected");
  const QString line = "E-mail for message 42 to jane@x.test (Jane) refused: 554 5.7.1 rejected";
  EXPECT_EQ(LogLines("Warnings"), QStringList{line});
  EXPECT_TRUE(LogLines("SMTP").contains(line));
}

TEST_F(Scheduler, IncompleteSMTPAccountNeverStartsASession) {
  S->AppConfig.SMTP_Pass = TShortString<128>::Of("");
  S->SetStarted(true);
  QueueEmails(5);
  // No attempt is made at all, yet the flag is set. The label shows 900 - 60 = 840 s, which is
  // 14:00.
  Second(60);
  EXPECT_EQ(ConnectsOf(S->SMTP.get()), 0);
  EXPECT_TRUE(S->ErroneousSMTP());
  EXPECT_EQ(FView.F_lbSMTPAfter.Text(), "Erroneous SMTP! 00:14:00");
}

TEST_F(Scheduler, ForceButtons) {
  // Stopped: nothing at all.
  S->ForceClick(TServer::TForceButton::btnForceAuth);
  S->ForceClick(TServer::TForceButton::btnGSMInReconnect);
  EXPECT_TRUE(LogLines("General").isEmpty());

  S->SetStarted(true);
  // Forty seconds have passed since the start, so the first directory request is done and the
  // mailbox countdown has already run out once.
  Second(40);
  ASSERT_EQ(AuthRequests, 1);
  // The directory client still connected: not even a log line.
  AuthConnected = true;
  S->ForceClick(TServer::TForceButton::btnForceAuth);
  EXPECT_FALSE(LogLines("General").contains("Forced Refresh"));
  AuthConnected = false;
  S->ForceClick(TServer::TForceButton::btnForceAuth);
  // The click resets the last directory check to zero, so the next tick treats the interval as
  // over and sends a new request.
  EXPECT_EQ(S->LastAuthCheck(), 0);
  EXPECT_EQ(LogLines("AUTH"), QStringList{"Forced Refresh"});
  Second();
  EXPECT_EQ(AuthRequests, 2);

  const int pop = ConnectsOf(S->POP31.get());
  S->ForceClick(TServer::TForceButton::btnForcePOP3);
  EXPECT_EQ(LogLines("POP3 Pri").last(), "Forced Refresh");
  EXPECT_EQ(LogLines("POP3 Sec").last(), "Forced Refresh");
  Second();
  EXPECT_EQ(ConnectsOf(S->POP31.get()), pop + 1);

  // The request time is set to now so that the reset to zero can be seen.
  S->GSMInStat.LastSMSListRequest = FClock.Now();
  S->ForceClick(TServer::TForceButton::btnForceGSMIn);
  EXPECT_EQ(S->GSMInStat.LastSMSListRequest, 0);
  S->ForceClick(TServer::TForceButton::btnGSMInReconnect);
  S->ForceClick(TServer::TForceButton::btnGSMOutReconnect);
  EXPECT_TRUE(LogLines("GSM In").contains("Forced Reconnect"));
  EXPECT_TRUE(LogLines("GSM Out").contains("Forced Reconnect"));
  // Four refreshes reach the General tab: the directory, both mailboxes and GSM In. The ignored
  // click while still connected and the clicks before the start add nothing.
  EXPECT_EQ(LogLines("General").count("Forced Refresh"), 4);
  EXPECT_EQ(LogLines("General").count("Forced Reconnect"), 2);
}

TEST_F(Scheduler, StartResetsSendingMessagesAndStopClearsTheDisplays) {
  TCustomMessage m(mtEmail);
  m.LoadFromString("Subject: x\r\n\r\nSN100\r\nALARM");
  m.Status = msSending;
  S->DBM()->AddMessage(&m);
  int resets = 0, deactivations = 0;
  S->Links.MessengerReset = [&] { ++resets; };
  S->Links.MessengerDeactivate = [&] { ++deactivations; };
  QueueEmails(2);  // left from before the stop: stored as msSending
  TCustomMessage alarm(mtSMS);
  alarm.LoadFromString("15/02/12,07:40:00+04,SN100\r\n\r\n+4917000001\r\nLOW:\nFREQ:98.50MHz");
  alarm.Status = msSending;
  S->DBM()->AddMessage(&alarm);
  // Reference 41 ties the queued SMS to the alarm's stored ID.
  ASSERT_TRUE(S->QueueSMS(S->GSMout.get(), "+4915100000001", "LOW:", 41, alarm.ID));
  S->SetStarted(true);
  // Starting puts msSending rows back to msNew, drops the SMTP queue and resets the messenger
  // once.
  EXPECT_EQ(StoredRow(m.ID).MSTATUS, msNew);
  EXPECT_EQ(S->SMTP->Count(), 0);
  EXPECT_EQ(resets, 1);
  // The SMS goes again with its message: the modem no longer holds the old
  // one, and a late answer to it changes nothing.
  EXPECT_EQ(StoredRow(alarm.ID).MSTATUS, msNew);
  TSimpleSMS held;
  EXPECT_FALSE(S->GSMout->PendingSMS(41, held));
  EXPECT_EQ(S->UnconfirmedSMSCount(), 0);
  // A confirmation for the dropped reference no longer changes the alarm's status.
  S->SMSConfirmed(41);
  EXPECT_EQ(StoredRow(alarm.ID).MSTATUS, msNew);

  FView.F_lbIMSIi.SetText("IMSI: 1");
  FView.F_ggSTRo.SetValue(20);
  // A device is added so the test can see that stopping clears the device manager.
  S->DMgr.AddDevice(3);
  S->SetStarted(false);
  EXPECT_EQ(deactivations, 1);
  EXPECT_EQ(FView.F_lbIMSIi.Text(), "IMSI:");
  EXPECT_EQ(FView.F_lbInitO.Text(), "Not Initialized");
  EXPECT_EQ(FView.F_ggSTRo.Value(), 0);
  EXPECT_EQ(S->DMgr.Count(), 0);
}

TEST_F(Scheduler, MessengerLampBlinksWhileActive) {
  S->MessengerStatus(true, 3);
  EXPECT_EQ(FView.F_lbMessengerStatus.Text(), "Processing Messages:3");
  // Each active status call flips the lamp, so the test compares against the first state rather
  // than a fixed value.
  const bool first = FView.F_diMessenger.IsOn();
  S->MessengerStatus(true, 2);
  EXPECT_NE(FView.F_diMessenger.IsOn(), first);
  S->MessengerStatus(false, 0);
  EXPECT_EQ(FView.F_lbMessengerStatus.Text(), "Inactive");
  EXPECT_FALSE(FView.F_diMessenger.IsOn());
  // Active with zero messages reads "Idle", not a count.
  S->MessengerStatus(true, 0);
  EXPECT_EQ(FView.F_lbMessengerStatus.Text(), "Idle");
}

TEST_F(Scheduler, SpeedOutsideTheTableFallsBackWithAWarning) {
  // Index 14 is outside the 0 to 11 table, so the settings step warns once and uses 9600.
  S->AppConfig.COM_OUT_SPEED = 14;
  S->PopulateSettings();
  const QStringList w = LogLines("Warnings");
  ASSERT_EQ(w.size(), 1);
  EXPECT_EQ(w[0], "GSM Out: COM_OUT_SPEED 14 is not a known speed; 9600 bps is used");
  // The GSM Out connection is a TConnCOM here, so its speed can be read back directly.
  auto* com = static_cast<TConnCOM*>(S->GSMout->Conn());
  EXPECT_EQ(com->Speed(), 9600);
}

TEST_F(Scheduler, AModemThatNeverComesUpIsTriedLessOftenWithOneWarning) {
  S->SetStarted(true);
  std::vector<int> connectSeconds;
  for (int s = 1; s <= 240; ++s) {
    const int before = ConnectsOf(S->GSMin.get());
    Second();
    // Let the refused attempt report itself.
    QCoreApplication::processEvents();
    // Records the second of each new connect attempt, so gaps between entries are the pauses
    // between tries.
    if (ConnectsOf(S->GSMin.get()) > before) connectSeconds.push_back(s);
  }
  // Every second at first, then pauses growing to a minute.
  ASSERT_GE(connectSeconds.size(), 6u);
  EXPECT_EQ(connectSeconds[1] - connectSeconds[0], 1);
  EXPECT_EQ(connectSeconds[2] - connectSeconds[1], 1);
  int longest = 0;
  for (size_t i = 1; i < connectSeconds.size(); ++i)
    longest = std::max(longest, connectSeconds[i] - connectSeconds[i - 1]);
  // The longest pause lies between 32 and 61 s, and fewer than 20 tries fit into 240 s.
  EXPECT_GE(longest, 32);
  EXPECT_LE(longest, 61);
  EXPECT_LT(connectSeconds.size(), 20u);
  const QStringList w = LogLines("Warnings");
  // Repeated failures give a single warning, not one per try.
  EXPECT_EQ(w.filter("GSM In: initialisation failed").size(), 1);
}

}  // namespace
