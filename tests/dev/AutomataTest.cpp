#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "_conn/Automata.h"
#include "_conn/PACRLF.h"
#include "_conn/paGSMCRLF.h"
#include "server/util/Clock.h"

namespace {

using Chunks = std::vector<std::string>;
using Lines = std::vector<std::string>;

std::string Bytes(const QByteArray& b) {
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Records what each OnPacket call delivered, one entry per call.
struct TRecorder {
  std::vector<Lines> calls;
  void Packet(TCustomAutomata* a) {
    Lines l;
    for (int i = 0; i < a->PacketCount(); ++i) {
      PPack p = a->GetPacket(i);
      EXPECT_EQ(p->DataSize(), p->Data.size());
      l.emplace_back(p->Data.constData(), static_cast<size_t>(p->Data.size()));
    }
    EXPECT_EQ(a->GetPacket(a->PacketCount()), nullptr);
    EXPECT_EQ(a->GetPacket(-1), nullptr);
    calls.push_back(l);
  }
};

enum class Kind { CRLF, GSM };

std::unique_ptr<TCustomAutomata> Make(Kind k) {
  if (k == Kind::CRLF) return std::make_unique<TpaCRLF>();
  return std::make_unique<TpaGSMCRLF>();
}

struct FramingCase {
  const char* name;
  Kind kind;
  Chunks chunks;
  std::vector<Lines> calls;  // what each OnPacket call saw, in order
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsChunksIntoPackets) {
  const FramingCase& c = GetParam();
  auto a = Make(c.kind);
  TRecorder r;
  a->SetOnPacket(TPacketEvent(&r, &TRecorder::Packet));
  for (const std::string& chunk : c.chunks) a->OnData(chunk.data(), static_cast<int32_t>(chunk.size()));
  EXPECT_EQ(r.calls, c.calls);
  EXPECT_EQ(a->PacketCount(), 0);  // packets live only during the call
}

INSTANTIATE_TEST_SUITE_P(
    Automata, Framing,
    ::testing::Values(
        FramingCase{"CrlfOneChunk", Kind::CRLF, {"+OK\r\n"}, {{"+OK"}}},
        FramingCase{"CrlfSplitChunks", Kind::CRLF, {"+O", "K\r\n"}, {{"+OK"}}},
        FramingCase{"CrlfSplitBetweenCrAndLf", Kind::CRLF, {"+OK\r", "\n"}, {{"+OK"}}},
        FramingCase{"CrlfLoneCrStays", Kind::CRLF, {"A\rB\r\n"}, {{"A\rB"}}},
        FramingCase{"CrlfLoneLfStays", Kind::CRLF, {"A\nB\r\n"}, {{"A\nB"}}},
        FramingCase{"CrlfTwoEmptyLinesOneCall", Kind::CRLF, {"\r\n\r\n"}, {{"", ""}}},
        // The first CR of CR CR LF stays, the second one returns to the start
        // state, so the LF is plain data and the line goes on.
        FramingCase{"CrlfCrCrLf", Kind::CRLF, {"A\r\r\nB\r\n"}, {{"A\r\r\nB"}}},
        FramingCase{"CrlfSeveralLinesAndRest", Kind::CRLF, {"a\r\nbb\r\ncc", "c\r\n"},
                    {{"a", "bb"}, {"ccc"}}},
        FramingCase{"CrlfBinaryZero", Kind::CRLF, {std::string("a\0b\r\n", 5)},
                    {{std::string("a\0b", 3)}}},
        FramingCase{"GsmEmptyThenOk", Kind::GSM, {"\r\nOK\r\n"}, {{"", "OK"}}},
        FramingCase{"GsmPrompt", Kind::GSM, {"\r\n> "}, {{"", "> "}}},
        FramingCase{"GsmPromptSplit", Kind::GSM, {"\r\n>", " "}, {{""}, {"> "}}},
        // Only a ">" that opens a line can be the prompt; any other is data.
        FramingCase{"GsmGtInsideLineKept", Kind::GSM, {"Temp>50\r\n"}, {{"Temp>50"}}},
        FramingCase{"GsmGtInsideLineSplit", Kind::GSM, {"a>", " b\r\n"}, {{"a> b"}}},
        FramingCase{"GsmCrWithoutLfNotStored", Kind::GSM, {"AB\rX\r\n"}, {{"ABX"}}},
        // A line end must be CR LF; a bare LF is kept as data.
        FramingCase{"GsmBareLfIsData", Kind::GSM, {"A\nB\r\n"}, {{"A\nB"}}},
        // Any single byte followed by CR and a space is emitted like a prompt.
        FramingCase{"GsmOneByteThenCrSpace", Kind::GSM, {"X\r OK\r\n"}, {{"X ", "OK"}}},
        FramingCase{"GsmGtThenOtherByte", Kind::GSM, {">x\r\n"}, {{">x"}}},
        FramingCase{"GsmCmgsAnswer", Kind::GSM, {"\r\n+CMGS: 12\r\n\r\nOK\r\n"},
                    {{"", "+CMGS: 12", "", "OK"}}},
        // Echo on: the command comes back ended by its CR alone, then the answer.
        FramingCase{"GsmEchoEndsAtCrCr", Kind::GSM, {"ATV1\r\r\nOK\r\n"}, {{"ATV1", "", "OK"}}},
        FramingCase{"GsmEchoSplitBetweenTheCrs", Kind::GSM, {"ATE0\r", "\r\nOK\r\n"}, {{"ATE0", "", "OK"}}},
        FramingCase{"GsmEchoBeforeThePrompt", Kind::GSM, {"AT+CMGS=\"+491\"\r\r\n> "},
                    {{"AT+CMGS=\"+491\"", "", "> "}}},
        // Message texts are taken by the header's length: lines reading like
        // results, CR LF and lone CRs inside stay in the text.
        FramingCase{"GsmListedTextByLength", Kind::GSM,
                    {"+CMGL: 1,\"REC READ\",\"+49\",,\"24/05/01,10:00:00+08\",145,12\r\na\r\nOK\r\nERROR\r\n"
                     "+CMGL: 2,\"REC READ\",\"+49\",,\"24/05/01,10:00:00+08\",145,3\r\nx\ry\r\n\r\nOK\r\n"},
                    {{"+CMGL: 1,\"REC READ\",\"+49\",,\"24/05/01,10:00:00+08\",145,12", "a\r\nOK\r\nERROR",
                      "+CMGL: 2,\"REC READ\",\"+49\",,\"24/05/01,10:00:00+08\",145,3", "x\ry", "", "OK"}}},
        FramingCase{"GsmTextByLengthAcrossChunks", Kind::GSM, {"+CMGR: \"REC READ\",\"+49\",,\"t\",145,5\r\nOK\r", "\nOK\r\n"},
                    {{"+CMGR: \"REC READ\",\"+49\",,\"t\",145,5"}, {"OK\r\nOK"}}},
        // UCS2: four hexadecimal digits per character, still up to the line end.
        FramingCase{"GsmUcs2TextByLength", Kind::GSM, {"+CMT: \"+49\",,\"t\",145,2\r\n004F004B\r\n"},
                    {{"+CMT: \"+49\",,\"t\",145,2", "004F004B"}}},
        FramingCase{"GsmEmptyTextByLength", Kind::GSM, {"+CMGL: 1,\"REC READ\",\"+49\",,\"t\",145,0\r\n\r\nOK\r\n"},
                    {{"+CMGL: 1,\"REC READ\",\"+49\",,\"t\",145,0", "", "OK"}}},
        FramingCase{"GsmTextEndingInCr", Kind::GSM, {"+CMT: \"+49\",,\"t\",145,2\r\nA\r\r\nOK\r\n"},
                    {{"+CMT: \"+49\",,\"t\",145,2", "A\r", "OK"}}},
        // Without header values the text is the next line.
        FramingCase{"GsmHeaderWithoutLength", Kind::GSM, {"+CMGL: 1,\"REC READ\",\"+49\",,\"24/05/01,10:00:00+08\"\r\nOK\r\n"},
                    {{"+CMGL: 1,\"REC READ\",\"+49\",,\"24/05/01,10:00:00+08\"", "OK"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
  Kind kind;
  std::string in, out;
};

// Lines to a modem end with CR alone, lines to the mail servers with CR LF.
TEST(Automata, FormatCommandAppendsTheLineEnd) {
  const FormatCase cases[] = {
      {Kind::CRLF, "AT", "AT\r\n"},
      {Kind::GSM, "AT", "AT\r"},
      {Kind::CRLF, "", "\r\n"},
      {Kind::GSM, std::string("A\0", 2), std::string("A\0\r", 3)},
  };
  for (const FormatCase& c : cases) {
    auto a = Make(c.kind);
    QByteArray out = a->FormatCommand(c.in.data(), static_cast<int32_t>(c.in.size()));
    EXPECT_EQ(std::string(out.constData(), static_cast<size_t>(out.size())), c.out);
    EXPECT_EQ(a->FormatCommand(QByteArray::fromStdString(c.in)), out);
  }
}

TEST(Automata, ClearBetweenChunksDropsPartialLine) {
  for (Kind k : {Kind::CRLF, Kind::GSM}) {
    auto a = Make(k);
    TRecorder r;
    a->SetOnPacket(TPacketEvent(&r, &TRecorder::Packet));
    a->OnData(QByteArray("partial\r"));
    a->Clear();
    a->OnData(QByteArray("OK\r\n"));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], (Lines{"OK"}));
  }
}

TEST(Automata, NoPacketNoCallAndNoDataNoFlush) {
  TpaCRLF a;
  TRecorder r;
  a.SetOnPacket(TPacketEvent(&r, &TRecorder::Packet));
  a.OnData(nullptr, 5);
  a.OnData("x", 0);
  a.OnData(QByteArray("abc"));
  EXPECT_TRUE(r.calls.empty());
}

TEST(Automata, DataSkipSkipsChunkStart) {
  TpaCRLF a;
  TRecorder r;
  a.SetOnPacket(TPacketEvent(&r, &TRecorder::Packet));
  a.SetDataSkip(2);
  a.OnData(QByteArray("xx"));  // not longer than the skip: nothing fed
  a.OnData(QByteArray("yyOK\r\n"));
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], (Lines{"OK"}));
}

TEST(Automata, PacketTimeStampFromClock) {
  TManualClock clock(45000.5);
  TScopedClock scoped(clock);
  TpaCRLF a;
  TDateTime seen = 0;
  a.SetOnPacket(TPacketEvent::Keyed(&seen, [&](TCustomAutomata* x) { seen = x->GetPacket(0)->TimeStamp; }));
  a.OnData(QByteArray("a\r\n"));
  EXPECT_DOUBLE_EQ(seen, 45000.5);
}

TEST(Automata, NamesAndVersions) {
  TpaCRLF c;
  TpaGSMCRLF g;
  EXPECT_EQ(c.Name(), "PA_CRLF_");
  EXPECT_EQ(g.Name(), "PA_GSMCRLF_");
  EXPECT_EQ(c.Ver(), 0x106u);
  EXPECT_EQ(g.Ver(), 0x106u);
}

TEST(Automata, SetOnPacketKeepsHandlerWithSameCode) {
  // Only the code counts: the same method bound to another object is ignored.
  TRecorder r1, r2;
  TpaCRLF a;
  a.SetOnPacket(TPacketEvent(&r1, &TRecorder::Packet));
  a.SetOnPacket(TPacketEvent(&r2, &TRecorder::Packet));
  a.OnData(QByteArray("x\r\n"));
  EXPECT_EQ(r1.calls.size(), 1u);
  EXPECT_TRUE(r2.calls.empty());
}

TEST(Automata, PacketsFreedWhenHandlerThrows) {
  TpaCRLF a;
  a.SetOnPacket(TPacketEvent::Keyed(&a, [](TCustomAutomata*) { throw std::runtime_error("x"); }));
  EXPECT_THROW(a.OnData(QByteArray("x\r\n")), std::runtime_error);
  EXPECT_EQ(a.PacketCount(), 0);
}

// An endless line must not grow without bound: the first MaxLineLength bytes
// are kept, the rest up to the line end dropped, and the next line is whole.
TEST(Automata, EndlessLineCappedAndNextLineWhole) {
  struct CapCase {
    Kind kind;
    int32_t extra;  // bytes beyond the cap
  };
  for (CapCase c : {CapCase{Kind::CRLF, 0}, CapCase{Kind::CRLF, 3 * 1024 * 1024},
                    CapCase{Kind::GSM, 1}, CapCase{Kind::GSM, 3 * 1024 * 1024}}) {
    auto a = Make(c.kind);
    std::vector<int> sizes;
    std::vector<std::string> tails;
    a->SetOnPacket(TPacketEvent::Keyed(&sizes, [&](TCustomAutomata* x) {
      for (int i = 0; i < x->PacketCount(); ++i) {
        const QByteArray& d = x->GetPacket(i)->Data;
        sizes.push_back(static_cast<int>(d.size()));
        tails.emplace_back(d.right(3).constData(), static_cast<size_t>(std::min<qsizetype>(3, d.size())));
      }
    }));
    // Fed in 64 KiB chunks, as a socket would deliver it; CR and ">" inside
    // the overflow must not end or split the line.
    QByteArray chunk(64 * 1024, 'z');
    chunk[100] = '\r';
    chunk[200] = '>';
    int64_t total = int64_t(MaxLineLength) + c.extra;
    for (int64_t sent = 0; sent < total; sent += chunk.size())
      a->OnData(chunk.constData(), static_cast<int32_t>(std::min<int64_t>(chunk.size(), total - sent)));
    a->OnData(QByteArray("\r\nOK\r\n"));
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_LE(sizes[0], MaxLineLength);
    EXPECT_GE(sizes[0], MaxLineLength - 64);  // only the CRs (GSM) / ">" were not kept
    EXPECT_EQ(tails[1], "OK");
  }
}

TEST(Automata, LineExactlyAtCapKeepsAllBytes) {
  TpaCRLF a;
  int size = -1;
  char last = 0;
  bool truncated = true;
  a.SetOnPacket(TPacketEvent::Keyed(&size, [&](TCustomAutomata* x) {
    size = static_cast<int>(x->GetPacket(0)->Data.size());
    last = x->GetPacket(0)->Data.back();
    truncated = x->GetPacket(0)->Truncated;
  }));
  QByteArray line(MaxLineLength, 'q');
  line.back() = 'e';
  a.OnData(line + "\r\n");
  EXPECT_EQ(size, MaxLineLength);
  EXPECT_EQ(last, 'e');
  EXPECT_FALSE(truncated) << "a line that fills the cap exactly is whole";
}

// A line as framed: its bytes, and "!" appended when it was cut at the cap.
using Framed = std::vector<std::string>;

Framed FrameCrlf(const std::vector<std::string>& chunks, int32_t cap) {
  TpaCRLF a;
  a.SetMaxLineLength(cap);
  Framed out;
  a.SetOnPacket(TPacketEvent::Keyed(&out, [&](TCustomAutomata* x) {
    for (int i = 0; i < x->PacketCount(); ++i) {
      const PPack p = x->GetPacket(i);
      out.push_back(Bytes(p->Data) + (p->Truncated ? "!" : ""));
    }
  }));
  for (const std::string& c : chunks) a.OnData(c.data(), static_cast<int32_t>(c.size()));
  return out;
}

struct RunCase {
  const char* name;
  int32_t cap;
  std::string stream;
  Framed lines;
};

// A run of lines (all that one read brought) is framed span by span; where
// the reads split it must not matter. Each stream is framed whole, split in
// two at every point (CR | LF, a dot line, a line at the cap, a cut line on
// either side), and one byte per read.
TEST(Automata, CrlfRunFramedAlikeWhereverTheReadsSplitIt) {
  const RunCase cases[] = {
      {"dot-stuffed lines and the final dot",
       64,
       "+OK 30 octets\r\n..\r\n...x\r\n\r\na.b\r\n.\r\n",
       {"+OK 30 octets", "..", "...x", "", "a.b", "."}},
      {"lone CR and LF inside lines, CR CR LF no line end",
       64,
       "x\ry\r\np\nq\r\nA\r\r\nB\r\n.\r\n",
       {"x\ry", "p\nq", "A\r\r\nB", "."}},
      {"lines of exactly the cap stay whole",
       8,
       "12345678\r\n.2345678\r\n1234567\r\n.\r\n",
       {"12345678", ".2345678", "1234567", "."}},
      {"a line over the cap is cut, the next is whole",
       8,
       "123456789\r\nok\r\n.\r\n",
       {"12345678!", "ok", "."}},
      // The second: CR CR is data, so the LF and the "." after it are the
      // same (cut) line.
      {"a CR at the cap that is data cuts the line",
       8,
       "12345678\rx\r\n12345678\r\r\n.\r\n",
       {"12345678!", "12345678!"}},
      {"a CR just below the cap that is data fills it",
       8,
       "1234567\rx\r\n.\r\n",
       {"1234567\r!", "."}},
      {"cap hit far inside a run", 4, "abcdefghijklmnop\r\nq\r\n", {"abcd!", "q"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameCrlf({c.stream}, c.cap), c.lines);
    for (size_t cut = 0; cut <= c.stream.size(); ++cut)
      EXPECT_EQ(FrameCrlf({c.stream.substr(0, cut), c.stream.substr(cut)}, c.cap), c.lines)
          << "split at " << cut;
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(FrameCrlf(bytes, c.cap), c.lines) << "one byte per read";
  }
}

}  // namespace
