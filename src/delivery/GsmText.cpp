/*
 * Converts text between Qt strings and the bytes of the character sets a modem selects with +CSCS.
 * Forward tables give each byte's character for the GSM default alphabet and for the upper half of
 * code page 437. Reverse hash tables are built lazily on first use and map characters back to
 * bytes. Encode works one UTF-16 unit at a time through EncodeChar and puts the set's substitute
 * in place of anything the set cannot hold. Decode walks the bytes in the set's own way and
 * reports through ok whether all of them were readable. CharsetOfCommands picks the set from the
 * last +CSCS among command texts, and BytesForChars turns a character count into a byte count
 * inside a buffer.
 */
#include "delivery/GsmText.h"

#include <QHash>
#include <QRegularExpression>
#include <array>

#include "server/util/AnsiCodec.h"

namespace {

// 3GPP TS 23.038 default alphabet; 0x1B is the escape to the extension table.
constexpr std::array<char16_t, 128> kGsmBasic = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00C7', u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',
    u'\u0394', u'_',      u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', u'\x1B',   u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',
    u'0',      u'1',      u'2',      u'3',      u'4',      u'5',      u'6',      u'7',
    u'8',      u'9',      u':',      u';',      u'<',      u'=',      u'>',      u'?',
    u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',      u'F',      u'G',
    u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',
    u'X',      u'Y',      u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',      u'b',      u'c',      u'd',      u'e',      u'f',      u'g',
    u'h',      u'i',      u'j',      u'k',      u'l',      u'm',      u'n',      u'o',
    u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0'};

// One entry of the extension table: the byte that follows the 0x1B escape, and the character that
// the two-byte pair stands for.
struct TGsmExt {
  uint8_t code;
  char16_t ch;
};
// Decode searches these pairs one by one after an escape; encoding reaches them through GsmReverse
// instead.
constexpr std::array<TGsmExt, 10> kGsmExtension = {{{0x0A, u'\f'},
                                                    {0x14, u'^'},
                                                    {0x28, u'{'},
                                                    {0x29, u'}'},
                                                    {0x2F, u'\\'},
                                                    {0x3C, u'['},
                                                    {0x3D, u'~'},
                                                    {0x3E, u']'},
                                                    {0x40, u'|'},
                                                    {0x65, u'\u20AC'}}};

// Upper half of code page 437 (the lower half is ASCII).
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Reverse tables, built once.
const QHash<char16_t, QByteArray>& GsmReverse() {
  // A function-local static, so it is built on the first call only, and C++ makes that first
  // initialisation thread-safe. Index 0x1B is skipped because it is the escape, not a character.
  // Extension pairs are inserted after the basic bytes, and QHash::insert replaces, so if a
  // character were in both tables its two-byte form would win.
  static const QHash<char16_t, QByteArray> table = [] {
    QHash<char16_t, QByteArray> t;
    for (int i = 0; i < 128; ++i)
      if (i != 0x1B) t.insert(kGsmBasic[i], QByteArray(1, static_cast<char>(i)));
    for (const TGsmExt& e : kGsmExtension) {
      QByteArray b(1, '\x1B');
      b += static_cast<char>(e.code);
      t.insert(e.ch, b);
    }
    return t;
  }();
  return table;
}

// Maps each upper-half character back to its byte 0x80 + i. The lower half needs no table, because
// EncodeChar passes code units below 0x80 through unchanged.
const QHash<char16_t, uint8_t>& Cp437Reverse() {
  static const QHash<char16_t, uint8_t> table = [] {
    QHash<char16_t, uint8_t> t;
    for (int i = 0; i < 128; ++i) t.insert(kCp437High[i], static_cast<uint8_t>(0x80 + i));
    return t;
  }();
  return table;
}

// Gives 0 to 15 for a hexadecimal digit in either case and -1 for anything else; Decode treats -1
// as the mark of an unreadable UCS2 group.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Encodes one UTF-16 code unit; empty when the set has no code for it.
QByteArray EncodeChar(char16_t c, TGSMCharset cs) {
  // GSM may yield one byte or a two-byte escape pair. IRA and Latin1 take the code unit as one
  // byte when it fits in 7 or 8 bits. A surrogate half fits none of the one-byte sets, so it comes
  // back empty and is substituted.
  switch (cs) {
    case TGSMCharset::GSM:
      return GsmReverse().value(c);
    case TGSMCharset::IRA:
      return c < 0x80 ? QByteArray(1, static_cast<char>(c)) : QByteArray();
    case TGSMCharset::Latin1:
      return c < 0x100 ? QByteArray(1, static_cast<char>(c)) : QByteArray();
    case TGSMCharset::PCCP437: {
      if (c < 0x80) return QByteArray(1, static_cast<char>(c));
      const auto it = Cp437Reverse().constFind(c);
      return it == Cp437Reverse().constEnd() ? QByteArray() : QByteArray(1, static_cast<char>(*it));
    }
    case TGSMCharset::UCS2:
      // Zero-padded to four upper-case hexadecimal digits, e.g. 0xE9 gives "00E9" and 0x20AC gives
      // "20AC".
      return QByteArray::number(c, 16).toUpper().rightJustified(4, '0');
    case TGSMCharset::CodePage: {
      // Ansi::CanEncode is checked first, so a character outside the code page gives an empty
      // result rather than whatever Ansi::Encode would yield for it.
      const QString s(QChar{c});
      return Ansi::CanEncode(s) ? Ansi::Encode(s) : QByteArray();
    }
  }
  // Reached only when cs holds no listed enumerator; the empty result makes the caller substitute.
  return {};
}

QByteArray Substitute(TGSMCharset cs) {
  // In UCS2 a raw '?' would break the four-digit grouping, so the substitute is its code written
  // as 003F.
  return cs == TGSMCharset::UCS2 ? QByteArray("003F") : QByteArray("?");
}

}  // namespace

namespace GsmText {

// Only one quote is stripped from each end, and the spaces around it, e.g. ` "ucs2" ` gives UCS2.
// A name that is empty after stripping also falls back to CodePage.
TGSMCharset CharsetFromName(const QString& name) {
  QString n = name.trimmed();
  if (n.startsWith('"')) n.remove(0, 1);
  if (n.endsWith('"')) n.chop(1);
  n = n.trimmed().toUpper();
  if (n == "GSM") return TGSMCharset::GSM;
  if (n == "IRA") return TGSMCharset::IRA;
  if (n == "PCCP437") return TGSMCharset::PCCP437;
  if (n == "8859-1") return TGSMCharset::Latin1;
  if (n == "UCS2") return TGSMCharset::UCS2;
  return TGSMCharset::CodePage;
}

TGSMCharset CharsetOfCommands(const TGSMCommandList& commands) {
  // Takes either a quoted name, quotes kept for CharsetFromName to strip, or the run of characters
  // up to ';' or whitespace. Static, so it is compiled once.
  static const QRegularExpression re(QStringLiteral("\\+CSCS\\s*=\\s*(\"[^\"]*\"|[^;\\s]*)"),
                                     QRegularExpression::CaseInsensitiveOption);
  TGSMCharset cs = TGSMCharset::CodePage;
  for (const auto& c : commands) {
    if (!c) continue;
    // Data is read as Latin-1, so every byte becomes one character and no conversion can fail.
    // Each match overwrites cs, so the last one wins, e.g. `+CSCS="GSM"` followed by
    // `+CMGF=1;+CSCS=UCS2` gives UCS2.
    auto it = re.globalMatch(QString::fromLatin1(c->Data));
    while (it.hasNext()) cs = CharsetFromName(it.next().captured(1));
  }
  return cs;
}

QByteArray Encode(const QString& text, TGSMCharset cs) {
  // CodePage skips the per-character loop: Ansi::Encode converts the whole string at once.
  if (cs == TGSMCharset::CodePage) return Ansi::Encode(text);
  QByteArray out;
  // Four output bytes per code unit in UCS2, one in the other sets; GSM extension characters can
  // still make the result grow past this.
  out.reserve(text.size() * (cs == TGSMCharset::UCS2 ? 4 : 1));
  for (const QChar ch : text) {
    const QByteArray b = EncodeChar(ch.unicode(), cs);
    out += b.isEmpty() ? Substitute(cs) : b;
  }
  return out;
}

// good starts true, and only the IRA, GSM and UCS2 branches can clear it, so ok always comes back
// true for CodePage, Latin1 and PCCP437.
QString Decode(const QByteArray& bytes, TGSMCharset cs, bool* ok) {
  bool good = true;
  QString out;
  switch (cs) {
    case TGSMCharset::CodePage:
      out = Ansi::Decode(bytes);
      break;
    case TGSMCharset::Latin1:
      out = QString::fromLatin1(bytes);
      break;
    case TGSMCharset::IRA:
      for (const char b : bytes) {
        const auto u = static_cast<uint8_t>(b);
        if (u >= 0x80) good = false;
        out += u < 0x80 ? QChar(u) : QChar('?');
      }
      break;
    case TGSMCharset::PCCP437:
      for (const char b : bytes) {
        const auto u = static_cast<uint8_t>(b);
        // Every byte has a character: below 0x80 it stands for itself, and above that it is read
        // from kCp437High at u - 0x80.
        out += u < 0x80 ? QChar(u) : QChar(kCp437High[u - 0x80]);
      }
      break;
    case TGSMCharset::GSM:
      for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto u = static_cast<uint8_t>(bytes[i]);
        // Septets are seven bits, so a byte of 0x80 or more cannot be read.
        if (u >= 0x80) {
          good = false;
          out += '?';
        } else if (u == 0x1B && i + 1 < bytes.size()) {
          const auto next = static_cast<uint8_t>(bytes[++i]);
          QChar ch;
          for (const TGsmExt& e : kGsmExtension)
            if (e.code == next) ch = QChar(e.ch);
          // An unknown escape reads as the basic character (23.038's rule).
          out += ch.isNull() ? (next < 0x80 ? QChar(kGsmBasic[next]) : QChar('?')) : ch;
        } else if (u == 0x1B) {
          // An escape in the last byte, with nothing after it, becomes a space.
          out += ' ';
        } else {
          out += QChar(kGsmBasic[u]);
        }
      }
      break;
    case TGSMCharset::UCS2: {
      // Only whole four-digit groups are read; 1 to 3 trailing digits are dropped and ok is
      // cleared. E.g. "0041004" gives one character and ok false.
      const qsizetype n = bytes.size() / 4;
      if (bytes.size() % 4 != 0) good = false;
      for (qsizetype i = 0; i < n; ++i) {
        int v = 0;
        bool digits = true;
        for (int k = 0; k < 4; ++k) {
          const int d = HexDigit(bytes[i * 4 + k]);
          if (d < 0) digits = false;
          // A bad digit counts as 0 only to keep the loop simple; the whole group is then replaced
          // by '?'.
          v = v * 16 + (d < 0 ? 0 : d);
        }
        if (!digits) good = false;
        out += digits ? QChar(static_cast<char16_t>(v)) : QChar('?');
      }
      break;
    }
  }
  if (ok) *ok = good;
  return out;
}

QByteArray EncodeSMSBody(const QString& text, TGSMCharset cs) {
  // UCS2 output holds hexadecimal digits only, so it can hold neither control code.
  if (cs == TGSMCharset::UCS2) return Encode(text, cs);  // hexadecimal digits only
  QByteArray out;
  for (const QChar ch : text) {
    // Each character is encoded on its own, so a forbidden code costs only that character. A
    // two-byte GSM pair holding one is replaced by a single '?', not two.
    QByteArray b = Encode(QString(ch), cs);
    if (b.contains(char(TDevGSM::CtrlZ)) || b.contains(char(TDevGSM::Esc))) b = "?";
    out += b;
  }
  return out;
}

// UCS2 takes four bytes per character and the one-byte sets one byte each. Only GSM has to be
// walked, since an escape pair counts as one character. E.g. bytes 41 1B 65 42 from 0 with chars
// 3: 1 + 2 + 1 = 4 bytes. chars 0 gives 0 whenever from is within data.
qsizetype BytesForChars(const QByteArray& data, qsizetype from, qsizetype chars, TGSMCharset cs) {
  if (chars < 0 || from < 0) return -1;
  qsizetype n = 0;
  if (cs == TGSMCharset::UCS2) {
    n = chars * 4;
  } else if (cs == TGSMCharset::GSM) {
    // An extension character is one character written as two bytes.
    for (qsizetype c = 0; c < chars; ++c) {
      // Each character must start inside data. An escape in the very last byte counts as one byte,
      // because no partner follows it.
      if (from + n >= data.size()) return -1;
      n += data[from + n] == '\x1B' && from + n + 1 < data.size() ? 2 : 1;
    }
  } else {
    n = chars;
  }
  return from + n <= data.size() ? n : -1;
}

}  // namespace GsmText
