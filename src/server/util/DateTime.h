#pragma once
#include <QDateTime>
#include <cstdint>

// A point in time as days since 1899-12-30 00:00 local time; the fraction is the
// time of day. 0 means "never".
using TDateTime = double;

constexpr double MSecsPerDay = 86400000.0;

// Whole seconds/minutes/days between two points, as an absolute value, truncated.
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MinutesBetween(TDateTime a, TDateTime b);
int64_t DaysBetween(TDateTime a, TDateTime b);
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);

// Database time stamps: milliseconds from 1899-12-31 00:00:00.000 local time.
int64_t DateTimeToDBStamp(TDateTime dt);
TDateTime DBStampToDateTime(int64_t stamp);

TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec = 0);
// Returns false for an invalid date (day 32, month 13, ...).
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                       TDateTime& out);

struct TDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, msec = 0;
  int dayOfWeek = 6;  // 1 = Monday ... 7 = Sunday
};
TDateTimeParts DecodeDateTime(TDateTime dt);

// Local wall-clock conversions.
TDateTime QDateTimeToDateTime(const QDateTime& dt);
QDateTime DateTimeToQDateTime(TDateTime dt);
