// The modem character sets and the reading of +CMGL answers.
#include <gtest/gtest.h>

#include "delivery/GsmText.h"
#include "server/ServerIntake.h"
#include "settings/record/ConfigData.h"

namespace {

// One row per character set; its name also names the generated test through the lambda given to
// INSTANTIATE_TEST_SUITE_P.
struct TCharsetCase {
  const char* name;
  TGSMCharset cs;
  QByteArray bytes;  // "Grüße €5" as the modem's set writes it
  QString back;      // what reading those bytes gives
};

class CharsetCase : public ::testing::TestWithParam<TCharsetCase> {};

// The string mixes ASCII with two Latin letters and the euro sign, so each set shows which of them
// it can carry.
const QString kText = QString::fromUtf8("Grüße €5");

// Encoding is compared as spaced hex so that a mismatch prints readable bytes. Decoding starts
// from the row's bytes rather than from the encoder's output, so each direction is checked on its
// own.
TEST_P(CharsetCase, EncodesAndDecodesInTheModemsSet) {
  const TCharsetCase& c = GetParam();
  EXPECT_EQ(GsmText::Encode(kText, c.cs).toHex(' '), c.bytes.toHex(' '));
  EXPECT_EQ(GsmText::Decode(c.bytes, c.cs), c.back);
}

// A character with no code in the set is written as '?', and decoding gives '?' back. So PCCP437
// and Latin1 lose the euro, and IRA also loses the two Latin letters, while GSM, UCS2 and CodePage
// round-trip the whole string. UCS2 is hex text, four digits per character, so eight characters
// give 32 digits.
INSTANTIATE_TEST_SUITE_P(
    Sets, CharsetCase,
    ::testing::Values(TCharsetCase{"GSM", TGSMCharset::GSM,
                                   QByteArray("Gr\x7E\x1E"
                                              "e \x1B\x65"
                                              "5"),
                                   kText},
                      TCharsetCase{"PCCP437", TGSMCharset::PCCP437,
                                   QByteArray("Gr\x81\xE1"
                                              "e ?5"),
                                   QString::fromUtf8("Grüße ?5")},
                      TCharsetCase{"Latin1", TGSMCharset::Latin1,
                                   QByteArray("Gr\xFC\xDF"
                                              "e ?5"),
                                   QString::fromUtf8("Grüße ?5")},
                      TCharsetCase{"IRA", TGSMCharset::IRA, QByteArray("Gr??e ?5"),
                                   QString("Gr??e ?5")},
                      TCharsetCase{"UCS2", TGSMCharset::UCS2,
                                   QByteArray("0047007200FC00DF0065002020AC0035"), kText},
                      TCharsetCase{"CodePage", TGSMCharset::CodePage,
                                   QByteArray("Gr\xFC\xDF"
                                              "e \x80"
                                              "5"),
                                   kText}),
    [](const auto& info) { return std::string(info.param.name); });

// The set is taken from the last +CSCS assignment in the command list. A list with none, or one
// naming a set the server cannot read, falls back to CodePage.
TEST(ModemCharset, TheLastSelectionInTheCommandListCounts) {
  struct {
    const char* list;
    TGSMCharset expected;
  } cases[] = {
      {nullptr, TGSMCharset::PCCP437},  // the built-in list
      {"E0;0;\r\n+CMGF=1;0;\r\n", TGSMCharset::CodePage},
      {"+CSCS=\"GSM\";0;\r\n+CSCS=\"UCS2\";0;\r\n", TGSMCharset::UCS2},
      {"+cscs=\"8859-1\";0;any case\r\n+CSCS?;0;a query selects nothing\r\n", TGSMCharset::Latin1},
      {"+CSCS=IRA;0;unquoted\r\n", TGSMCharset::IRA},
      {"+CSCS=\"HEX\";0;a set the server cannot read\r\n", TGSMCharset::CodePage},
  };
  // Each list line holds ';'-separated fields with the command first, as CommandsFromText reads
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "default");
    const QString text =
        c.list ? QString::fromLatin1(c.list) : QString::fromLatin1(DefaultGSMCommands);
    // The lowercase name and the unquoted IRA are still recognised. The later +CSCS? query does
    // not override the 8859-1 assignment before it.
    EXPECT_EQ(GsmText::CharsetOfCommands(TDevGSM::CommandsFromText(text)), c.expected);
  }
  // Chained on one command line.
  TGSMCommandList chained;
  // Here the assignment shares one queued command line with +CMGF, separated by ';', and is still
  // found.
  TDevGSM::QueueCommand(chained, -1, ctSET, 0, "+CSCS=\"GSM\";+CMGF=1", 20, false);
  EXPECT_EQ(GsmText::CharsetOfCommands(chained), TGSMCharset::GSM);
}

// A character that has no single usable code comes out as one '?' rather than bytes that would end
// or escape the text. In UCS2 the body is hex, four digits per character.
TEST(ModemCharset, SMSBodiesNeverCarryCtrlZOrEsc) {
  // Xi is 0x1A (Ctrl-Z) and the euro sign needs ESC in the GSM set.
  EXPECT_EQ(GsmText::EncodeSMSBody(QString::fromUtf8("Ξ€é"), TGSMCharset::GSM),
            QByteArray("??\x05"));
  EXPECT_EQ(GsmText::EncodeSMSBody(QString::fromUtf8("é"), TGSMCharset::UCS2), QByteArray("00E9"));
}

// ok starts true to show that Decode clears it. "0041" decodes, while the group holding X is not
// hex and becomes one '?'.
TEST(ModemCharset, BadHexIsReportedNotHidden) {
  bool ok = true;
  EXPECT_EQ(GsmText::Decode("00410X42", TGSMCharset::UCS2, &ok), QString("A?"));
  EXPECT_FALSE(ok);
}

// --- SplitByText, StripResponsePrefix --------------------------------------------

TEST(ResponseText, SplitAndStrip) {
  // Empty text gives no parts at all. Inner and leading empty parts are kept, one trailing
  // separator adds no part, and the separator may be several characters long.
  struct {
    QString text, sep;
    QStringList parts;
  } splits[] = {
      {"", ",", {}},
      {"a,b", ",", {"a", "b"}},
      {"a,,b,", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"x\r\n\r\ny", "\r\n", {"x", "", "y"}},
  };
  for (const auto& c : splits)
    EXPECT_EQ(SplitByText(c.text, c.sep), c.parts) << c.text.toStdString();
  // Surrounding spaces go along with the prefix. A reply without the prefix, such as ERROR, comes
  // back as it is.
  EXPECT_EQ(StripResponsePrefix("+CSQ: ", "  +CSQ: 20,0 "), "20,0");
  EXPECT_EQ(StripResponsePrefix("+CSQ: ", "ERROR"), "ERROR");
}

// --- ParseSMSListing -------------------------------------------------------------

QByteArray Hex(const QString& s) { return GsmText::Encode(s, TGSMCharset::UCS2); }

// The first body has 12 characters against a stated length of 11, so it is read up to the CR LF
// and keeps its lone LF. "Hello" matches its length of 5 and ends the data with no line end. A
// quoted field holding a comma stays one field, and an empty field gives "".
TEST(SMSListing, TwoEntriesWithAllHeaderFields) {
  const QByteArray data =
      "+CMGL: 1,\"REC UNREAD\",\"+4917000001\",,\"15/02/12,07:40:00+04\",145,11\r\n"
      "ALARM:\nLow 1\r\n"
      "+CMGL: 2,\"REC READ\",\"+4917999999\",\"Anna, B\",\"15/02/12,07:41:00+04\",145,5\r\n"
      "Hello";
  const TResponseSMSList l = ParseSMSListing(data, TGSMCharset::PCCP437);
  ASSERT_EQ(l.size(), 2u);
  // Raw is the header line without its CR LF.
  EXPECT_EQ(l[0]->Raw, "+CMGL: 1,\"REC UNREAD\",\"+4917000001\",,\"15/02/12,07:40:00+04\",145,11");
  EXPECT_EQ(l[0]->Index, 1);
  EXPECT_EQ(l[0]->Status, "REC UNREAD");
  EXPECT_EQ(l[0]->Originator, "+4917000001");
  EXPECT_EQ(l[0]->Alpha, "");
  EXPECT_EQ(l[0]->CtSt, "15/02/12,07:40:00+04");
  EXPECT_EQ(l[0]->ton, 145);
  EXPECT_EQ(l[0]->Len, 11);
  EXPECT_EQ(l[0]->Body, "ALARM:\nLow 1");
  EXPECT_EQ(l[1]->Index, 2);
  EXPECT_EQ(l[1]->Alpha, "Anna, B");
  EXPECT_EQ(l[1]->Body, "Hello");
}

struct TListingCase {
  const char* name;
  TGSMCharset cs;
  QByteArray data;
  QStringList bodies;
};

class ListingCase : public ::testing::TestWithParam<TListingCase> {};

TEST_P(ListingCase, ReadsEachBody) {
  const TListingCase& c = GetParam();
  const TResponseSMSList l = ParseSMSListing(c.data, c.cs);
  QStringList bodies;
  for (const auto& e : l) bodies << e->Body;
  EXPECT_EQ(bodies, c.bodies);
}

// The header states a length of 12. Cases swap that length by cutting the last four bytes,
// "12\r\n", and appending another number with its own CR LF.
const QByteArray kH12 =
    "+CMGL: 4,\"REC UNREAD\",\"+4917000001\",,\"15/02/12,07:40:00+04\",145,12\r\n";

// In TextThatReadsLikeFraming the length 29 covers "A\r\nOK\r\n" (7 characters) plus the
// 22-character fake header, so the CR LF, OK and +CMGL inside it stay body. In GsmExtension a
// length of 3 covers four bytes, because the escape pair counts as one character. In BadHexKept,
// 48 digits fit 12 UCS-2 characters but are not hex, so the raw text is kept. In LengthDoesNotFit
// the "noise" line after a fitting body is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListingCase,
    ::testing::Values(
        // Twelve UCS-2 characters as 48 hexadecimal digits, in another set
        // (the line rule) and in UCS2 itself (by length).
        TListingCase{"Ucs2LineInPCCP437",
                     TGSMCharset::PCCP437,
                     kH12 + Hex(QString::fromUtf8("Ωμέγα 98.50!")),
                     {QString::fromUtf8("Ωμέγα 98.50!")}},
        TListingCase{"Ucs2ByLength",
                     TGSMCharset::UCS2,
                     kH12 + Hex(QString::fromUtf8("Ωμέγα 98.50!")),
                     {QString::fromUtf8("Ωμέγα 98.50!")}},
        // A text holding CR LF, "OK" and a header of its own is taken whole.
        TListingCase{"TextThatReadsLikeFraming",
                     TGSMCharset::PCCP437,
                     kH12.left(kH12.size() - 4) + "29\r\n" +
                         "A\r\nOK\r\n+CMGL: 9,\"x\",1,2,3,4,5\r\n" + "\r\n" + kH12 + "twelve chars",
                     {"A\r\nOK\r\n+CMGL: 9,\"x\",1,2,3,4,5", "twelve chars"}},
        // GSM extension characters are one character each.
        TListingCase{"GsmExtension",
                     TGSMCharset::GSM,
                     kH12.left(kH12.size() - 4) + "3\r\n" +
                         QByteArray("\x1B\x65"
                                    "5\x7E"),
                     {QString::fromUtf8("€5ü")}},
        // A wrong length: the line rule, and a text fitting no rule is kept.
        TListingCase{"LengthDoesNotFit",
                     TGSMCharset::PCCP437,
                     kH12 + "short\r\n" + kH12 + "exactly 12 c\r\nnoise",
                     {"short", "exactly 12 c"}},
        TListingCase{
            "BadHexKept", TGSMCharset::UCS2, kH12 + QByteArray(48, 'Z'), {QString(48, 'Z')}},
        // Blank lines and lines before the first entry do not count.
        TListingCase{"NoiseAround",
                     TGSMCharset::PCCP437,
                     "\r\nstray\r\n\r\n" + kH12 + "exactly 12 c\r\n\r\n",
                     {"exactly 12 c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A header cut off after the status is not read field by field: Index and Len stay zero and Status
// stays empty, yet the entry and its body are still returned.
TEST(SMSListing, ShortHeaderGivesZeroNumbers) {
  const TResponseSMSList l = ParseSMSListing("+CMGL: 3,\"REC READ\"\r\ntext", TGSMCharset::PCCP437);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]->Index, 0);
  EXPECT_EQ(l[0]->Len, 0);
  EXPECT_EQ(l[0]->Status, "");
}

}  // namespace
