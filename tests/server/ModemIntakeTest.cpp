// Intake and notification SMS through the server's own modem devices against
// the modem simulator: listing, deletion, and the character set each modem
// was told to use.
#include <chrono>

#include "ServerRig.h"
#include "Simulator.h"
#include "_conn/ConnCOM.h"
#include "server/util/MainThread.h"

using namespace std::chrono_literals;

namespace {

const char* kScts = "15/02/12,07:40:00+04";

class ModemIntake : public ServerRig {
protected:
  void SetUp() override {
    ServerRig::SetUp();
    std::string err;
    ASSERT_TRUE(SimIn.Start(&err)) << err;
    ASSERT_TRUE(SimOut.Start(&err)) << err;
    TDev* d = S->DMgr.AddDevice(7);
    d->SERIAL = "SN100";
    d->GSM = "+4917000001";
  }
  void TearDown() override {
    S.reset();
    SimIn.Stop();
    SimOut.Stop();
  }

  // Stores the command list both modems are initialised with.
  void StoreModemCommands(const QString& charset) {
    QByteArray list(DefaultGSMCommands);
    if (!charset.isEmpty()) list.replace("\"PCCP437\"", "\"" + charset.toLatin1() + "\"");
    for (int role : {cfgGSMInCommands, cfgGSMOutCommands}) {
      TDBConfig c(role);
      c.VBlob = list;
      S->DBM()->WriteConfig(&c);
    }
  }

  // Connects the modem to its simulator and runs the stored initialisation
  // list to the marker, as the connect handling does.
  void Bring(TDevGSM* modem, gsmsim::Simulator& sim) {
    static_cast<TConnCOM*>(modem->Conn())
        ->SetProperties({QString::fromStdString(sim.PortName()), "30000", "0", "3", "0", "0", "0",
                         "0", "9600"});
    modem->SetSilent(false);
    modem->Connect();
    ASSERT_TRUE(MainThread::WaitUntil([&] { return modem->Connected(); }, 3000ms));
    TGSMCommandList init = S->ModemInitCommands(modem == S->GSMin.get());
    for (size_t i = 0; i < init.size(); ++i) {
      init[i]->UID = -static_cast<int32_t>(i + 1);
      init[i]->CT = ctSET;
    }
    modem->AddCommands(init);
    modem->AddCommand(-1000, ctSYS, 0, QByteArray(), false);
    TGSMStatusRec& stat = modem == S->GSMin.get() ? S->GSMInStat : S->GSMOutStat;
    ASSERT_TRUE(Pump(modem, [&] { return stat.Initialized; }));
  }

  // One SMS check as the scheduler queues it; true once its marker ran.
  bool ListOnce() {
    S->GSMInStat.SMSListSent = true;
    S->GSMin->AddCommand(3, ctREQ, 0, QByteArray("+CMGL=\"ALL\""), false);
    S->GSMin->AddCommand(-1002, ctSYS, 0, QByteArray(), false);
    // The deletions queued by intake run after the marker.
    return Pump(S->GSMin.get(), [&] { return !S->GSMInStat.SMSListSent; }) &&
           Pump(S->GSMin.get(),
                [&] { return S->GSMin->State() == gsmIdle && S->GSMin->CommandCount() == 0; });
  }

  // Waits (serving hand-overs) for pred; whenever the driver waits to
  // transmit, the manual clock moves just past the frame delay, never
  // further, so no answer time-out fires by accident.
  bool Pump(TDevGSM* modem, const std::function<bool()>& pred,
            std::chrono::milliseconds limit = 8000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (MainThread::WaitUntil(pred, 5ms)) return true;
      const TGSMState s = modem->State();
      if (s == gsmWaitRequest || s == gsmWaitRequestData) {
        const uint64_t due = modem->LastSend() + static_cast<uint64_t>(modem->FrameDelay()) + 1;
        const uint64_t now = FClock.TickMs();
        if (due > now) FClock.Advance(due - now);
        modem->Wake();
      }
    }
    return pred();
  }

  std::vector<std::string> Deletions() const {
    std::vector<std::string> out;
    for (const std::string& c : SimIn.CommandLog())
      if (c.rfind("+CMGD=", 0) == 0) out.push_back(c);
    return out;
  }

  gsmsim::Simulator SimIn;
  gsmsim::Simulator SimOut;
};

TEST_F(ModemIntake, TwoListedSMSAreStoredAndBothDeletedByTheirIndex) {
  StoreModemCommands({});
  SimIn.AddIncomingSms("+4917000001", "ALARM:\n12.02.15 07:40:00\nFREQ:98.50MHz", kScts);
  SimIn.AddIncomingSms("+4917999999", "Hello", kScts);
  Bring(S->GSMin.get(), SimIn);
  ASSERT_TRUE(ListOnce());

  const auto rows = Stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].MHEADERS, QString(kScts) + ",SN100");
  EXPECT_EQ(rows[0].MCONTENT, "+4917000001\r\nALARM:\n12.02.15 07:40:00\nFREQ:98.50MHz");
  EXPECT_EQ(rows[1].MHEADERS, QString(kScts) + ",");
  EXPECT_EQ(Deletions(), (std::vector<std::string>{"+CMGD=1", "+CMGD=2"}));
  EXPECT_TRUE(SimIn.StoredMessages().empty());
  EXPECT_EQ(FView.F_lbSMSIncIn.Text(), "SMS IN: 2");
}

TEST_F(ModemIntake, AnSMSLeavesTheModemOnlyOnceStored) {
  StoreModemCommands({});
  SimIn.AddIncomingSms("+4917000001", "ALARM:\nLow", kScts);
  Bring(S->GSMin.get(), SimIn);

  Store->FailAdd = true;
  ASSERT_TRUE(ListOnce());
  EXPECT_TRUE(Deletions().empty());
  EXPECT_EQ(SimIn.StoredMessages().size(), 1u);
  EXPECT_EQ(LogLines("Warnings").size(), 1);

  Store->FailAdd = false;
  ASSERT_TRUE(ListOnce());
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Deletions(), std::vector<std::string>{"+CMGD=1"});
  EXPECT_TRUE(SimIn.StoredMessages().empty());
}

struct TSetCase {
  const char* name;
  const char* cscs;  // empty: the built-in list (PCCP437)
  const char* text;  // UTF-8, both ways
};

class ModemCharsets : public ModemIntake, public ::testing::WithParamInterface<TSetCase> {};

TEST_P(ModemCharsets, ListedAndSentTextsKeepTheirLetters) {
  const TSetCase& c = GetParam();
  StoreModemCommands(QString::fromLatin1(c.cscs));
  const QString text = QString::fromUtf8(c.text);

  // In: the listed SMS is stored with its letters.
  SimIn.AddIncomingSms("+4917999999", c.text, kScts);
  Bring(S->GSMin.get(), SimIn);
  EXPECT_EQ(SimIn.Settings().cscs, *c.cscs ? std::string(c.cscs) : std::string("PCCP437"));
  ASSERT_TRUE(ListOnce());
  ASSERT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Stored()[0].MCONTENT, "+4917999999\r\n" + text);

  // Out: a notification arrives with the same letters.
  Bring(S->GSMout.get(), SimOut);
  TCustomMessage msg(mtSMS);
  msg.LoadFromString(QString(kScts) + ",SN100\r\n\r\n+4917000001\r\n" + text +
                     ":\n12.02.15 07:40:00\nFREQ:98.50MHz");
  msg.ID = Stored()[0].ID;
  TUser u;
  u.UID = "u1";
  u.Name = "Anna";
  u.GSM = "+4917555555";
  ASSERT_TRUE(S->SendAlarmSMS(u, nullptr, S->GSMout.get(), msg));
  ASSERT_TRUE(Pump(S->GSMout.get(), [&] { return !SimOut.SentMessages().empty(); }));
  const gsmsim::SentSms sent = SimOut.SentMessages().front();
  EXPECT_EQ(sent.number, "+4917555555");
  EXPECT_EQ(QString::fromStdString(sent.text), text + ":12.02.15 07:40:00\n98.50MHz");
}

INSTANTIATE_TEST_SUITE_P(Sets, ModemCharsets,
                         ::testing::Values(TSetCase{"PCCP437", "", "Grüße Ärger"},
                                           TSetCase{"GSM", "GSM", "Grüße Ärger"},
                                           TSetCase{"Latin1", "8859-1", "Grüße Ärger"},
                                           TSetCase{"IRA", "IRA", "Plain alarm"},
                                           TSetCase{"UCS2", "UCS2", "Grüße €uro"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
