/*
 * Parses and checks received alarm texts held as headers plus content. LoadFromString splits a
 * full text and fills the sender and the SHA-1 UID. ValidRetention, ValidHeaders and the Refine
 * methods then read fixed positions and markers out of Content through TextPos, mostly on its
 * code-page bytes. ConvertToEmail rewrites SMS content into the e-mail layout, so RefineEmail and
 * the e-mail retention check read it at the same positions.
 */
#include "delivery/model/Message.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include "delivery/model/TextPos.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"

const char* const AMessageTypeNames[4] = {"Unknown", "SMS", "Email", "SMS Request"};
const char* const AMessageStatusNames[10] = {
    "Unknown",       "New",        "Sent",    "Unknown Sender", "Unknown Freq",
    "No Recipients", "No Service", "Sending", "Expired",        "Invalid Headers"};

QString MessageTypeText(int type) {
  if (type < 0 || type >= 4) type = mtUnknown;
  return QString::fromLatin1(AMessageTypeNames[type]);
}

QString MessageStatusText(int status) {
  if (status < 0 || status >= 10) status = msUnknown;
  return QString::fromLatin1(AMessageStatusNames[status]);
}

namespace {

const QByteArray kCRLF("\r\n");
const QByteArray kLF("\n");
const QString kCRLFs(QStringLiteral("\r\n"));
const QString kBlankLine(QStringLiteral("\r\n\r\n"));

// A whole decimal number, leading blanks and a sign allowed; anything else
// (empty included) reads as -1, so that an unreadable date part stands out.
int ReadInt(const QByteArray& s) {
  qsizetype i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return -1;
  // The value is accumulated in a long long and stops past 1000000000, so the cast below cannot
  // overflow an int; for example " -12" gives -12, while "1a" and "-" give -1.
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
    if (v > 1000000000LL) return -1;
  }
  return static_cast<int>(neg ? -v : v);
}

// The age of an eight-character "dd?mm?yy" date, counted from 01:00 of that
// day, in whole days either way; -1 when the date cannot be read.
int DateAge(const QByteArray& date) {
  // Characters 1-2, 4-5 and 7-8 hold day, month and year, whatever the separators are; "05.03.24"
  // becomes 5 March 2024, 01:00.
  const int day = ReadInt(TextPos::Copy(date, 1, 2));
  const int month = ReadInt(TextPos::Copy(date, 4, 2));
  const int year = ReadInt(TextPos::Copy(date, 7, 2));
  if (day == -1 || month == -1 || year == -1) return -1;
  TDateTime at = 0;
  // The year is taken as 20yy, and an impossible date such as 31.02.24 fails the encoding.
  if (!TryEncodeDateTime(2000 + year, month, day, 1, 0, 0, 0, at)) return -1;
  return static_cast<int>(DaysBetween(at, Now()));
}

bool MatchesAnyLine(const QString& value, const QRegularExpression& re) {
  return !value.isEmpty() && re.match(value).hasMatch();
}

}  // namespace

TCustomMessage::TCustomMessage(TAMessageType AType) : DCR(Now()), FType(AType) {}

QString TCustomMessage::UIDS() const {
  static const char kHex[] = "0123456789abcdef";
  QString s;
  s.reserve(40);
  for (uint8_t b : FUID) {
    s += QLatin1Char(kHex[b >> 4]);
    s += QLatin1Char(kHex[b & 15]);
  }
  return s;
}

void TCustomMessage::LoadFromString(const QString& Value) {
  FHeaders.clear();
  FContent.clear();
  FSender.clear();
  // For H, CR LF CR LF, S, CR LF, X the blank line is at position 2, so Headers is H, Content
  // starts at 2 + 4 = 6 and the sender is S; Content without a CR LF gives an empty sender.
  const qsizetype p = TextPos::Pos(kBlankLine, Value);
  if (p > 0) {
    FHeaders = TextPos::Copy(Value, 1, p - 1);
    FContent = TextPos::Copy(Value, p + kBlankLine.size());
  }
  FSender = TextPos::UpTo(FContent, kCRLFs);
  CalcUID();
}

// SetHeaders, SetContent and ConvertToEmail leave FUID unchanged, so the digest follows the text
// only when this is called, as LoadFromString does.
void TCustomMessage::CalcUID() {
  const QByteArray digest = QCryptographicHash::hash(Ansi::Encode(FHeaders + kBlankLine + FContent),
                                                     QCryptographicHash::Sha1);
  std::copy_n(reinterpret_cast<const uint8_t*>(digest.constData()), FUID.size(), FUID.begin());
}

bool TCustomMessage::ValidRetention(int Retention, int& NumDays) const {
  const QByteArray t = TextPos::After(Ansi::Encode(FContent), kCRLF);
  switch (FType) {
    case mtSMS: {
      // The first After drops the originator line and this one drops the "<state>:" line; the date
      // is the first eight characters of the line after.
      const QByteArray date = TextPos::Copy(TextPos::After(t, kLF), 1, 8);
      NumDays = date.size() == 8 ? DateAge(date) : -1;
      // A date in the future gives a negative age, which passes as well.
      return NumDays != -1 && NumDays <= 1;
    }
    case mtEmail: {
      // No length test here: a short field fails when its parts are read.
      NumDays = DateAge(TextPos::Copy(t, 6, 8));
      return NumDays != -1 && NumDays <= Retention;
    }
    default:
      return true;
  }
}

QString TCustomMessage::GetHeaderValue(const QString& AName) const {
  // A plain substring search is used, so the first occurrence counts wherever it sits in the
  // block.
  const qsizetype p = TextPos::Pos(AName, FHeaders);
  if (p == 0) return QString();
  const qsizetype q = TextPos::Pos(kCRLFs, TextPos::Copy(FHeaders, p));
  if (q == 0) return QString();
  const qsizetype start = p + AName.size();
  // Worked example: with headers "X: 1", CR LF, "Return-path: <M>", CR LF and the 13-character
  // name, p = 7 and q = 17 within the copy, so start = 20 and the count is 7 + 17 - 1 - 20 = 3,
  // giving "<M>".
  return TextPos::Copy(FHeaders, start, p + q - 1 - start);
}

bool TCustomMessage::ValidHeaders(QString& Reason) const {
  Reason.clear();
  if (FType != mtEmail) return true;
  static const QString kDaemon = QStringLiteral("<MAILER-DAEMON>");
  // The search is case-sensitive, hence both spellings the mailers use.
  if (GetHeaderValue(QStringLiteral("Return-path: ")) == kDaemon ||
      GetHeaderValue(QStringLiteral("Return-Path: ")) == kDaemon) {
    Reason = kDaemon;
    return false;
  }
  return true;
}

void TCustomMessage::RefineEmail(TAlarmMessage& AMsg) const {
  AMsg = TAlarmMessage();
  QByteArray t = TextPos::After(Ansi::Encode(FContent), kCRLF);
  // "Date:dd.mm.yy; Time:" is 20 characters, so the date is at 6-13 and the time at 21-28;
  // ConvertToEmail writes the same layout.
  AMsg.Date = Ansi::Decode(TextPos::Copy(t, 6, 8));
  AMsg.Time = Ansi::Decode(TextPos::Copy(t, 21, 8));
  t = TextPos::After(t, kCRLF);

  const qsizetype c = TextPos::Pos("reports ", t, Qt::CaseInsensitive);
  const qsizetype d = TextPos::Pos(" alarm", t, Qt::CaseInsensitive);
  // With "Unit reports Main alarm on", c = 6 and d = 18, so the copy starts at 14 for 18 - 6 - 8 =
  // 4 characters: "Main".
  AMsg.State = Ansi::Decode(TextPos::Copy(t, c + 8, d - c - 8));

  const qsizetype e = TextPos::Pos("FREQUENCY:", t, Qt::CaseInsensitive);
  const qsizetype f = TextPos::Pos("MHZ!", t, Qt::CaseInsensitive);
  // Freq stays empty unless both markers are found; the number between them is trimmed.
  if (e > 0 && f > 0)
    AMsg.Freq =
        Ansi::Decode(TextPos::Trim(TextPos::Copy(t, e + 10, f - e - 10))) + QStringLiteral(" MHz");

  AMsg.Body = Ansi::Decode(TextPos::After(t, kCRLF));
}

void TCustomMessage::RefineSMS(TAlarmMessage& AMsg) const {
  AMsg = TAlarmMessage();
  QByteArray t = Ansi::Encode(FContent);
  // A request or a reloaded text may come without the originator line.
  if (FType == mtSMS) t = TextPos::After(t, kCRLF);
  AMsg.State = Ansi::Decode(TextPos::UpTo(t, ":"));

  // The receivers' reading words, shortened to fit one SMS.
  QByteArray body = TextPos::After(t, kLF);
  // Only the first "FREQ:", "Left:", "Right:" and " Level" are replaced, but every " Lvl" goes;
  // all matches ignore ASCII case.
  body = TextPos::Replace(body, "FREQ:", "", false, Qt::CaseInsensitive);
  body = TextPos::Replace(body, " Lvl", "", true, Qt::CaseInsensitive);
  body = TextPos::Replace(body, "Left:", "L:", false, Qt::CaseInsensitive);
  body = TextPos::Replace(body, "Right:", "R:", false, Qt::CaseInsensitive);
  body = TextPos::Replace(body, " Level", "", false, Qt::CaseInsensitive);
  AMsg.Body = Ansi::Decode(body);
}

void TCustomMessage::ConvertToEmail() {
  if (FType != mtSMS) return;
  QByteArray t = TextPos::After(Ansi::Encode(FContent), kCRLF);
  const QByteArray state = TextPos::UpTo(t, ":");
  t = TextPos::After(t, kLF);
  const QByteArray date = TextPos::Copy(t, 1, 8);
  const QByteArray time = TextPos::Copy(t, 10, 8);
  t = TextPos::After(t, kLF);
  const qsizetype m = TextPos::Pos("MHZ", t, Qt::CaseInsensitive);
  // "FREQ:" is five characters, so "FREQ:101.5MHz" gives m = 11 and a copy of 5 characters from
  // position 6: "101.5".
  const QByteArray freq = TextPos::Copy(t, 6, m - 6);  // past "FREQ:"
  t = TextPos::After(t, kLF);
  t = TextPos::Replace(t, kLF, kCRLF, false);

  // "12345678" stands where an alarm e-mail carries the serial number.
  QByteArray out;
  // "Date:" and "; Time:" put the date at 6-13 and the time at 21-28 of this line, where
  // RefineEmail and ValidRetention read them.
  out += "12345678\r\nDate:" + date + "; Time:" + time + "\r\nreports " + state +
         " alarm on, frequency:" + freq + "MHz!\r\n\r\nConverted from SMS\r\n\r\n" + t;
  FContent = Ansi::Decode(out);
  FType = mtEmail;
}

bool ValidEmailAddress(const QString& Value) {
  // Per thread: the validators are called from the main thread and the
  // messenger alike, and a pattern object is not meant for concurrent use.
  thread_local const QRegularExpression re(
      QStringLiteral("^[^.@]+(?:\\.{1}[^.@]+)*@[a-zA-Z0-9-]+(?:\\.{1}[a-zA-Z0-9-]+)*$"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
  return MatchesAnyLine(Value, re);
}

bool ValidGSMNumber(const QString& Value) {
  thread_local const QRegularExpression re(
      QStringLiteral("^\\+[0-9]+$"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::MultilineOption);
  return MatchesAnyLine(Value, re);
}
