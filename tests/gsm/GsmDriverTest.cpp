// The GSM modem driver through the real serial connection against the modem
// simulator on a pseudo-terminal. Time moves only when a test moves it: the
// pump below advances the manual clock past the frame delay whenever the
// driver waits to transmit, so answer time-outs never fire by accident.
#include <gtest/gtest.h>

#include <QBuffer>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Control.h"
#include "Simulator.h"
#include "_conn/ConnCOM.h"
#include "_conn/devGSM.h"
#include "_conn/paGSMCRLF.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"
#include "settings/record/ConfigData.h"

using namespace std::chrono_literals;
using gsmsim::Fault;
using gsmsim::FaultKind;

namespace {

// The one time stamp given to every stored SMS, also pasted into the expected listings, so the
// listing the simulator reports and the expected text match byte for byte.
const char* kScts = "24/05/01,10:00:00+08";

// Builds the string from the explicit size rather than from a C string, so NUL bytes and anything
// after them stay in the comparison, and gtest prints a mismatch as text.
std::string S(const QByteArray& b) { return std::string(b.constData(), static_cast<size_t>(b.size())); }

// A copy of one OnMessage call, taken at once so a test can still inspect it after the event has
// returned. Without a frame, data and res stay empty. Without a command, uid is 0 and ct is ctSET.
struct TMsgRec {
  bool hasFrame = false;
  std::string data;
  std::string res;
  int32_t uid = 0;
  TGSMCommandType ct = ctSET;
};

// Each test gets a fresh simulator on a pseudo-terminal and a connected driver. Every event lands
// in the vectors below. FClock and FScope are declared first, so the driver only ever sees the
// manual clock.
class GsmDriver : public ::testing::Test {
protected:
  // The modem's strictness where modems differ; the simulator's own (strict)
  // defaults unless a test says otherwise.
  virtual gsmsim::Strictness Strictness() const { return {}; }

  // Strictness() is virtual and is read before Start, so a derived fixture picks the modem's
  // behaviour for the whole run. The throughput test puts a different number in the last property,
  // so that slot is a per-run setting. The connection comes from new and the fixture never deletes
  // it. Adoption is switched on before SetConn takes it.
  void SetUp() override {
    std::string err;
    FSim.SetStrictness(Strictness());
    ASSERT_TRUE(FSim.Start(&err)) << err;
    FDev = std::make_unique<TDevGSM>();
    FDev->SetAdoptConnections(true);
    auto* conn = new TConnCOM(true);
    conn->SetProperties(QStringList{QString::fromStdString(FSim.PortName()), "30000", "0", "3", "0", "0",
                                    "0", "0", "9600"});
    FDev->SetConn(conn);
    FDev->SetPA(std::make_unique<TpaGSMCRLF>());
    FDev->SetOnDeviceStatus(TDeviceStatusEvent::Keyed(
        this, [this](TCustomDevice*, TConnStatus s) { FStatuses.push_back(s); }));
    // proceed must be set to true or the data is held back. Only outgoing bytes are kept, under
    // FOutLock, because this handler runs outside the main thread while Out() reads from it.
    FDev->SetOnDeviceData(TDeviceQueryDataEvent::Keyed(
        this, [this](TCustomDevice*, const char* d, int32_t n, TDataDirection dd, bool& proceed) {
          proceed = true;
          if (dd == ddOutgoing) {
            std::lock_guard<std::mutex> g(FOutLock);
            FOut.append(d, n);
          }
        }));
    // The record is pushed before FOnMessageExtra runs, so a hook that edits the command's Data or
    // Cycle affects the next run, not the record just made.
    FDev->SetOnMessage(TGSMMessageEvent::Keyed(this, [this](TDevGSM*, TGSMFrame* f, PGSMCommand c) {
      TMsgRec r;
      r.hasFrame = f != nullptr;
      if (f) {
        r.data = S(f->data);
        r.res = S(f->res);
      }
      r.uid = c ? c->UID : 0;
      r.ct = c ? c->CT : ctSET;
      FMsgs.push_back(r);
      if (FOnMessageExtra) FOnMessageExtra(f, c);
    }));
    FDev->SetOnState(TGSMStateEvent::Keyed(this, [this](TDevGSM*, int32_t s) { FStates.push_back(s); }));
    FDev->SetSilent(false);
    // Connect comes last, once every handler is set, so the first status and state events are
    // recorded too.
    Connect();
  }

  void TearDown() override {
    FDev.reset();
    FSim.Stop();
  }

  // The history is cleared first, so after a reconnect Saw(stConnected) cannot be satisfied by the
  // previous connection's status.
  void Connect() {
    FStatuses.clear();
    FDev->Connect();
    ASSERT_TRUE(MainThread::WaitUntil([&] { return Saw(stConnected); }, 3000ms));
  }

  bool Saw(TConnStatus s) const { return std::find(FStatuses.begin(), FStatuses.end(), s) != FStatuses.end(); }

  // Waits (real time, bounded) for pred. Whenever the driver waits to
  // transmit, the manual clock moves to just past the frame delay: never
  // further, so no answer time-out creeps closer on a slow machine.
  bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    // Pred gets 5 ms slices of real time. Between slices the clock is nudged only while the driver
    // waits to transmit. Answer time-outs therefore never move unless a test advances the clock
    // itself.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (MainThread::WaitUntil(pred, 5ms)) return true;
      const TGSMState s = FDev->State();
      if (s == gsmWaitRequest || s == gsmWaitRequestData) {
        // The first tick the driver may send on. For example, with LastSend 1000 and FrameDelay
        // 250, due is 1251. At a clock of 1100 the clock advances by 151. At 1300 it does not
        // move.
        const uint64_t due = FDev->LastSend() + static_cast<uint64_t>(FDev->FrameDelay()) + 1;
        const uint64_t now = FClock.TickMs();
        if (due > now) FClock.Advance(due - now);
        // Wake makes the driver look at the clock again. Without it the advanced time would go
        // unnoticed until the driver woke by itself.
        FDev->Wake();
      }
    }
    // One last check after the deadline, so a pred that came true during the final slice still
    // counts.
    return pred();
  }

  // Returns the first matching record, which for a cyclic command is its first run. A ctSYS marker
  // matches only when it came without a frame, and any other type only with one. So a stray
  // frameless report of a normal command, or a framed line under a marker's UID, is not taken for
  // its answer.
  const TMsgRec* MsgFor(int32_t uid) const {
    for (const TMsgRec& m : FMsgs)
      if (m.uid == uid && m.hasFrame == (m.ct != ctSYS)) return &m;
    return nullptr;
  }
  bool HasMsg(int32_t uid) const { return MsgFor(uid) != nullptr; }

  // The modem received at least n command lines (waits serving hand-overs:
  // the device thread may need the main thread to get there).
  bool SimGot(size_t n, std::chrono::milliseconds limit) {
    // Uses MainThread::WaitUntil rather than sleeping, because the device thread may need the main
    // thread before the line reaches the modem.
    return MainThread::WaitUntil([&] { return FSim.CommandLog().size() >= n; }, limit);
  }
  // Events run while the device thread waits: the state moves on after them.
  bool WaitState(TGSMState s) {
    return MainThread::WaitUntil([&] { return FDev->State() == s; }, 2000ms);
  }

  // Echo off, numeric errors, text mode, header values, then a marker.
  void SetupTextMode() {
    // Echo is switched off alone, first, before the combined line. The empty ctSYS marker sends
    // nothing to the modem, so its OnMessage is the sign that both commands before it have
    // finished.
    FDev->AddCommand(-1, ctSET, 0, QByteArray("E0"), false);
    FDev->AddCommand(-2, ctSET, 0, QByteArray("+CMEE=1;+CMGF=1;+CSDH=1"), false);
    FDev->AddCommand(-1000, ctSYS, 0, QByteArray(), false);
    ASSERT_TRUE(Pump([&] { return HasMsg(-1000); }));
    // Records, the modem's command log and the captured bytes are all wiped, so each test sees
    // only its own traffic.
    FMsgs.clear();
    FSim.ClearCommandLog();
    ClearOut();
  }

  // Returns a copy taken under the lock, so a comparison cannot race with the device thread's
  // appends.
  QByteArray Out() {
    std::lock_guard<std::mutex> g(FOutLock);
    return FOut;
  }
  void ClearOut() {
    std::lock_guard<std::mutex> g(FOutLock);
    FOut.clear();
  }

  // Time moves only through Advance. Because nothing else moves it, the clock reads exactly
  // LastSend right after a send, which the frame-delay and time-out tests rely on.
  TManualClock FClock{EncodeDateTime(2024, 5, 1, 10, 0, 0), 1000};
  TScopedClock FScope{FClock};
  gsmsim::Simulator FSim;
  std::unique_ptr<TDevGSM> FDev;
  std::vector<TConnStatus> FStatuses;
  std::vector<TMsgRec> FMsgs;
  std::vector<int32_t> FStates;
  // Optional per-test hook, called from inside OnMessage after the record is stored.
  std::function<void(TGSMFrame*, PGSMCommand)> FOnMessageExtra;
  std::mutex FOutLock;
  QByteArray FOut;
};

// --- The initialisation of the server ---------------------------------------

struct ModemCase {
  const char* name;
  gsmsim::Strictness strict;
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of raw bytes.
void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

// Overrides the virtual Strictness with the parameter, so SetUp starts each instance against that
// case's modem.
class GsmInit : public GsmDriver, public ::testing::WithParamInterface<ModemCase> {
protected:
  gsmsim::Strictness Strictness() const override { return GetParam().strict; }
};

// From power-up (echo on, verbose results) through the server's list to its
// marker, against modems of either kind where modems differ.
TEST_P(GsmInit, DefaultListAndFixedRequestsRunInOrderToTheMarker) {
  // The default list is read exactly as the server reads it. Numbering it -1 to -9 in list order
  // lets the records be checked by position.
  TGSMCommandList init = TDevGSM::CommandsFromText(QString::fromLatin1(DefaultGSMCommands));
  ASSERT_EQ(init.size(), 9u);
  for (size_t i = 0; i < init.size(); ++i) {
    init[i]->UID = -static_cast<int32_t>(i + 1);
    init[i]->CT = ctSET;
  }
  FDev->AddCommands(init);
  // These UIDs are deliberately out of numeric order. The expected sequence 5, 1, 7, 8, 9 shows
  // the driver keeps queue order, not UID order.
  const std::pair<int32_t, const char*> fixed[] = {{5, "+CIMI"}, {1, "+COPS?"}, {7, "+GMI"}, {8, "+GMM"}, {9, "+GMR"}};
  for (const auto& [uid, cmd] : fixed) FDev->AddCommand(uid, ctREQ, 0, QByteArray(cmd), false);
  FDev->AddCommand(-1000, ctSYS, 0, QByteArray(), false);

  // Waits until the last record is the marker, which can only come after every command queued
  // before it.
  ASSERT_TRUE(Pump([&] { return !FMsgs.empty() && FMsgs.back().uid == -1000; }));

  std::vector<int32_t> uids;
  for (const TMsgRec& m : FMsgs) uids.push_back(m.uid);
  EXPECT_EQ(uids, (std::vector<int32_t>{-1, -2, -3, -4, -5, -6, -7, -8, -9, 5, 1, 7, 8, 9, -1000}));
  // The marker has no entry in the log: ctSYS sends nothing, so the log holds the nine list
  // commands followed by the five requests.
  EXPECT_EQ(FSim.CommandLog(),
            (std::vector<std::string>{"V1", "E0", "S0=0", "+CMEE=1", "+CMGF=1", "+CSDH=1", "+CSCS=\"PCCP437\"",
                                      "+CNMI=2,0,0,0,0", "+COPS=3,0", "+CIMI", "+COPS?", "+GMI", "+GMM", "+GMR"}));
  for (const TMsgRec& m : FMsgs) {
    if (m.uid != -1000) {
      EXPECT_EQ(m.res, "OK") << m.uid;
    }
  }
  EXPECT_FALSE(FMsgs.back().hasFrame);
  EXPECT_EQ(FMsgs.back().ct, ctSYS);
  // Echo is still on for the first two commands: the echo is no answer line.
  EXPECT_EQ(MsgFor(-1)->data, "\r\n");
  EXPECT_EQ(MsgFor(-2)->data, "\r\n");
  EXPECT_EQ(MsgFor(5)->data, "\r\n001010123456789\r\n");
  EXPECT_EQ(MsgFor(1)->data, "\r\n+COPS: 0,0,\"Test Network\"\r\n");
  EXPECT_EQ(MsgFor(9)->data, "\r\n1.0\r\n");
  const gsmsim::ModemSettings st = FSim.Settings();
  EXPECT_FALSE(st.echo);
  EXPECT_EQ(st.cmgf, 1);
  EXPECT_EQ(st.cscs, "PCCP437");
  // The wire: ESC with its own line end at connect, then every command
  // ended by CR alone.
  EXPECT_TRUE(Out().startsWith("\x1b\rATV1\rATE0\rATS0=0\r")) << S(Out());
  // After the marker the driver settles to idle with an empty list, and the last state event
  // reported says the same.
  EXPECT_TRUE(WaitState(gsmIdle));
  EXPECT_EQ(FDev->CommandCount(), 0u);
  EXPECT_TRUE(MainThread::WaitUntil([&] { return FStates.back() == gsmIdle; }, 2000ms));
}

// One run per modem kind. {} leaves the simulator's own defaults, and the other two rows set every
// strictness field one way or the other.
const ModemCase kModems[] = {
    {"PowerUpDefaults", {}},
    {"RefusesBytesBeforeAT", {true, true, true}},
    {"Lenient", {false, false, false}},
};

// The generator names each instance after its case, for example Modems/GsmInit/...Lenient.
INSTANTIATE_TEST_SUITE_P(Modems, GsmInit, ::testing::ValuesIn(kModems),
                         [](const auto& info) { return std::string(info.param.name); });

// A modem that refuses an initialisation command: the driver stops at it, the
// owner reconnects and starts over, again and again, until the modem takes
// it. No answer line of a failed run leaks into the next connection.
TEST_F(GsmDriver, RefusedInitialisationCommandCyclesThroughReconnects) {
  // From now on the simulator answers E0 with ERROR, until ACCEPT E0 lifts it.
  ASSERT_EQ(gsmsim::HandleControlLine(FSim, "REFUSE E0"), std::vector<std::string>{"OK"});
  // Queued anew in each run, because a disconnect leaves the driver's command list empty.
  auto queueInit = [&] {
    FDev->AddCommand(-1, ctSET, 0, QByteArray("V1"), false);
    FDev->AddCommand(-2, ctSET, 0, QByteArray("E0"), false);
    FDev->AddCommand(-3, ctREQ, 0, QByteArray("+CSQ"), false);
    FDev->AddCommand(-1000, ctSYS, 0, QByteArray(), false);
  };
  // Runs 0 and 1 meet the refusal. Run 2 lifts it before queueing and must reach the marker on the
  // same connection.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    if (run == 2) {
      ASSERT_EQ(gsmsim::HandleControlLine(FSim, "ACCEPT E0"), std::vector<std::string>{"OK"});
    }
    FMsgs.clear();
    queueInit();
    if (run < 2) {
      // The driver stops at the refused E0, and the marker behind it is never reported.
      ASSERT_TRUE(Pump([&] { return FDev->State() == gsmError; }));
      ASSERT_NE(MsgFor(-2), nullptr);
      EXPECT_EQ(MsgFor(-2)->res, "ERROR");
      EXPECT_FALSE(HasMsg(-1000));
      // The test plays the owner: disconnect, wait for the status, then Connect, which clears the
      // status history.
      FDev->Disconnect();
      ASSERT_TRUE(MainThread::WaitUntil([&] { return Saw(stDisconnected); }, 3000ms));
      Connect();
    } else {
      ASSERT_TRUE(Pump([&] { return HasMsg(-1000); }));
      EXPECT_EQ(MsgFor(-3)->data, "\r\n+CSQ: 20,0\r\n");
    }
    // In every run, V1's data is just the CRLF before its OK. Any answer line left over from the
    // failed run would have shown up here.
    ASSERT_NE(MsgFor(-1), nullptr);
    EXPECT_EQ(MsgFor(-1)->data, "\r\n");
    EXPECT_EQ(MsgFor(-1)->res, "OK");
  }
}

// Echo on: a request's data is its answer, not the echo of the command.
TEST_F(GsmDriver, RequestWithEchoOnGetsItsAnswerAsData) {
  // SetupTextMode is not called, so echo is still on from power-up. The data must therefore hold
  // the answer, not the echoed command.
  FDev->AddCommand(4, ctREQ, 0, QByteArray("+CSQ"), false);
  FDev->AddCommand(5, ctREQ, 0, QByteArray("+CMGF=?"), false);
  ASSERT_TRUE(Pump([&] { return HasMsg(5); }));
  EXPECT_TRUE(FSim.Settings().echo);
  EXPECT_EQ(MsgFor(4)->data, "\r\n+CSQ: 20,0\r\n");
  EXPECT_EQ(MsgFor(5)->data, "\r\n+CMGF: (1)\r\n");
  EXPECT_EQ(MsgFor(5)->res, "OK");
}

// Right after SetupTextMode the clock equals the last send time. Advancing by exactly FrameDelay
// is still too early: with LastSend L and delay 250, nothing goes out at L+250, and the command
// goes out at L+251.
TEST_F(GsmDriver, NextCommandWaitsMoreThanTheFrameDelay) {
  SetupTextMode();
  FDev->AddCommand(10, ctSET, 0, QByteArray("+CSDH=1"), false);
  FDev->AddCommand(11, ctSET, 0, QByteArray("+CSDH=0"), false);
  // Nothing goes out before the delay since the last transmission has passed.
  FDev->Wake();
  EXPECT_FALSE(SimGot(1, 40ms));
  FClock.Advance(static_cast<uint64_t>(FDev->FrameDelay()));
  FDev->Wake();
  EXPECT_FALSE(SimGot(1, 40ms));
  FClock.Advance(1);
  FDev->Wake();
  ASSERT_TRUE(SimGot(1, 2000ms));
  // The answer to the first command is awaited, so the second gap is measured from the new
  // LastSend, which is the send time of the first command.
  ASSERT_TRUE(MainThread::WaitUntil([&] { return HasMsg(10); }, 2000ms));
  FDev->Wake();
  EXPECT_FALSE(SimGot(2, 40ms));
  FClock.Advance(static_cast<uint64_t>(FDev->FrameDelay()) + 1);
  FDev->Wake();
  ASSERT_TRUE(SimGot(2, 2000ms));
  EXPECT_EQ(FSim.CommandLog(), (std::vector<std::string>{"+CSDH=1", "+CSDH=0"}));
}

// --- Requests ----------------------------------------------------------------------

struct RequestCase {
  const char* name;
  const char* command;
  std::function<void(gsmsim::Simulator&)> before;  // set the modem up
  std::function<void(gsmsim::Simulator&)> after;   // once the request was written
  std::string data;
  std::string res;
};

// Test names and failure output show the case by its name.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class GsmRequest : public GsmDriver, public ::testing::WithParamInterface<RequestCase> {};

// before shapes the modem ahead of the request. after runs only once the modem has logged the
// command, so bytes it injects arrive after the request and not before.
TEST_P(GsmRequest, CollectsTheAnswerIntoOneFrame) {
  const RequestCase& c = GetParam();
  SetupTextMode();
  if (c.before) c.before(FSim);
  FDev->AddCommand(4, ctREQ, 0, QByteArray(c.command), false);
  if (c.after) {
    ASSERT_TRUE(Pump([&] { return FSim.CommandLog().size() == 1; }));
    c.after(FSim);
  }
  ASSERT_TRUE(Pump([&] { return HasMsg(4); }));
  EXPECT_EQ(MsgFor(4)->data, c.data);
  EXPECT_EQ(MsgFor(4)->res, c.res);
  EXPECT_EQ(MsgFor(4)->ct, ctREQ);
  EXPECT_TRUE(WaitState(gsmIdle));
}

const std::string kListing = std::string("\r\n") + "+CMGL: 1,\"REC UNREAD\",\"+4917012345\",,\"" + kScts +
                             "\",145,17\r\nFM 98.50 RDS lost\r\n" + "+CMGL: 2,\"REC UNREAD\",\"+4917099999\",,\"" +
                             kScts + "\",145,13\r\nFM 101.10 low\r\n";

// Stored texts written by anyone: each reads like a result code or the prompt.
const char* const kResultLikeTexts[] = {"ERROR", "OK", "+CMS ERROR: 500", "> "};

// Indexes start at 1 in the order the texts are stored. Each length comes from strlen, for example
// 15 for "+CMS ERROR: 500".
std::string ResultLikeListing() {
  std::string l = "\r\n";
  int index = 0;
  for (const char* text : kResultLikeTexts) {
    l += "+CMGL: " + std::to_string(++index) + ",\"REC UNREAD\",\"+4917012345\",,\"" + kScts + "\",145," +
         std::to_string(strlen(text)) + "\r\n" + text + "\r\n";
  }
  return l;
}

// In FirstLineIsTheResult the modem stays silent, and then a lone "OK\r\n" without the leading
// CRLF arrives, so that line becomes both the data and the result.
const RequestCase kRequests[] = {
    {"SignalQuality", "+CSQ", nullptr, nullptr, "\r\n+CSQ: 20,0\r\n", "OK"},
    {"FirstLineIsTheResult", "+CSQ",
     [](gsmsim::Simulator& s) { s.AddFault({FaultKind::NoAnswer, "+CSQ", -1, "", 1}); },
     [](gsmsim::Simulator& s) { s.SendRaw("OK\r\n"); }, "OK", "OK"},
    {"TwoStoredMessagesInOneBlock", "+CMGL=\"ALL\"",
     [](gsmsim::Simulator& s) {
       s.AddIncomingSms("+4917012345", "FM 98.50 RDS lost", kScts);
       s.AddIncomingSms("+4917099999", "FM 101.10 low", kScts);
     },
     nullptr, kListing, "OK"},
    {"StoredTextsThatReadLikeResultsStayInTheData", "+CMGL=\"ALL\"",
     [](gsmsim::Simulator& s) {
       // Stored texts that look like OK, ERROR, +CMS ERROR or the prompt must remain part of the
       // listing and must not end the request.
       for (const char* text : kResultLikeTexts) s.AddIncomingSms("+4917012345", text, kScts);
     },
     nullptr, ResultLikeListing(), "OK"},
    // A stored text over several lines, some reading like results: every
    // message comes whole, and the listing ends at the modem's own "OK".
    {"MultiLineTextsWithResultLines", "+CMGL=\"ALL\"",
     [](gsmsim::Simulator& s) {
       // This text is 41 bytes: 8 for "FM 98.50", then OK, ERROR and "+CMS ERROR: 1" each with
       // CRLF (4+7+15), a second CRLF (2), and "end" (3). The second text is 11 bytes.
       s.AddIncomingSms("+4917012345", "FM 98.50\r\nOK\r\nERROR\r\n+CMS ERROR: 1\r\n\r\nend", kScts);
       s.AddIncomingSms("+4917099999", "Temp>50\r\n> ", kScts);
     },
     nullptr,
     std::string("\r\n+CMGL: 1,\"REC UNREAD\",\"+4917012345\",,\"") + kScts +
         "\",145,41\r\nFM 98.50\r\nOK\r\nERROR\r\n+CMS ERROR: 1\r\n\r\nend\r\n+CMGL: 2,\"REC UNREAD\",\"+4917099999\",,\"" +
         kScts + "\",145,11\r\nTemp>50\r\n> \r\n",
     "OK"},
    {"GarbageBeforeTheAnswerStaysInTheData", "+CSQ",
     [](gsmsim::Simulator& s) { s.AddFault({FaultKind::GarbageLine, "+CSQ", -1, "#\x7f~\r\n", 1}); }, nullptr,
     "#\x7f~\r\n\r\n+CSQ: 20,0\r\n", "OK"},
};

INSTANTIATE_TEST_SUITE_P(Answers, GsmRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GsmDriver, RefusedAnswerLineStopsWithError) {
  SetupTextMode();
  std::vector<std::string> asked;
  // Every line with no known result code is offered here. Everything is accepted except a line
  // starting with "+CSQ", whose refusal stops the driver.
  FDev->SetOnUnknownResCode(TGSMErrorEvent::Keyed(this, [&](TDevGSM*, TGSMFrame* f, PGSMCommand, bool& ok) {
    asked.push_back(S(f->res));
    ok = !f->res.startsWith("+CSQ");
  }));
  // +CSQ is sent as ctSET, so its answer line is unknown to the driver. The empty line before it
  // is offered first and accepted, which gives the recorded pair "" then "+CSQ: 20,0".
  FDev->AddCommand(4, ctSET, 0, QByteArray("+CSQ"), false);
  FDev->AddCommand(5, ctREQ, 0, QByteArray("+CIMI"), false);
  ASSERT_TRUE(Pump([&] { return FDev->State() == gsmError; }));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "+CSQ: 20,0"}));
  // Nothing more is started, but lines still arrive through OnMessage.
  FSim.SendRaw("\r\nRING\r\n");
  ASSERT_TRUE(Pump([&] { return !FMsgs.empty() && FMsgs.back().data == "RING"; }, 2000ms));
  EXPECT_EQ(FSim.CommandLog(), std::vector<std::string>{"+CSQ"});
  EXPECT_EQ(FStates.back(), gsmError);
}

TEST_F(GsmDriver, LinesWhileIdleReachOnMessageOneByOne) {
  SetupTextMode();
  // Each line that arrives while idle gives its own OnMessage, without its CRLF. The leading CRLF
  // gives an empty first record, and the control byte stays in the data.
  FSim.SendRaw("\r\n+CMTI: \"SM\",3\r\nnoise\x01\r\n");
  ASSERT_TRUE(Pump([&] { return FMsgs.size() >= 3; }, 2000ms));
  EXPECT_EQ(FMsgs[0].data, "");
  EXPECT_EQ(FMsgs[1].data, "+CMTI: \"SM\",3");
  EXPECT_EQ(FMsgs[2].data, "noise\x01");
  EXPECT_EQ(FMsgs[2].res, "");
}

// --- Error answers ------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  Fault fault;
  bool isOK;
  std::string res;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class GsmErrorAnswer : public GsmDriver, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(GsmErrorAnswer, OwnerDecidesWhetherTheDriverGoesOn) {
  const ErrorCase& c = GetParam();
  SetupTextMode();
  FSim.AddFault(c.fault);
  std::vector<std::string> order;
  // The order vector proves that OnMessage for the failed command comes before OnError for it.
  FOnMessageExtra = [&](TGSMFrame*, PGSMCommand cmd) { order.push_back("message " + std::to_string(cmd->UID)); };
  FDev->SetOnError(TGSMErrorEvent::Keyed(this, [&](TDevGSM*, TGSMFrame* f, PGSMCommand cmd, bool& ok) {
    order.push_back("error " + std::to_string(cmd->UID) + " " + S(f->res));
    // The driver offers ok as false, so a handler that leaves it alone stops the driver.
    EXPECT_FALSE(ok);
    ok = c.isOK;
  }));
  // Both under one lock, so the driver counts the second when it takes the first.
  TGSMCommandList q;
  // The last number is the data's length: 4 for "+GMI" and 5 for "+CIMI".
  TDevGSM::QueueCommand(q, 7, ctREQ, 0, "+GMI", 4, false);
  TDevGSM::QueueCommand(q, 5, ctREQ, 0, "+CIMI", 5, false);
  FDev->AddCommands(q);
  if (c.isOK) {
    ASSERT_TRUE(Pump([&] { return HasMsg(5); }));
    EXPECT_EQ(FSim.CommandLog(), (std::vector<std::string>{"+GMI", "+CIMI"}));
    // The next request replaces the kept frame with its own first line.
    EXPECT_EQ(MsgFor(5)->data, "\r\n001010123456789\r\n");
    EXPECT_TRUE(WaitState(gsmIdle));
  } else {
    ASSERT_TRUE(Pump([&] { return FDev->State() == gsmError; }));
    FDev->Wake();
    EXPECT_FALSE(SimGot(2, 50ms));
    EXPECT_EQ(FDev->CommandCount(), 1u);
    EXPECT_EQ(FStates.back(), gsmError);
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "message 7");
  EXPECT_EQ(order[1], "error 7 " + c.res);
  EXPECT_EQ(MsgFor(7)->res, c.res);
}

// Fault code 100 yields "+CME ERROR: 100". Code -1 with no text yields a plain ERROR. A given text
// is sent as the answer itself.
const ErrorCase kErrors[] = {
    {"CmeGoesOn", {FaultKind::ErrorAnswer, "+GMI", 100, "", 1}, true, "+CME ERROR: 100"},
    {"CmeStops", {FaultKind::ErrorAnswer, "+GMI", 100, "", 1}, false, "+CME ERROR: 100"},
    {"PlainErrorStops", {FaultKind::ErrorAnswer, "+GMI", -1, "", 1}, false, "ERROR"},
    {"CmsGoesOn", {FaultKind::ErrorAnswer, "+GMI", -1, "+CMS ERROR: 500", 1}, true, "+CMS ERROR: 500"},
};

INSTANTIATE_TEST_SUITE_P(Errors, GsmErrorAnswer, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Time-outs ------------------------------------------------------------------------

struct TimeoutCase {
  const char* name;
  int32_t timeout;  // the command's own
  uint64_t limit;   // what applies
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class GsmTimeout : public GsmDriver, public ::testing::WithParamInterface<TimeoutCase> {};

// The clock is read at gsmWaitData, when the request has just gone out, so the time-out is
// measured from that send. Advancing by exactly the limit keeps the driver waiting. One more tick
// gives gsmTimeout. Example: with the default limit of 5000 the driver is still waiting at
// send+5000 and times out at send+5001.
TEST_P(GsmTimeout, MissingAnswerEndsInTimeoutJustAfterTheLimit) {
  const TimeoutCase& c = GetParam();
  SetupTextMode();
  FSim.AddFault({FaultKind::NoAnswer, "+CSQ", -1, "", 1});
  FDev->AddCommand(4, ctREQ, c.timeout, QByteArray("+CSQ"), false);
  ASSERT_TRUE(Pump([&] { return FDev->State() == gsmWaitData; }));
  FClock.Advance(c.limit);
  FDev->Wake();
  EXPECT_FALSE(MainThread::WaitUntil([&] { return FDev->State() == gsmTimeout; }, 40ms));
  FClock.Advance(1);
  FDev->Wake();
  EXPECT_TRUE(MainThread::WaitUntil([&] { return FDev->State() == gsmTimeout; }, 2000ms));
  EXPECT_TRUE(MainThread::WaitUntil([&] { return !FStates.empty() && FStates.back() == gsmTimeout; }, 2000ms));
  // Nothing more is started; the owner disconnects and reconnects, and the
  // driver starts afresh.
  FDev->AddCommand(5, ctREQ, 0, QByteArray("+CIMI"), false);
  FDev->Wake();
  EXPECT_FALSE(SimGot(2, 40ms));
  FDev->Disconnect();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return Saw(stDisconnected); }, 3000ms));
  EXPECT_EQ(FDev->CommandCount(), 0u);
  Connect();
  EXPECT_EQ(FDev->State(), gsmIdle);
  FDev->AddCommand(5, ctREQ, 0, QByteArray("+CIMI"), false);
  EXPECT_TRUE(Pump([&] { return HasMsg(5); }));
}

// A command timeout of 0 falls back to FrameTimeout, which is 5000. A command's own 2000 replaces
// it.
const TimeoutCase kTimeouts[] = {{"FrameTimeout", 0, 5000}, {"OwnTimeout", 2000, 2000}};

INSTANTIATE_TEST_SUITE_P(Limits, GsmTimeout, ::testing::ValuesIn(kTimeouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GsmDriver, PromptForASetCommandIsIgnoredAndEndsInTimeout) {
  SetupTextMode();
  FSim.AddFault({FaultKind::NoAnswer, "+CSDH", -1, "", 1});
  FDev->AddCommand(20, ctSET, 0, QByteArray("+CSDH=1"), false);
  ASSERT_TRUE(Pump([&] { return FSim.CommandLog().size() == 1 && FDev->State() == gsmWaitResponse; }));
  ClearOut();
  // A prompt answering a ctSET command gets no reply: neither text nor ESC goes out, and the
  // driver keeps waiting until the frame time-out.
  FSim.SendRaw("\r\n> ");
  FDev->Wake();
  // Nothing answers the prompt: no text, no ESC.
  EXPECT_FALSE(MainThread::WaitUntil([&] { return !Out().isEmpty(); }, 60ms));
  EXPECT_EQ(FDev->State(), gsmWaitResponse);
  FClock.Advance(static_cast<uint64_t>(FDev->FrameTimeout()) + 1);
  FDev->Wake();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return FDev->State() == gsmTimeout; }, 2000ms));
  EXPECT_TRUE(Out().isEmpty());
  // A timed-out command gets no OnMessage.
  EXPECT_FALSE(HasMsg(20));
}

// --- SMS -------------------------------------------------------------------------------

struct SmsCase {
  const char* name;
  QByteArray body;
  std::string received;  // by the modem
};

void PrintTo(const SmsCase& c, std::ostream* os) { *os << c.name; }

class GsmSms : public GsmDriver, public ::testing::WithParamInterface<SmsCase> {};

// The driver takes the SMS, queues its +CMGS command, writes the text on the prompt and ends it
// with Ctrl-Z. Once OK arrives, the SMS leaves the driver's store under its identifier 77.
TEST_P(GsmSms, TextGoesOutOnThePromptAndTheOwnerLearnsItsIdentifier) {
  const SmsCase& c = GetParam();
  SetupTextMode();
  ASSERT_TRUE(FDev->AddSMS("+4917012345", c.body, 77));
  EXPECT_EQ(FDev->SMSCount(), 1u);
  ASSERT_TRUE(Pump([&] { return HasMsg(77); }));
  const TMsgRec* m = MsgFor(77);
  EXPECT_EQ(m->ct, ctSMS);
  EXPECT_EQ(m->res, "OK");
  // The lines around the prompt stay in the data, as any unknown line does.
  EXPECT_EQ(m->data, "\r\n\r\n\r\n+CMGS: 1\r\n");
  EXPECT_EQ(FDev->SMSCount(), 0u);
  TSimpleSMS left;
  EXPECT_FALSE(FDev->PendingSMS(77, left));
  auto sent = FSim.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].number, "+4917012345");
  EXPECT_EQ(sent[0].raw, c.received);
  // The number quoted, the command line ended by CR alone: the text has no
  // leading line feed (the modem takes a LF after the CR as text).
  EXPECT_EQ(S(Out()), "AT+CMGS=\"+4917012345\"\r" + c.received + "\x1a");
  EXPECT_TRUE(WaitState(gsmIdle));
}

// Ctrl-Z ends the text and ESC cancels it, so the driver turns both into '?'. A text of exactly
// 160 bytes still goes out whole.
const SmsCase kSms[] = {
    {"PlainText", "FM 98.50 Carrier lost at 10:00", "FM 98.50 Carrier lost at 10:00"},
    {"CtrlZAndEscAreReplaced", QByteArray("A\x1a" "B\x1b" "C"), "A?B?C"},
    {"CodePageBytesPassUnchanged", QByteArray("Gr\xfc\xdf" "e"), "Gr\xfc\xdf" "e"},
    {"GreaterThanKept", "Temp>50 > limit", "Temp>50 > limit"},
    {"ExactlyOneSmsLong", QByteArray(160, 'x'), std::string(160, 'x')},
};

INSTANTIATE_TEST_SUITE_P(Texts, GsmSms, ::testing::ValuesIn(kSms),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GsmDriver, SeveralSmsGoOutInOrder) {
  SetupTextMode();
  // Identifiers 101 to 103. Waiting for 103 is enough, because the modem's log must then show all
  // three in the order they were queued.
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(FDev->AddSMS("+49170000" + QByteArray::number(i), "text " + QByteArray::number(i), 100 + i));
  ASSERT_TRUE(Pump([&] { return HasMsg(103); }));
  auto sent = FSim.SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].number, "+49170000" + std::to_string(i + 1));
    EXPECT_EQ(sent[i].raw, "text " + std::to_string(i + 1));
  }
}

TEST_F(GsmDriver, PromptForAnSmsWithoutTextIsCancelled) {
  SetupTextMode();
  // A ctSMS command whose UID has no text from AddSMS is answered with ESC on the prompt. The
  // modem's OK is reported, and nothing is sent.
  FDev->AddCommand(99, ctSMS, 0, QByteArray("+CMGS=\"+491\""), false);
  ASSERT_TRUE(Pump([&] { return HasMsg(99); }));
  EXPECT_EQ(S(Out()), "AT+CMGS=\"+491\"\r\x1b");
  EXPECT_EQ(MsgFor(99)->res, "OK");
  EXPECT_TRUE(FSim.SentMessages().empty());
}

// An SMS the modem refuses before its prompt leaves the queue, and the owner
// learns which one failed; the next SMS goes out.
TEST_F(GsmDriver, SmsRefusedBeforeThePromptLeavesTheQueueWithAReport) {
  SetupTextMode();
  FSim.AddFault({FaultKind::ErrorAnswer, "+CMGS", 500, "", 1});
  std::vector<std::string> errors;
  FDev->SetOnError(TGSMErrorEvent::Keyed(this, [&](TDevGSM* d, TGSMFrame* f, PGSMCommand c, bool& ok) {
    // The queued count is taken inside the handler. It reads 1 of the 2 SMS, so the refused one
    // has already left the queue when its error is reported.
    errors.push_back(std::to_string(c->UID) + " " + GSMCommandTypeNames[c->CT] + " " + S(f->res) + " queued " +
                     std::to_string(d->SMSCount()));
    ok = true;
  }));
  ASSERT_TRUE(FDev->AddSMS("+4917012345", "refused", 41));
  ASSERT_TRUE(FDev->AddSMS("+4917012345", "sent", 42));
  ASSERT_TRUE(Pump([&] { return HasMsg(42); }));
  EXPECT_EQ(errors, std::vector<std::string>{"41 SMS +CMS ERROR: 500 queued 1"});
  TSimpleSMS left;
  EXPECT_FALSE(FDev->PendingSMS(41, left));
  EXPECT_EQ(FDev->SMSCount(), 0u);
  ASSERT_EQ(FSim.SentMessages().size(), 1u);
  EXPECT_EQ(FSim.SentMessages()[0].raw, "sent");
  EXPECT_EQ(MsgFor(42)->res, "OK");
}

// Texts with ">" and letters beyond ASCII, in the character set the default
// list selects, both ways.
TEST_F(GsmDriver, CodePageTextsRoundTrip) {
  SetupTextMode();
  FSim.AddIncomingSms("+4917012345", "Temp>50 Grüße é", kScts);
  FDev->AddCommand(3, ctSET, 0, QByteArray("+CSCS=\"PCCP437\""), false);
  FDev->AddCommand(4, ctREQ, 0, QByteArray("+CMGL=\"ALL\""), false);
  // The outgoing text is given in the code page selected above, and the modem decodes it back to
  // "Temp>50 Grüße é". The listing of the incoming text comes back in the same code page, which is
  // 15 bytes long.
  ASSERT_TRUE(FDev->AddSMS("+4917012345", "Temp>50 Gr\x81\xE1" "e \x82", 5));
  ASSERT_TRUE(Pump([&] { return HasMsg(5); }));
  EXPECT_EQ(MsgFor(4)->data, std::string("\r\n+CMGL: 1,\"REC UNREAD\",\"+4917012345\",,\"") + kScts +
                                 "\",145,15\r\nTemp>50 Gr\x81\xE1" "e \x82\r\n");
  ASSERT_EQ(FSim.SentMessages().size(), 1u);
  EXPECT_EQ(FSim.SentMessages()[0].text, "Temp>50 Grüße é");
}

TEST(GsmAddSMS, RefusesNumbersThatAreNoDialNumbers) {
  // Only the first two rows are accepted, so the count ends at 2. Quotes, a semicolon (which joins
  // commands on one line), CR LF, a space, an empty number and a lone "+" are all refused.
  const std::pair<const char*, bool> rows[] = {
      {"+4917012345", true}, {"017012345", true}, {"", false}, {"+", false},
      {"\"+49170\"", false}, {"+49;+CMGD=1,4", false}, {"+49\r\nATD1", false}, {"+49 170", false},
  };
  TDevGSM dev;
  int id = 0;
  for (const auto& [number, ok] : rows) {
    EXPECT_EQ(dev.AddSMS(number, "x", ++id), ok) << number;
  }
  EXPECT_EQ(dev.SMSCount(), 2u);
}

// --- Cyclic commands ---------------------------------------------------------------------

TEST_F(GsmDriver, CyclicCommandRunsUntilAHandlerClearsItsCycle) {
  SetupTextMode();
  int runs = 0;
  // Run 1 rewrites the command's data, so runs 2 and 3 send +CIMI. Run 3 clears Cycle, and only
  // then does command 6 behind it get its turn.
  FOnMessageExtra = [&](TGSMFrame*, PGSMCommand c) {
    if (c->UID != 4) return;
    ++runs;
    if (runs == 1) c->Data = "+CIMI";  // the next run sends this instead
    if (runs == 3) c->Cycle = false;
  };
  FDev->AddCommand(4, ctREQ, 0, QByteArray("+CSQ"), true);
  FDev->AddCommand(6, ctSET, 0, QByteArray("+CSDH=1"), false);
  ASSERT_TRUE(Pump([&] { return HasMsg(6); }));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(FSim.CommandLog(), (std::vector<std::string>{"+CSQ", "+CIMI", "+CIMI", "+CSDH=1"}));
  EXPECT_EQ(FDev->CommandCount(), 0u);
}

TEST_F(GsmDriver, CyclicCommandCleanedByCancelAndSysMarker) {
  SetupTextMode();
  // A cyclic marker keeps the commands behind it waiting until its handler lets go.
  int marks = 0;
  FOnMessageExtra = [&](TGSMFrame* f, PGSMCommand c) {
    // The marker repeats, each time without a frame, until its second report clears Cycle. Until
    // then +CSDH=1 waits.
    if (c->UID == -1001 && !f && ++marks == 2) c->Cycle = false;
  };
  FDev->AddCommand(-1001, ctSYS, 0, QByteArray(), true);
  FDev->AddCommand(30, ctCANCEL, 0, QByteArray(), true);
  FDev->AddCommand(31, ctSET, 0, QByteArray("+CSDH=1"), false);
  ASSERT_TRUE(Pump([&] { return HasMsg(31); }));
  EXPECT_EQ(marks, 2);
  // Only +CSDH=1 reaches the modem: the marker and the cyclic ctCANCEL command send nothing, and
  // the list ends empty.
  EXPECT_EQ(FSim.CommandLog(), std::vector<std::string>{"+CSDH=1"});
  EXPECT_EQ(FDev->CommandCount(), 0u);
}

// --- Disconnects ------------------------------------------------------------------------

struct DropCase {
  const char* name;
  bool byLine;  // the line hangs up (else the owner disconnects)
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class GsmDisconnect : public GsmDriver, public ::testing::WithParamInterface<DropCase> {};

TEST_P(GsmDisconnect, DuringACommandEmptiesTheListAndKeepsTheSms) {
  SetupTextMode();
  // The line either hangs up on +CSQ, or the modem stays silent so that the owner can disconnect
  // while the driver waits for data.
  FSim.AddFault({GetParam().byLine ? FaultKind::CloseLine : FaultKind::NoAnswer, "+CSQ", -1, "", 1});
  FDev->AddCommand(4, ctREQ, 0, QByteArray("+CSQ"), false);
  FDev->AddCommand(5, ctREQ, 0, QByteArray("+CIMI"), false);
  ASSERT_TRUE(FDev->AddSMS("+4917012345", "kept", 77));
  ASSERT_TRUE(Pump([&] { return FSim.CommandLog().size() == 1; }));
  if (!GetParam().byLine) {
    ASSERT_TRUE(Pump([&] { return FDev->State() == gsmWaitData; }));
    FDev->Disconnect();
  }
  ASSERT_TRUE(Pump([&] { return Saw(stDisconnected); }));
  // However the drop happens, the driver is back to idle with no commands. The SMS text queued by
  // AddSMS stays.
  EXPECT_EQ(FDev->State(), gsmIdle);
  EXPECT_EQ(FDev->CommandCount(), 0u);
  EXPECT_EQ(FDev->SMSCount(), 1u);

  // After the reconnect the owner queues the SMS command again; the text was kept.
  if (GetParam().byLine) {
    // After a line hang-up, the connection's properties are set again to the port name alone
    // before reconnecting.
    FDev->Conn()->SetProperties(QStringList{QString::fromStdString(FSim.PortName())});
  }
  Connect();
  // The owner queues the +CMGS command again under 77, the identifier given to AddSMS. The kept
  // text "kept" is what reaches the modem.
  FDev->AddCommand(77, ctSMS, TDevGSM::SMSTimeout, QByteArray("+CMGS=\"+4917012345\""), false);
  ASSERT_TRUE(Pump([&] { return HasMsg(77); }));
  ASSERT_EQ(FSim.SentMessages().size(), 1u);
  EXPECT_EQ(FSim.SentMessages()[0].raw, "kept");
  EXPECT_EQ(FSim.CommandLog().back(), "+CMGS=\"+4917012345\"");
}

const DropCase kDrops[] = {{"ByTheOwner", false}, {"ByTheLine", true}};

INSTANTIATE_TEST_SUITE_P(Drops, GsmDisconnect, ::testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Command lists as text ---------------------------------------------------------------

struct TextCase {
  const char* name;
  QString text;
  std::vector<std::tuple<QByteArray, int32_t, QString>> commands;
};

// Each line reads as command;timeout;comment. A missing or non-numeric timeout counts as 0, and
// parts after the third are dropped. CR, LF and CRLF each end a line. Empty lines are skipped, but
// a line holding one space is a command. Non-ASCII text becomes code-page bytes in Data, while
// Comment stays as a QString. Every parsed command is ctSET with UID 0, no cycle and no Ref.
TEST(GsmCommandsFromText, Table) {
  const TextCase rows[] = {
      {"CommandTimeoutComment", "+CMGF=1;2000;text mode\r\n", {{"+CMGF=1", 2000, "text mode"}}},
      {"OnlyACommand", "E0", {{"E0", 0, ""}}},
      {"EmptyLinesSkipped", "\r\n\r\nE0;1;a\r\n\r\n", {{"E0", 1, "a"}}},
      {"FourthPartIgnored", "E0;5;c;d;e", {{"E0", 5, "c"}}},
      {"TimeoutNotANumber", "E0;abc;c", {{"E0", 0, "c"}}},
      {"EmptyCommand", ";7;nothing", {{"", 7, "nothing"}}},
      {"QuotesKept", "+CSCS=\"PCCP437\";0;set", {{"+CSCS=\"PCCP437\"", 0, "set"}}},
      {"BlankLineIsACommand", " ", {{" ", 0, ""}}},
      {"LineEnds", "A;1\nB;2\rC;3\r\nD", {{"A", 1, ""}, {"B", 2, ""}, {"C", 3, ""}, {"D", 0, ""}}},
      {"CodePage", QString::fromUtf8("+X=\"Grüße\";0;ü"), {{"+X=\"Gr\xfc\xdf" "e\"", 0, QString::fromUtf8("ü")}}},
      {"Empty", "", {}},
  };
  for (const TextCase& r : rows) {
    TGSMCommandList list = TDevGSM::CommandsFromText(r.text);
    ASSERT_EQ(list.size(), r.commands.size()) << r.name;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->Data, std::get<0>(r.commands[i])) << r.name;
      EXPECT_EQ(list[i]->Timeout, std::get<1>(r.commands[i])) << r.name;
      EXPECT_EQ(list[i]->Comment, std::get<2>(r.commands[i])) << r.name;
      EXPECT_EQ(list[i]->CT, ctSET) << r.name;
      EXPECT_EQ(list[i]->UID, 0) << r.name;
      EXPECT_FALSE(list[i]->Cycle) << r.name;
      EXPECT_EQ(list[i]->Ref, nullptr) << r.name;
    }
  }
}

TEST(GsmCommandsFromText, DefaultListGivesNineCommandsWithoutTimeout) {
  TGSMCommandList list = TDevGSM::CommandsFromText(QString::fromLatin1(DefaultGSMCommands));
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(list[0]->Data, "V1");
  EXPECT_EQ(list[0]->Comment, "set Response Format to Verbose");
  EXPECT_EQ(list[6]->Data, "+CSCS=\"PCCP437\"");
  EXPECT_EQ(list[8]->Data, "+COPS=3,0");
  for (const auto& c : list) EXPECT_EQ(c->Timeout, 0);
}

TEST(GsmCommandsFromStream, ByteOrderMarkSelectsTheEncoding) {
  const QString text = QString::fromUtf8("+X=\"É€\";3;ü\r\n");
  QByteArray utf16le("\xFF\xFE", 2), utf16be("\xFE\xFF", 2);
  // Each character is split into its low and high byte and appended in both orders after the
  // matching byte order mark.
  for (QChar ch : text) {
    char lo = static_cast<char>(ch.unicode() & 0xFF), hi = static_cast<char>(ch.unicode() >> 8);
    utf16le.append(lo).append(hi);
    utf16be.append(hi).append(lo);
  }
  const std::pair<const char*, QByteArray> rows[] = {
      {"UTF-8", QByteArray("\xEF\xBB\xBF") + text.toUtf8()},
      {"UTF-16LE", utf16le},
      {"UTF-16BE", utf16be},
      {"ANSI", QByteArray("+X=\"\xC9\x80\";3;\xFC\r\n")},
  };
  // All four encodings must parse to the same one command with the same Data bytes. With no mark,
  // the bytes are read as the single-byte code page.
  for (const auto& [name, bytes] : rows) {
    QBuffer buf;
    buf.setData(bytes);
    ASSERT_TRUE(buf.open(QIODevice::ReadOnly));
    TGSMCommandList list = TDevGSM::CommandsFromStream(buf);
    ASSERT_EQ(list.size(), 1u) << name;
    EXPECT_EQ(list[0]->Data, QByteArray("+X=\"\xC9\x80\"")) << name;
    EXPECT_EQ(list[0]->Timeout, 3) << name;
    EXPECT_EQ(list[0]->Comment, QString::fromUtf8("ü")) << name;
  }
}

// --- Small parts --------------------------------------------------------------------------

TEST(GsmDriverParts, ResultCodes) {
  // Whole-line matches give 1 for OK, 2 for ERROR and 5 for the prompt, so "OK " and a bare ">"
  // give 0. "+CMS ERROR:" counts wherever it appears in the line, as "xx+CMS ERROR:" shows.
  const std::pair<const char*, int32_t> rows[] = {
      {"OK", 1}, {"ERROR", 2}, {"+CMS ERROR: 321", 3}, {"+CME ERROR: 10", 4}, {"> ", 5},
      {"OK ", 0}, {"", 0}, {"ERROR:", 0}, {">", 0}, {"xx+CMS ERROR:", 3}, {"+CSQ: 20,0", 0},
  };
  for (const auto& [line, rc] : rows) EXPECT_EQ(TDevGSM::GetResCode(line), rc) << line;
}

TEST(GsmDriverParts, NamesAndTexts) {
  TDevGSM dev;
  EXPECT_EQ(dev.Name(), "DEV_Queue_GSM_");
  EXPECT_EQ(dev.Ver(), 0x10104u);
  EXPECT_EQ(dev.FrameDelay(), 250);
  EXPECT_EQ(dev.FrameTimeout(), 5000);
  EXPECT_EQ(dev.State(), gsmIdle);
  // The name tables are indexed by the enum values, so this also checks their order and their
  // counts.
  const char* types[] = {"SET", "REQ", "SMS", "SYS", "CANCEL", "WAIT"};
  for (int i = 0; i < GSMCommandTypeCount; ++i) EXPECT_STREQ(GSMCommandTypeNames[i], types[i]);
  const char* states[] = {"Unknown",       "Idle",      "Do Commands", "Wait Request", "Wait Request Data",
                          "Wait Response", "Wait Data", "Error",       "Timeout"};
  for (int i = 0; i < GSMStateCount; ++i) EXPECT_STREQ(GSMStateNames[i], states[i]);
}

TEST(GsmDriverParts, CommandListsOfTheCaller) {
  TGSMCommandList q;
  TDevGSM::QueueCommand(q, 5, ctREQ, 100, "+CIMI", 5, false);
  // Null data of length 0 gives an empty Data. The last argument sets Cycle.
  TDevGSM::QueueCommand(q, -1000, ctSYS, 0, nullptr, 0, true);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]->Data, "+CIMI");
  EXPECT_EQ(q[0]->Timeout, 100);
  EXPECT_TRUE(q[1]->Data.isEmpty());
  EXPECT_TRUE(q[1]->Cycle);
  // Frees the caller's own list, leaving it empty.
  TDevGSM::QueueCommandClear(q);
  EXPECT_TRUE(q.empty());
}

// How many SMS a minute the driver gets through to the simulator with the
// standard frame delay, on the real clock. A measurement, not a verdict: run
// it by hand with --gtest_also_run_disabled_tests.
TEST(GsmThroughput, DISABLED_SmsPerMinute) {
  // Runs on the real clock with no TManualClock installed, so the frame delay really passes
  // between sends.
  gsmsim::Simulator sim;
  ASSERT_TRUE(sim.Start());
  TDevGSM dev;
  dev.SetAdoptConnections(true);
  auto* conn = new TConnCOM(true);
  conn->SetProperties(QStringList{QString::fromStdString(sim.PortName()), "30000", "0", "3", "0", "0", "0", "0", "115200"});
  dev.SetConn(conn);
  dev.SetPA(std::make_unique<TpaGSMCRLF>());
  int done = 0;
  bool ready = false;
  dev.SetOnMessage(TGSMMessageEvent::Keyed(&done, [&](TDevGSM*, TGSMFrame* f, PGSMCommand c) {
    if (c && c->CT == ctSMS && f && f->res == "OK") ++done;
    // The answer to -2 (+CMGF=1) marks the modem as ready. Only then does timing start.
    if (c && c->UID == -2) ready = true;
  }));
  // As the server does: the modem gets its commands once it is connected.
  bool connected = false;
  dev.SetOnDeviceStatus(TDeviceStatusEvent::Keyed(&connected, [&](TCustomDevice*, TConnStatus s) {
    if (s == stConnected) connected = true;
  }));
  dev.SetSilent(false);
  dev.Connect();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return connected; }, 5000ms));
  dev.AddCommand(-1, ctSET, 0, QByteArray("E0"), false);
  dev.AddCommand(-2, ctSET, 0, QByteArray("+CMGF=1"), false);
  const int count = 40;
  ASSERT_TRUE(MainThread::WaitUntil([&] { return ready; }, 5000ms));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i)
    dev.AddSMS("+4917012345", "FM 98.50 carrier lost, station 12, 2024-05-01 10:00", i + 1);
  ASSERT_TRUE(MainThread::WaitUntil([&] { return done == count; }, 60000ms));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Rate is count times 60 divided by the seconds taken. For example, 40 SMS in 20 s gives 120.0
  // SMS per minute.
  printf("%d SMS in %.2f s: %.1f SMS per minute (frame delay %d ms)\n", count, secs, count * 60.0 / secs,
         dev.FrameDelay());
  EXPECT_EQ(static_cast<int>(sim.SentMessages().size()), count);
}

}  // namespace
