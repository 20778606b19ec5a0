#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <random>

#include "AuthRig.h"
#include "delivery/auth/DirectoryLoader.h"
#include "server/util/AnsiCodec.h"

using namespace AuthWire;

namespace {

QByteArray B(const char* s, size_t n) { return QByteArray(s, static_cast<qsizetype>(n)); }
#define BYTES(lit) B(lit, sizeof(lit) - 1)

QByteArray Zlib(const QByteArray& plain, int level = Z_DEFAULT_COMPRESSION) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  QByteArray out(static_cast<qsizetype>(size), '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(plain.constData()), static_cast<uLong>(plain.size()),
            level);
  out.resize(static_cast<qsizetype>(size));
  return out;
}

}  // namespace

TEST(AuthWireTest, StatusTexts) {
  const char* expected[] = {"Unknown", "Connected",    "Connect Failed", "Server OK",   "Close",
                            "Ready",   "Request Fail", "Fail",           "Wrong Server"};
  for (int i = 0; i < SCStatusCount; ++i) EXPECT_EQ(SCStatusText(i), expected[i]);
  EXPECT_EQ(SCStatusText(9), "Unknown");
  EXPECT_EQ(SCStatusText(-1), "Unknown");
}

TEST(AuthWireTest, CommandLineCarriesTheSeparatorThroughTheCodePage) {
  // U+0402 has no code in the server's page and becomes its substitute.
  EXPECT_EQ(CommandLine("ADMINGA", "pw"), BYTES("ADMINGA ?\x12\x14pw"));
  EXPECT_EQ(PasswordOffset(CommandLine("ADMINGA", "pw")), 11);
  EXPECT_EQ(PasswordOffset("ADMINGA pw"), -1);
  // A page that has the character writes its byte there; the mark still holds.
  EXPECT_EQ(PasswordOffset(BYTES("ADMINGA \x80\x12\x14pw")), 11);
}

struct TAnswerCase {
  const char* Name;
  QByteArray Line;
  TSCStatus Status;
  int Code;
  QByteArray Payload;  // scsReady only
};

class AnswerParse : public ::testing::TestWithParam<TAnswerCase> {};

TEST_P(AnswerParse, ReadsTheLineAsTheClientMust) {
  const TAnswerCase& c = GetParam();
  // The line sits inside a larger buffer: nothing after its end may be read.
  QByteArray backing = c.Line + BYTES("\x12XYZ");
  const QByteArray line = QByteArray::fromRawData(backing.constData(), c.Line.size());
  const TAnswer a = ParseAnswer(line, "ADMINGA");
  EXPECT_EQ(a.Status, c.Status);
  EXPECT_EQ(a.Code, c.Code);
  if (c.Status == scsReady) {
    EXPECT_EQ(a.Payload, c.Payload);
  }
  if (c.Status == scsFail) {
    EXPECT_FALSE(a.Error.isEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AnswerParse,
    ::testing::Values(
        TAnswerCase{"wrong_password", BYTES("601 ?\x12\x14"), scsRequestFail, 601, {}},
        TAnswerCase{"restricted", BYTES("602 ?\x12\x14"), scsRequestFail, 602, {}},
        TAnswerCase{"empty_line", BYTES(""), scsRequestFail, 0, {}},
        TAnswerCase{"no_space", BYTES("200"), scsRequestFail, 0, {}},
        TAnswerCase{"code_not_a_number", BYTES("2x0 ?\x12\x14"), scsRequestFail, 0, {}},
        TAnswerCase{"ends_inside_the_skipped_bytes", BYTES("200 ?\x12"), scsFail, 200, {}},
        TAnswerCase{"ends_right_after_the_skipped_bytes", BYTES("200 ?\x12\x14"), scsFail, 200, {}},
        TAnswerCase{"no_end_of_echo",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA"),
                    scsFail,
                    200,
                    {}},
        TAnswerCase{"other_command_echoed",
                    BYTES("200 ?\x12\x14"
                          "ADMINGB\x12 ?\x14P"),
                    scsFail,
                    200,
                    {}},
        TAnswerCase{"ends_before_the_payload",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA\x12 ?\x14"),
                    scsFail,
                    200,
                    {}},
        TAnswerCase{"payload_to_the_end",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA\x12 ?\x14"
                          "abc"),
                    scsReady, 200, BYTES("abc")},
        TAnswerCase{"payload_ends_at_0x12",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA\x12 ?\x14"
                          "ab\x12"
                          "cd"),
                    scsReady, 200, BYTES("ab")},
        TAnswerCase{"payload_ends_at_0x14",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA\x12 ?\x14"
                          "ab\x14"
                          "cd"),
                    scsReady, 200, BYTES("ab")},
        TAnswerCase{"first_payload_byte_always_taken",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA\x12 ?\x14"
                          "\x12"
                          "ab"),
                    scsReady, 200,
                    BYTES("\x12"
                          "ab")},
        TAnswerCase{"escaped_0x12_stays_in_the_payload",
                    BYTES("200 ?\x12\x14"
                          "ADMINGA\x12 ?\x14"
                          "a\x7F"
                          "Fb"),
                    scsReady, 200,
                    BYTES("a\x7F"
                          "Fb")}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AuthWireTest, EscapePairsAndTheirEnds) {
  EXPECT_EQ(Unescape(BYTES("a\x7F"
                           "Cb\x7F"
                           "F\x7F"
                           "L\x7F"
                           "N\x7F"
                           "R\x7F\x7F"
                           "c\x7Fxd")),
            BYTES("a\rb\x12\n\0\x14\x7F"
                  "cxd"));
  EXPECT_THROW(Unescape(BYTES("abc\x7F")), EAuthFormat);
  // Every byte survives the way through a line: nothing that would end or
  // cut it is left in the escaped form.
  QByteArray all;
  for (int i = 0; i < 256; ++i) all.append(static_cast<char>(i));
  const QByteArray escaped = Escape(all + all);
  for (char c : {'\r', '\n', '\0', '\x12', '\x14'}) EXPECT_FALSE(escaped.contains(c)) << int(c);
  EXPECT_EQ(Unescape(escaped), all + all);
}

TEST(AuthWireTest, ScrambleRepeatsThePasswordAndAnEmptyOneKeepsTheBytes) {
  QByteArray d = BYTES("\x00\x00\x00\x00\x00\xFF");
  Scramble(d, "ab");
  EXPECT_EQ(d, BYTES("abab"
                     "a\x9D"));
  QByteArray same = "plain";
  Scramble(same, QByteArray());
  EXPECT_EQ(same, "plain");
}

TEST(AuthWireTest, DecodeRefusesBrokenAndOversizedStreams) {
  QBuffer target;
  target.open(QIODevice::ReadWrite);
  // A sound payload first, so that each refusal is seen to empty the target.
  auto good = [&] {
    DecodePayload(EncodePayload("records", "pw"), "pw", target);
    ASSERT_EQ(target.data(), "records");
    ASSERT_EQ(target.pos(), 0);
  };
  // A small limit here; the real one is met end to end (ServerConnectTest).
  const qsizetype limit = 100000;
  const QByteArray bomb = Escape(Zlib(QByteArray(limit + 1, '\0'), 9));
  const QByteArray cases[] = {
      BYTES("not zlib at all"),
      Escape(Zlib("records").left(6)),   // cut short
      Escape(Zlib("records")) + "\x7F",  // escape pair cut off
      bomb,
  };
  for (const QByteArray& payload : cases) {
    good();
    EXPECT_THROW(DecodePayload(payload, "pw", target, limit), EAuthFormat);
    EXPECT_TRUE(target.data().isEmpty());
  }
  // Exactly at the limit is still a directory.
  DecodePayload(Escape(Zlib(QByteArray(limit, '\0'), 9)), QByteArray(), target, limit);
  EXPECT_EQ(target.data(), QByteArray(limit, '\0'));
}

// Mutated answers through everything the client does with an answer: each
// ends as a directory or as EAuthFormat, nothing else (and nothing a
// sanitizer build objects to). Half the rounds mutate the line as sent, half
// the record stream before it is encoded, so that mutations reach the record
// parser and the loader, not only the inflater.
TEST(AuthWireTest, MutatedAnswersEndAsDirectoryOrRefusal) {
  TRecords r;
  r.Date("NOW", 46000.5).Num("ID", 1).Add("UNAME", "Anna").Date("UDTEXPIRE", 47000);
  r.Num("DID", 2).Add("DSERIAL", "NV-1").Num("GID", 3).Add("GNAME", "G");
  r.Num("GRID", 4).Num("GRGID", 3).Num("GRDID", 2);
  r.Num("RID", 5).Num("RUID", 1).Num("RGID", 3).Num("RTYPE", 0).Add("RVALUE", "9850");
  const QByteArray pass = Ansi::Encode(kRigPass);
  std::mt19937 rng(20261213);
  auto mutate = [&rng](QByteArray& b) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.isEmpty(); ++e) {
      const qsizetype at = static_cast<qsizetype>(rng() % b.size());
      switch (rng() % 4) {
        case 0:
          b[at] = static_cast<char>(rng());
          break;
        case 1:
          b.truncate(at);
          break;
        case 2:
          b.insert(at, static_cast<char>(rng()));
          break;
        case 3:
          b.remove(at, 1 + static_cast<qsizetype>(rng() % 8));
          break;
      }
    }
  };
  int loaded = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    QByteArray line;
    if (round % 2) {
      line = QByteArray::fromStdString(AnswerFor(r.Bytes()));
      mutate(line);
    } else {
      QByteArray records = r.Bytes();
      mutate(records);
      line = QByteArray::fromStdString(AnswerFor(records));
    }
    const TAnswer a = ParseAnswer(line, "ADMINGA");
    if (a.Status != scsReady) {
      ++refused;
      continue;
    }
    QBuffer data;
    data.open(QIODevice::ReadWrite);
    try {
      DecodePayload(a.Payload, pass, data);
      TLoadedDirectory dir;
      LoadDirectory(data.data(), dir);
      ++loaded;
    } catch (const EAuthFormat&) {
      ++refused;
    }
  }
  // Both outcomes occur, so both paths were exercised.
  EXPECT_GT(loaded, 50);
  EXPECT_GT(refused, 50);
}
