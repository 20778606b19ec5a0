// The modem simulator on its own, through a bare terminal on the device side.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "Charset.h"
#include "Control.h"
#include "PtyClient.h"
#include "Simulator.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using gsmsim::Fault;
using gsmsim::FaultKind;
using gsmsim::Simulator;

namespace {

// Timestamp text given to each stored message and expected verbatim, in quotes, in the list and
// read headers.
const char* kScts = "24/05/01,10:00:00+08";

// One line written by the client and the exact bytes expected back for it.
struct Step {
  std::string send;
  std::string expect;
};

// Every test gets a freshly started simulator with echo on, and a client opened on its current
// device path.
class SimFixture : public ::testing::Test {
protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(FSim.Start(&err)) << err;
    ASSERT_TRUE(FClient.Open(FSim.DevicePath()));
  }

  // Sends and expects exactly this answer (nothing before it).
  void Exchange(const std::string& send, const std::string& expect) {
    // ReadUntil returns everything through the first occurrence of the expected answer, so
    // comparing the result to the answer proves that nothing preceded it. Later bytes stay
    // buffered for the next exchange.
    ASSERT_TRUE(FClient.Write(send));
    bool ok = false;
    std::string got = FClient.ReadUntil(expect, ok);
    // Escape makes CR, LF and other control bytes readable in failure messages.
    EXPECT_TRUE(ok) << "sent " << gsmsim::Escape(send) << " got " << gsmsim::Escape(got);
    EXPECT_EQ(gsmsim::Escape(got), gsmsim::Escape(expect)) << "sent " << gsmsim::Escape(send);
  }

  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) Exchange(s.send, s.expect);
  }

  // Echo off, text mode, header values, numeric errors: the server's setup.
  void TextModeSetup() {
    // While echo is still on, the ATE0 line itself is echoed before its OK. The second line sets
    // three options in one command line and gets a single OK.
    Run({{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"AT+CMEE=1;+CMGF=1;+CSDH=1\r", "\r\nOK\r\n"}});
  }

  // FClient is declared after FSim and so is destroyed first, which closes the terminal before the
  // simulator goes away.
  Simulator FSim;
  TPtyClient FClient;
};

// --- Command lines as tables -------------------------------------------------

struct ExchangeCase {
  // Shown as the test name, so it must stay a valid identifier without spaces.
  const char* name;
  std::vector<Step> steps;
};

// Test names and failure output show the case by its name.
void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// Joins the started-simulator fixture with a table of command lines.
class SimExchange : public SimFixture, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(SimExchange, AnswersExactly) {
  // Each step must answer exactly, and the 30 ms read afterwards catches trailing output.
  Run(GetParam().steps);
  // Nothing more may follow the last answer.
  EXPECT_EQ(gsmsim::Escape(FClient.ReadFor(30ms)), "");
}

// Each case starts from power-up, so echo is on until a step sends ATE0. ATE0 and ATE1 take effect
// only after their own line, so the line that switches echo is answered with the old echo setting.
// Leading LF and noise bytes before "AT" are dropped, and a backspace removes the character before
// it. In a chained line, results print in order until the first failing command, which ends the
// line. With V0, answers become single digits ended by CR alone.
const ExchangeCase kExchanges[] = {
    // Power-up: echo on, the line echoed exactly as received (up to its CR;
    // a client's LF after it is no part of the line), verbose results.
    {"EchoAndFraming",
     {{"AT\r\n", "AT\r\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},
      {"ATE1\r", "\r\nOK\r\n"},
      {"at\r", "at\r\r\nOK\r\n"},
      {"\nATE0\r", "ATE0\r\r\nOK\r\n"}}},
    {"BytesBeforeAtAreIgnored",
     {{"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {std::string("\x1b\x01zz\0AT\r", 8), "\r\nOK\r\n"},
      {"AAT+CSQ\r", "\r\n+CSQ: 20,0\r\n\r\nOK\r\n"},
      {"AT+CS\bSQ\r", "\r\n+CSQ: 20,0\r\n\r\nOK\r\n"}}},
    {"DefaultInitialisationList",
     {{"ATV1\r", "ATV1\r\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"ATS0=0\r", "\r\nOK\r\n"},
      {"AT+CMEE=1\r", "\r\nOK\r\n"},
      {"AT+CMGF=1\r", "\r\nOK\r\n"},
      {"AT+CSDH=1\r", "\r\nOK\r\n"},
      {"AT+CSCS=\"PCCP437\"\r", "\r\nOK\r\n"},
      {"AT+CNMI=2,0,0,0,0\r", "\r\nOK\r\n"},
      {"AT+COPS=3,0\r", "\r\nOK\r\n"},
      {"AT+CSCS?\r", "\r\n+CSCS: \"PCCP437\"\r\n\r\nOK\r\n"},
      {"AT+CMGF?;+CSDH?;+CMEE?\r", "\r\n+CMGF: 1\r\n\r\n+CSDH: 1\r\n\r\n+CMEE: 1\r\n\r\nOK\r\n"},
      {"AT+CNMI?\r", "\r\n+CNMI: 2,0,0,0,0\r\n\r\nOK\r\n"},
      {"ATS0?\r", "\r\n000\r\n\r\nOK\r\n"}}},
    {"SystemRequests",
     {{"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT+COPS?\r", "\r\n+COPS: 0,0,\"Test Network\"\r\n\r\nOK\r\n"},
      {"AT+COPS=3,2;+COPS?\r", "\r\n+COPS: 0,2,\"00101\"\r\n\r\nOK\r\n"},
      {"AT+CSQ\r", "\r\n+CSQ: 20,0\r\n\r\nOK\r\n"},
      {"AT+CIMI\r", "\r\n001010123456789\r\n\r\nOK\r\n"},
      {"AT+GMI;+GMM;+GMR\r",
       "\r\nNV5200 Test Bench\r\n\r\nGSM Modem Simulator\r\n\r\n1.0\r\n\r\nOK\r\n"},
      {"AT+CGMI\r", "\r\nNV5200 Test Bench\r\n\r\nOK\r\n"}}},
    {"ErrorStyles",
     {{"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT+CMGF=1\r", "\r\nOK\r\n"},
      {"AT+CMGD=9\r", "\r\nERROR\r\n"},
      {"AT+CMEE=1\r", "\r\nOK\r\n"},
      {"AT+CMGD=9\r", "\r\n+CMS ERROR: 321\r\n"},
      {"AT+CSCS=\"KOI8\"\r", "\r\n+CME ERROR: 50\r\n"},
      {"AT+CMEE=2\r", "\r\nOK\r\n"},
      {"AT+CMGD=9\r", "\r\n+CMS ERROR: invalid memory index\r\n"},
      {"AT+CSCS=\"KOI8\"\r", "\r\n+CME ERROR: Incorrect parameters\r\n"},
      {"AT+XYZ\r", "\r\nERROR\r\n"},
      {"AT+CMEE=3\r", "\r\n+CME ERROR: Incorrect parameters\r\n"}}},
    {"ChainStopsAtFirstError",
     {{"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT+CSQ;+XYZ;+CIMI\r", "\r\n+CSQ: 20,0\r\n\r\nERROR\r\n"},
      {"ATE0V1Q0;+CMGF=1;+CSDH=1\r", "\r\nOK\r\n"}}},
    {"NumericResults",
     {{"ATE0V0\r", "ATE0V0\r0\r"},
      {"AT+CSQ\r", "+CSQ: 20,0\r\n0\r"},
      {"AT+XYZ\r", "4\r"},
      {"ATV1\r", "\r\nOK\r\n"}}},
    {"PowerUpAnswersOfAModem",
     {{"AT+CMGF=?\r", "AT+CMGF=?\r\r\n+CMGF: (1)\r\n\r\nOK\r\n"},
      {"AT+CFUN?\r", "AT+CFUN?\r\r\n+CFUN: 1\r\n\r\nOK\r\n"},
      {"AT+CFUN=1\r", "AT+CFUN=1\r\r\nOK\r\n"},
      {"AT+CGREG?;+CREG?\r", "AT+CGREG?;+CREG?\r\r\n+CGREG: 0,1\r\n\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
      {"AT+CMGF=0\r", "AT+CMGF=0\r\r\nERROR\r\n"},
      {"AT+CFUN=7\r", "AT+CFUN=7\r\r\nERROR\r\n"},
      {"AT+XYZ\r", "AT+XYZ\r\r\nERROR\r\n"}}},
    {"PduModeRefusesTextCommands",
     {{"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT+CMEE=1\r", "\r\nOK\r\n"},
      {"AT+CMGS=\"+123\"\r", "\r\n+CMS ERROR: 304\r\n"},
      {"AT+CMGL=\"ALL\"\r", "\r\n+CMS ERROR: 303\r\n"}}},
};

// Each instance is named after its case, for example
// Lines/SimExchange.AnswersExactly/EchoAndFraming.
INSTANTIATE_TEST_SUITE_P(Lines, SimExchange, ::testing::ValuesIn(kExchanges),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Stored messages -----------------------------------------------------------

TEST_F(SimFixture, ListsStoredMessagesWithHeaderValuesAndMarksThemRead) {
  // AddIncomingSms returns the storage index the message gets, starting at 1 in empty storage.
  ASSERT_EQ(FSim.AddIncomingSms("+4917012345", "FM 98.50 ALARM", kScts), 1);
  ASSERT_EQ(FSim.AddIncomingSms("+4917099999", "second", kScts), 2);
  TextModeSetup();
  // With CSDH=1 the header ends with two more fields. The last one is the text length: 14 for "FM
  // 98.50 ALARM" and 6 for "second".
  const std::string listing = std::string("\r\n") +
                              "+CMGL: 1,\"REC UNREAD\",\"+4917012345\",,\"" + kScts + "\",145,14\r\n" +
                              "FM 98.50 ALARM\r\n" +
                              "+CMGL: 2,\"REC UNREAD\",\"+4917099999\",,\"" + kScts + "\",145,6\r\n" +
                              "second\r\n\r\nOK\r\n";
  Exchange("AT+CMGL=\"ALL\"\r", listing);
  // Listed messages are read now; "REC UNREAD" finds none.
  Exchange("AT+CMGL=\"REC UNREAD\"\r", "\r\nOK\r\n");
  // CSDH=0 in the same line drops those two trailing fields from the listing that follows it.
  Exchange("AT+CSDH=0;+CMGL=\"REC READ\"\r",
           std::string("\r\n+CMGL: 1,\"REC READ\",\"+4917012345\",,\"") + kScts +
               "\"\r\nFM 98.50 ALARM\r\n+CMGL: 2,\"REC READ\",\"+4917099999\",,\"" + kScts +
               "\"\r\nsecond\r\n\r\nOK\r\n");
  Exchange("AT+CMGD=1\r", "\r\nOK\r\n");
  // The second delete of index 1 finds nothing there, and with CMEE=1 the refusal is numeric.
  Exchange("AT+CMGD=1\r", "\r\n+CMS ERROR: 321\r\n");
  ASSERT_EQ(FSim.StoredMessages().size(), 1u);
  EXPECT_EQ(FSim.StoredMessages()[0].index, 2);
  // The freed index is used again.
  EXPECT_EQ(FSim.AddIncomingSms("+1", "x", kScts), 1);
}

TEST_F(SimFixture, ListsTextInTheSelectedCharacterSet) {
  // The text has 7 characters, and both listings below report 7, although the UCS2 body is 28 hex
  // digits. The length counts characters, not bytes.
  FSim.AddIncomingSms("+4917012345", "Grüße é", kScts);
  TextModeSetup();
  Exchange("AT+CSCS=\"PCCP437\";+CMGL=\"ALL\"\r",
           std::string("\r\n+CMGL: 1,\"REC UNREAD\",\"+4917012345\",,\"") + kScts +
               "\",145,7\r\nGr\x81\xE1" "e \x82\r\n\r\nOK\r\n");
  // The first listing already marked the message read.
  Exchange("AT+CSCS=\"UCS2\";+CMGL=\"ALL\"\r",
           std::string("\r\n+CMGL: 1,\"REC READ\",\"+4917012345\",,\"") + kScts +
               "\",145,7\r\n0047007200FC00DF0065002000E9\r\n\r\nOK\r\n");
  FSim.SetUcs2Addresses(true);
  // With UCS2 addresses switched on, the sender number in the header is also sent as hex, four
  // digits per character.
  Exchange("AT+CMGR=1\r", std::string("\r\n+CMGR: \"REC READ\",\"002B0034003900310037003000310032003300340035\",,\"") +
                                kScts + "\",145,4,0,0,\"+10000000000\",145,7\r\n" +
                                "0047007200FC00DF0065002000E9\r\n\r\nOK\r\n");
}

TEST_F(SimFixture, RaisesNewMessageIndicationWhenAsked) {
  TextModeSetup();
  // The second CNMI value 1 makes the simulator announce each new message on its own.
  Exchange("AT+CNMI=2,1,0,0,0\r", "\r\nOK\r\n");
  ASSERT_EQ(FSim.AddIncomingSms("+4917012345", "x", kScts), 1);
  bool ok = false;
  // The indication arrives as a blank line followed by the +CMTI line, read here one line at a
  // time.
  EXPECT_EQ(FClient.ReadUntil("\r\n", ok), "\r\n");
  EXPECT_EQ(FClient.ReadUntil("\r\n", ok), "+CMTI: \"SM\",1\r\n");
  // A full storage refuses further messages.
  FSim.SetStorageCapacity(1);
  // With capacity 1 and one message stored, the add is refused with -1.
  EXPECT_EQ(FSim.AddIncomingSms("+4917012345", "y", kScts), -1);
}

// --- Sending -------------------------------------------------------------------

TEST_F(SimFixture, SendsTextEndedByCtrlZAndCancelsOnEsc) {
  TextModeSetup();
  // The prompt has no line end after it, so the expected bytes stop at the space.
  Exchange("AT+CMGS=\"+4917012345\"\r", "\r\n> ");
  // Ctrl-Z ends the text and sends it. References start at 1.
  Exchange("FM 98.50: carrier lost\x1a", "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  Exchange("AT+CMGS=\"+4917000001\",145\r", "\r\n> ");
  // ESC cancels with a plain OK. The next send gets reference 2, so the cancelled text used no
  // reference.
  Exchange("never\x1b", "\r\nOK\r\n");
  Exchange("AT+CMGS=\"0170\"\r", "\r\n> ");
  // A line break inside the text asks for the next line.
  Exchange("two\r", "\r\n> ");
  Exchange("lines\x1a", "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  auto sent = FSim.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].number, "+4917012345");
  EXPECT_EQ(sent[0].raw, "FM 98.50: carrier lost");
  EXPECT_EQ(sent[0].reference, 1);
  EXPECT_EQ(sent[1].number, "0170");
  // The CR inside the text is kept in the raw bytes.
  EXPECT_EQ(sent[1].raw, "two\rlines");
  // Bad numbers and over-long texts are refused.
  Exchange("AT+CMGS=\"12;+CMGD=1\"\r", "\r\n+CMS ERROR: 305\r\n");
  Exchange("AT+CMGS=\"+1\"\r", "\r\n> ");
  // The prompt comes first. The 161-character text is refused only after Ctrl-Z, and nothing is
  // recorded.
  Exchange(std::string(161, 'x') + "\x1a", "\r\n+CMS ERROR: 305\r\n");
  EXPECT_EQ(FSim.SentMessages().size(), 2u);
}

// A modem whose owner goes away between the text and the answer: the text is
// taken, never confirmed and never sent.
TEST_F(SimFixture, HeldTextsAreNeitherAnsweredNorSent) {
  TextModeSetup();
  // Control lines answer as a list of lines, ending in "OK" on success.
  EXPECT_EQ(gsmsim::HandleControlLine(FSim, "HOLD CMGS"), std::vector<std::string>{"OK"});
  Exchange("AT+CMGS=\"+4917012345\"\r", "\r\n> ");
  ASSERT_TRUE(FClient.Write("carrier lost\x1a"));
  // Neither a reference nor any other byte arrives for the held text.
  EXPECT_EQ(FClient.ReadFor(60ms), "");
  EXPECT_TRUE(FSim.SentMessages().empty());
  EXPECT_EQ(gsmsim::HandleControlLine(FSim, "HELD"),
            (std::vector<std::string>{"HELD +4917012345 carrier lost", "OK"}));
  // The argument is accepted in lower case.
  EXPECT_EQ(gsmsim::HandleControlLine(FSim, "HOLD cmgs off"), std::vector<std::string>{"OK"});
  Exchange("AT+CMGS=\"+4917012345\"\r", "\r\n> ");
  // The send after release gets reference 1, so the held text took no reference.
  Exchange("carrier lost\x1a", "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(FSim.SentMessages().size(), 1u);
}

TEST_F(SimFixture, DecodesTextInTheSelectedCharacterSet) {
  TextModeSetup();
  Exchange("AT+CSCS=\"UCS2\"\r", "\r\nOK\r\n");
  Exchange("AT+CMGS=\"+1\"\r", "\r\n> ");
  // In UCS2 the text is typed as hex, four digits per character: three characters here.
  Exchange("0048004900E9\x1a", "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  Exchange("AT+CSCS=\"PCCP437\";+CMGS=\"+1\"\r", "\r\n> ");
  Exchange("\x82t\x82\x1a", "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  auto sent = FSim.SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "HIé");
  EXPECT_EQ(sent[1].text, "été");
  // The raw bytes are recorded as typed, while the text is decoded from the current character set.
  EXPECT_EQ(sent[1].raw, "\x82t\x82");
}

TEST_F(SimFixture, GsmTextTakesExtensionCharactersAndCancelsOnALoneEsc) {
  TextModeSetup();
  FSim.AddIncomingSms("+1", "5€ [x]", kScts);
  // The reported length 6 counts characters, although the euro sign and the brackets take two
  // bytes each in the GSM set.
  Exchange("AT+CSCS=\"GSM\";+CMGL=\"ALL\"\r", std::string("\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"") + kScts +
                                                   "\",145,6\r\n5\x1b\x65 \x1b<x\x1b>\r\n\r\nOK\r\n");
  Exchange("AT+CMGS=\"+1\"\r", "\r\n> ");
  Exchange("5\x1b\x65 \x1b<\x7b\x1b>\x1b\x28\x1a", "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // An ESC with no extension code after it cancels, and the byte after it
  // belongs to command state again.
  Exchange("AT+CMGS=\"+1\"\r", "\r\n> ");
  // The OK for the cancel is followed directly by the answer to the command typed after the ESC.
  Exchange("never\x1b" "AT+CSQ\r", "\r\nOK\r\n" + std::string("\r\n+CSQ: 20,0\r\n\r\nOK\r\n"));
  // A lone ESC cancels once nothing follows it.
  Exchange("AT+CMGS=\"+1\"\r", "\r\n> ");
  Exchange("never\x1b", "\r\nOK\r\n");
  auto sent = FSim.SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  // 0x7B alone is a letter of the default alphabet; after ESC, 0x28 is '{'.
  EXPECT_EQ(sent[0].text, "5€ [ä]{");
  EXPECT_EQ(sent[0].raw, "5\x1b\x65 \x1b<\x7b\x1b>\x1b\x28");
}

// Where modems differ, each strictness option and its other side.
TEST_F(SimFixture, StrictnessOptions) {
  // Each row switches one option, then checks the answers and the text of any message sent.
  struct Row {
    const char* option;
    const char* value;
    std::vector<Step> steps;
    std::string sentRaw;  // the text of the one SMS sent, if any
  } rows[] = {
      {"prefix", "ignore", {{"\x1b" "AT\r", "\r\nOK\r\n"}}, ""},
      {"prefix", "refuse", {{"\x1b" "AT\r", "\r\nERROR\r\n"}, {"\x1b\rAT\r", "\r\nOK\r\n"},
                            {"\r\nAT\r", "\r\nOK\r\n"}}, ""},
      {"unquoted", "refuse", {{"AT+CMGS=+1\r", "\r\n+CMS ERROR: 305\r\n"}}, ""},
      // (Message references count on from row to row.)
      {"unquoted", "accept", {{"AT+CMGS=+1\r", "\r\n> "}, {"x\x1a", "\r\n+CMGS: 1\r\n\r\nOK\r\n"}}, "x"},
      {"lf", "text", {{"AT+CMGS=\"+1\"\r\n", "\r\n> "}, {"x\x1a", "\r\n+CMGS: 2\r\n\r\nOK\r\n"}}, "\nx"},
      {"lf", "drop", {{"AT+CMGS=\"+1\"\r\n", "\r\n> "}, {"x\x1a", "\r\n+CMGS: 3\r\n\r\nOK\r\n"}}, "x"},
  };
  // Setup leaves CSDH at its default and turns echo off.
  Run({{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"AT+CMEE=1;+CMGF=1\r", "\r\nOK\r\n"}});
  // The settings are restored before each row, so only the named option differs from the defaults.
  const gsmsim::Strictness defaults = FSim.GetStrictness();
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.option) + " " + r.value);
    FSim.SetStrictness(defaults);
    // Clearing the sent list lets each row count its own message, while references keep counting
    // across rows.
    FSim.ClearSent();
    ASSERT_EQ(gsmsim::HandleControlLine(FSim, std::string("OPTION ") + r.option + " " + r.value),
              std::vector<std::string>{"OK"});
    Run(r.steps);
    auto sent = FSim.SentMessages();
    // An empty sentRaw means the row must send nothing.
    EXPECT_EQ(sent.size(), r.sentRaw.empty() ? 0u : 1u);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].raw, r.sentRaw);
    }
  }
  // An unknown option value still gets one answer line, whose content is not checked here.
  EXPECT_EQ(gsmsim::HandleControlLine(FSim, "OPTION lf maybe").size(), 1u);
}

// A terminal program opens the port exclusively; once it closes, an
// ordinary user must be able to open the port again.
TEST_F(SimFixture, ReleasesTheExclusiveFlagWhenAClientCloses) {
  Exchange("AT\r", "AT\r\r\nOK\r\n");
  // TIOCEXCL marks the terminal exclusive for later openers.
  ASSERT_EQ(ioctl(FClient.Fd(), TIOCEXCL), 0);
  FClient.Close();
  TPtyClient probe;
  int excl = 1;
  // The flag may clear some time after the close, so the probe checks up to 400 times, 5 ms apart,
  // for about two seconds.
  for (int i = 0; i < 400 && excl; ++i) {
    ASSERT_TRUE(probe.Open(FSim.DevicePath()));  // root may open it anyway; the flag tells
    ASSERT_EQ(ioctl(probe.Fd(), TIOCGEXCL, &excl), 0);
    probe.Close();
    if (excl) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(excl, 0);
}

// --- Faults ----------------------------------------------------------------------

struct FaultCase {
  const char* name;
  // The fields are given in this order: kind, command matched, code, literal line and number of
  // uses.
  Fault fault;
  std::string send;
  std::string answer;  // with the fault
  std::string normal;  // once the fault is used up
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimFault : public SimFixture, public ::testing::WithParamInterface<FaultCase> {};

// A fault must change only its own command and run out after its count.
TEST_P(SimFault, AffectsOnlyTheMatchingCommandsCount) {
  TextModeSetup();
  FSim.AddFault(GetParam().fault);
  // An empty answer marks the case with no reply: nothing at all may come back within 60 ms.
  if (GetParam().answer.empty()) {
    ASSERT_TRUE(FClient.Write(GetParam().send));
    EXPECT_EQ(FClient.ReadFor(60ms), "");
  } else {
    Exchange(GetParam().send, GetParam().answer);
  }
  // A plain AT in between shows that the line still works after the faulty answer.
  Exchange("AT\r", "\r\nOK\r\n");
  Exchange(GetParam().send, GetParam().normal);
}

// Normal signal answer with the default values 20,0.
const std::string kCsqOk = "\r\n+CSQ: 20,0\r\n\r\nOK\r\n";

// Command matching ignores case, as "+cmgl" shows. A code of -1 gives plain ERROR, and a literal
// line replaces the code. The same code appears as CME for +CSQ and as CMS for +CMGL. With two
// uses, the repeat still fails, so its normal answer is the error again.
const FaultCase kFaults[] = {
    {"CmeError", {FaultKind::ErrorAnswer, "+CSQ", 10, "", 1}, "AT+CSQ\r", "\r\n+CME ERROR: 10\r\n", kCsqOk},
    {"CmsError", {FaultKind::ErrorAnswer, "+cmgl", 500, "", 1}, "AT+CMGL=\"ALL\"\r",
     "\r\n+CMS ERROR: 500\r\n", "\r\nOK\r\n"},
    {"PlainError", {FaultKind::ErrorAnswer, "+CSQ", -1, "", 1}, "AT+CSQ\r", "\r\nERROR\r\n", kCsqOk},
    {"LiteralLine", {FaultKind::ErrorAnswer, "+CSQ", -1, "+CME ERROR: 99", 1}, "AT+CSQ\r",
     "\r\n+CME ERROR: 99\r\n", kCsqOk},
    {"ErrorInChain", {FaultKind::ErrorAnswer, "+CIMI", 13, "", 1}, "AT+CSQ;+CIMI\r",
     "\r\n+CSQ: 20,0\r\n\r\n+CME ERROR: 13\r\n", "\r\n+CSQ: 20,0\r\n\r\n001010123456789\r\n\r\nOK\r\n"},
    {"Garbage", {FaultKind::GarbageLine, "+CSQ", -1, "\x7f\x01noise\r\n", 1}, "AT+CSQ\r",
     "\x7f\x01noise\r\n" + kCsqOk, kCsqOk},
    {"NoAnswer", {FaultKind::NoAnswer, "+CSQ", -1, "", 1}, "AT+CSQ\r", "", kCsqOk},
    {"TwiceThenNormal", {FaultKind::ErrorAnswer, "+CSQ", 30, "", 2}, "AT+CSQ\r",
     "\r\n+CME ERROR: 30\r\n", "\r\n+CME ERROR: 30\r\n"},
};

// Instances are named after their case, like the command-line table.
INSTANTIATE_TEST_SUITE_P(Faults, SimFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimFixture, ClosingTheLineHangsUpTheClientAndOpensANewPort) {
  TextModeSetup();
  FSim.AddIncomingSms("+1", "kept", kScts);
  // The fault closes the line when +CMGL arrives, before any listing is sent.
  FSim.AddFault({FaultKind::CloseLine, "+CMGL", -1, "", 1});
  ASSERT_TRUE(FClient.Write("AT+CMGL=\"ALL\"\r\n"));
  EXPECT_TRUE(FClient.WaitHangup(2s));
  // The new line may appear only after the hang-up, so the generation is polled for up to 200
  // tries of 5 ms.
  for (int i = 0; i < 200 && FSim.LineGeneration() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(FSim.LineGeneration(), 1u);
  // A new device path is required because the port is replaced, so the client must reopen on it.
  EXPECT_LE(FSim.PortName().size(), 10u);
  ASSERT_TRUE(FClient.Open(FSim.DevicePath()));
  // Settings and storage survive the hang-up.
  Exchange("AT+CMGL=\"ALL\"\r",
           std::string("\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"") + kScts + "\",145,4\r\nkept\r\n\r\nOK\r\n");
  FSim.CloseLine();
  // CloseLine called directly hangs the client up in the same way.
  EXPECT_TRUE(FClient.WaitHangup(2s));
}

TEST_F(SimFixture, KeepsWorkingWhenTheClientClosesAndReopens) {
  TextModeSetup();
  for (int i = 0; i < 3; ++i) {
    // Each reopen gets the same settings, because they belong to the simulator and not to the
    // connection. The LF after CR is ignored.
    FClient.Close();
    ASSERT_TRUE(FClient.Open(FSim.DevicePath()));
    Exchange("AT+CSQ\r\n", kCsqOk);  // echo stays off
  }
  // SetSignal changes the values the next +CSQ reports.
  FSim.SetSignal(7, 3);
  Exchange("AT+CSQ\r", "\r\n+CSQ: 7,3\r\n\r\nOK\r\n");
  // SendRaw writes unsolicited bytes straight to the client.
  FSim.SendRaw("\r\nRING\r\n");
  bool ok = false;
  FClient.ReadUntil("RING\r\n", ok);
  EXPECT_TRUE(ok);
  // The log keeps each command line without its "AT", from the start and across reopens.
  auto log = FSim.CommandLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "E0");
  EXPECT_EQ(log[1], "+CMEE=1;+CMGF=1;+CSDH=1");
}

TEST_F(SimFixture, AnswerDelayHoldsTheAnswerBack) {
  TextModeSetup();
  // Every answer is held back by at least 80 ms.
  FSim.SetAnswerDelay(80ms);
  // Measured from before the write, so a slow machine can only make it longer:
  // the answer never comes sooner than the delay.
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(FClient.Write("AT+CSQ\r"));
  bool ok = false;
  EXPECT_EQ(FClient.ReadUntil("OK\r\n", ok), kCsqOk);
  EXPECT_TRUE(ok);
  EXPECT_GE(std::chrono::steady_clock::now() - written, 80ms);
}

// --- Character sets ------------------------------------------------------------

TEST(SimCharset, ConvertsBothWays) {
  struct Row {
    const char* set;
    std::u16string text;
    std::string bytes;
  } rows[] = {
      {"PCCP437", u"é€ü", "\x82?\x81"},
      {"IRA", u"aé", "a?"},
      {"8859-1", u"aé", "a\xE9"},
      {"GSM", u"@£Δa", std::string("\x00\x01\x10" "a", 4)},
      {"GSM", u"€[]{}\\^~|", "\x1b\x65\x1b<\x1b>\x1b\x28\x1b\x29\x1b/\x1b\x14\x1b=\x1b\x40"},
      {"UCS2", u"Hé€", "004800E920AC"},
  };
  for (const Row& r : rows) {
    gsmsim::Charset cs;
    // A set name that is not recognised fails the row at once.
    ASSERT_TRUE(gsmsim::CharsetFromName(r.set, cs)) << r.set;
    EXPECT_EQ(gsmsim::EncodeText(r.text, cs), r.bytes) << r.set;
    std::u16string back;
    EXPECT_TRUE(gsmsim::DecodeText(r.bytes, cs, back));
    // A character the set cannot hold becomes '?', which cannot decode back, so those rows skip
    // the round trip.
    if (r.bytes.find('?') == std::string::npos) {
      EXPECT_TRUE(back == r.text) << r.set;
    }
  }
  std::u16string out;
  // A non-hex digit and a length that is not a multiple of four are both refused.
  EXPECT_FALSE(gsmsim::DecodeText("00G1", gsmsim::Charset::UCS2, out));
  EXPECT_FALSE(gsmsim::DecodeText("004", gsmsim::Charset::UCS2, out));
}

// --- Control side ------------------------------------------------------------------

TEST(SimControl, CommandsActOnTheSimulator) {
  // The simulator is never started here: control lines change its state without a port.
  Simulator sim;
  struct Row {
    std::string line;
    std::vector<std::string> answer;
  } rows[] = {
      {"SMS +4917 FM\\x2098.50\\r\\nalarm", {"INDEX 1", "OK"}},
      {"SIGNAL 11 2", {"OK"}},
      {"FAIL +CSQ 10 1", {"OK"}},
      {"MUTE +CIMI", {"OK"}},
      {"bogus", {"ERROR unknown command BOGUS"}},
      {"SMS +4917", {"INDEX 2", "OK"}},
      {"SIGNAL x", {"ERROR usage: SIGNAL <rssi> <ber>"}},
      {"SEND \\x", {"ERROR bad escape"}},
      {"CLEARLOG", {"OK"}},
      {"REFUSE E0", {"OK"}},
      {"REFUSE", {"ERROR usage: REFUSE <command>"}},
      {"OPTION prefix refuse", {"OK"}},
      {"HOLD CMGS maybe", {"ERROR usage: HOLD CMGS [on|off]"}},
      {"HOLD +CSQ", {"ERROR usage: HOLD CMGS [on|off]"}},
  };
  for (const Row& r : rows) EXPECT_EQ(gsmsim::HandleControlLine(sim, r.line), r.answer) << r.line;
  auto stored = sim.StoredMessages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].text, "FM 98.50\r\nalarm");
  EXPECT_EQ(stored[1].text, "");
  // STORED answers one line per message, then OK, with line breaks escaped again.
  auto storedAnswer = gsmsim::HandleControlLine(sim, "STORED");
  ASSERT_EQ(storedAnswer.size(), 3u);
  EXPECT_NE(storedAnswer[0].find("\"REC UNREAD\" +4917 "), std::string::npos);
  EXPECT_NE(storedAnswer[0].find("FM 98.50\\r\\nalarm"), std::string::npos);
  // "OPTION prefix refuse" sets refuseBytesBeforeAT.
  EXPECT_TRUE(sim.GetStrictness().refuseBytesBeforeAT);
}

TEST_F(SimFixture, RefusedCommandAnswersErrorUntilAcceptedAgain) {
  // The command name matches without regard to case.
  ASSERT_EQ(gsmsim::HandleControlLine(FSim, "REFUSE e0"), std::vector<std::string>{"OK"});
  // ATE0 is refused, so echo stays on for the following lines. Commands not refused are
  // unaffected.
  Run({{"ATE0\r", "ATE0\r\r\nERROR\r\n"}, {"ATE0\r", "ATE0\r\r\nERROR\r\n"}, {"ATV1\r", "ATV1\r\r\nOK\r\n"}});
  ASSERT_EQ(gsmsim::HandleControlLine(FSim, "ACCEPT E0"), std::vector<std::string>{"OK"});
  Exchange("ATE0\r", "ATE0\r\r\nOK\r\n");
}

TEST(SimControl, SocketServesLines) {
  TTempDir dir;
  Simulator sim;
  ASSERT_TRUE(sim.Start());
  gsmsim::ControlServer control(sim);
  // The socket path lies in the temporary directory.
  std::string path = dir.File("ctl").toStdString();
  // Kept because HANGUP replaces the port and its name.
  std::string oldPort = sim.PortName();
  std::string err;
  ASSERT_TRUE(control.Listen(path, &err)) << err;

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves the path terminated by the zeroed struct.
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct timeval tv = {2, 0};
  // A two-second receive time-out ends the read loop if answers stop.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Three commands are written at once, and each is answered in order.
  std::string req = "PORT\nSMS +1 hi\nHANGUP\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[512];
  // Six newlines are expected, two per command: PORT gives the name and OK, SMS gives INDEX and
  // OK, and HANGUP gives the new port name and OK.
  while (std::count(got.begin(), got.end(), '\n') < 6) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(got, "PORT " + oldPort + "\nOK\nINDEX 1\nOK\nPORT " + sim.PortName() + "\nOK\n");
  // One hang-up raises the line generation from 0 to 1.
  EXPECT_EQ(sim.LineGeneration(), 1u);
}

}  // namespace
