#pragma once
#include <QLocale>
#include <QString>
#include <array>

#include "server/util/DateTime.h"
#include "settings/record/DateTimeFormat.h"

// The date/time pattern language of the server, used for every displayed date,
// file name and log record. Letters are case-insensitive:
//   d dd        day of month, without/with leading zero
//   ddd dddd    short/long day name
//   m mm        month number; the minute when the nearest letter token before
//               it is an hour token (only non-letters in between)
//   mmm mmmm    short/long month name
//   yy yyyy     two/four-digit year
//   h hh        hour 0-23, or 1-12 when an "ampm" token follows later
//   n nn        minute          s ss   second
//   z zzz       milliseconds, plain/three digits
//   ampm        the morning or afternoon text
//   :  /        the time and the date separator
//   "..." '...' literal text; every other character is copied as it is.

// The regional values the language draws on, with the formats already in the
// pattern language.
struct TFormatSettings {
  QString TimeSeparator;
  QString DateSeparator;
  QString ShortTimeFormat;
  QString LongTimeFormat;
  QString ShortDateFormat;
  QString LongDateFormat;
  std::array<QString, 12> ShortMonthNames;
  std::array<QString, 12> LongMonthNames;
  std::array<QString, 7> ShortDayNames;  // Monday first
  std::array<QString, 7> LongDayNames;
  QString TimeAMString;
  QString TimePMString;

  static TFormatSettings FromLocale(const QLocale& locale);
};

// The values of the default locale (QLocale()), which is the user's unless a
// program or test sets another.
TFormatSettings SystemFormatSettings();

// Turns a Qt locale date or time format into the pattern language.
QString LocaleFormatToPattern(const QString& qtFormat);

QString FormatDateTime(const QString& pattern, TDateTime dt, const TFormatSettings& settings);
QString FormatDateTime(const QString& pattern, TDateTime dt);

// The operator's display of a date/time. With useSystemFormats the system's long
// formats stand in for the custom parts of fmt. Shows the date, the time or both
// (in fmt's order, joined by DT_ORDER_SEP); with patternOnly the patterns
// themselves instead of dt expanded with them.
QString FormatDT(bool useSystemFormats, const TCustomDateTimeFormat& fmt, bool showDate,
                 TDateTime dt, bool showTime, bool patternOnly);
