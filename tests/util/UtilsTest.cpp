/*
 * Table-driven tests of the server's text and system helpers: date and time patterns and operator
 * formats, uptime and byte-size text, zlib stream decompression, wildcard file sizes, autostart
 * desktop entries, the version string and time-zone offsets. Most tests loop over a case table and
 * label each row with SCOPED_TRACE or a streamed value, so a failing row names itself. Results
 * depend on process-wide state: the default QLocale, XDG_CONFIG_HOME and TZ. Each test sets that
 * state through a scoped guard or fixture that restores the old value, so no test depends on the
 * order the tests run in.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTimeZone>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "Version.h"
#include "server/util/Utils.h"
#include "settings/record/ConfigData.h"
#include "support/TempDir.h"

namespace {

// Texts compared as UTF-8 so that a failure shows them readably.
std::string S(const QString& s) { return s.toStdString(); }

// Formats depend on the default locale: each test that reads them fixes it.
class TScopedLocale {
public:
  // QLocale() with no arguments returns the current default, so the old default is saved before it
  // is replaced. Guards restore in reverse order of creation, which lets them nest.
  explicit TScopedLocale(const QLocale& l) : FOld(QLocale()) { QLocale::setDefault(l); }
  ~TScopedLocale() { QLocale::setDefault(FOld); }

private:
  // The default locale in force when the guard was made; the destructor puts it back.
  QLocale FOld;
};

// Three locales with different separators: US uses ':' and '/', German uses '.' for dates, and
// Finnish uses '.' for both, as the separator table below checks.
const QLocale kUS(QLocale::English, QLocale::UnitedStates);
const QLocale kDE(QLocale::German, QLocale::Germany);
const QLocale kFI(QLocale::Finnish, QLocale::Finland);

// Saturday 7 March 2026, 14:05:09.045 (functions: the date helpers must not run
// before their own statics are set up).
TDateTime Afternoon() { return EncodeDateTime(2026, 3, 7, 14, 5, 9, 45); }
// Hour 0 and single-digit minute, second and millisecond, so unpadded forms can be told apart from
// padded ones, and the 12-hour clock shows midnight as "12 AM".
TDateTime Morning() { return EncodeDateTime(2026, 11, 1, 0, 30, 2, 7); }

// Each row fixes a locale, formats one instant and compares the result. Upper-case letters act
// like lower-case: "DD-MMMM-YY HH:NN" gives "07-March-26 14:05". "mm" reads as minutes only when
// an hour token comes just before it with only non-letters between. In "hhxmm" the 'x' breaks that
// link, so "mm" prints the month, 03.
TEST(FormatDateTime, PatternLanguage) {
  const struct {
    QLocale Locale;
    const char* Pattern;
    TDateTime When;
    const char* Want;
  } cases[] = {
      {kUS, "yyyymmddhhnnss", Afternoon(), "20260307140509"},
      {kUS, "dd_mm_yy", Afternoon(), "07_03_26"},
      {kUS, "[dd-mmm-yyyy hh:nn:ss.zzz] ", Afternoon(), "[07-Mar-2026 14:05:09.045] "},
      {kUS, "d/m/yyyy h:n:s z", Morning(), "1/11/2026 0:30:2 7"},
      {kUS, "DD-MMMM-YY HH:NN", Afternoon(), "07-March-26 14:05"},
      {kUS, "ddd dddd", Afternoon(), "Sat Saturday"},
      // "m"/"mm" right after an hour is the minute; any letter in between ends that.
      {kUS, "hh:mm", Afternoon(), "14:05"},
      {kUS, "h m", Afternoon(), "14 5"},
      {kUS, "hh'h'mm", Afternoon(), "14h05"},
      {kUS, "hhxmm", Afternoon(), "14x03"},
      {kUS, "mm hh", Afternoon(), "03 14"},
      {kUS, "hh:nn:mm", Afternoon(), "14:05:03"},
      {kUS, "hh:mmm", Afternoon(), "14:Mar"},
      // 12-hour clock only when "ampm" follows.
      {kUS, "h:nn ampm", Afternoon(), "2:05 PM"},
      {kUS, "hh:nn AMPM", Morning(), "12:30 AM"},
      {kUS, "ampm hh", Afternoon(), "PM 14"},
      {kUS, "am", Afternoon(), "a3"},  // a lone "a" is text, "m" the month
      // Quotes copy text literally; an open quote runs to the end.
      {kUS, "'hh' \"nn\" hh", Afternoon(), "hh nn 14"},
      {kUS, "\"it's\" yy", Afternoon(), "it's 26"},
      {kUS, "yy 'open", Afternoon(), "26 open"},
      {kUS, "[]-_.,", Afternoon(), "[]-_.,"},
      // ":" and "/" are the locale's separators.
      {kDE, "dd/mm/yyyy hh:nn", Afternoon(), "07.03.2026 14:05"},
      {kFI, "hh:nn", Afternoon(), "14.05"},
      {kDE, "d mmmm", Afternoon(), "7 März"},
  };
  // The locale guard lives inside the loop body, so each row gets its own locale and the previous
  // default is back before the next row starts.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Pattern);
    TScopedLocale loc(tc.Locale);
    // Comparing as UTF-8 lets the German month name "März" match the source literal byte for byte.
    EXPECT_EQ(S(FormatDateTime(QString::fromUtf8(tc.Pattern), tc.When)), tc.Want);
  }
}

// Qt's format letters map onto the pattern language. Qt "mm" (minutes) becomes "nn", "M" (month)
// becomes "m", and "AP"/"ap" become "ampm". "H" and "HH" become "h" and "hh", and "t" is dropped
// together with the space before it. A doubled quote inside Qt quotes becomes a closed quote, a
// double-quoted "'" and a reopened quote.
TEST(FormatDateTime, LocaleFormatsBecomePatterns) {
  const struct {
    const char* Qt;
    const char* Want;
  } cases[] = {
      {"h:mm:ss AP t", "h:nn:ss ampm"},
      {"HH:mm:ss t", "hh:nn:ss"},
      {"dddd, MMMM d, yyyy", "dddd, mmmm d, yyyy"},
      {"M/d/yy", "m/d/yy"},
      {"d 'de' MMMM 'de' yyyy", "d 'de' mmmm 'de' yyyy"},
      {"H'h'mm", "h'h'nn"},
      {"h 'o''clock' ap", "h 'o'\"'\"'clock' ampm"},
      {"H\u6642mm\u5206ss\u79D2 t", "h\u6642nn\u5206ss\u79D2"},
      {"hh:mm:ss.zzz", "hh:nn:ss.zzz"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(S(LocaleFormatToPattern(QString::fromUtf8(tc.Qt))), tc.Want) << tc.Qt;

  // The quoted letters stay text when expanded.
  TScopedLocale loc(kUS);
  // Expanding the converted pattern shows that the quoted "o'clock" is copied, not read as hour
  // and minute letters: 14:05 gives "2 o'clock PM".
  EXPECT_EQ(S(FormatDateTime(LocaleFormatToPattern("h 'o''clock' ap"), Afternoon())),
            "2 o'clock PM");

  // TFormatSettings::FromLocale supplies the separators that replace ':' and '/' in patterns; even
  // the C locale gives ':' and '/'.
  const struct {
    QLocale Locale;
    const char* TimeSep;
    const char* DateSep;
  } seps[] = {{QLocale::c(), ":", "/"}, {kUS, ":", "/"}, {kDE, ":", "."}, {kFI, ".", "."}};
  for (const auto& s : seps) {
    TFormatSettings fs = TFormatSettings::FromLocale(s.Locale);
    EXPECT_EQ(S(fs.TimeSeparator), s.TimeSep) << s.Locale.name().toStdString();
    EXPECT_EQ(S(fs.DateSeparator), s.DateSep) << s.Locale.name().toStdString();
  }
}

// One operator-format case. Change edits a copy of the defaults, the three flags go straight to
// FormatDT, and each row is checked both as a bare pattern and as text expanded at Afternoon().
struct DTCase {
  const char* Name;
  // Applied to a fresh DefaultDateTimeFormat() for every row, so edits never carry over between
  // rows.
  std::function<void(TCustomDateTimeFormat&)> Change;
  bool UseSystem;
  bool ShowDate;
  bool ShowTime;
  const char* Pattern;   // pattern-only result
  const char* Expanded;  // Afternoon() expanded
};

// From the defaults the time comes first, joined by ", ". DT_ORDER 0 puts the date first, and 2 or
// -1 show nothing when both halves are asked for. The order is ignored when only one half is
// shown.
TEST(FormatDT, OperatorFormats) {
  auto none = [](TCustomDateTimeFormat&) {};
  const DTCase cases[] = {
      {"defaults", none, false, true, true, "hh:nn:ss, dd-mm-yyyy", "14:05:09, 07-03-2026"},
      {"date first", [](auto& f) { f.DT_ORDER = 0; }, false, true, true, "dd-mm-yyyy, hh:nn:ss",
       "07-03-2026, 14:05:09"},
      {"order 2 shows nothing", [](auto& f) { f.DT_ORDER = 2; }, false, true, true, "", ""},
      {"order -1 shows nothing", [](auto& f) { f.DT_ORDER = -1; }, false, true, true, "", ""},
      {"order ignored for one half", [](auto& f) { f.DT_ORDER = 2; }, false, true, false,
       "dd-mm-yyyy", "07-03-2026"},
      {"date only", none, false, true, false, "dd-mm-yyyy", "07-03-2026"},
      {"time only", none, false, false, true, "hh:nn:ss", "14:05:09"},
      {"neither", none, false, false, false, "", ""},
      {"own separator", [](auto& f) { f.DT_ORDER_SEP = " @ "; }, false, true, true,
       "hh:nn:ss @ dd-mm-yyyy", "14:05:09 @ 07-03-2026"},
      // Time fallbacks and parts.
      {"no time parts: short time", [](auto& f) { f.TH = f.TM = f.TS = 0; }, false, false, true,
       "h:nn ampm", "2:05 PM"},
      {"parts out of range: short time",
       [](auto& f) {
         // TH 5 and TS -1 are out of range, so the time half falls back to the locale's short
         // time, "h:nn ampm" in US English, just as when no parts are set.
         f.TH = 5;
         f.TM = 3;
         f.TS = -1;
       },
       false, false, true, "h:nn ampm", "2:05 PM"},
      {"ampm alone",
       [](auto& f) {
         // With no hour, minute or second part, TAMPM 1 alone still gives "ampm" instead of the
         // short-time fallback.
         f.TH = f.TM = f.TS = 0;
         f.TAMPM = 1;
       },
       false, false, true, "ampm", "PM"},
      {"12-hour with ampm",
       [](auto& f) {
         // TH 1 with TAMPM 1 gives an unpadded hour on the 12-hour clock, so 14:05:09 shows as
         // "2:05:09 PM".
         f.TH = 1;
         f.TAMPM = 1;
       },
       false, false, true, "h:nn:ss ampm", "2:05:09 PM"},
      {"space separator trimmed",
       [](auto& f) {
         // TH 3 writes "H", TM 0 drops the minute and TSEP 0 is a space; "H" still follows the
         // 12-hour clock because "ampm" comes after it, so the result is "2 9 PM".
         f.TH = 3;
         f.TM = 0;
         f.TS = 1;
         f.TSEP = 0;
         f.TAMPM = 1;
       },
       false, false, true, "H s ampm", "2 9 PM"},
      {"TAMPM other than 1", [](auto& f) { f.TAMPM = 2; }, false, false, true, "hh:nn:ss",
       "14:05:09"},
      {"time separator dot", [](auto& f) { f.TSEP = 2; }, false, false, true, "hh.nn.ss",
       "14.05.09"},
      {"time separator dash", [](auto& f) { f.TSEP = 3; }, false, false, true, "hh-nn-ss",
       "14-05-09"},
      {"time separator slash", [](auto& f) { f.TSEP = 4; }, false, false, true, "hh/nn/ss",
       "14/05/09"},
      {"time separator other", [](auto& f) { f.TSEP = 9; }, false, false, true, "hh:nn:ss",
       "14:05:09"},
      {"hour and seconds",
       [](auto& f) {
         // TH 4 writes "HH" and TM 0 removes the minutes, so the separator joins hour and seconds
         // directly: "HH:ss" gives "14:09".
         f.TH = 4;
         f.TM = 0;
       },
       false, false, true, "HH:ss", "14:09"},
      // Date fallbacks and parts.
      {"no order: short date", [](auto& f) { f.DO1 = f.DO2 = f.DO3 = 0; }, false, true, false,
       "m/d/yy", "3/7/26"},
      {"no date parts: short date", [](auto& f) { f.DD = f.DM = f.DY = 0; }, false, true, false,
       "m/d/yy", "3/7/26"},
      {"order year month day",
       [](auto& f) {
         // DO1 to DO3 pick the date parts in order, with 1 for day, 2 for month and 3 for year; 3,
         // 2, 1 gives "yyyy-mm-dd".
         f.DO1 = 3;
         f.DO2 = 2;
         f.DO3 = 1;
       },
       false, true, false, "yyyy-mm-dd", "2026-03-07"},
      {"order value 5 adds nothing", [](auto& f) { f.DO2 = 5; }, false, true, false, "dd-yyyy",
       "07-2026"},
      {"missing part skipped", [](auto& f) { f.DD = 0; }, false, true, false, "mm-yyyy", "03-2026"},
      {"names and short year",
       [](auto& f) {
         // DD 1 gives "d", DM 3 gives "mmm", DY 1 gives "yy" and DSEP 0 gives a space. In the rows
         // below, DM 4 gives "mmmm", DSEP 2 gives "/", DSEP 3 gives ".", and any other DSEP falls
         // back to "-".
         f.DD = 1;
         f.DM = 3;
         f.DY = 1;
         f.DSEP = 0;
       },
       false, true, false, "d mmm yy", "7 Mar 26"},
      {"long month, slash",
       [](auto& f) {
         f.DM = 4;
         f.DSEP = 2;
       },
       false, true, false, "dd/mmmm/yyyy", "07/March/2026"},
      {"date separator dot", [](auto& f) { f.DSEP = 3; }, false, true, false, "dd.mm.yyyy",
       "07.03.2026"},
      {"date separator other", [](auto& f) { f.DSEP = 4; }, false, true, false, "dd-mm-yyyy",
       "07-03-2026"},
      {"month twice",
       [](auto& f) {
         // Order values may repeat: with DO2 left at its month default, DO1 and DO3 of 2 print the
         // month three times.
         f.DO1 = 2;
         f.DO3 = 2;
       },
       false, true, false, "mm-mm-mm", "03-03-03"},
      {"hour only, month first: halves kept apart",
       [](auto& f) {
         // Read as one pattern, "hh m" would make "m" the minute. The expected "14 3-07-2026"
         // shows that each half is expanded on its own, so "m" stays the month.
         f.TM = f.TS = 0;
         f.DM = 1;
         f.DO1 = 2;
         f.DO2 = 1;
         f.DT_ORDER_SEP = " ";
       },
       false, true, true, "hh m-dd-yyyy", "14 3-07-2026"},
      // The system's long formats replace the custom parts, the order stays.
      {"system formats", none, true, true, true, "h:nn:ss ampm, dddd, mmmm d, yyyy",
       "2:05:09 PM, Saturday, March 7, 2026"},
      {"system formats, time parts ignored",
       [](auto& f) {
         // With UseSystem the time parts are ignored, since TH 0 would otherwise force the
         // short-time fallback, while DT_ORDER 0 still puts the long date first.
         f.TH = 0;
         f.DT_ORDER = 0;
       },
       true, true, true, "dddd, mmmm d, yyyy, h:nn:ss ampm", "Saturday, March 7, 2026, 2:05:09 PM"},
  };
  // One locale for the whole table, so the system formats and the short fallbacks are those of US
  // English.
  TScopedLocale loc(kUS);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TCustomDateTimeFormat f = DefaultDateTimeFormat();
    tc.Change(f);
    // The last argument picks the bare pattern (true) or the text expanded at Afternoon() (false).
    EXPECT_EQ(S(FormatDT(tc.UseSystem, f, tc.ShowDate, Afternoon(), tc.ShowTime, true)),
              tc.Pattern);
    EXPECT_EQ(S(FormatDT(tc.UseSystem, f, tc.ShowDate, Afternoon(), tc.ShowTime, false)),
              tc.Expanded);
  }
}

// The short fallbacks come from the current locale: under German they are "hh:nn" and "dd.mm.yy"
// instead of the US "h:nn ampm" and "m/d/yy".
TEST(FormatDT, FallbacksFollowTheLocale) {
  TCustomDateTimeFormat f = DefaultDateTimeFormat();
  f.TH = f.TM = f.TS = 0;
  f.DO1 = f.DO2 = f.DO3 = 0;
  TScopedLocale loc(kDE);
  EXPECT_EQ(S(FormatDT(false, f, true, Afternoon(), true, true)), "hh:nn, dd.mm.yy");
  EXPECT_EQ(S(FormatDT(false, f, true, Afternoon(), true, false)), "14:05, 07.03.26");
  // The record's own defaults give the same text in every locale.
  EXPECT_EQ(S(FormatDT(false, DefaultConfigData.DT_FMT, true, Afternoon(), true, false)),
            "14:05:09, 07-03-2026");
}

// Days start at 86400 seconds and weeks at 604800, with singular words for one. The largest 32-bit
// count, 4294967295, is 7101 weeks (4294684800 s), 3 days (259200 s) and 23295 s, which prints as
// 06:28:15.
TEST(FormatUptime, Table) {
  const struct {
    uint32_t Seconds;
    const char* Want;
  } cases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {3661, "01:01:01"},
      {86399, "23:59:59"},
      {86400, "1 day, 00:00:00"},
      {2 * 86400 + 3723, "2 days, 01:02:03"},
      {604800, "1 week, 00:00:00"},
      {1209600, "2 weeks, 00:00:00"},
      {604800 + 86400 + 1, "1 week, 1 day, 00:00:01"},
      {1209600 + 6 * 86400 + 86399, "2 weeks, 6 days, 23:59:59"},
      {4294967295u, "7101 weeks, 3 days, 06:28:15"},
  };
  for (const auto& tc : cases) EXPECT_EQ(S(FormatUptime(tc.Seconds)), tc.Want) << tc.Seconds;
}

// Units switch at 1024, 1048576 and 1073741824 bytes, with two decimals in the locale's decimal
// mark. 1048575 bytes is 1023.999 KB, which rounds to "1024.00 KB" instead of moving up to MB.
TEST(FormatByteSize, Table) {
  const struct {
    QLocale Locale;
    uint32_t Bytes;
    const char* Want;
  } cases[] = {
      {QLocale::c(), 0, "0 bytes"},
      {QLocale::c(), 1023, "1023 bytes"},
      {QLocale::c(), 1024, "1.00 KB"},
      {QLocale::c(), 1536, "1.50 KB"},
      {QLocale::c(), 1048575, "1024.00 KB"},
      {QLocale::c(), 1048576, "1.00 MB"},
      {QLocale::c(), 5 * 1048576 + 262144, "5.25 MB"},
      {QLocale::c(), 1073741823, "1024.00 MB"},
      {QLocale::c(), 1073741824, "1.00 GB"},
      {QLocale::c(), 4294967295u, "4.00 GB"},
      {kDE, 1536, "1,50 KB"},
      {kDE, 1023, "1023 bytes"},
  };
  for (const auto& tc : cases) {
    TScopedLocale loc(tc.Locale);
    EXPECT_EQ(S(FormatByteSize(tc.Bytes)), tc.Want) << tc.Bytes;
  }
}

// zlib's one-shot compress writes a zlib header and trailer. compressBound sizes the buffer for
// the worst case, and size comes back holding the length actually used, which the buffer is then
// cut to.
QByteArray Compress(const QByteArray& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  QByteArray out(static_cast<qsizetype>(size), 0);
  compress(reinterpret_cast<Bytef*>(out.data()), &size,
           reinterpret_cast<const Bytef*>(plain.constData()), static_cast<uLong>(plain.size()));
  out.resize(static_cast<qsizetype>(size));
  return out;
}

// Twenty thousand short lines make a stream long enough that cutting it in half ends it mid-data.
TEST(DecompressStream, GoodEmptyAndCorrupt) {
  QByteArray plain;
  for (int i = 0; i < 20000; ++i) plain += "user;" + QByteArray::number(i) + ";group\r\n";
  const QByteArray packed = Compress(plain);
  QByteArray badCheck = packed;
  // The last byte is part of the zlib trailer checksum, so only a complete read can detect this
  // change.
  badCheck[badCheck.size() - 1] = static_cast<char>(badCheck.back() ^ 0x55);

  const struct {
    const char* Name;
    QByteArray Source;  // "HEAD" precedes the stream and is skipped
    QByteArray Want;    // target content afterwards
    bool Throws;
  } cases[] = {
      {"good", "HEAD" + packed, "old" + plain, false},
      {"empty remainder", "HEAD", "old", false},
      {"empty stream of empty text", "HEAD" + Compress(QByteArray()), "old", false},
      {"not zlib", "HEADthis is not compressed", "", true},
      {"truncated", "HEAD" + packed.left(packed.size() / 2), "", true},
      {"bad checksum", "HEAD" + badCheck, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Every source is read from offset 4, past "HEAD", so DecompressStream must start at the
    // device's current position and not at its beginning.
    QByteArray srcBytes = tc.Source;
    QBuffer src(&srcBytes);
    src.open(QIODevice::ReadOnly);
    src.seek(4);
    QByteArray dstBytes;
    QBuffer dst(&dstBytes);
    dst.open(QIODevice::ReadWrite);
    // The target already holds "old". Good cases expect the output appended after it, and an empty
    // remainder or an empty compressed text leaves just "old".
    dst.write("old");
    // Failing cases only check that a runtime_error with a non-empty message escapes; the target's
    // content is not checked.
    if (tc.Throws) {
      try {
        DecompressStream(src, dst);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STRNE(e.what(), "");
      }
      continue;
    }
    DecompressStream(src, dst);
    // On success the target is rewound to 0, ready to be read, and the source has been read to its
    // end.
    EXPECT_EQ(dst.pos(), 0);
    EXPECT_EQ(dstBytes.size(), tc.Want.size());
    EXPECT_TRUE(dstBytes == tc.Want);
    EXPECT_TRUE(src.atEnd());
  }
  // The decompressor's own words reach the caller.
  try {
    DecompressBytes("this is not compressed");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "incorrect header check");
  }
}

// '*' and '?' match within the folder, one character per '?'. "backup_*.fbk" gives 1000, the size
// of backup_01.fbk. '[' and ']' are literal, so "[a].txt" matches only itself and "a.txt" is not
// found. "*.log" finds a dot-file. No match, a missing folder or an empty path gives -1.
TEST(GetFileSize64, ExactAndWildcardPaths) {
  TTempDir dir;
  ASSERT_TRUE(dir.Valid());
  // ASSERT_TRUE inside the lambda leaves only the lambda, but the failure is still recorded for
  // the test.
  auto make = [&](const char* name, int size) {
    QFile f(dir.File(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
  };
  make("backup_01.fbk", 1000);
  make("backup_02.fbk", 2000);
  make(".hidden.log", 7);
  make("[a].txt", 3);
  const struct {
    QString Path;
    int64_t Want;
  } cases[] = {
      {dir.File("backup_02.fbk"), 2000},
      {dir.File("backup_*.fbk"), 1000},
      {dir.File("backup_0?.fbk"), 1000},
      {dir.File("*_02.*"), 2000},
      {dir.File("*.log"), 7},
      {dir.File("[a].txt"), 3},
      {dir.File("[a]*"), 3},
      {dir.File("a.txt"), -1},
      {dir.File("missing.fbk"), -1},
      {dir.File("*.zip"), -1},
      {dir.File("backup_?.fbk"), -1},
      {dir.File("nodir/*.fbk"), -1},
      {"", -1},
  };
  for (const auto& tc : cases) EXPECT_EQ(GetFileSize64(tc.Path), tc.Want) << tc.Path.toStdString();
}

// Points XDG_CONFIG_HOME at a temporary folder, so entries land in its "autostart" subfolder. The
// old value, or its absence, is put back afterwards.
class AutoStartTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    FOld = qgetenv("XDG_CONFIG_HOME");
    // Presence is kept apart from the value, so a variable that was unset is unset again instead
    // of being left set to an empty value.
    FHadOld = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", FDir.Path().toLocal8Bit());
  }
  void TearDown() override {
    if (FHadOld)
      qputenv("XDG_CONFIG_HOME", FOld);
    else
      qunsetenv("XDG_CONFIG_HOME");
  }
  QString Entry(const QString& name) { return FDir.Path() + "/autostart/" + name + ".desktop"; }
  TTempDir FDir;
  QByteArray FOld;
  bool FHadOld = false;
};

// The entry is a desktop file whose Exec line is the test binary's own path. Enabling it a second
// time still leaves the entry in place, and disabling deletes it.
TEST_F(AutoStartTest, CreateAndRemoveEntry) {
  EXPECT_EQ(AutoStartEntryPath("NV5200ALM"), Entry("NV5200ALM"));
  SetAutoStart("NV5200ALM", true);
  QFile f(Entry("NV5200ALM"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
  f.close();
  EXPECT_EQ(lines.value(0), "[Desktop Entry]");
  EXPECT_TRUE(lines.contains("Type=Application"));
  EXPECT_TRUE(lines.contains("Name=NV5200ALM"));
  EXPECT_TRUE(lines.contains("Exec=" + QCoreApplication::applicationFilePath()))
      << lines.join('|').toStdString();

  // Enabling again rewrites the same entry.
  SetAutoStart("NV5200ALM", true);
  EXPECT_TRUE(QFile::exists(Entry("NV5200ALM")));

  SetAutoStart("NV5200ALM", false);
  EXPECT_FALSE(QFile::exists(Entry("NV5200ALM")));
}

// Disabling an absent entry, and both calls with an empty name, must create nothing at all, not
// even the autostart folder.
TEST_F(AutoStartTest, MissingEntryAndEmptyNameDoNothing) {
  SetAutoStart("Other", false);
  EXPECT_FALSE(QFile::exists(Entry("Other")));
  SetAutoStart("", true);
  SetAutoStart("", false);
  EXPECT_TRUE(QDir(FDir.Path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  // Another program's entry is left alone.
  QDir().mkpath(FDir.Path() + "/autostart");
  QFile other(Entry("Keep"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();
  SetAutoStart("NV5200ALM", false);
  EXPECT_TRUE(QFile::exists(Entry("Keep")));
}

// Plain paths pass unquoted. A space, quote, apostrophe or backslash makes the whole value
// double-quoted, with '$', '`' and '"' escaped by a backslash. One backslash becomes four. '%' is
// doubled even in an unquoted value.
TEST(AutoStart, ExecValueQuotesWhatALauncherWouldSplit) {
  const struct {
    const char* Path;
    const char* Want;
  } cases[] = {
      {"/opt/nv5200/NV5200ALM", "/opt/nv5200/NV5200ALM"},
      {"/home/op/Alarm Server/NV5200ALM", "\"/home/op/Alarm Server/NV5200ALM\""},
      {"/opt/a$b`c\"d/x", "\"/opt/a\\$b\\`c\\\"d/x\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/it's/x", "\"/opt/it's/x\""},
  };
  for (const auto& tc : cases) EXPECT_EQ(S(DesktopEntryExec(tc.Path)), tc.Want) << tc.Path;
}

// The default form joins the four version numbers with dots, and a printf-like format takes the
// leading ones. With "+ 0", an empty tweak macro still gives 0.
TEST(GetAppVersion, FromProjectVersion) {
  EXPECT_EQ(GetAppVersion(), QString("%1.%2.%3.%4")
                                 .arg(NV5200_VERSION_MAJOR)
                                 .arg(NV5200_VERSION_MINOR)
                                 .arg(NV5200_VERSION_PATCH)
                                 .arg(NV5200_VERSION_TWEAK + 0));
  EXPECT_EQ(GetAppVersion("v%d-%d"),
            QString("v%1-%2").arg(NV5200_VERSION_MAJOR).arg(NV5200_VERSION_MINOR));
}

// Sets TZ for the process and calls tzset so the C library reloads its zone rules. The destructor
// restores or removes the old value and reloads again.
class TScopedTZ {
public:
  explicit TScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    // The string getenv returns can change with the next setenv, so the old value is copied first.
    if (old) FOld = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TScopedTZ() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::optional<std::string> FOld;
};

// Winter and summer are noon UTC on 15 January and 15 July. Bias is the standard offset in minutes
// west of UTC, so zones east of UTC are negative, such as -60 for CET with sign '+'. Hours and
// Minutes give its size. The State fields give the daylight shift in force at When: -60 in CEST
// summer, and 0 with sign '-' when no daylight time applies.
TEST(GetTimeZoneOffset, StandardAndDaylightTime) {
  const time_t winter =
      QDateTime(QDate(2026, 1, 15), QTime(12, 0), QTimeZone::utc()).toSecsSinceEpoch();
  const time_t summer =
      QDateTime(QDate(2026, 7, 15), QTime(12, 0), QTimeZone::utc()).toSecsSinceEpoch();
  const struct {
    const char* TZ;
    time_t When;
    int Bias, Hours, Minutes;
    char16_t Sign;
    int StateBias, StateHours, StateMinutes;
    char16_t StateSign;
  } cases[] = {
      {"UTC0", winter, 0, 0, 0, u'-', 0, 0, 0, u'-'},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, -60, 1, 0, u'+', 0, 0, 0, u'-'},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, -60, 1, 0, u'+', -60, 1, 0, u'+'},
      {"IST-5:30", summer, -330, 5, 30, u'+', 0, 0, 0, u'-'},
      {"NST3:30NDT,M3.2.0,M11.1.0", summer, 210, 3, 30, u'-', -60, 1, 0, u'+'},
      // Southern hemisphere: daylight time in January.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", winter, -600, 10, 0, u'+', -60, 1, 0, u'+'},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", summer, -600, 10, 0, u'+', 0, 0, 0, u'-'},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.TZ);
    TScopedTZ tz(tc.TZ);
    TTimeZoneOffset o;
    GetTimeZoneOffsetAt(tc.When, o);
    EXPECT_EQ(o.Bias, tc.Bias);
    EXPECT_EQ(o.Hours, tc.Hours);
    EXPECT_EQ(o.Minutes, tc.Minutes);
    EXPECT_EQ(o.Sign, tc.Sign);
    EXPECT_EQ(o.StateBias, tc.StateBias);
    EXPECT_EQ(o.StateHours, tc.StateHours);
    EXPECT_EQ(o.StateMinutes, tc.StateMinutes);
    EXPECT_EQ(o.StateSign, tc.StateSign);
  }
}

}  // namespace
