/*
 * Tests TCustomMessage from raw text through to alarm fields. LoadFromString splits headers from
 * content and derives the sender and the SHA-1 ID. Header queries and bounce detection read the
 * header block. Retention reads the date inside the content. RefineEmail and RefineSMS fill a
 * TAlarmMessage, and ConvertToEmail rewrites an SMS into the e-mail layout. Address validators are
 * tested on their own. A fixture installs a manual clock through TScopedClock, so creation stamps
 * and message ages are computed against a "now" that each case can move with SetNow. One sample
 * message in each layout is reused across tests.
 */
#include <gtest/gtest.h>

#include "QtPrint.h"
#include "delivery/model/Message.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"

namespace {

// An alarm e-mail as a receiver sends it: the header block, a blank line, the
// serial number, the date/time line, the report line and the readings.
const QString kMailHeaders = QStringLiteral(
    "Return-Path: <nv5200@rx17.example.net>\r\n"
    "Received: from rx17.example.net (rx17.example.net [192.0.2.17])\r\n"
    "\tby mail.example.net; Tue, 12 Mar 2024 10:15:41 +0100\r\n"
    "From: NV5200 <nv5200@rx17.example.net>\r\n"
    "To: alarms@example.net\r\n"
    "Subject: NV5200 Alarm\r\n"
    "Date: Tue, 12 Mar 2024 10:15:40 +0100");
// The serial line becomes the sender. The second line carries "Date:" and "Time:", and the third
// line holds "reports <state> alarm" and the frequency. Everything after the third line's CR LF is
// the alarm body.
const QString kMailContent = QStringLiteral(
    "52001234\r\n"
    "Date:12.03.24; Time:10:15:30\r\n"
    "Receiver Hill Top reports Carrier alarm on, frequency: 98.50 MHz!\r\n"
    "\r\n"
    "Level: 12 dBuV\r\n"
    "Threshold: 40 dBuV\r\n");

// An alarm SMS as intake builds it: the service-centre stamp and the serial
// of the device owning the number, then the number and the SMS text.
const QString kSmsHeaders = QStringLiteral("24/03/12,10:15:42+04,52001234");
// The first line is the sender's number, the second ends the state with a colon, the third is the
// stamp "dd/mm/yy,hh:mm:ss", and the readings follow, separated by LF only.
const QString kSmsContent = QStringLiteral(
    "+491701234567\r\n"
    "Carrier:\n"
    "12/03/24,10:15:30\n"
    "FREQ:98.50MHz\n"
    "Lvl:12 Left: 3 Right: 4\n"
    "RDS Level ok\n");

// Joins the parts with the CR LF CR LF that LoadFromString splits at.
QString Full(const QString& headers, const QString& content) {
  return headers + QStringLiteral("\r\n\r\n") + content;
}

class MessageTest : public ::testing::Test {
protected:
  // 12 March 2024, 10:00.
  TManualClock clock{EncodeDateTime(2024, 3, 12, 10, 0, 0)};
  // Declared after clock, so the clock is built before the scope that installs it and destroyed
  // after it.
  TScopedClock scoped{clock};
};

TEST_F(MessageTest, NewMessageIsEmptyAndStampedByTheClock) {
  TCustomMessage m(mtSMS);
  EXPECT_EQ(m.MType(), mtSMS);
  EXPECT_EQ(m.Status, msUnknown);
  EXPECT_EQ(m.ID, 0);
  EXPECT_EQ(m.DCR, EncodeDateTime(2024, 3, 12, 10, 0, 0));
  EXPECT_TRUE(m.Headers().isEmpty() && m.Content().isEmpty() && m.Sender().isEmpty());
  // The ID reads as 40 hex digits, the 20 bytes of a SHA-1, all '0' until a digest is computed.
  EXPECT_EQ(m.UIDS(), QString(40, QLatin1Char('0')));
}

TEST_F(MessageTest, DisplayTexts) {
  const char* types[] = {"Unknown", "SMS", "Email", "SMS Request"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(MessageTypeText(i), QString::fromLatin1(types[i]));
  const char* statuses[] = {
      "Unknown",       "New",        "Sent",    "Unknown Sender", "Unknown Freq",
      "No Recipients", "No Service", "Sending", "Expired",        "Invalid Headers"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(MessageStatusText(i), QString::fromLatin1(statuses[i]));
  // Out-of-range codes give "Unknown" rather than the empty text RuleTypeText returns.
  EXPECT_EQ(MessageTypeText(4), QStringLiteral("Unknown"));
  EXPECT_EQ(MessageStatusText(-1), QStringLiteral("Unknown"));
  EXPECT_EQ(MessageStatusText(10), QStringLiteral("Unknown"));
}

// LoadFromString splits at the first CR LF CR LF. The sender is the content's first line up to CR
// LF, and is empty when there is no line break. Without a blank line, headers, content and sender
// all come back empty.
TEST_F(MessageTest, LoadFromStringSplitsAtTheFirstBlankLine) {
  struct Case {
    QString text, headers, content, sender;
  } cases[] = {
      {Full(kMailHeaders, kMailContent), kMailHeaders, kMailContent, "52001234"},
      {Full(kSmsHeaders, kSmsContent), kSmsHeaders, kSmsContent, "+491701234567"},
      // A second blank line belongs to the content.
      {"H: 1\r\n\r\nS\r\n\r\nbody", "H: 1", "S\r\n\r\nbody", "S"},
      // Content without a line break has no sender line.
      {"H: 1\r\n\r\nsingle", "H: 1", "single", ""},
      // No blank line: nothing is taken.
      {"H: 1\r\nS\r\nbody", "", "", ""},
  };
  for (const auto& c : cases) {
    TCustomMessage m(mtEmail);
    // A stale sender shows that every load overwrites it, even when the new one is empty.
    m.SetSender(QStringLiteral("stale"));
    m.LoadFromString(c.text);
    EXPECT_EQ(m.Headers(), c.headers) << c.text.toStdString();
    EXPECT_EQ(m.Content(), c.content) << c.text.toStdString();
    EXPECT_EQ(m.Sender(), c.sender) << c.text.toStdString();
  }
}

// The digest covers the headers, the separator and the content after conversion to the code page.
// Characters the page lacks become '?' first, so different texts can share a digest. UIDS is
// always the lowercase hex of UID's 20 bytes.
TEST_F(MessageTest, DigestIsSha1OverTheCodePageText) {
  struct Case {
    QString text;
    const char* uids;
  } cases[] = {
      // Without a blank line only the separator is digested.
      {"no blank line", "66928e6cbb59c3a3bce606959ef4a865fe04e642"},
      // e-acute and the euro sign have codes in the page; omega becomes '?'.
      {QString::fromUtf8("Subject: Caf\u00e9 \u20ac\u03a9\r\n\r\nline"),
       "c92a4f1249764bbcc336ed88d6fd82a7b9001641"},
  };
  for (const auto& c : cases) {
    TCustomMessage m(mtEmail);
    m.LoadFromString(c.text);
    EXPECT_EQ(m.UIDS(), QString::fromLatin1(c.uids));
    EXPECT_EQ(m.UIDS(), QString::fromLatin1(
                            QByteArray(reinterpret_cast<const char*>(m.UID().data()), 20).toHex()));
  }
}

TEST_F(MessageTest, SameTextSameDigestOneHeaderCharacterDiffers) {
  for (const auto& [headers, content] :
       {std::pair{kMailHeaders, kMailContent}, std::pair{kSmsHeaders, kSmsContent}}) {
    TCustomMessage first(mtEmail), again(mtEmail), changed(mtEmail);
    first.LoadFromString(Full(headers, content));
    again.LoadFromString(Full(headers, content));
    QString h = headers;
    // Flips the last header character: '0' becomes '1' and anything else becomes '0'. The mail
    // headers end in "0100" and so get '1'; the SMS stamp ends in '4' and gets '0'.
    h[h.size() - 1] = h.at(h.size() - 1) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    changed.LoadFromString(Full(h, content));
    EXPECT_EQ(first.UIDS(), again.UIDS());
    EXPECT_NE(first.UIDS(), changed.UIDS());
    // Edited in place and recomputed, the digest follows the fields.
    again.SetHeaders(h);
    // CalcUID recomputes from the current fields and matches the digest of loading the changed
    // text.
    again.CalcUID();
    EXPECT_EQ(again.UIDS(), changed.UIDS());
  }
}

// GetHeaderValue finds the first occurrence of the given text anywhere in the block and returns
// what follows it up to the next CR LF. Matching is case-sensitive and nothing is trimmed. A name
// on the last line finds no CR LF and reads empty. "example.net" first occurs in the Return-Path
// line, leaving ">".
TEST_F(MessageTest, GetHeaderValue) {
  TCustomMessage m(mtEmail);
  m.LoadFromString(Full(kMailHeaders, kMailContent));
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Subject: ", "NV5200 Alarm"},
      {"Return-Path: ", "<nv5200@rx17.example.net>"},
      {"Subject:", " NV5200 Alarm"},  // not trimmed
      {"subject: ", ""},              // case-sensitive
      {"X-Mailer: ", ""},
      // The last line of the block has no CR LF after it.
      {"Date: ", ""},
      // The first occurrence counts, wherever it stands.
      {"example.net", ">"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m.GetHeaderValue(QString::fromLatin1(c.name)), QString::fromLatin1(c.value))
        << c.name;
}

// Only e-mails are checked. A Return-Path value of exactly "<MAILER-DAEMON>", upper case and
// without a trailing space, makes the headers invalid, whichever of the two shown spellings the
// header name uses. The value becomes the reason, and a valid result clears the reason.
TEST_F(MessageTest, ValidHeadersRefusesBounces) {
  struct Case {
    TAMessageType type;
    QString headers;
    bool valid;
  } cases[] = {
      {mtEmail, kMailHeaders, true},
      {mtEmail, "Return-path: <MAILER-DAEMON>\r\nSubject: Undelivered", false},
      {mtEmail, "Subject: Undelivered\r\nReturn-Path: <MAILER-DAEMON>\r\nTo: x", false},
      {mtEmail, "Return-Path: <mailer-daemon>\r\nSubject: x", true},
      {mtEmail, "Return-path: <MAILER-DAEMON> \r\nSubject: x", true},
      // On the last line of the block the value reads empty.
      {mtEmail, "Subject: Undelivered\r\nReturn-Path: <MAILER-DAEMON>", true},
      {mtSMS, "Return-Path: <MAILER-DAEMON>\r\nX: y", true},
  };
  for (const auto& c : cases) {
    TCustomMessage m(c.type);
    m.LoadFromString(Full(c.headers, kMailContent));
    QString reason = QStringLiteral("stale");
    EXPECT_EQ(m.ValidHeaders(reason), c.valid) << c.headers.toStdString();
    EXPECT_EQ(reason, c.valid ? QString() : QStringLiteral("<MAILER-DAEMON>"));
  }
}

QString SmsWithStamp(const QString& stampLine) {
  return QStringLiteral("+491701234567\r\nCarrier:\n") + stampLine;
}
QString MailWithDate(const QString& date) {
  return QStringLiteral("52001234\r\nDate:") + date +
         QStringLiteral("; Time:10:15:30\r\nRX reports Carrier alarm on, frequency:98.50MHz!\r\n");
}

// The date comes from the SMS stamp line (dd/mm/yy) or from the e-mail "Date:" field (two digits
// each, with any separators). days counts whole days between now and 01:00 of that date, in either
// direction. E-mails stay valid while days does not exceed the retention. SMS turn invalid at two
// days, whatever the retention. An impossible or missing date gives false and -1.
TEST_F(MessageTest, ValidRetention) {
  struct Case {
    const char* what;
    TDateTime now;
    TAMessageType type;
    QString content;
    int retention;
    bool valid;
    int days;
  } cases[] = {
      {"sms today", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("12/03/24,10:15:30\nFREQ:98.50MHz\n"), 3, true, 0},
      {"sms yesterday", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("11/03/24,10:15:30\n"), 3, true, 1},
      // Counted from 01:00 of the date: 1 day 23:59 is still one day...
      {"sms 2 days before 01:00", EncodeDateTime(2024, 3, 12, 0, 59, 59), mtSMS,
       SmsWithStamp("10/03/24,23:00:00\n"), 3, true, 1},
      // ...and at 01:00 two days have passed, whatever the retention.
      {"sms 2 days at 01:00", EncodeDateTime(2024, 3, 12, 1, 0, 0), mtSMS,
       SmsWithStamp("10/03/24,23:00:00\n"), 30, false, 2},
      {"sms tomorrow", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("14/03/24,10:00:00\n"), 3, true, 1},
      {"sms in the future", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("15/03/24,10:00:00\n"), 3, false, 2},
      {"sms day 32", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("32/03/24,10:00:00\n"), 3, false, -1},
      {"sms month 13", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("12/13/24,10:00:00\n"), 3, false, -1},
      {"sms 30 February", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("30/02/24,10:00:00\n"), 3, false, -1},
      {"sms letters", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       SmsWithStamp("1a/03/24,10:00:00\n"), 3, false, -1},
      {"sms stamp line short", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS, SmsWithStamp("12/03"),
       3, false, -1},
      {"sms without state line", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtSMS,
       QStringLiteral("+491701234567\r\nCarrier"), 3, false, -1},
      {"mail today", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail, MailWithDate("12.03.24"), 3,
       true, 0},
      // Retention 3, dated three days back: valid until four whole days since 01:00.
      {"mail 3 days", EncodeDateTime(2024, 3, 13, 0, 59, 59), mtEmail, MailWithDate("09.03.24"), 3,
       true, 3},
      {"mail 4 days at 01:00", EncodeDateTime(2024, 3, 13, 1, 0, 0), mtEmail,
       MailWithDate("09.03.24"), 3, false, 4},
      {"mail retention 0", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail, MailWithDate("11.03.24"),
       0, false, 1},
      {"mail other separators", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail,
       MailWithDate("12-03/24"), 3, true, 0},
      {"mail day 32", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail, MailWithDate("32.03.24"), 3,
       false, -1},
      {"mail month 13", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail, MailWithDate("12.13.24"), 3,
       false, -1},
      {"mail short date field", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail,
       QStringLiteral("52001234\r\nDate:12.03"), 3, false, -1},
      {"mail without date line", EncodeDateTime(2024, 3, 12, 10, 0, 0), mtEmail,
       QStringLiteral("52001234"), 3, false, -1},
  };
  for (const auto& c : cases) {
    clock.SetNow(c.now);
    TCustomMessage m(c.type);
    m.SetContent(c.content);
    // The preset 99 shows days is written in every case, including the -1 of a failed parse.
    int days = 99;
    EXPECT_EQ(m.ValidRetention(c.retention, days), c.valid) << c.what;
    EXPECT_EQ(days, c.days) << c.what;
  }
}

TEST_F(MessageTest, ValidRetentionIgnoresOtherTypes) {
  for (TAMessageType t : {mtUnknown, mtSMSRequest}) {
    TCustomMessage m(t);
    m.SetContent(SmsWithStamp("32/13/24,10:00:00\n"));
    int days = 99;
    // Other types pass without parsing, so even an impossible date is accepted and days is left as
    // it was.
    EXPECT_TRUE(m.ValidRetention(0, days));
    EXPECT_EQ(days, 99);
  }
}

// The date and time come from the second line. The state is the word after "reports", matched in
// any case, and the frequency is rebuilt as "<number> MHz", so "101.10MHZ" becomes "101.10 MHz".
// The body is everything after the report line's CR LF, and a stale body is replaced.
TEST_F(MessageTest, RefineEmail) {
  struct Case {
    const char* what;
    QString content;
    TAlarmMessage out;
  } cases[] = {
      {"receiver mail",
       kMailContent,
       {"12.03.24", "10:15:30", "98.50 MHz", "Carrier",
        "\r\nLevel: 12 dBuV\r\nThreshold: 40 dBuV\r\n"}},
      {"markers in other case",
       "52001235\r\nDate:01.02.24; Time:23:59:01\r\nRX2 REPORTS RDS ALARM OFF, "
       "FREQUENCY:101.10MHZ!\r\nPI lost\r\n",
       {"01.02.24", "23:59:01", "101.10 MHz", "RDS", "PI lost\r\n"}},
      {"no frequency",
       "52001235\r\nDate:01.02.24; Time:23:59:01\r\nRX2 reports Pilot alarm on\r\nbody",
       {"01.02.24", "23:59:01", "", "Pilot", "body"}},
      // The non-ASCII state passes through the code page and back.
      {"accented state",
       QString::fromUtf8("5\r\nDate:01.02.24; Time:00:00:00\r\nx reports Porteuse\u00e9 alarm, "
                         "frequency: 87.60 MHz!\r\n"),
       {"01.02.24", "00:00:00", "87.60 MHz", QString::fromUtf8("Porteuse\u00e9"), ""}},
  };
  for (const auto& c : cases) {
    TCustomMessage m(mtEmail);
    m.SetContent(c.content);
    TAlarmMessage a;
    a.Body = QStringLiteral("stale");
    m.RefineEmail(a);
    EXPECT_EQ(a.Date, c.out.Date) << c.what;
    EXPECT_EQ(a.Time, c.out.Time) << c.what;
    EXPECT_EQ(a.Freq, c.out.Freq) << c.what;
    EXPECT_EQ(a.State, c.out.State) << c.what;
    EXPECT_EQ(a.Body, c.out.Body) << c.what;
  }
}

// For mtSMS the number line is skipped first. The state is the text before the first colon, and
// the body is the rest of the text. Each marker is changed once, at its first occurrence in any
// case: "freq:" is dropped, " Lvl" and " Level" are dropped, "Left:" becomes "L:" and "Right:"
// becomes "R:". A stale date, time and frequency are cleared.
TEST_F(MessageTest, RefineSMS) {
  struct Case {
    const char* what;
    TAMessageType type;
    QString content;
    const char* state;
    const char* body;
  } cases[] = {
      {"receiver sms", mtSMS, kSmsContent, "Carrier",
       "12/03/24,10:15:30\n98.50MHz\nLvl:12 L: 3 R: 4\nRDS ok\n"},
      // Not an SMS: nothing is cut before the state.
      {"reading words", mtSMSRequest, "Carrier:\nFREQ: 98.50 Lvl Left: 3 Right: 4 Lvl", "Carrier",
       " 98.50 L: 3 R: 4"},
      {"other case, first only", mtSMSRequest,
       "Audio:\nfreq:1 freq:2 LVL left:1 LEFT:2 RIGHT:3 right:4 level a LEVEL", "Audio",
       "1 freq:2 L:1 LEFT:2 R:3 right:4 a LEVEL"},
      // Without a colon there is no state; without a LF the whole text is the body.
      {"no line break", mtSMSRequest, "STATUS 9850 north", "", "STATUS 9850 north"},
  };
  for (const auto& c : cases) {
    TCustomMessage m(c.type);
    m.SetContent(QString::fromLatin1(c.content.toLatin1()));
    TAlarmMessage a;
    a.Date = a.Time = a.Freq = QStringLiteral("stale");
    m.RefineSMS(a);
    EXPECT_EQ(a.State, QString::fromLatin1(c.state)) << c.what;
    EXPECT_EQ(a.Body, QString::fromLatin1(c.body)) << c.what;
    EXPECT_TRUE(a.Date.isEmpty() && a.Time.isEmpty() && a.Freq.isEmpty()) << c.what;
  }
}

// Converts only the SMS layout: a constant serial line, Date and Time from the stamp, a report
// line with state and frequency, a marker line, then the remaining readings. Headers, sender and
// digest are kept, so the result reads back through RefineEmail and ValidRetention.
TEST_F(MessageTest, ConvertToEmailGivesTheMailLayout) {
  TCustomMessage m(mtSMS);
  m.LoadFromString(Full(kSmsHeaders, kSmsContent));
  const QString uids = m.UIDS();
  m.ConvertToEmail();

  EXPECT_EQ(m.MType(), mtEmail);
  EXPECT_EQ(m.Content(), QStringLiteral("12345678\r\nDate:12/03/24; Time:10:15:30\r\n"
                                        "reports Carrier alarm on, frequency:98.50MHz!\r\n\r\n"
                                        "Converted from SMS\r\n\r\n"
                                        // Only the first LF of the readings became CR LF.
                                        "Lvl:12 Left: 3 Right: 4\r\nRDS Level ok\n"));
  EXPECT_EQ(m.Sender(), QStringLiteral("+491701234567"));
  EXPECT_EQ(m.Headers(), kSmsHeaders);
  EXPECT_EQ(m.UIDS(), uids);

  // Read back like a received alarm e-mail.
  TAlarmMessage a;
  m.RefineEmail(a);
  EXPECT_EQ(a.Date, QStringLiteral("12/03/24"));
  EXPECT_EQ(a.Time, QStringLiteral("10:15:30"));
  EXPECT_EQ(a.State, QStringLiteral("Carrier"));
  EXPECT_EQ(a.Freq, QStringLiteral("98.50 MHz"));
  int days = -5;
  EXPECT_TRUE(m.ValidRetention(3, days));
  EXPECT_EQ(days, 0);
}

// Every type except mtSMS is left untouched, content and type alike.
TEST_F(MessageTest, ConvertToEmailLeavesOtherTypesAlone) {
  for (TAMessageType t : {mtEmail, mtSMSRequest, mtUnknown}) {
    TCustomMessage m(t);
    m.LoadFromString(Full(kSmsHeaders, kSmsContent));
    m.ConvertToEmail();
    EXPECT_EQ(m.MType(), t);
    EXPECT_EQ(m.Content(), kSmsContent);
  }
}

// With no time and no FREQ line, the fields read empty around their fixed text, and the stamp line
// itself stays as the readings.
TEST_F(MessageTest, ConvertToEmailOnATruncatedSms) {
  TCustomMessage m(mtSMS);
  m.SetContent(QStringLiteral("+491701234567\r\nCarrier:\n12/03/24"));
  m.ConvertToEmail();
  EXPECT_EQ(m.Content(), QStringLiteral("12345678\r\nDate:12/03/24; Time:\r\n"
                                        "reports Carrier alarm on, frequency:MHz!\r\n\r\n"
                                        "Converted from SMS\r\n\r\n12/03/24"));
}

// A value counts as valid when any of its lines is an address. The local part and domain may not
// start or end with a dot or hold two in a row; the domain takes letters, digits, hyphens and
// dots; there is exactly one @ and no space. A one-label domain such as "b" is accepted.
TEST(AddressCheck, ValidEmailAddress) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"", false},
      {"alarm@example.net", true},
      {"first.last@mail.example.co.uk", true},
      {"OPERATOR@EXAMPLE.NET", true},
      {"a@b", true},
      {"a@mail-1.example", true},
      {"a..b@example.net", false},
      {".a@example.net", false},
      {"a.@example.net", false},
      {"a@example..net", false},
      {"a@example.net.", false},
      {"a@exa_mple.net", false},
      {"a@b@c.net", false},
      {"no-at-sign", false},
      {"a@exa mple.net", false},
      // One good line among several is enough.
      {"junk line\nalarm@example.net", true},
      {"alarm@example.net\n", true},
      {"a@b\n.bad", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidEmailAddress(QString::fromLatin1(c.value)), c.valid) << c.value;
}

// A number is '+' followed by one or more digits only, with no spaces and no "00" prefix; any one
// valid line is enough.
TEST(AddressCheck, ValidGSMNumber) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"", false},
      {"+491701234567", true},
      {"+1", true},
      {"491701234567", false},
      {"+", false},
      {"+49 170 1234567", false},
      {"+49a", false},
      {"00491701234567", false},
      {"note\n+491701234567", true},
      {"+491701234567\nnote", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidGSMNumber(QString::fromLatin1(c.value)), c.valid) << c.value;
}

}  // namespace
