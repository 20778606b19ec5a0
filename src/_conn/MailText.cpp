/*
 * Turns POP3 and SMTP protocol text into values and builds the text of an outgoing mail.
 * ComposeMessageLines drives the sending side: each header value is made single-line with OneLine
 * and passed through the code page, non-ASCII text is folded into encoded words, and every header
 * line and the quoted-printable body are then dot-stuffed. The other functions are self-contained
 * helpers with no shared state.
 */
#include "_conn/MailText.h"

#include <QDateTime>
#include <QStringList>
#include <stdexcept>

#include "server/util/AnsiCodec.h"

// ---- POP3 -----------------------------------------------------------------

bool Pop3Positive(const QString& ALine) {
  if (!ALine.startsWith(QLatin1String("+OK"), Qt::CaseInsensitive)) return false;
  return ALine.size() == 3 || ALine.at(3) == QLatin1Char(' ');
}

namespace {

// Decimal text as a number, 0 for anything else (also out of range).
int32_t DecimalOrZero(const QString& AText) {
  bool ok = false;
  int32_t v = AText.toInt(&ok, 10);
  return ok ? v : 0;
}

}  // namespace

bool Pop3ParseListLine(const QString& ALine, int32_t& ANum, int32_t& ALen) {
  qsizetype sp = ALine.indexOf(QLatin1Char(' '));
  // Without a space both values come out 0 and the line is rejected; "1 120" gives 1 and 120.
  ANum = DecimalOrZero(sp < 0 ? QString() : ALine.left(sp));
  ALen = DecimalOrZero(sp < 0 ? QString() : ALine.mid(sp + 1));
  return ANum != 0 && ALen != 0;
}

QByteArray Pop3UnstuffLine(const QByteArray& ALine) {
  return ALine.startsWith('.') ? ALine.mid(1) : ALine;
}

// ---- SMTP -----------------------------------------------------------------

int32_t GetResCode(const QString& S) {
  QString code = S.left(3);
  // Fewer than three characters still count: "25" gives 25, while "-12" or "" give -1.
  if (code.isEmpty()) return -1;
  for (QChar c : code)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return -1;
  return code.toInt();
}

// "250" and "250 ok" are last lines; in "250-a b" the first space is at index 5, so it is not.
bool IsLastMultiLine(const QString& S) { return S.size() == 3 || S.indexOf(QLatin1Char(' ')) == 3; }

const char* const Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

QByteArray Base64Encode(const QByteArray& AData, const QByteArray& AAlphabet) {
  if (AAlphabet.size() != 64) throw std::logic_error("Assertion failure");
  QByteArray out;
  // Every started group of three bytes gives four characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((AData.size() + 2) / 3 * 4);
  const auto* d = reinterpret_cast<const unsigned char*>(AData.constData());
  qsizetype n = AData.size(), i = 0;
  for (; i + 2 < n; i += 3) {
    // The three bytes form 24 bits; each 6-bit slice, from the top down, picks one alphabet
    // character.
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += AAlphabet[(v >> 18) & 63];
    out += AAlphabet[(v >> 12) & 63];
    out += AAlphabet[(v >> 6) & 63];
    out += AAlphabet[v & 63];
  }
  // A tail of two bytes gives three characters and "=", a tail of one byte two characters and
  // "==": "M" (0x4D) gives indices 19 and 16, which is "TQ==".
  if (i < n) {
    uint32_t v = d[i] << 16;
    if (i + 1 < n) v |= d[i + 1] << 8;
    out += AAlphabet[(v >> 18) & 63];
    out += AAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? AAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

const char* const kHex = "0123456789ABCDEF";

void QpLine(const QByteArray& ALine, QByteArray& AOut) {
  // Encoded pieces are never split; a soft break "=" ends a line before it
  // would pass 76 characters.
  constexpr int kMax = 76;
  int col = 0;
  for (qsizetype i = 0; i < ALine.size(); ++i) {
    auto c = static_cast<unsigned char>(ALine[i]);
    bool last = i + 1 == ALine.size();
    char piece[3];
    int len;
    // Printable ASCII except "=" stays literal; a space or tab stays only when another byte
    // follows, so no encoded line ends in white space.
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
    if (literal) {
      piece[0] = static_cast<char>(c);
      len = 1;
    } else {
      piece[0] = '=';
      piece[1] = kHex[c >> 4];
      piece[2] = kHex[c & 15];
      len = 3;
    }
    // The last piece of the line may use the 76th column; others leave room
    // for the soft break.
    int limit = last ? kMax : kMax - 1;
    // Example: at column 74 an "=XX" that is not last would reach 77 > 75, so the soft break comes
    // first; a last "=XX" at column 73 reaches 76 and fits.
    if (col + len > limit) {
      AOut += "=\r\n";
      col = 0;
    }
    AOut.append(piece, len);
    col += len;
  }
}

}  // namespace

QByteArray QuotedPrintableEncode(const QByteArray& AText) {
  QByteArray out;
  out.reserve(AText.size() + AText.size() / 8);
  qsizetype start = 0;
  for (;;) {
    qsizetype lf = AText.indexOf('\n', start);
    // The text after the last LF is the final line and gets no CR LF, so "a\r\n" encodes as "a" CR
    // LF followed by an empty line.
    if (lf < 0) {
      QpLine(AText.mid(start), out);
      break;
    }
    // A CR directly before the LF belongs to the line end; a CR anywhere else is data and is
    // encoded as "=0D".
    qsizetype end = lf > start && AText[lf - 1] == '\r' ? lf - 1 : lf;
    QpLine(AText.mid(start, end - start), out);
    out += "\r\n";
    start = lf + 1;
  }
  return out;
}

QByteArray DotStuff(const QByteArray& ABlock) {
  QByteArray out;
  out.reserve(ABlock.size() + 8);
  bool lineStart = true;
  for (qsizetype i = 0; i < ABlock.size(); ++i) {
    char c = ABlock[i];
    if (lineStart && c == '.') out += '.';
    out += c;
    // Only a CR LF starts a new line, so a dot after a lone LF is not doubled; ".x\r\n.y" becomes
    // "..x\r\n..y".
    lineStart = c == '\n' && i > 0 && ABlock[i - 1] == '\r';
  }
  return out;
}

int32_t LocalUtcOffsetMinutes(TDateTime ALocal) {
  QDateTime dt = DateTimeToQDateTime(ALocal);
  // The value is read as local wall-clock time, so offsetFromUtc gives the zone's offset in
  // seconds at that moment, for example 7200 becomes 120 minutes.
  dt.setTimeSpec(Qt::LocalTime);
  return dt.offsetFromUtc() / 60;
}

QString FormatMailDate(TDateTime ALocal, int32_t AOffsetMinutes) {
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TDateTimeParts p = DecodeDateTime(ALocal);
  // The sign and the absolute value are written apart: -330 minutes gives "-0530", 0 gives
  // "+0000".
  int32_t off = AOffsetMinutes < 0 ? -AOffsetMinutes : AOffsetMinutes;
  // The index formulas map a dayOfWeek of 1 to "Mon" and 7 to "Sun", and a month of 1 to "Jan" and
  // 12 to "Dec".
  return QString::asprintf("%s, %d %s %d %02d:%02d:%02d %s%02d%02d", kDays[(p.dayOfWeek + 6) % 7],
                           p.day, kMonths[(p.month + 11) % 12], p.year, p.hour, p.minute, p.second,
                           AOffsetMinutes < 0 ? "-" : "+", off / 60, off % 60);
}

namespace {

bool IsAscii(const QString& AText) {
  for (QChar c : AText)
    if (c.unicode() > 126 || (c.unicode() < 32 && c != QLatin1Char('\t'))) return false;
  return true;
}

}  // namespace

QByteArray EncodeHeaderText(const QString& AText) {
  if (IsAscii(AText)) return Ansi::Encode(AText);
  // Q encoding as for a phrase (RFC 2047, 5(3)): letters, digits and
  // "!*+-/" literal, a space as "_", every other byte as "=XX".
  const QByteArray prefix = QByteArray("=?") + Ansi::CharsetName() + "?Q?";
  constexpr int kMaxWord = 75;
  // The room left for the encoded text of one word is 75 minus the prefix and the closing "?=": a
  // 12-character prefix leaves 61.
  const int room = kMaxWord - static_cast<int>(prefix.size()) - 2;
  QByteArray out, word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    // Each further word begins a new folded header line with CR LF and a space.
    if (!out.isEmpty()) out += "\r\n ";
    out += prefix + word + "?=";
    word.clear();
  };
  for (char ch : Ansi::Encode(AText)) {
    const auto c = static_cast<unsigned char>(ch);
    char piece[3];
    int len = 1;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
        c == '*' || c == '+' || c == '-' || c == '/') {
      piece[0] = static_cast<char>(c);
    } else if (c == ' ') {
      piece[0] = '_';
    } else {
      piece[0] = '=';
      piece[1] = kHex[c >> 4];
      piece[2] = kHex[c & 15];
      len = 3;
    }
    // A piece is never split between two words, so an "=XX" always stays whole.
    if (word.size() + len > room) flush();
    word.append(piece, len);
  }
  flush();
  return out;
}

QString OneLine(const QString& AText) {
  QString s = AText;
  s.replace(QLatin1Char('\r'), QLatin1Char(' '));
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return s;
}

namespace {

QStringList Recipients(const QString& ATo) {
  // Empty parts are dropped, so "a;;b;" yields two recipients.
  return ATo.split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

}  // namespace

QString TsmtpMSG::GetRecipient() const {
  QStringList r = Recipients(hTo);
  // A negative or too large index gives an empty string instead of failing.
  return hToCnt >= 0 && hToCnt < r.size() ? r[hToCnt] : QString();
}

int TsmtpMSG::RecipientCount() const { return static_cast<int>(Recipients(hTo).size()); }

QByteArrayList ComposeMessageLines(const TsmtpMSG& AMsg, const QString& AMailAgent,
                                   TDateTime ALocalNow, int32_t AOffsetMinutes) {
  QList<QByteArray> h;
  // A display name in ASCII keeps its quotes; any other goes as encoded
  // words, which must not stand inside quotes and need a space before "<".
  auto named = [](const QString& AAlias, const QString& AAddress, const char* ASep) {
    const QString a = OneLine(AAlias);
    const bool ascii = IsAscii(a);
    // ASep is "" for From and " " for Reply-To, so a quoted name stands directly before "<" in
    // From and with a space in Reply-To.
    return (ascii ? Ansi::Encode(QStringLiteral("\"") + a + QStringLiteral("\""))
                  : EncodeHeaderText(a)) +
           (ascii ? ASep : " ") + "<" + Ansi::Encode(OneLine(AAddress)) + ">";
  };
  if (!AMsg.hFromAlias.isEmpty())
    h << "From: " + named(AMsg.hFromAlias, AMsg.hFrom, "");
  else
    h << "From: " + Ansi::Encode(OneLine(AMsg.hFrom));
  QStringList to = Recipients(AMsg.hTo);
  // Only the first recipient appears in the To header; with none the header stays empty.
  h << "To: " + Ansi::Encode(OneLine(to.isEmpty() ? QString() : to.first()));
  if (!AMsg.hReplyTo.isEmpty()) {
    if (!AMsg.hReplyToAlias.isEmpty())
      h << "Reply-To: " + named(AMsg.hReplyToAlias, AMsg.hReplyTo, " ");
    else
      h << "Reply-To: " + Ansi::Encode(OneLine(AMsg.hReplyTo));
  }
  h << "Subject: " + EncodeHeaderText(OneLine(AMsg.hSubject));
  h << "X-Mailer: " + Ansi::Encode(OneLine(AMailAgent));
  if (!AMsg.hID.isEmpty()) h << "Message-Id: <" + Ansi::Encode(OneLine(AMsg.hID)) + ">";
  h << "Date: " + Ansi::Encode(FormatMailDate(ALocalNow, AOffsetMinutes));
  h << "MIME-Version: 1.0";
  h << QByteArray("Content-Type: text/plain; charset=") + Ansi::CharsetName();
  h << "Content-Transfer-Encoding: quoted-printable";
  // The empty element is the blank line that separates the headers from the body.
  h << QByteArray();

  QByteArrayList lines;
  // A folded header line gives one element per line.
  for (const QByteArray& s : h)
    for (const QByteArray& l : s.split('\n'))
      lines << DotStuff(l.endsWith('\r') ? l.chopped(1) : l);
  // The body is a single element: its quoted-printable lines keep their CR LF, and DotStuff
  // doubles a leading dot on each one, the first included.
  lines << DotStuff(QuotedPrintableEncode(Ansi::Encode(AMsg.Body)));
  return lines;
}
