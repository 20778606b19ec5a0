#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstring>

#include "server/util/AnsiCodec.h"

// Building blocks of the stored settings record: every type here has alignment 1
// and a fixed size, so the record's bytes are its stored form.

// A Boolean stored in one byte. Any non-zero byte reads as true, so a record
// read from an old or damaged blob never holds an invalid bool.
struct TByteBool {
  uint8_t Value;

  constexpr operator bool() const { return Value != 0; }
  constexpr TByteBool& operator=(bool b) {
    Value = b ? 1 : 0;
    return *this;
  }
};
static_assert(sizeof(TByteBool) == 1 && alignof(TByteBool) == 1);

// A short string of at most N characters in the system ANSI code page: a length
// byte followed by N character bytes. Bytes after the text are kept as they are.
template <int N>
struct TShortString {
  static_assert(N >= 1 && N <= 255, "a short string holds 1 to 255 characters");
  static constexpr int MaxLength = N;

  uint8_t Len;
  char Chars[N];

  // The stored characters; a length byte above N (a damaged blob) reads as N.
  QByteArray Bytes() const { return QByteArray(Chars, Length()); }
  QString Get() const { return Ansi::Decode(Chars, Length()); }
  int Length() const { return Len > N ? N : Len; }

  // Stores the text, cut to N characters. The unused tail is cleared so that a
  // freshly written record carries no stale text.
  void SetBytes(const QByteArray& bytes) {
    const int n = bytes.size() > N ? N : static_cast<int>(bytes.size());
    std::memcpy(Chars, bytes.constData(), n);
    std::memset(Chars + n, 0, N - n);
    Len = static_cast<uint8_t>(n);
  }
  void Set(const QString& text) { SetBytes(Ansi::Encode(text)); }
  TShortString& operator=(const QString& text) {
    Set(text);
    return *this;
  }

  // For constant records: plain ASCII text, cut to N.
  static constexpr TShortString Of(const char* text) {
    TShortString s{};
    int n = 0;
    while (text[n] != 0 && n < N) {
      s.Chars[n] = text[n];
      ++n;
    }
    s.Len = static_cast<uint8_t>(n);
    return s;
  }
};
