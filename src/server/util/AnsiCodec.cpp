#include "server/util/AnsiCodec.h"

#include <array>

namespace {
// 0x80..0x9F of Windows-1252. The five unassigned bytes map to the C1 control
// of the same value, as the system conversion does.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

int EncodeChar(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == c) return 0x80 + i;
  return -1;
}
}  // namespace

namespace Ansi {

QByteArray Encode(const QString& text) {
  QByteArray out;
  out.resize(text.size());
  char* p = out.data();
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t c = text.at(i).unicode();
    int b = EncodeChar(c);
    if (b < 0) {
      // A surrogate pair is one character: one substitute for both halves.
      if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
          QChar::isLowSurrogate(text.at(i + 1).unicode())) {
        ++i;
      }
      b = '?';
    }
    *p++ = static_cast<char>(b);
  }
  out.resize(p - out.data());
  return out;
}

namespace {
void DecodeTo(QChar* p, const char* data, qsizetype size) {
  for (qsizetype i = 0; i < size; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    p[i] = QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : static_cast<char16_t>(b));
  }
}
}  // namespace

QString Decode(const char* data, qsizetype size) {
  QString out(size, Qt::Uninitialized);
  DecodeTo(out.data(), data, size);
  return out;
}

void DecodeAppend(QString& out, const char* data, qsizetype size) {
  if (size <= 0) return;
  const qsizetype at = out.size();
  // resize keeps a reserved capacity, so a text grown line by line is not
  // copied again and again.
  out.resize(at + size);
  DecodeTo(out.data() + at, data, size);
}

QString Decode(const QByteArray& bytes) { return Decode(bytes.constData(), bytes.size()); }

bool CanEncode(const QString& text) {
  for (QChar c : text)
    if (EncodeChar(c.unicode()) < 0) return false;
  return true;
}

const char* CharsetName() { return "windows-1252"; }

}  // namespace Ansi
