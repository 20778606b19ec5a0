/*
 * Tests TLogs, which appends each record to a per-channel file in a day folder under logs/ and
 * mirrors it to a view host. A manual clock installed through TScopedClock fixes every stamp and
 * day folder. The cases cover the record format, how channel names map to sections and files, the
 * view's line cap, the change of file at midnight, a file held by another writer, CloseAll, and
 * the traffic and SMTP trace helpers.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "RecordingLogView.h"
#include "server/AppFolder.h"
#include "server/Log.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "support/TempDir.h"

namespace {

// Returns an empty array when the file cannot be opened, so a missing log compares as empty
// content.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.readAll();
}

// The system's short month name, as every "mmm" of the server shows it.
QString Month(int m) { return SystemFormatSettings().ShortMonthNames[static_cast<size_t>(m - 1)]; }

// Members are initialised in declaration order, which this order relies on: FTmp exists before
// FLogs takes its path, and FClock exists before FScoped installs it.
class LogTest : public ::testing::Test {
protected:
  LogTest()
      : FClock(EncodeDateTime(2015, 2, 12, 7, 47, 41, 123)), FScoped(FClock), FLogs(FTmp.Path()) {
    FLogs.SetViewHost(&FHost);
  }
  // Day folders are named DD_MM_YY, e.g. 12_02_15 for the fixture's date.
  QString DayFile(const QString& day, const QString& name) const {
    return FTmp.Path() + "/logs/" + day + "/" + name + ".log";
  }
  // The current clock's file stamp as UTF-8, for building expected file contents.
  QByteArray Stamp() const { return LogFileStamp(FClock.Now()).toUtf8(); }

  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  TRecordingLogHost FHost;
  TLogs FLogs;
};

// A record is the stamp, the message unchanged (including its inner LF), then CR LF. The text is
// UTF-8 without a BOM, so ü is the two bytes C3 BC.
TEST_F(LogTest, RecordIsStampTextAndCrLfInUtf8WithoutBom) {
  FLogs.Log(QString::fromUtf8("Zürich\nsecond line"), {"General"});
  const QByteArray expected = "[12-" + Month(2).toUtf8() + "-2015 07:47:41.123] " +
                              QByteArray("Z\xC3\xBCrich\nsecond line\r\n");
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "General")), expected);
  // A second record is appended to the same file.
  FClock.Advance(1000);
  FLogs.Log("next", {"General"});
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "General")), expected + Stamp() + "next\r\n");
}

// Every part is zero-padded, e.g. 7 ms becomes 007.
TEST_F(LogTest, StampPadsEveryPart) {
  EXPECT_EQ(LogFileStamp(EncodeDateTime(2009, 11, 3, 4, 5, 6, 7)),
            "[03-" + Month(11) + "-2009 04:05:06.007] ");
}

// A leading underscore names the section without it and writes to the file but not to the view,
// though the caption keeps the underscore. A later plain call for the same name reuses that
// section and shows its line.
TEST_F(LogTest, UnderscoreChannelFirstMakesTheSectionWithEmptyView) {
  FLogs.Log("trace", {"_GSM In"});
  ASSERT_EQ(FLogs.Sections().size(), 1u);
  EXPECT_EQ(FLogs.Sections()[0]->name, "GSM In");
  EXPECT_EQ(FHost.Captions, QStringList{"_GSM In"});
  EXPECT_TRUE(FHost.View(0)->Lines.isEmpty());
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "GSM In")), Stamp() + "trace\r\n");

  FLogs.Log("status", {"GSM In"});
  ASSERT_EQ(FLogs.Sections().size(), 1u);
  ASSERT_EQ(FHost.View(0)->Lines.size(), 1);
  EXPECT_TRUE(FHost.View(0)->Lines[0].endsWith("] status"));
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "GSM In")), Stamp() + "trace\r\n" + Stamp() + "status\r\n");
}

// Names are matched without regard to case. The first spelling names both the caption and the
// file. "_Smtp" still writes to the file but adds no view line, so the view has 2 lines against 3
// in the file.
TEST_F(LogTest, NamesDifferingInCaseShareSectionAndFile) {
  FLogs.Log("one", {"smtp"});
  FLogs.Log("two", {"SMTP"});
  FLogs.Log("three", {"_Smtp"});
  ASSERT_EQ(FLogs.Sections().size(), 1u);
  EXPECT_EQ(FHost.Captions, QStringList{"smtp"});
  EXPECT_EQ(FHost.View(0)->Lines.size(), 2);
  EXPECT_EQ(QDir(FTmp.Path() + "/logs/12_02_15").entryList(QDir::Files), QStringList{"smtp.log"});
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "smtp")),
            Stamp() + "one\r\n" + Stamp() + "two\r\n" + Stamp() + "three\r\n");
}

// The view stamp is replaced by "T", while files keep the real stamp. Sections are created in the
// order of the channel list.
TEST_F(LogTest, MessageGoesToEveryChannelInOrder) {
  FLogs.SetViewStamp([](TDateTime) { return QString("T"); });
  FLogs.Log("Forced Refresh", {"AUTH", "General"});
  ASSERT_EQ(FLogs.Sections().size(), 2u);
  EXPECT_EQ(FHost.Captions, (QStringList{"AUTH", "General"}));
  EXPECT_EQ(FHost.View(0)->Lines, QStringList{"[T] Forced Refresh"});
  EXPECT_EQ(FHost.View(1)->Lines, QStringList{"[T] Forced Refresh"});
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "AUTH")), Stamp() + "Forced Refresh\r\n");
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "General")), Stamp() + "Forced Refresh\r\n");
}

TEST_F(LogTest, ViewKeepsAtMostOneHundredAndOneLines) {
  struct Case {
    int lines, kept, first;
  };
  const Case cases[] = {{100, 100, 1}, {101, 101, 1}, {102, 101, 2}, {250, 101, 150}};
  for (const Case& c : cases) {
    TRecordingLogHost host;
    TLogs logs(FTmp.Path());
    logs.SetViewHost(&host);
    logs.SetViewStamp([](TDateTime) { return QString(); });
    for (int i = 1; i <= c.lines; ++i) logs.Log(QString::number(i), {"View"});
    ASSERT_EQ(host.View(0)->Lines.size(), c.kept) << c.lines;
    EXPECT_EQ(host.View(0)->Lines.first(), "[] " + QString::number(c.first)) << c.lines;
    EXPECT_EQ(host.View(0)->Lines.last(), "[] " + QString::number(c.lines)) << c.lines;
  }
}

// 23:59:59.900 plus 200 ms is 00:00:00.100 on the next day, so the record goes to 01_01_16 and the
// old file is released. Opening a TLogFile on a file still held throws ELogFileError.
TEST_F(LogTest, MidnightStartsNewFileAndClosesThePrevious) {
  FClock.SetNow(EncodeDateTime(2015, 12, 31, 23, 59, 59, 900));
  FLogs.Log("old year", {"General"});
  FClock.Advance(200);
  FLogs.Log("new year", {"General"});
  EXPECT_EQ(ReadAll(DayFile("31_12_15", "General")),
            "[31-" + Month(12).toUtf8() + "-2015 23:59:59.900] old year\r\n");
  EXPECT_EQ(ReadAll(DayFile("01_01_16", "General")),
            "[01-" + Month(1).toUtf8() + "-2016 00:00:00.100] new year\r\n");
  EXPECT_EQ(FLogs.Sections()[0]->f->FileName(), DayFile("01_01_16", "General"));
  // The old file is free again: another writer may take it.
  EXPECT_NO_THROW(TLogFile(DayFile("31_12_15", "General")));
  EXPECT_THROW(TLogFile(DayFile("01_01_16", "General")), ELogFileError);
}

// With B's file held by the outsider, Log throws at B. By then A has been written and B's view
// line added. C's section and file are never created, so only two sections exist.
TEST_F(LogTest, FileHeldByAnotherWriterEndsTheCall) {
  FLogs.Log("first", {"B"});
  FLogs.CloseAll("closed");  // free B's file so that an outsider can take it
  TLogs logs(FTmp.Path());
  TRecordingLogHost host;
  logs.SetViewHost(&host);
  TLogFile outsider(DayFile("12_02_15", "B"));
  EXPECT_THROW(logs.Log("m", {"A", "B", "C"}), ELogFileError);
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "A")), Stamp() + "m\r\n");
  // B's view already had the line; C was never reached.
  ASSERT_EQ(logs.Sections().size(), 2u);
  EXPECT_EQ(host.View(1)->Lines.size(), 1);
  EXPECT_FALSE(QFile::exists(DayFile("12_02_15", "C")));
}

// A plain file named logs blocks the day folder, so GetDayFolder returns empty. Log still shows
// the line, leaves the section without a file and does not throw.
TEST_F(LogTest, NoDayFolderStillShowsTheLine) {
  QFile blocker(FTmp.File("logs"));  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_NO_THROW(FLogs.Log("nowhere", {"General"}));
  EXPECT_EQ(FHost.View(0)->Lines.size(), 1);
  EXPECT_EQ(FLogs.Sections()[0]->f, nullptr);
  EXPECT_EQ(GetDayFolder(FTmp.Path(), "logs/"), QString());
}

// CloseAll logs the message under each section's plain name, so even the underscore channel's view
// shows it. Then every file is closed and can be opened by another writer.
TEST_F(LogTest, CloseAllWritesToEverySectionByNameAndClosesFiles) {
  FLogs.Log("a", {"General"});
  FLogs.Log("b", {"_POP3 Pri"});
  FLogs.CloseAll("Program Closed");
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "General")),
            Stamp() + "a\r\n" + Stamp() + "Program Closed\r\n");
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "POP3 Pri")),
            Stamp() + "b\r\n" + Stamp() + "Program Closed\r\n");
  // Logged by name: the line shows in the views too.
  EXPECT_EQ(FHost.View(1)->Lines.size(), 1);
  for (const auto& s : FLogs.Sections()) EXPECT_EQ(s->f, nullptr);
  EXPECT_NO_THROW(TLogFile(DayFile("12_02_15", "General")));
}

// The traffic text already ends in CR LF, and the record adds another, hence the doubled CR LF.
// The channel gets an underscore, so the view stays empty.
TEST_F(LogTest, TrafficTraceOfAInCrLf) {
  LogTraffic(FLogs, "GSM In", QByteArray("\x41\x0D\x0A"), true);
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "GSM In")), Stamp() + "<<<41 0d 0a \r\n<<<[A\r\n]\r\n\r\n");
  EXPECT_EQ(FHost.Captions, QStringList{"_GSM In"});
  EXPECT_TRUE(FHost.View(0)->Lines.isEmpty());
}

// Each byte is written as two hex digits plus a space, then the raw text in brackets. "<<<" marks
// incoming traffic and ">>>" outgoing. Each byte maps to the character of the same code, e.g. 0xff
// to QChar(0xff).
TEST_F(LogTest, TrafficTraceText) {
  struct Case {
    QByteArray data;
    bool incoming;
    QString text;
  };
  const Case cases[] = {
      {QByteArray(), false, ">>>\r\n>>>[]\r\n"},
      {QByteArray("AT\r", 3), false, ">>>41 54 0d \r\n>>>[AT\r]\r\n"},
      {QByteArray("\x00\xff\xe9", 3), true,
       QString("<<<00 ff e9 \r\n<<<[") + QChar(0) + QChar(0xff) + QChar(0xe9) + "]\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrafficTraceText(c.data, c.incoming), c.text);
}

// An empty device name logs to the "RAW" channel.
TEST_F(LogTest, TrafficOfUnknownDeviceGoesToRaw) {
  LogTraffic(FLogs, QString(), QByteArray("x"), false);
  EXPECT_EQ(FLogs.Sections()[0]->name, "RAW");
  EXPECT_TRUE(QFile::exists(DayFile("12_02_15", "RAW")));
}

// Every call writes "State Res:" or "State Req:" plus the state. Only a non-empty text adds a
// second line, "<<<" for a response and ">>>" for a request, so the empty QUIT writes a single
// line.
TEST_F(LogTest, SmtpCommandTrace) {
  LogSMTPCommand(FLogs, "250 OK", true, "MAIL");
  LogSMTPCommand(FLogs, "", false, "QUIT");
  LogSMTPCommand(FLogs, "DATA", false, "DATA");
  const QByteArray s = Stamp();
  EXPECT_EQ(ReadAll(DayFile("12_02_15", "SMTP")), s + "State Res:MAIL\r\n" + s + "<<<250 OK\r\n" +
                                                      s + "State Req:QUIT\r\n" + s +
                                                      "State Req:DATA\r\n" + s + ">>>DATA\r\n");
}

// The folder is base, plus sub, plus DD_MM_YY/, with missing parents created. A base with or
// without a trailing slash yields the same path.
TEST(DayFolder, FormatsDateAndCreatesParents) {
  TTempDir tmp;
  TManualClock clock(EncodeDateTime(2007, 3, 4, 12, 0, 0));
  TScopedClock scoped(clock);
  const QString f = GetDayFolder(tmp.Path() + "/", "messages/");
  EXPECT_EQ(f, tmp.Path() + "/messages/04_03_07/");
  EXPECT_TRUE(QDir(f).exists());
  EXPECT_EQ(GetDayFolder(tmp.Path(), "messages/"), f);  // existing folder, same answer
}

}  // namespace
