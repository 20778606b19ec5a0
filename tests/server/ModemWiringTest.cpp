// The modems as the scheduler and the status handler drive them, against the
// modem simulator: the initialisation queued on every connect, errors that
// are tolerated or make the modem cycle, and SMS that survive a refusal and
// a reconnect.
#include "ServerRig.h"
#include "Simulator.h"

using namespace std::chrono_literals;

namespace {

class ModemWiring : public ServerRig {
protected:
  void SetUp() override {
    ServerRig::SetUp();
    std::string err;
    ASSERT_TRUE(SimIn.Start(&err)) << err;
    ASSERT_TRUE(SimOut.Start(&err)) << err;
    TConfigData& c = S->AppConfig;
    c.MAINT_DoClean = false;
    c.COM_IN.Set(QString::fromStdString(SimIn.PortName()));
    c.COM_OUT.Set(QString::fromStdString(SimOut.PortName()));
    // A short list of the operator's own, so the numbering is easy to read.
    for (int role : {cfgGSMInCommands, cfgGSMOutCommands}) {
      TDBConfig row(role);
      row.VBlob = "E0;1000;echo off\r\n+CMGF=1;1000;text mode\r\n+CSCS=\"IRA\";1000;charset\r\n";
      S->DBM()->WriteConfig(&row);
    }
    S->PopulateSettings();
    // The handler must not reach through S: a modem can still send while
    // the server is being destroyed (S already empty), e.g. while the
    // server waits for an earlier device's thread to end.
    TDevGSM* in = S->GSMin.get();
    for (TDevGSM* m : {in, S->GSMout.get()})
      m->SetOnBeforeSend(TGSMBeforeSendEvent::Keyed(this, [this, in](TDevGSM* dev, PGSMCommand c) {
        (dev == in ? SentIn : SentOut).push_back(c->UID);
      }));
    S->SetStarted(true);
  }
  void TearDown() override {
    S.reset();
    SimIn.Stop();
    SimOut.Stop();
  }

  // Ticks once a (manual) second while pred is false, serving the modem in
  // between; a disconnected modem is reconnected by the tick.
  bool Run(TDevGSM* modem, const std::function<bool()>& pred, int seconds = 40) {
    for (int i = 0; i < seconds; ++i) {
      if (PumpModem(modem, pred, 300ms)) return true;
      FClock.Advance(1000);
      S->RefreshTimerTimer();
    }
    return pred();
  }
  bool Idle(TDevGSM* modem) {
    return PumpModem(modem,
                     [&] { return modem->State() == gsmIdle && modem->CommandCount() == 0; });
  }
  static std::vector<int32_t> InitUIDs() { return {-1, -2, -3, 5, 1, 7, 8, 9, -1000}; }
  QStringList StatesLogged(const QString& channel) { return LogLines(channel).filter("State:"); }

  gsmsim::Simulator SimIn;
  gsmsim::Simulator SimOut;
  std::vector<int32_t> SentIn;
  std::vector<int32_t> SentOut;
};

TEST_F(ModemWiring, EveryConnectQueuesTheWholeInitialisation) {
  ASSERT_TRUE(Run(S->GSMin.get(), [&] { return S->GSMInStat.Initialized; }));
  EXPECT_EQ(SentIn, InitUIDs());
  EXPECT_TRUE(FView.F_diInitI.IsOn());
  EXPECT_TRUE(FView.F_dii0.IsOn());
  EXPECT_EQ(FView.F_lbInitI.Text(), "Initialized");
  EXPECT_EQ(FView.F_lbIMSIi.Text(), "IMSI: 001010123456789");
  EXPECT_TRUE(LogLines("GSM In").contains("Connected"));

  // A forced reconnect resets the poll state and runs it all again.
  SentIn.clear();
  ASSERT_TRUE(Idle(S->GSMin.get()));
  S->ForceClick(TServer::TForceButton::btnGSMInReconnect);
  ASSERT_TRUE(PumpModem(S->GSMin.get(), [&] { return !S->GSMInStat.Initialized; }));
  EXPECT_EQ(FView.F_lbInitI.Text(), "Not Initialized");
  EXPECT_FALSE(FView.F_diInitI.IsOn());
  EXPECT_EQ(S->GSMInStat.LastSMSListRequest, FClock.Now());
  ASSERT_TRUE(Run(S->GSMin.get(), [&] { return S->GSMInStat.Initialized; }));
  EXPECT_EQ(SentIn, InitUIDs());
}

TEST_F(ModemWiring, PollsFollowTheirIntervalsWithMarkers) {
  ASSERT_TRUE(Run(S->GSMin.get(), [&] { return S->GSMInStat.Initialized; }));
  ASSERT_TRUE(Idle(S->GSMin.get()));
  // Started: both times are "never", so the first tick after the
  // initialisation queues both polls, each with its marker.
  SentIn.clear();
  S->RefreshTimerTimer();
  EXPECT_FALSE(FView.F_btnForceGSMIn.IsEnabled());
  ASSERT_TRUE(PumpModem(S->GSMin.get(),
                        [&] { return !S->GSMInStat.StatusSent && !S->GSMInStat.SMSListSent; }));
  EXPECT_EQ(SentIn, (std::vector<int32_t>{4, -1001, 3, -1002}));
  S->RefreshTimerTimer();
  EXPECT_TRUE(FView.F_btnForceGSMIn.IsEnabled());

  // The status poll again only once more than GSM_STATUS_RECHECK seconds passed.
  SentIn.clear();
  const TDateTime last = S->GSMInStat.LastStatusRequest;
  FClock.SetNow(last + 5.0 / 86400);
  S->RefreshTimerTimer();
  EXPECT_FALSE(S->GSMInStat.StatusSent);
  FClock.SetNow(last + 6.0 / 86400);
  S->RefreshTimerTimer();
  EXPECT_TRUE(S->GSMInStat.StatusSent);
  ASSERT_TRUE(PumpModem(S->GSMin.get(), [&] { return !S->GSMInStat.StatusSent; }));
  EXPECT_EQ(SentIn, (std::vector<int32_t>{4, -1001}));

  // "Force Refresh" polls the SMS list on the next tick.
  S->ForceClick(TServer::TForceButton::btnForceGSMIn);
  S->RefreshTimerTimer();
  EXPECT_TRUE(S->GSMInStat.SMSListSent);
  EXPECT_FALSE(FView.F_btnForceGSMIn.IsEnabled());
  ASSERT_TRUE(PumpModem(S->GSMin.get(), [&] { return !S->GSMInStat.SMSListSent; }));
  EXPECT_EQ(std::vector<int32_t>(SentIn.begin() + 2, SentIn.end()),
            (std::vector<int32_t>{3, -1002}));
}

TEST_F(ModemWiring, AnErrorToAnIdentificationRequestIsTolerated) {
  SimIn.RefuseCommand("+GMM");
  ASSERT_TRUE(Run(S->GSMin.get(), [&] { return S->GSMInStat.Initialized; }));
  EXPECT_EQ(SentIn, InitUIDs());
  EXPECT_TRUE(StatesLogged("GSM In").isEmpty());
}

TEST_F(ModemWiring, AnErrorToCIMIMakesTheModemCycleUntilItIsAccepted) {
  SimIn.RefuseCommand("+CIMI");
  // Two full cycles: error, disconnect, reconnect, the whole list again.
  ASSERT_TRUE(Run(S->GSMin.get(), [&] { return StatesLogged("GSM In").size() >= 2; }));
  EXPECT_FALSE(S->GSMInStat.Initialized);
  EXPECT_EQ(StatesLogged("GSM In").first(), "State:Error");
  const std::vector<int32_t> cycle{-1, -2, -3, 5};
  ASSERT_GE(SentIn.size(), 8u);
  EXPECT_EQ(std::vector<int32_t>(SentIn.begin(), SentIn.begin() + 4), cycle);
  EXPECT_EQ(std::vector<int32_t>(SentIn.begin() + 4, SentIn.begin() + 8), cycle);

  SimIn.AcceptCommand("+CIMI");
  ASSERT_TRUE(Run(
      S->GSMin.get(), [&] { return S->GSMInStat.Initialized; }, 120));
}

TEST_F(ModemWiring, ARefusedSMSNeitherHoldsBackTheOthersNorVanishes) {
  ASSERT_TRUE(Run(S->GSMout.get(), [&] { return S->GSMOutStat.Initialized; }));
  ASSERT_TRUE(Idle(S->GSMout.get()));
  gsmsim::Fault refuse;
  refuse.kind = gsmsim::FaultKind::ErrorAnswer;
  refuse.command = "+CMGS=\"+4917000002\"";
  refuse.code = 500;
  refuse.times = -1;
  SimOut.AddFault(refuse);
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(S->QueueSMS(S->GSMout.get(), "+491700000" + QByteArray::number(i),
                            "alarm " + QByteArray::number(i), i, 10 + i));

  ASSERT_TRUE(Run(
      S->GSMout.get(), [&] { return S->UnconfirmedSMSCount() == 0; }, 60));
  ASSERT_TRUE(SimOut.WaitForSent(2, 1000ms));
  const auto sent = SimOut.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].number, "+4917000001");
  EXPECT_EQ(sent[1].number, "+4917000003");
  EXPECT_EQ(sent[1].text, "alarm 3");
  const QStringList w = LogLines("Warnings");
  ASSERT_EQ(w.size(), 1) << w.join('\n').toStdString();
  EXPECT_TRUE(w[0].startsWith("SMS to +4917000002 for message 12 not sent after 3 tries"))
      << w[0].toStdString();
  EXPECT_EQ(LogLines("GSM Out").filter("refused").size(), 2);
  // Given up and reported: no message waits for any of them any more.
  for (int32_t msg : {11, 12, 13}) EXPECT_EQ(S->UnconfirmedNotifications(msg), 0) << msg;
}

TEST_F(ModemWiring, MessagesHeldBackForGsmOutAreReleasedWhenItIsInitialised) {
  // GSM In stays away, so only GSM Out comes up.
  S->AppConfig.COM_IN.Set(QString("nvnone0"));
  S->PopulateSettings();
  // An alarm SMS the messenger decided after the connect's reset, while the
  // modem was still being initialised: held back for want of the service.
  TCustomMessage held(mtSMS);
  held.LoadFromString("15/02/12,07:40:00+04,SN100\r\n\r\n+4917000001\r\nLOW:\nFREQ:98.50MHz");
  held.Status = msNoService;
  S->Links.MessengerReset = [&] {
    S->MessengerResetStatus(msNoService, msNew);
    if (held.ID == 0 && FView.F_dio0.IsOn() && !S->GSMOutStat.Initialized)
      S->DBM()->AddMessage(&held);
  };
  ASSERT_TRUE(Run(S->GSMout.get(), [&] { return S->GSMOutStat.Initialized; }));
  ASSERT_GT(held.ID, 0);
  EXPECT_EQ(StoredRow(held.ID).MSTATUS, msNew);
}

// SMS handed to a modem and never confirmed, when the program closes: the
// operator is told, and their messages, still msSending, are sent again at
// the next start.
TEST_F(ModemWiring, SMSUnconfirmedAtShutdownAreReportedAndTheirMessagesSentAgain) {
  // No tick has connected the modems: nothing can confirm the SMS. The
  // messages are stored as the notification step left them.
  TCustomMessage alarm(mtSMS);
  alarm.LoadFromString("15/02/12,07:40:00+04,SN100\r\n\r\n+4917000001\r\nLOW:\nFREQ:98.50MHz");
  alarm.Status = msSending;
  S->DBM()->AddMessage(&alarm);
  TCustomMessage request(mtSMS);
  request.LoadFromString("15/02/12,07:41:00+04,\r\n\r\n+4915100000001\r\nLISTEN 98.50 North");
  request.Status = msSending;
  S->DBM()->AddMessage(&request);
  ASSERT_TRUE(S->QueueSMS(S->GSMout.get(), "+4915100000001", "North\nLOW:", 1, alarm.ID));
  ASSERT_TRUE(S->QueueSMS(S->GSMout.get(), "+4915100000002", "North\nLOW:", 2, alarm.ID));
  ASSERT_TRUE(S->QueueSMS(S->GSMin.get(), "+4917000001", "North\n:LISTEN 98.50", 3, request.ID));

  S->CleanUp();
  const QStringList out = LogLines("GSM Out").filter("not confirmed");
  ASSERT_EQ(out.size(), 2) << LogLines("GSM Out").join('\n').toStdString();
  EXPECT_EQ(out[0], QString("SMS to +4915100000001 for message %1 not confirmed by the modem at "
                            "shutdown; the message is sent again at the next start")
                        .arg(alarm.ID));
  EXPECT_EQ(LogLines("GSM In").filter("not confirmed").size(), 1);
  EXPECT_EQ(LogLines("Warnings").filter("not confirmed").size(), 3);

  TDBM store(FTmp.Path());
  const struct {
    int32_t ID;
    const char* What;
  } messages[] = {{alarm.ID, "alarm"}, {request.ID, "request"}};
  for (const auto& m : messages) {
    TMessageFilter one;
    one.ID = m.ID;
    const auto rows = store.QueryMessages(one);
    ASSERT_EQ(rows.size(), 1u) << m.What;
    // The start sets it back to msNew.
    EXPECT_EQ(rows[0].MSTATUS, msSending) << m.What;
    // A request is judged again as the SMS it came in as.
    EXPECT_EQ(rows[0].MTYPE, mtSMS) << m.What;
  }
}

}  // namespace
