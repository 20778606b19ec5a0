/*
 * Tests the date and time helpers. TDateTime is converted to millisecond database stamps and back,
 * time differences are absolute and truncated, dates are decoded and validated, a manual clock
 * drives GetTickMs and Now, and the single-byte Ansi codec substitutes '?' for characters it
 * cannot map.
 */
#include <gtest/gtest.h>

#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/DateTime.h"

namespace {

TEST(DateTime, DBStampOrigin) {
  // EncodeDate(1899,12,31) is stamp 0 and 2015-01-01 is 42004 days later, so 42004 × 86,400,000 ms
  // = 3,629,145,600,000. The round trips must keep milliseconds exactly.
  EXPECT_EQ(DateTimeToDBStamp(EncodeDateTime(2015, 1, 1, 0, 0, 0)), 3629145600000LL);
  EXPECT_EQ(DateTimeToDBStamp(EncodeDate(1899, 12, 31)), 0);
  TDateTime t = EncodeDateTime(2026, 12, 12, 15, 30, 45, 123);
  EXPECT_EQ(DBStampToDateTime(DateTimeToDBStamp(t)), t);
  EXPECT_EQ(DateTimeToDBStamp(DBStampToDateTime(3629145600123LL)), 3629145600123LL);
}

// Argument order does not matter, and partial units are dropped. In the second case, 23 h 59 min
// is 86340 s, which gives 1439 min and 0 days.
TEST(DateTime, BetweenIsAbsoluteAndTruncated) {
  struct Case {
    TDateTime a, b;
    int64_t secs, mins, days;
  } cases[] = {
      {EncodeDateTime(2020, 1, 1, 0, 0, 0), EncodeDateTime(2020, 1, 1, 0, 0, 59, 999), 59, 0, 0},
      {EncodeDateTime(2020, 1, 2, 0, 0, 0), EncodeDateTime(2020, 1, 1, 0, 1, 0), 86340, 1439, 0},
      {EncodeDateTime(2020, 1, 1, 0, 0, 0), EncodeDateTime(2020, 1, 3, 0, 0, 0), 172800, 2880, 2},
      {EncodeDateTime(2020, 3, 1, 12, 0, 0), EncodeDateTime(2020, 2, 28, 12, 0, 1), 172799, 2879, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondsBetween(c.a, c.b), c.secs);
    EXPECT_EQ(MinutesBetween(c.a, c.b), c.mins);
    EXPECT_EQ(DaysBetween(c.a, c.b), c.days);
  }
}

TEST(DateTime, DecodeAndValidate) {
  TDateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 58, 7));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.msec, 7);
  TDateTime out = 0;
  // Feb 29 exists only in leap years, so 2023 fails, as do month 13 and day 32.
  EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, out));
  EXPECT_FALSE(TryEncodeDateTime(2023, 13, 1, 0, 0, 0, 0, out));
  EXPECT_FALSE(TryEncodeDateTime(2023, 1, 32, 0, 0, 0, 0, out));
  EXPECT_TRUE(TryEncodeDateTime(2023, 1, 31, 1, 0, 0, 0, out));
}

TEST(Clock, ManualClockMovesWallAndTick) {
  // The clock starts at wall time 2026-01-01 with tick 5000, and Advance(1500) must move both the
  // tick (to 6500) and Now by 1500 ms while the scope is installed.
  TManualClock c(EncodeDate(2026, 1, 1), 5000);
  TScopedClock scope(c);
  c.Advance(1500);
  EXPECT_EQ(GetTickMs(), 6500u);
  EXPECT_EQ(DateTimeToDBStamp(Now()) - DateTimeToDBStamp(EncodeDate(2026, 1, 1)), 1500);
}

TEST(AnsiCodec, RoundTripAndSubstitute) {
  QString text = QString::fromUtf8("Grüße € – “ok” Ω");
  QByteArray bytes = Ansi::Encode(text);
  EXPECT_EQ(bytes, QByteArray("Gr\xFC\xDF" "e \x80 \x96 \x93ok\x94 ?"));
  EXPECT_EQ(Ansi::Decode(bytes), QString::fromUtf8("Grüße € – “ok” ?"));
  // A character outside the BMP is one character, so it becomes a single '?'.
  EXPECT_EQ(Ansi::Encode(QString::fromUtf8("a😀b")), QByteArray("a?b"));
  EXPECT_FALSE(Ansi::CanEncode(QString::fromUtf8("Ω")));
  QByteArray all;
  for (int i = 0; i < 256; ++i) all.append(static_cast<char>(i));
  // Every byte value decodes to a character that encodes back to the same byte.
  EXPECT_EQ(Ansi::Encode(Ansi::Decode(all)), all);
}

}  // namespace
