/*
 * Converts between UTF-16 text and the byte strings of the character sets a modem may be set to
 * (GSM, IRA, PCCP437, 8859-1 and UCS2), and also between UTF-16 and UTF-8. EncodeText and
 * DecodeText are the entry points. For the single-byte sets they go through ByteToChar and
 * CharToByte, which read the two 128-entry tables, and for GSM they add the ESC-prefixed extension
 * table. UCS2 is carried as four hex digits per UTF-16 unit instead of as bytes. CharsetFromName
 * and CharsetName map between set names and the enum.
 */
#include "Charset.h"

#include <cctype>
#include <cstdint>

namespace gsmsim {

namespace {

// Upper half of code page 437.
const char16_t kCp437High[128] = {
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

// The GSM 7-bit default alphabet as terminals see it in text mode (one byte
// per character; 0x1B, the escape to the extension table, shown as a space).
const char16_t kGsm7[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00C7, 0x000A, 0x00D8,
    0x00F8, 0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,
    0x03A3, 0x0398, 0x039E, 0x00A0, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023,
    0x00A4, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0};

// The extension table of the GSM alphabet, reached through ESC.
struct GsmExtension {
  unsigned char code;
  char16_t ch;
};
// Searched linearly both by code and by character; it has ten entries.
const GsmExtension kGsmExtension[] = {{0x0A, 0x000C}, {0x14, u'^'},  {0x28, u'{'}, {0x29, u'}'},
                                      {0x2F, u'\\'},  {0x3C, u'['},  {0x3D, u'~'}, {0x3E, u']'},
                                      {0x40, u'|'},   {0x65, 0x20AC}};

// GSM and IRA define only bytes 0..127, so higher bytes give '?'. PCCP437 maps the high half
// through kCp437High, e.g. 0x80 reads index 0. Latin1 and UCS2 take the byte as the code point.
char16_t ByteToChar(unsigned char b, Charset cs) {
  switch (cs) {
    case Charset::GSM:
      return b < 128 ? kGsm7[b] : u'?';
    case Charset::IRA:
      return b < 128 ? char16_t(b) : u'?';
    case Charset::PCCP437:
      return b < 128 ? char16_t(b) : kCp437High[b - 128];
    case Charset::Latin1:
    case Charset::UCS2:
      return char16_t(b);
  }
  return u'?';
}

// The inverse of ByteToChar; false when the set has no byte for c. GSM searches the table from
// index 0 and skips 0x1B, so an escape is never produced for a plain character. PCCP437 tries
// ASCII before the high table.
bool CharToByte(char16_t c, Charset cs, unsigned char& b) {
  switch (cs) {
    case Charset::GSM:
      for (int i = 0; i < 128; ++i)
        if (kGsm7[i] == c && i != 0x1B) {
          b = static_cast<unsigned char>(i);
          return true;
        }
      return false;
    case Charset::IRA:
      if (c < 128) {
        b = static_cast<unsigned char>(c);
        return true;
      }
      return false;
    case Charset::PCCP437:
      if (c < 128) {
        b = static_cast<unsigned char>(c);
        return true;
      }
      for (int i = 0; i < 128; ++i)
        if (kCp437High[i] == c) {
          b = static_cast<unsigned char>(128 + i);
          return true;
        }
      return false;
    case Charset::Latin1:
    case Charset::UCS2:
      if (c < 256) {
        b = static_cast<unsigned char>(c);
        return true;
      }
      return false;
  }
  return false;
}

// Searches only the extension table; EncodeText tries the default table first.
bool GsmExtensionCode(char16_t c, unsigned char& code) {
  for (const GsmExtension& e : kGsmExtension)
    if (e.ch == c) {
      code = e.code;
      return true;
    }
  return false;
}

// Accepts both upper-case and lower-case digits; any other character gives -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Tells whether b, read after an ESC, names an extension character.
bool IsGsmExtensionCode(unsigned char b) {
  for (const GsmExtension& e : kGsmExtension)
    if (e.code == b) return true;
  return false;
}

// Upper-cases name first, so "pccp437" and "Ucs2" are accepted; "8859-1" maps to Latin1. out is
// left unchanged on false.
bool CharsetFromName(const std::string& name, Charset& out) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (n == "GSM") out = Charset::GSM;
  else if (n == "IRA") out = Charset::IRA;
  else if (n == "PCCP437") out = Charset::PCCP437;
  else if (n == "8859-1") out = Charset::Latin1;
  else if (n == "UCS2") out = Charset::UCS2;
  else return false;
  return true;
}

// Gives back the names CharsetFromName accepts; a value outside the enum yields "IRA".
const char* CharsetName(Charset cs) {
  switch (cs) {
    case Charset::GSM: return "GSM";
    case Charset::IRA: return "IRA";
    case Charset::PCCP437: return "PCCP437";
    case Charset::Latin1: return "8859-1";
    case Charset::UCS2: return "UCS2";
  }
  return "IRA";
}

std::string EncodeText(const std::u16string& text, Charset cs) {
  std::string out;
  // Each UTF-16 unit becomes four upper-case hex digits, most significant first, so the output is
  // four times as long: 'A' (0x0041) gives "0041".
  if (cs == Charset::UCS2) {
    static const char* digits = "0123456789ABCDEF";
    out.reserve(text.size() * 4);
    for (char16_t c : text) {
      uint16_t v = c;
      for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
    }
    return out;
  }
  // One byte per character, except GSM extension characters, which take ESC and their code. A
  // character with no byte gives '?', e.g. U+00E9 in IRA.
  out.reserve(text.size());
  for (char16_t c : text) {
    unsigned char b;
    if (CharToByte(c, cs, b)) {
      out += static_cast<char>(b);
    } else if (cs == Charset::GSM && GsmExtensionCode(c, b)) {
      out += '\x1b';
      out += static_cast<char>(b);
    } else {
      out += '?';
    }
  }
  return out;
}

bool DecodeText(const std::string& bytes, Charset cs, std::u16string& out) {
  out.clear();
  // Reads whole groups of four hex digits. A non-hex digit returns false with the units before it
  // already in out. A tail of one to three digits is dropped and also returns false, so "00410"
  // gives "A" and false.
  if (cs == Charset::UCS2) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      int v = 0;
      for (size_t k = 0; k < 4; ++k) {
        int h = HexValue(bytes[i + k]);
        if (h < 0) return false;
        v = v * 16 + h;
      }
      out += static_cast<char16_t>(v);
    }
    return bytes.size() % 4 == 0;
  }
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    // An ESC as the last byte is not treated as an escape and decodes through the default table.
    if (cs == Charset::GSM && b == 0x1B && i + 1 < bytes.size()) {
      // An ESC selects the extension table for the next byte; a code the
      // table lacks shows the character of the default table.
      const unsigned char next = static_cast<unsigned char>(bytes[++i]);
      char16_t ch = ByteToChar(next, cs);
      for (const GsmExtension& e : kGsmExtension)
        if (e.code == next) ch = e.ch;
      out += ch;
      continue;
    }
    out += ByteToChar(b, cs);
  }
  // The single-byte sets always succeed; bytes without a character come back as '?'.
  return true;
}

// A high surrogate followed by a low one is joined into one code point, and an unpaired surrogate
// is written as a three-byte sequence. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and
// 0x80|(0xE9&0x3F) = 0xA9.
std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The lead byte sets the sequence length. An invalid lead byte gives U+FFFD and advances one byte,
// and a sequence cut off at the end gives one U+FFFD and stops. A bad continuation byte gives
// U+FFFD, and decoding resumes at the byte after the lead.
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; len = 3; }
    else if ((c >> 3) == 30) { cp = c & 0x07; len = 4; }
    else { out += u'\uFFFD'; ++i; continue; }
    if (i + len > s.size()) { out += u'\uFFFD'; break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) { out += u'\uFFFD'; ++i; continue; }
    i += len;
    // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace gsmsim
