/*
 * Implements the TextPos calls once as templates over QByteArray and QString, and each public
 * overload forwards to its template. PosT is the one search: a plain left-to-right scan that
 * returns a 1-based position. After, UpTo and Replace all locate their markers through it and cut
 * with CopyT, so every cut follows the same clamping.
 */
#include "delivery/model/TextPos.h"

namespace TextPos {
namespace {

// A byte is widened through unsigned char, so code-page characters 128-255 compare as those values
// rather than as negatives.
inline char16_t Unit(char c) { return static_cast<unsigned char>(c); }
inline char16_t Unit(QChar c) { return c.unicode(); }

inline char16_t FoldAscii(char16_t c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

template <typename S>
qsizetype PosT(const S& Marker, const S& Text, Qt::CaseSensitivity cs) {
  const qsizetype m = Marker.size();
  const qsizetype n = Text.size();
  // An empty marker, or one longer than the text, counts as absent; for example, Pos("lo",
  // "hello") is 4.
  if (m == 0 || m > n) return 0;
  for (qsizetype i = 0; i + m <= n; ++i) {
    qsizetype k = 0;
    for (; k < m; ++k) {
      char16_t a = Unit(Text.at(i + k));
      char16_t b = Unit(Marker.at(k));
      if (cs == Qt::CaseInsensitive) {
        a = FoldAscii(a);
        b = FoldAscii(b);
      }
      if (a != b) break;
    }
    if (k == m) return i + 1;
  }
  return 0;
}

template <typename S>
S CopyT(const S& Text, qsizetype Start, qsizetype Count) {
  // Copy("abcdef", 5, 10) gives "ef": Start 5 is index 4, and Count is cut to the 2 characters
  // left.
  if (Start < 1) Start = 1;
  if (Count < 1 || Start > Text.size()) return S();
  const qsizetype avail = Text.size() - (Start - 1);
  return Text.mid(Start - 1, Count < avail ? Count : avail);
}

template <typename S>
S AfterT(const S& Text, const S& Marker, Qt::CaseSensitivity cs) {
  return CopyT(Text, PosT(Marker, Text, cs) + Marker.size(), kToEnd);
}

template <typename S>
S UpToT(const S& Text, const S& Marker, Qt::CaseSensitivity cs) {
  return CopyT(Text, 1, PosT(Marker, Text, cs) - 1);
}

template <typename S>
S ReplaceT(const S& Text, const S& Old, const S& New, bool All, Qt::CaseSensitivity cs) {
  if (Old.isEmpty()) return Text;
  S out;
  S rest = Text;
  // Each search runs on the rest after the last replacement, so New is never searched again:
  // replacing every "a" in "aa" by "aa" ends with "aaaa".
  for (;;) {
    const qsizetype p = PosT(Old, rest, cs);
    if (p == 0) break;
    out += CopyT(rest, 1, p - 1);
    out += New;
    rest = CopyT(rest, p + Old.size(), kToEnd);
    if (!All) break;
  }
  out += rest;
  return out;
}

template <typename S>
S TrimT(const S& Text) {
  // Every character at or below the space code is removed, control characters such as CR, LF and
  // tab included.
  qsizetype b = 0, e = Text.size();
  while (b < e && Unit(Text.at(b)) <= ' ') ++b;
  while (e > b && Unit(Text.at(e - 1)) <= ' ') --e;
  return Text.mid(b, e - b);
}

}  // namespace

qsizetype Pos(const QByteArray& Marker, const QByteArray& Text, Qt::CaseSensitivity cs) {
  return PosT(Marker, Text, cs);
}
qsizetype Pos(const QString& Marker, const QString& Text, Qt::CaseSensitivity cs) {
  return PosT(Marker, Text, cs);
}

QByteArray Copy(const QByteArray& Text, qsizetype Start, qsizetype Count) {
  return CopyT(Text, Start, Count);
}
QString Copy(const QString& Text, qsizetype Start, qsizetype Count) {
  return CopyT(Text, Start, Count);
}

QByteArray After(const QByteArray& Text, const QByteArray& Marker, Qt::CaseSensitivity cs) {
  return AfterT(Text, Marker, cs);
}
QString After(const QString& Text, const QString& Marker, Qt::CaseSensitivity cs) {
  return AfterT(Text, Marker, cs);
}

QByteArray UpTo(const QByteArray& Text, const QByteArray& Marker, Qt::CaseSensitivity cs) {
  return UpToT(Text, Marker, cs);
}
QString UpTo(const QString& Text, const QString& Marker, Qt::CaseSensitivity cs) {
  return UpToT(Text, Marker, cs);
}

QByteArray Replace(const QByteArray& Text, const QByteArray& Old, const QByteArray& New, bool All,
                   Qt::CaseSensitivity cs) {
  return ReplaceT(Text, Old, New, All, cs);
}
QString Replace(const QString& Text, const QString& Old, const QString& New, bool All,
                Qt::CaseSensitivity cs) {
  return ReplaceT(Text, Old, New, All, cs);
}

QByteArray Trim(const QByteArray& Text) { return TrimT(Text); }
QString Trim(const QString& Text) { return TrimT(Text); }

}  // namespace TextPos
