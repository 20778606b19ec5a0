/*
 * Turns date/time patterns into text: Tokenize splits a pattern into tokens, and FormatDateTime
 * decodes the time once and fills each token from the decoded parts and a TFormatSettings. The
 * settings come from a Qt locale through FromLocale, which converts the locale's own format
 * strings with LocaleFormatToPattern and picks the separators with FindSeparator;
 * CachedSystemSettings keeps one copy per thread for the default locale. FormatDT builds a date
 * and a time pattern, either from the locale's long formats or from the numbered choices of a
 * custom format record, and joins the expanded parts in the record's order.
 */
#include "server/util/FormatDT.h"

#include <QStringList>
#include <vector>

namespace {

// Literal tokens carry Text, the two separator kinds carry nothing, and every other kind carries a
// Count of letters taken from the pattern.
enum class TokKind {
  Literal,
  Day,
  Month,
  Minute,
  Year,
  Hour,
  Second,
  Msec,
  AmPm,
  TimeSep,
  DateSep
};

struct TToken {
  explicit TToken(TokKind kind, int count = 0, const QString& text = QString())
      : Kind(kind), Count(count), Text(text) {}
  TokKind Kind;
  int Count;     // digits or name length the token asks for
  QString Text;  // literal text
  // Set only on Hour tokens, by the backward scan at the end of Tokenize, never while reading the
  // pattern.
  bool Twelve = false;
};

// Only a to z in either case count, so any other letter, accented ones included, is copied as
// literal text instead of starting a token.
bool IsAsciiLetter(QChar c) {
  const char16_t u = c.toLower().unicode();
  return u >= u'a' && u <= u'z';
}

// Neighbouring literal pieces merge into one token, so ", " gives a single Literal token. Empty
// text adds nothing, so an empty quoted pair leaves no token at all.
void AddLiteral(std::vector<TToken>& out, const QString& text) {
  if (text.isEmpty()) return;
  if (!out.empty() && out.back().Kind == TokKind::Literal)
    out.back().Text += text;
  else
    out.emplace_back(TokKind::Literal, 0, text);
}

// Reads left to right: quoted text first, then ":" and "/", then other non-letters, then a run of
// one letter. Tracing "hh:mm": "hh" gives Hour(2) and sets afterHour; ":" skips the update at the
// loop's end, so afterHour stays set and "mm" becomes Minute(2). In "dd mm" no hour comes before,
// so "mm" is Month(2).
std::vector<TToken> Tokenize(const QString& p) {
  std::vector<TToken> out;
  const qsizetype n = p.size();
  qsizetype i = 0;
  // Whether the last letter token was an hour: "m" and "mm" right after an
  // hour (with only non-letters in between) mean the minute.
  bool afterHour = false;
  // Counts the characters from i on that equal the given lower-case letter in either case; "dDd"
  // gives 3.
  auto runOf = [&](char16_t lower) {
    qsizetype j = i;
    while (j < n && p[j].toLower().unicode() == lower) ++j;
    return static_cast<int>(j - i);
  };
  while (i < n) {
    const QChar ch = p[i];
    if (ch == u'"' || ch == u'\'') {
      qsizetype close = p.indexOf(ch, i + 1);
      if (close < 0) close = n;  // an open quote runs to the end
      // Everything between the quotes is copied, letters and the other quote character included.
      // With no closing quote, close is n, the rest of the pattern becomes text and i = n + 1 ends
      // the loop.
      AddLiteral(out, p.mid(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (ch == u':' || ch == u'/') {
      out.emplace_back(ch == u':' ? TokKind::TimeSep : TokKind::DateSep);
      ++i;
      continue;
    }
    if (!IsAsciiLetter(ch)) {
      AddLiteral(out, QString(ch));
      ++i;
      continue;
    }
    const char16_t lc = ch.toLower().unicode();
    const int run = runOf(lc);
    int take = 1;
    TToken t(TokKind::Literal);
    switch (lc) {
      case u'd':
        // A longer run is split: "ddddd" gives a dddd token, then the fifth d starts a new run and
        // gives a d token.
        take = qMin(run, 4);
        t = TToken(TokKind::Day, take);
        break;
      case u'm':
        take = qMin(run, 4);
        // Only one or two m's can mean the minute; "mmm" after an hour is still a month name.
        t = TToken(take <= 2 && afterHour ? TokKind::Minute : TokKind::Month, take);
        break;
      case u'y':
        // The whole run is consumed: "y" and "yy" give a two-digit year, "yyy" and longer a
        // four-digit one.
        take = run;
        t = TToken(TokKind::Year, run <= 2 ? 2 : 4);
        break;
      case u'h':
        take = qMin(run, 2);
        t = TToken(TokKind::Hour, take);
        break;
      case u'n':
        take = qMin(run, 2);
        t = TToken(TokKind::Minute, take);
        break;
      case u's':
        take = qMin(run, 2);
        t = TToken(TokKind::Second, take);
        break;
      case u'z':
        // A run of two takes only one letter, so "zz" gives two plain Msec tokens, one after the
        // other.
        take = run >= 3 ? 3 : 1;
        t = TToken(TokKind::Msec, take);
        break;
      case u'a':
        // An "a" not starting "ampm" stays a Literal and takes one character, as do letters with
        // no case here.
        if (p.mid(i, 4).compare(u"ampm", Qt::CaseInsensitive) == 0) {
          take = 4;
          t = TToken(TokKind::AmPm, 0);
        }
        break;
      default:
        break;
    }
    if (t.Kind == TokKind::Literal)
      AddLiteral(out, QString(ch));
    else
      out.push_back(t);
    // Any unquoted letter, even one copied as literal, clears afterHour, so in "hh x mm" the "mm"
    // is a month; quoted text and non-letters skip this line and keep it.
    afterHour = t.Kind == TokKind::Hour;
    i += take;
  }
  // An hour counts 1 to 12 when an "ampm" comes later in the pattern.
  bool ampmLater = false;
  // Walking backwards lets each hour see whether an AmPm comes anywhere after it; "ampm hh" keeps
  // the hour at 0 to 23.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (it->Kind == TokKind::AmPm) ampmLater = true;
    if (it->Kind == TokKind::Hour) it->Twelve = ampmLater;
  }
  return out;
}

// Width 0 or 1 prints the plain number; a wider one pads with zeros but never cuts: Num(5, 3) is
// "005", Num(2024, 2) stays "2024".
QString Num(int value, int digits) {
  return digits >= 2 ? QString::number(value).rightJustified(digits, u'0') : QString::number(value);
}

// Literal text in the pattern language: single quotes, with a single quote of
// the text itself placed between double quotes.
QString QuoteLiteral(const QString& text) {
  QString out;
  QString pending;
  auto flush = [&] {
    if (!pending.isEmpty()) out += u'\'' + pending + u'\'';
    pending.clear();
  };
  // Example: it's becomes 'it'"'"'s', since a quoted run in the language ends at the first
  // matching quote.
  for (QChar c : text) {
    if (c == u'\'') {
      flush();
      out += QStringLiteral("\"'\"");
    } else {
      pending += c;
    }
  }
  flush();
  return out;
}

QString TrimSpaces(const QString& s) {
  // Only the space character is trimmed, not tabs or other white space.
  qsizetype b = 0, e = s.size();
  while (b < e && s[b] == u' ') ++b;
  while (e > b && s[e - 1] == u' ') --e;
  return s.mid(b, e - b);
}

// The first separator-like character after a token of the given letters.
QString FindSeparator(const QString& qtFormat, const QString& tokenLetters,
                      const QString& fallback) {
  // A single quote toggles quoted text, which is skipped. Once a token letter is seen, the first
  // later character that is not a letter, space or comma is the separator: "HH.mm" with "hH" gives
  // "."; "d MMM yyyy" has none, so the fallback is returned.
  bool seenToken = false;
  bool inQuote = false;
  for (QChar c : qtFormat) {
    if (c == u'\'') {
      inQuote = !inQuote;
      continue;
    }
    if (inQuote) continue;
    if (tokenLetters.contains(c)) {
      seenToken = true;
    } else if (seenToken && !c.isLetter() && !c.isSpace() && c != u',') {
      return QString(c);
    }
  }
  return fallback;
}

struct TSettingsCache {
  // Tells a cache that was never filled from one built for some locale.
  bool Valid = false;
  QLocale Locale;
  TFormatSettings Settings;
};

const TFormatSettings& CachedSystemSettings() {
  // Rebuilt only when the default locale changes; one copy per thread keeps
  // log writers on different threads from contending.
  thread_local TSettingsCache cache;
  QLocale current;
  // The default locale is compared on every call, so a locale set later by the program is picked
  // up at the next call on each thread.
  if (!cache.Valid || !(cache.Locale == current)) {
    cache.Settings = TFormatSettings::FromLocale(current);
    cache.Locale = current;
    cache.Valid = true;
  }
  return cache.Settings;
}

QString TimePart(int32_t v, const char* const* tokens, int count) {
  // Choices 1 to count pick a token; 0 or any value out of range gives an empty string, meaning
  // the part is left out. TH = 2 gives "hh".
  return v >= 1 && v <= count ? QString::fromLatin1(tokens[v - 1]) : QString();
}

}  // namespace

// Qt's letters depend on case (M month, m minute), while the pattern language ignores case and
// writes the minute as n, so each run is mapped. "dd.MM.yyyy HH:mm" becomes "dd.mm.yyyy hh:nn". A
// ":" or "/" is copied and then stands for the settings' separator, not the character itself.
QString LocaleFormatToPattern(const QString& q) {
  QString out;
  const qsizetype n = q.size();
  qsizetype i = 0;
  while (i < n) {
    const QChar ch = q[i];
    if (ch == u'\'') {
      // Outside quoted text, two single quotes stand for one quote character.
      if (i + 1 < n && q[i + 1] == u'\'') {  // '' is a quote character
        out += QuoteLiteral(QStringLiteral("'"));
        i += 2;
        continue;
      }
      QString lit;
      qsizetype j = i + 1;
      // Inside quoted text, '' adds one quote and the loop stops at the closing quote; i = j + 1
      // skips it, and with no closing quote j is n, so i passes the end.
      while (j < n) {
        if (q[j] == u'\'') {
          if (j + 1 < n && q[j + 1] == u'\'') {
            lit += u'\'';
            j += 2;
            continue;
          }
          break;
        }
        lit += q[j++];
      }
      out += QuoteLiteral(lit);
      i = j + 1;
      continue;
    }
    qsizetype j = i;
    while (j < n && q[j] == ch) ++j;
    const int run = static_cast<int>(j - i);
    switch (ch.unicode()) {
      case u'd':
        out += QString(qMin(run, 4), u'd');
        break;
      // Qt's minute "m" becomes "n", so the minute never depends on the hour-neighbour rule of
      // Tokenize.
      case u'M':
        out += QString(qMin(run, 4), u'm');
        break;
      case u'y':
        out += run <= 2 ? QStringLiteral("yy") : QStringLiteral("yyyy");
        break;
      case u'h':
      // Both cases give h; whether it counts 1 to 12 depends only on an "ampm" later in the
      // result.
      case u'H':
        out += QString(qMin(run, 2), u'h');
        break;
      case u'm':
        out += QString(qMin(run, 2), u'n');
        break;
      case u's':
        out += QString(qMin(run, 2), u's');
        break;
      case u'z':
        out += run >= 3 ? QStringLiteral("zzz") : QStringLiteral("z");
        break;
      case u'A':
      case u'a':
        // "AP", "ap", "A", "a": the morning/afternoon text.
        j = i + 1;
        if (j < n && (q[j] == u'P' || q[j] == u'p')) ++j;
        out += QStringLiteral("ampm");
        break;
      case u't':
        // The run is dropped but the space next to it stays; at either end TrimSpaces removes it:
        // "HH:mm:ss t" gives "hh:nn:ss".
        break;  // the time-zone name has no place in the language
      default:
        // Any other letter is quoted so that Tokenize copies it instead of reading it as a token.
        if (IsAsciiLetter(ch))
          out += QuoteLiteral(QString(run, ch));
        else
          out += QString(run, ch);
        break;
    }
    i = j;
  }
  return TrimSpaces(out);
}

TFormatSettings TFormatSettings::FromLocale(const QLocale& l) {
  TFormatSettings s;
  const QString shortTime = l.timeFormat(QLocale::ShortFormat);
  const QString shortDate = l.dateFormat(QLocale::ShortFormat);
  // Separators come from the short formats, whose simple layout is likely to hold one; ":" and "/"
  // are the fallbacks.
  s.TimeSeparator = FindSeparator(shortTime, QStringLiteral("hH"), QStringLiteral(":"));
  s.DateSeparator = FindSeparator(shortDate, QStringLiteral("dMy"), QStringLiteral("/"));
  s.ShortTimeFormat = LocaleFormatToPattern(shortTime);
  s.LongTimeFormat = LocaleFormatToPattern(l.timeFormat(QLocale::LongFormat));
  s.ShortDateFormat = LocaleFormatToPattern(shortDate);
  s.LongDateFormat = LocaleFormatToPattern(l.dateFormat(QLocale::LongFormat));
  for (int m = 1; m <= 12; ++m) {
    s.ShortMonthNames[m - 1] = l.monthName(m, QLocale::ShortFormat);
    s.LongMonthNames[m - 1] = l.monthName(m, QLocale::LongFormat);
  }
  // Qt numbers days from 1 = Monday, matching the Monday-first arrays and the dayOfWeek of
  // DecodeDateTime.
  for (int d = 1; d <= 7; ++d) {
    s.ShortDayNames[d - 1] = l.dayName(d, QLocale::ShortFormat);
    s.LongDayNames[d - 1] = l.dayName(d, QLocale::LongFormat);
  }
  s.TimeAMString = l.amText();
  s.TimePMString = l.pmText();
  return s;
}

// A copy, so the caller may keep it after the thread's cache is rebuilt.
TFormatSettings SystemFormatSettings() { return CachedSystemSettings(); }

// The pattern is tokenized anew on each call. Tracing "h:nn ampm" at 14:05: the hour is Twelve, 14
// % 12 gives "2", the TimeSep prints fs.TimeSeparator, then "05", a space and fs.TimePMString.
QString FormatDateTime(const QString& pattern, TDateTime dt, const TFormatSettings& fs) {
  const TDateTimeParts p = DecodeDateTime(dt);
  QString out;
  out.reserve(pattern.size() + 8);
  for (const TToken& t : Tokenize(pattern)) {
    switch (t.Kind) {
      case TokKind::Literal:
        out += t.Text;
        break;
      case TokKind::Day:
        // Three letters give the short day name, four the long one.
        if (t.Count <= 2)
          out += Num(p.day, t.Count);
        else
          out += (t.Count == 3 ? fs.ShortDayNames : fs.LongDayNames)[p.dayOfWeek - 1];
        break;
      case TokKind::Month:
        if (t.Count <= 2)
          out += Num(p.month, t.Count);
        else
          out += (t.Count == 3 ? fs.ShortMonthNames : fs.LongMonthNames)[p.month - 1];
        break;
      case TokKind::Minute:
        out += Num(p.minute, t.Count);
        break;
      case TokKind::Year:
        // 2005 gives "05" for yy; yyyy pads, so year 999 gives "0999".
        out += t.Count == 2 ? Num(p.year % 100, 2) : Num(p.year, 4);
        break;
      case TokKind::Hour: {
        int h = p.hour;
        if (t.Twelve) {
          h %= 12;
          // Hour 0 shows as 12, 12 as 12, 13 as 1.
          if (h == 0) h = 12;
        }
        out += Num(h, t.Count);
        break;
      }
      case TokKind::Second:
        out += Num(p.second, t.Count);
        break;
      case TokKind::Msec:
        out += Num(p.msec, t.Count);
        break;
      case TokKind::AmPm:
        // Hours 0 to 11 take the morning text, 12 to 23 the afternoon text.
        out += p.hour < 12 ? fs.TimeAMString : fs.TimePMString;
        break;
      case TokKind::TimeSep:
        out += fs.TimeSeparator;
        break;
      case TokKind::DateSep:
        out += fs.DateSeparator;
        break;
    }
  }
  return out;
}

QString FormatDateTime(const QString& pattern, TDateTime dt) {
  return FormatDateTime(pattern, dt, CachedSystemSettings());
}

QString FormatDT(bool useSystemFormats, const TCustomDateTimeFormat& fmt, bool showDate,
                 TDateTime dt, bool showTime, bool patternOnly) {
  // Neither part asked for gives an empty string without reading the settings.
  if (!showDate && !showTime) return QString();
  const TFormatSettings& fs = CachedSystemSettings();
  QString timePattern;
  QString datePattern;
  if (useSystemFormats) {
    timePattern = fs.LongTimeFormat;
    datePattern = fs.LongDateFormat;
  } else {
    // The record's hour, minute, second, day, month and year choices count from 1 through
    // TimePart, the separators from 0. Since Tokenize ignores case, hour choices 3 and 4 print the
    // same as 1 and 2.
    static const char* const hourTokens[] = {"h", "hh", "H", "HH"};
    static const char* const minuteTokens[] = {"n", "nn"};
    static const char* const secondTokens[] = {"s", "ss"};
    static const char* const timeSeps[] = {" ", ":", ".", "-", "/"};
    static const char* const dayTokens[] = {"d", "dd"};
    static const char* const monthTokens[] = {"m", "mm", "mmm", "mmmm"};
    static const char* const yearTokens[] = {"yy", "yyyy"};
    static const char* const dateSeps[] = {" ", "-", "/", "."};

    QStringList parts;
    // With TH = 2, TM = 2, TS = 0 the parts are "hh" and "nn"; TSEP = 1 joins them to "hh:nn",
    // which prints the locale's time separator.
    for (const QString& s : {TimePart(fmt.TH, hourTokens, 4), TimePart(fmt.TM, minuteTokens, 2),
                             TimePart(fmt.TS, secondTokens, 2)})
      if (!s.isEmpty()) parts << s;
    const QString tsep =
        QString::fromLatin1(fmt.TSEP >= 0 && fmt.TSEP <= 4 ? timeSeps[fmt.TSEP] : ":");
    timePattern = parts.join(tsep);
    if (fmt.TAMPM == 1) timePattern += QStringLiteral(" ampm");
    timePattern = TrimSpaces(timePattern);
    // When no part was chosen, the locale's short format is used instead.
    if (timePattern.isEmpty()) timePattern = fs.ShortTimeFormat;

    const QString day = TimePart(fmt.DD, dayTokens, 2);
    const QString month = TimePart(fmt.DM, monthTokens, 4);
    const QString year = TimePart(fmt.DY, yearTokens, 2);
    parts.clear();
    // 1 is the day, 2 the month, 3 the year; other values are skipped and repeats are kept. DO1 =
    // 3, DO2 = 2, DO3 = 1 with DY = 2, DM = 2, DD = 2 and DSEP = 1 gives "yyyy-mm-dd".
    for (int32_t o : {fmt.DO1, fmt.DO2, fmt.DO3}) {
      const QString& s = o == 1 ? day : o == 2 ? month : o == 3 ? year : QString();
      if (!s.isEmpty()) parts << s;
    }
    const QString dsep =
        QString::fromLatin1(fmt.DSEP >= 0 && fmt.DSEP <= 3 ? dateSeps[fmt.DSEP] : "-");
    datePattern = parts.join(dsep);
    if (datePattern.isEmpty()) datePattern = fs.ShortDateFormat;
  }

  // Date and time are expanded separately, so a date "mm" never counts as a minute after the
  // time's hour.
  auto expand = [&](const QString& pattern) {
    return patternOnly ? pattern : FormatDateTime(pattern, dt, fs);
  };
  if (showDate && showTime) {
    const QString sep = fmt.DT_ORDER_SEP.Get();
    // DT_ORDER 0 puts the date first, 1 the time first; any other value gives an empty string. The
    // joining text is added as it is, never expanded as a pattern.
    if (fmt.DT_ORDER == 0) return expand(datePattern) + sep + expand(timePattern);
    if (fmt.DT_ORDER == 1) return expand(timePattern) + sep + expand(datePattern);
    return QString();
  }
  return showDate ? expand(datePattern) : expand(timePattern);
}
