// The pure protocol pieces of the mail clients: reply lines, LIST lines,
// transparency dots, Base64, quoted-printable, the Date line and the text of
// an outgoing e-mail.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QRandomGenerator>
#include <stdexcept>

#include "QpDecode.h"
#include "_conn/MailText.h"
#include "server/util/AnsiCodec.h"

namespace {

// Pop3Positive accepts "+OK" in any letter case only when it is the whole line or is followed by a
// space; "+OKAY", a tab after it, a leading space or a truncated "+O" count as negative.
TEST(Pop3TextTest, PositiveAnswers) {
  const struct {
    const char* line;
    bool positive;
  } cases[] = {
      {"+OK", true},           {"+OK Dovecot ready.", true},
      {"+ok logged in", true}, {"+Ok", true},
      {"+OKAY", false},        {"+OK\tx", false},
      {"-ERR bad", false},     {"", false},
      {" +OK", false},         {"+O", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Pop3Positive(c.line), c.positive) << c.line;
}

// Each case gives the expected return and the values left in num and len. "5 -1" is kept, so a
// negative length does not reject a line, while a number of 0, a zero length, a missing field,
// extra text or a number too large for int32 does.
TEST(Pop3TextTest, ListLines) {
  const struct {
    const char* line;
    bool keep;
    int num, len;
  } cases[] = {
      {"1 120", true, 1, 120}, {"17 3", true, 17, 3},
      {"2 0", false, 2, 0},    {"3", false, 0, 0},
      {"x 5", false, 0, 5},    {"4 12 extra", false, 4, 0},
      {"0 10", false, 0, 10},  {"", false, 0, 0},
      {"5 -1", true, 5, -1},   {"99999999999 1", false, 0, 1},
  };
  for (const auto& c : cases) {
    // Both outputs start at -7, so the cases also show which outputs the parser writes on a
    // rejected line: "3" zeroes both, "x 5" still stores len 5.
    int32_t num = -7, len = -7;
    EXPECT_EQ(Pop3ParseListLine(c.line, num, len), c.keep) << c.line;
    EXPECT_EQ(num, c.num) << c.line;
    EXPECT_EQ(len, c.len) << c.line;
  }
}

// A leading dot that is followed by another dot loses exactly one dot, so "...x" keeps two. A dot
// later in the line ("x." or "a..b") is never touched.
TEST(Pop3TextTest, UnstuffRemovesOnlyTheTransparencyDot) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"..", "."},  {"...x", "..x"}, {"..dot", ".dot"},
               {"x.", "x."}, {"", ""},        {"a..b", "a..b"}};
  for (const auto& c : cases) EXPECT_EQ(Pop3UnstuffLine(c.in), QByteArray(c.out)) << c.in;
}

// GetResCode reads the first three characters as the code, so "2500 x" gives 250, and "2x0 no" and
// " 250 x" give -1. IsLastMultiLine is true when the fourth character is a space or the line has
// exactly three characters, even for "abc def" where no code parsed. The empty line is not last.
TEST(SmtpTextTest, ReplyCodesAndLastLines) {
  const struct {
    const char* line;
    int code;
    bool last;
  } cases[] = {
      {"250 OK", 250, true},
      {"250-SIZE 1000", 250, false},
      {"250", 250, true},
      {"250 ", 250, true},
      {"220-hello there", 220, false},
      {"abc def", -1, true},
      {"", -1, false},
      {"2x0 no", -1, true},
      {"2500 x", 250, false},
      {"354 go ahead", 354, true},
      {" 250 x", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetResCode(c.line), c.code) << c.line;
    EXPECT_EQ(IsLastMultiLine(c.line), c.last) << c.line;
  }
}

// Every vector is also compared with QByteArray::toBase64. The three-byte case is built with an
// explicit length so its NUL byte stays in the input.
TEST(SmtpTextTest, Base64MatchesTheStandardVectors) {
  const struct {
    QByteArray in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {QByteArray("\xff\xfe\x00", 3), "//4A"},
      {"mailer", "bWFpbGVy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), QByteArray(c.out)) << c.out;
    EXPECT_EQ(Base64Encode(c.in), c.in.toBase64()) << c.out;
  }
  // Another alphabet of 64 characters is taken as given.
  QByteArray urlSafe = QByteArray(Base64Alphabet).replace('+', '-').replace('/', '_');
  EXPECT_EQ(Base64Encode(QByteArray("\xfb\xff", 2), urlSafe), "-_8=");
}

// left(len).leftJustified(len, 'x') yields exactly len characters, padding with 'x' where the
// standard alphabet runs short. For each of 0, 63 and 65, Base64Encode must throw std::logic_error
// with the text "Assertion failure"; returning normally counts as a failure.
TEST(SmtpTextTest, Base64RefusesAnAlphabetOfAnotherLength) {
  for (int len : {0, 63, 65}) {
    QByteArray alphabet = QByteArray(Base64Alphabet).left(len).leftJustified(len, 'x');
    try {
      Base64Encode("abc", alphabet);
      ADD_FAILURE() << "no failure for an alphabet of " << len;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Assertion failure");
    }
  }
}

// '=' and bytes above 126 become =XX in upper-case hex, and a space or tab is escaped only at a
// line end. A lone LF is written as CR LF, while a lone CR becomes =0D. Lines are cut with a soft
// break "=\r\n" after 75 characters: 76 plain characters fit unbroken, but 100 split 75+25. An
// escape that would pass the limit (74 'x' plus =FF makes 77) moves whole to the next line.
TEST(SmtpTextTest, QuotedPrintableCases) {
  const struct {
    QByteArray in;
    QByteArray out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"caf\xe9", "caf=E9"},
      {"trail ", "trail=20"},
      {"tab\t", "tab=09"},
      {"mid space ok", "mid space ok"},
      {"a\r\nb", "a\r\nb"},
      {"a\nb", "a\r\nb"},  // a lone LF is a line end too
      {"a \r\nb", "a=20\r\nb"},
      {"cr\ronly", "cr=0Donly"},
      {".lead", ".lead"},  // the dot is the data's business, not the encoding's
      {"", ""},
      {"end\r\n", "end\r\n"},
      {QByteArray(100, 'x'), QByteArray(75, 'x') + "=\r\n" + QByteArray(25, 'x')},
      {QByteArray(76, 'x'), QByteArray(76, 'x')},
      {QByteArray(74, 'x') + "\xff", QByteArray(74, 'x') + "=\r\n=FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintableEncode(c.in), c.out) << c.in.toStdString();
}

// The fixed seed makes the 200 random rounds repeatable. Each round joins two copies of a random
// line by CR LF and encodes the result. Every output line must then hold at most 76 characters
// before its CR, contain only printable ASCII or tab, and not end in a space or tab, and QpDecode
// must restore the exact input.
TEST(SmtpTextTest, QuotedPrintableRoundTripsAnyBytesWithinLineLimits) {
  QRandomGenerator rng(5200);
  for (int round = 0; round < 200; ++round) {
    QByteArray line;
    int len = rng.bounded(0, 300);
    for (int i = 0; i < len; ++i) {
      char c = static_cast<char>(rng.bounded(0, 256));
      if (c == '\n' || c == '\r') c = ' ';  // line ends are tested above
      line += c;
    }
    QByteArray text = line + "\r\n" + line;
    QByteArray enc = QuotedPrintableEncode(text);
    for (const QByteArray& l : enc.split('\n')) {
      // split('\n') leaves the CR on every piece but the last; chopping it measures the line body
      // alone.
      QByteArray body = l.endsWith('\r') ? l.chopped(1) : l;
      EXPECT_LE(body.size(), 76);
      for (char c : body) EXPECT_TRUE((c >= 32 && c <= 126) || c == '\t') << static_cast<int>(c);
      if (!body.isEmpty()) {
        EXPECT_NE(body.back(), ' ');
        EXPECT_NE(body.back(), '\t');
      }
    }
    EXPECT_EQ(QpDecode(enc), text) << "round " << round;
  }
}

// A dot is doubled only at the start of the text or right after CR LF. "a\n.b" is left alone
// because a bare LF does not start a line here.
TEST(SmtpTextTest, DotStuffDoublesEveryLeadingDot) {
  const struct {
    QByteArray in;
    QByteArray out;
  } cases[] = {
      {".", ".."},        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
      {"..x", "...x"},    {"x.y\r\n.z", "x.y\r\n..z"},
      {"a\n.b", "a\n.b"},  // only CR LF starts a line on the wire
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DotStuff(c.in), c.out) << c.in.toStdString();
}

// Expected text has English weekday and month names, a day without a leading zero, zero-padded
// time fields, and the offset in minutes written as signed hours and minutes: 330 gives +0530,
// -300 gives -0500.
TEST(SmtpTextTest, DateLineUsesEnglishNamesColonsAndTheOffset) {
  const struct {
    TDateTime when;
    int offset;
    const char* text;
  } cases[] = {
      {EncodeDateTime(2024, 3, 5, 7, 8, 9), 60, "Tue, 5 Mar 2024 07:08:09 +0100"},
      {EncodeDateTime(2024, 3, 10, 23, 59, 59), -300, "Sun, 10 Mar 2024 23:59:59 -0500"},
      {EncodeDateTime(2023, 12, 25, 0, 0, 0), 0, "Mon, 25 Dec 2023 00:00:00 +0000"},
      {EncodeDateTime(2024, 1, 1, 12, 30, 0), 330, "Mon, 1 Jan 2024 12:30:00 +0530"},
      {EncodeDateTime(2024, 6, 15, 10, 0, 0), 120, "Sat, 15 Jun 2024 10:00:00 +0200"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMailDate(c.when, c.offset).toStdString(), c.text);
}

// TZ is set to a POSIX rule with a one-hour standard offset and daylight time from the last Sunday
// of March to the last Sunday of October, and tzset makes the C library reread it. EXPECT rather
// than ASSERT keeps the restore below reachable, so TZ is put back, or removed if it was unset,
// and later tests see the old zone.
TEST(SmtpTextTest, OffsetFollowsDaylightSavingTime) {
  // A summer date must not carry the winter offset (the Date would be an hour off).
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDateTime(2024, 1, 15, 12, 0, 0)), 60);
  EXPECT_EQ(LocalUtcOffsetMinutes(EncodeDateTime(2024, 7, 15, 12, 0, 0)), 120);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// GetRecipient returns the entry at index hToCnt of the semicolon-separated hTo, and empty past
// the end; the loop advances hToCnt until it gets empty. A trailing semicolon adds no entry, so
// "only@x;" counts one and index 1 is empty.
TEST(SmtpTextTest, Recipients) {
  TsmtpMSG m;
  m.hTo = "a@x;b@y; c@z";
  QStringList got;
  for (m.hToCnt = 0; !m.GetRecipient().isEmpty(); ++m.hToCnt) got << m.GetRecipient();
  EXPECT_EQ(got, (QStringList{"a@x", "b@y", " c@z"}));  // spaces are kept
  EXPECT_EQ(m.RecipientCount(), 3);
  m.hTo = "only@x;";
  m.hToCnt = 1;
  EXPECT_EQ(m.GetRecipient(), "");
  EXPECT_EQ(m.RecipientCount(), 1);
}

// The body holds a line that is a lone dot, an '=' and a byte outside ASCII, so composing it
// exercises dot stuffing and quoted-printable together.
TsmtpMSG SampleMessage() {
  TsmtpMSG m;
  m.hFrom = "alarm@station.test";
  m.hTo = "ops@x.test;boss@y.test";
  m.hSubject = "RDS alarm 98.50";
  m.Body = QStringLiteral("Carrier lost\r\n.\r\nLevel = low\r\nStation München");
  return m;
}

// Each case lists the expected header lines in order, ending with the empty separator; the next
// element is the body. Reply-To and Message-Id appear only when set, and To: holds a single
// recipient rather than the list. A From alias is quoted with no space before '<', while a
// Reply-To alias has one. Names or subjects with bytes outside ASCII become windows-1252 Q encoded
// words, with space as '_' and '"' and '=' escaped.
TEST(SmtpTextTest, ComposedMessageHeadersByCase) {
  const TDateTime when = EncodeDateTime(2024, 3, 5, 7, 8, 9);
  const struct {
    const char* name;
    const char* fromAlias;
    const char* replyTo;
    const char* replyAlias;
    const char* id;
    QStringList headers;
    const char* subject = "";  // code-page bytes; empty: the sample's subject
  } cases[] = {
      {"bare",
       "",
       "",
       "",
       "",
       {"From: alarm@station.test", "To: ops@x.test", "Subject: RDS alarm 98.50",
        "X-Mailer: NV5200", "Date: Tue, 5 Mar 2024 07:08:09 +0100", "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=windows-1252",
        "Content-Transfer-Encoding: quoted-printable", ""}},
      {"aliases and id",
       "Alarm Server",
       "desk@x.test",
       "Help Desk",
       "abc@nv5200",
       {"From: \"Alarm Server\"<alarm@station.test>", "To: ops@x.test",
        "Reply-To: \"Help Desk\" <desk@x.test>", "Subject: RDS alarm 98.50", "X-Mailer: NV5200",
        "Message-Id: <abc@nv5200>", "Date: Tue, 5 Mar 2024 07:08:09 +0100", "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=windows-1252",
        "Content-Transfer-Encoding: quoted-printable", ""}},
      {"non-ASCII display names and subject as encoded words",
       "Gruppe K\xf6ln",
       "desk@x.test",
       "B\xfcro",
       "",
       {"From: =?windows-1252?Q?Gruppe_K=F6ln?= <alarm@station.test>", "To: ops@x.test",
        "Reply-To: =?windows-1252?Q?B=FCro?= <desk@x.test>",
        "Subject: =?windows-1252?Q?St=F6rung_=22K=F6ln=22_=3D_aus?=", "X-Mailer: NV5200",
        "Date: Tue, 5 Mar 2024 07:08:09 +0100", "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=windows-1252",
        "Content-Transfer-Encoding: quoted-printable", ""},
       "St\xf6rung \"K\xf6ln\" = aus"},
      {"reply without alias",
       "",
       "desk@x.test",
       "",
       "",
       {"From: alarm@station.test", "To: ops@x.test", "Reply-To: desk@x.test",
        "Subject: RDS alarm 98.50", "X-Mailer: NV5200", "Date: Tue, 5 Mar 2024 07:08:09 +0100",
        "MIME-Version: 1.0", "Content-Type: text/plain; charset=windows-1252",
        "Content-Transfer-Encoding: quoted-printable", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsmtpMSG m = SampleMessage();
    m.hFromAlias = c.fromAlias;
    m.hReplyTo = c.replyTo;
    m.hReplyToAlias = c.replyAlias;
    m.hID = c.id;
    if (*c.subject) m.hSubject = Ansi::Decode(c.subject);
    m.hFromAlias = Ansi::Decode(c.fromAlias);
    m.hReplyToAlias = Ansi::Decode(c.replyAlias);
    // The offset of 60 minutes is what appears as +0100 on the Date line.
    QByteArrayList lines = ComposeMessageLines(m, "NV5200", when, 60);
    ASSERT_EQ(lines.size(), c.headers.size() + 1);
    for (int i = 0; i < c.headers.size(); ++i)
      EXPECT_EQ(QString::fromLatin1(lines[i]), c.headers[i]);
  }
}

// In the expected body the lone-dot line is doubled, '=' becomes =3D and the byte outside ASCII
// becomes =FC. Undoing the stuffing, then the quoted-printable, then the code page gives back the
// original body.
TEST(SmtpTextTest, ComposedBodyIsEncodedAndStuffed) {
  TsmtpMSG m = SampleMessage();
  QByteArrayList lines = ComposeMessageLines(m, "NV5200", EncodeDateTime(2024, 3, 5, 7, 8, 9), 60);
  EXPECT_EQ(lines.last(), "Carrier lost\r\n..\r\nLevel =3D low\r\nStation M=FCnchen");
  EXPECT_EQ(Ansi::Decode(QpDecode(lines.last().replace("\r\n..", "\r\n."))), m.Body);
}

// No header line may keep a CR or LF; each one becomes a space. So "x\r\n.\r\n" yields two spaces
// on each side of the dot, and the injected Bcc stays inside the quoted From alias. The last
// element, the body, is excluded from the check.
TEST(SmtpTextTest, HeaderValuesCannotBreakTheirLine) {
  TsmtpMSG m = SampleMessage();
  m.hSubject = "x\r\n.\r\nRCPT TO:<evil@x>";
  m.hFromAlias = "A\nBcc: evil@x";
  QByteArrayList lines = ComposeMessageLines(m, "NV5200", EncodeDateTime(2024, 3, 5, 7, 8, 9), 60);
  for (int i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].contains('\r')) << lines[i].toStdString();
    EXPECT_FALSE(lines[i].contains('\n')) << lines[i].toStdString();
  }
  EXPECT_EQ(lines[0], "From: \"A Bcc: evil@x\"<alarm@station.test>");
  EXPECT_EQ(lines[2], "Subject: x  .  RCPT TO:<evil@x>");
}

// A leading letter outside ASCII plus 90 copies of QChar 0xE9 force encoding far beyond one word's
// 75-character limit. Every piece but the last ends in CR, every piece but the first starts with
// the folding space, and each trimmed piece is a whole encoded word.
TEST(SmtpTextTest, LongEncodedHeadersAreFoldedIntoWordsOfAtMost75Characters) {
  const QString subject =
      Ansi::Decode(QByteArray("\xc4nderung: ")) + QString(90, QChar(0xe9)) + " _=?= end";
  const QByteArray text = EncodeHeaderText(subject);
  const QList<QByteArray> folded = text.split('\n');
  ASSERT_GT(folded.size(), 2);
  for (int i = 0; i < folded.size(); ++i) {
    QByteArray word = folded[i].trimmed();
    EXPECT_TRUE(word.startsWith("=?windows-1252?Q?") && word.endsWith("?=")) << word.toStdString();
    EXPECT_LE(word.size(), 75);
    EXPECT_EQ(folded[i].endsWith('\r'), i + 1 < folded.size());
    EXPECT_EQ(folded[i].startsWith(' '), i > 0);
  }
  // ASCII text stays as it is.
  EXPECT_EQ(EncodeHeaderText("Carrier lost 98.5 \"FM\" =?"), "Carrier lost 98.5 \"FM\" =?");
  // Composed, each folded line is an element of its own.
  TsmtpMSG m = SampleMessage();
  m.hSubject = subject;
  const QByteArrayList lines =
      ComposeMessageLines(m, "NV5200", EncodeDateTime(2024, 3, 5, 7, 8, 9), 60);
  // ComposeMessageLines gives each folded piece its own element without the CR LF, so a
  // continuation line begins with the space. The final loop checks that no element other than the
  // body holds a CR.
  EXPECT_TRUE(lines[2].startsWith("Subject: =?windows-1252?Q?"));
  EXPECT_TRUE(lines[3].startsWith(" =?windows-1252?Q?"));
  for (const QByteArray& l : lines) EXPECT_FALSE(l.contains('\r') && l != lines.last());
}

}  // namespace
