#include "server/util/DateTime.h"

#include <cmath>

namespace {
// 1899-12-30; constant-initialised so that other static initialisers may use it.
constexpr QDate kEpoch = QDate::fromJulianDay(2415019);

// Linear milliseconds since the epoch, rounded to the nearest millisecond.
// Values before the epoch follow the usual convention: the integral part counts
// days back and the fraction is still the time of day (-1.25 is 29 Dec, 06:00).
int64_t ToMs(TDateTime dt) {
  double days = std::trunc(dt);
  double frac = std::fabs(dt - days);
  return static_cast<int64_t>(days) * 86400000LL + std::llround(frac * MSecsPerDay);
}

TDateTime FromMs(int64_t ms) {
  int64_t days = ms / 86400000LL;
  int64_t rem = ms % 86400000LL;
  if (rem < 0) {
    days -= 1;
    rem += 86400000LL;
  }
  double frac = rem / MSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}
}  // namespace

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
  // Both ends rounded to whole milliseconds first, so that float noise in the
  // day fraction never takes a second away.
  int64_t d = ToMs(a) - ToMs(b);
  return d < 0 ? -d : d;
}
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }
int64_t MinutesBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 60000; }
int64_t DaysBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 86400000LL; }

int64_t DateTimeToDBStamp(TDateTime dt) { return ToMs(dt) - 86400000LL; }
TDateTime DBStampToDateTime(int64_t stamp) { return FromMs(stamp + 86400000LL); }

TDateTime EncodeDate(int year, int month, int day) {
  return static_cast<double>(kEpoch.daysTo(QDate(year, month, day)));
}
TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  return (((hour * 60 + minute) * 60 + second) * 1000.0 + msec) / MSecsPerDay;
}
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, msec);
}
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& out) {
  if (!QDate::isValid(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  out = EncodeDateTime(year, month, day, hour, minute, second, msec);
  return true;
}

TDateTimeParts DecodeDateTime(TDateTime dt) {
  int64_t ms = ToMs(dt);
  int64_t days = ms / 86400000LL;
  int64_t rem = ms % 86400000LL;
  if (rem < 0) {
    days -= 1;
    rem += 86400000LL;
  }
  QDate d = kEpoch.addDays(days);
  TDateTimeParts p;
  p.year = d.year();
  p.month = d.month();
  p.day = d.day();
  p.dayOfWeek = d.dayOfWeek();
  p.hour = static_cast<int>(rem / 3600000);
  p.minute = static_cast<int>(rem / 60000 % 60);
  p.second = static_cast<int>(rem / 1000 % 60);
  p.msec = static_cast<int>(rem % 1000);
  return p;
}

TDateTime QDateTimeToDateTime(const QDateTime& dt) {
  QDateTime local = dt.toLocalTime();
  QTime t = local.time();
  return EncodeDate(local.date().year(), local.date().month(), local.date().day()) +
         EncodeTime(t.hour(), t.minute(), t.second(), t.msec());
}

QDateTime DateTimeToQDateTime(TDateTime dt) {
  TDateTimeParts p = DecodeDateTime(dt);
  return QDateTime(QDate(p.year, p.month, p.day), QTime(p.hour, p.minute, p.second, p.msec),
                   Qt::LocalTime);
}
