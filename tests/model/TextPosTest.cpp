/*
 * Tests the TextPos text helpers, running every case table through both the QByteArray overload
 * and the Latin-1 QString overload, so the two must give the same answer. The cases cover 1-based
 * searching with 0 for absent, clamped copying by 1-based start and count, splitting around a
 * marker, replacing the first or every match, and trimming.
 */
#include <gtest/gtest.h>

#include "QtPrint.h"
#include "delivery/model/TextPos.h"

namespace {

using namespace TextPos;

// Pos gives a 1-based index, e.g. "\r\n" in "x\r\ny\r\n" sits at index 1 and reports 2. Zero means
// not found: an empty marker also gives 0, not 1, and so does a marker longer than the text.
TEST(TextPos, PositionsAreOneBasedAndAbsentIsZero) {
  struct Case {
    const char* marker;
    const char* text;
    Qt::CaseSensitivity cs;
    qsizetype pos;
  } cases[] = {
      {"a", "abc", Qt::CaseSensitive, 1},
      {"c", "abc", Qt::CaseSensitive, 3},
      {"\r\n", "x\r\ny\r\n", Qt::CaseSensitive, 2},
      {"MHZ", "98.50MHz", Qt::CaseSensitive, 0},
      {"MHZ", "98.50MHz", Qt::CaseInsensitive, 6},
      {"reports ", "Unit REPORTS Carrier", Qt::CaseInsensitive, 6},
      {"", "abc", Qt::CaseSensitive, 0},
      {"abcd", "abc", Qt::CaseSensitive, 0},
      // Folding is for ASCII letters only: an accented capital is no match.
      {"\xe9", "\xc9", Qt::CaseInsensitive, 0},
  };
  // The marker and text are streamed after each check so that a failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(Pos(QByteArray(c.marker), QByteArray(c.text), c.cs), c.pos) << c.marker << c.text;
    EXPECT_EQ(Pos(QString::fromLatin1(c.marker), QString::fromLatin1(c.text), c.cs), c.pos)
        << c.marker << c.text;
  }
}

// Copy counts from 1. A start below 1 acts as 1 ({-5,1} gives "a"), and a count running past the
// end stops there ({4,10} gives "def"). A start past the length, or a count of zero or less, gives
// an empty result; kToEnd takes the rest.
TEST(TextPos, CopyClampsStartLengthAndEnd) {
  struct Case {
    qsizetype start, count;
    const char* out;
  } cases[] = {
      {1, 3, "abc"}, {2, 2, "bc"}, {0, 2, "ab"}, {-5, 1, "a"}, {4, 10, "def"},
      {6, 1, "f"},   {7, 1, ""},   {3, 0, ""},   {3, -6, ""},  {2, kToEnd, "bcdef"},
  };
  const QByteArray text("abcdef");
  for (const auto& c : cases) {
    EXPECT_EQ(Copy(text, c.start, c.count), QByteArray(c.out)) << c.start << "," << c.count;
    EXPECT_EQ(Copy(QString::fromLatin1(text), c.start, c.count), QString::fromLatin1(c.out));
  }
}

// The expected values fit After as Copy from Pos plus the marker length to the end, and UpTo as
// the first Pos minus 1 characters. An absent marker has Pos 0, so "\r\n" (length 2) starts at 2
// ("serial" to "erial"), "\n" starts at 1, and UpTo gets a count of -1, which is empty.
TEST(TextPos, AfterAndUpToFollowTheMarkerRule) {
  struct Case {
    const char* text;
    const char* marker;
    const char* after;
    const char* upTo;
  } cases[] = {
      {"serial\r\nDate:", "\r\n", "Date:", "serial"},
      // An absent CR LF still takes the first character away...
      {"serial", "\r\n", "erial", ""},
      // ...an absent LF takes nothing.
      {"serial", "\n", "serial", ""},
      {"Carrier:\nline", ":", "\nline", "Carrier"},
      {"\nx", "\n", "x", ""},
      {"x\r\n", "\r\n", "", "x"},
      {"", "\r\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(After(QByteArray(c.text), QByteArray(c.marker)), QByteArray(c.after)) << c.text;
    EXPECT_EQ(UpTo(QByteArray(c.text), QByteArray(c.marker)), QByteArray(c.upTo)) << c.text;
    EXPECT_EQ(After(QString::fromLatin1(c.text), QString::fromLatin1(c.marker)),
              QString::fromLatin1(c.after));
    EXPECT_EQ(UpTo(QString::fromLatin1(c.text), QString::fromLatin1(c.marker)),
              QString::fromLatin1(c.upTo));
  }
}

// The all flag picks the first match or every match, and cs governs only the matching. With
// Qt::CaseInsensitive, " Lvl" removes both " LVL" and " lvl" from "x LVL y lvl z" to give "x y z".
// An empty search text leaves the input unchanged.
TEST(TextPos, ReplaceFirstOrEvery) {
  struct Case {
    const char* text;
    const char* old;
    const char* rep;
    bool all;
    Qt::CaseSensitivity cs;
    const char* out;
  } cases[] = {
      {"a\nb\nc", "\n", "\r\n", false, Qt::CaseSensitive, "a\r\nb\nc"},
      {"a\nb\nc", "\n", "\r\n", true, Qt::CaseSensitive, "a\r\nb\r\nc"},
      {"x LVL y lvl z", " Lvl", "", true, Qt::CaseInsensitive, "x y z"},
      {"x LVL y", " Lvl", "", true, Qt::CaseSensitive, "x LVL y"},
      {"Left:1 left:2", "Left:", "L:", false, Qt::CaseInsensitive, "L:1 left:2"},
      // The replacement is not searched again.
      {"aa", "a", "aa", true, Qt::CaseSensitive, "aaaa"},
      {"abc", "", "x", true, Qt::CaseSensitive, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Replace(QByteArray(c.text), QByteArray(c.old), QByteArray(c.rep), c.all, c.cs),
              QByteArray(c.out))
        << c.text;
    EXPECT_EQ(Replace(QString::fromLatin1(c.text), QString::fromLatin1(c.old),
                      QString::fromLatin1(c.rep), c.all, c.cs),
              QString::fromLatin1(c.out));
  }
}

// Leading and trailing spaces, tabs, CR and LF go, but inner blanks stay. An all-blank input comes
// back empty.
TEST(TextPos, TrimRemovesBlanksAndControls) {
  EXPECT_EQ(Trim(QByteArray(" \t 98.50 \r\n")), QByteArray("98.50"));
  EXPECT_EQ(Trim(QByteArray("   ")), QByteArray());
  EXPECT_EQ(Trim(QString::fromLatin1(" a b ")), QString::fromLatin1("a b"));
}

}  // namespace
