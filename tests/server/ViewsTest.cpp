// The server's side of the message view and statistics: the history users,
// the report export and the test SMS, headless.
#include <gtest/gtest.h>

#include <QFile>

#include "ServerRig.h"
#include "store/UserStatsModel.h"

namespace {

class ViewsTest : public ServerRig {
protected:
  // The report folder for the rig's fixed clock; ExportUserStatistic writes into it.
  QString Day() const { return FTmp.Path() + "/reports/12_02_15/"; }
};

TEST_F(ViewsTest, TestSMSBalloons) {
  // Taken once, because the clock does not move during the loop; each sent body ends with this
  // text.
  const QString now = S->FormatDateTime(FClock.Now());
  struct TCase {
    const char* name;
    const char* number;
    const char* permit;
    bool inReady, outReady;
    QString title, text;
  };
  const QString bad = "This is not a valid number!\r\nFormat:+XXXNNNNNNNNN";
  const TCase cases[] = {
      {"no plus", "4917012345", "", true, true, "Erroneous Input", bad},
      {"letters", "+49170abc", "", true, true, "Erroneous Input", bad},
      {"refused prefix", "+4917012345", "44", true, true, "Erroneous Input",
       "Only numbers starting with +44 are permited!"},
      {"no modem ready", "+4917012345", "49", false, false, "Status",
       "GSM IN not initialized!\r\nGSM OUT not initialized!\r\n"},
      {"both ready, prefix 49", "+4917012345", "49", true, true, "Status",
       "Test Message sent from GSM IN.\r\nTest Message sent from GSM OUT.\r\n"},
      {"only out, no prefix", "+4917012345", "", false, true, "Status",
       "GSM IN not initialized!\r\nTest Message sent from GSM OUT.\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // State carries over between cases, so each case sets the prefix and both ready flags afresh,
    // and the send counts are compared as changes from before the call.
    S->AppConfig.GSM_PERMIT.Set(QString(c.permit));
    S->GSMInStat.Initialized = c.inReady;
    S->GSMOutStat.Initialized = c.outReady;
    const uint32_t inBefore = S->GSMin->SMSCount(), outBefore = S->GSMout->SMSCount();
    const auto r = S->TestSMS(c.number);
    EXPECT_EQ(r.Title, c.title);
    EXPECT_EQ(r.Text, c.text);
    // Only a Status reply counts as accepted; an Erroneous Input reply sends nothing to either
    // modem.
    EXPECT_EQ(r.Accepted, c.title == "Status");
    const bool sent = c.title == "Status";
    // A modem that is not initialised gets nothing, so "no modem ready" is a Status reply with no
    // sends.
    EXPECT_EQ(S->GSMin->SMSCount() - inBefore, sent && c.inReady ? 1u : 0u);
    EXPECT_EQ(S->GSMout->SMSCount() - outBefore, sent && c.outReady ? 1u : 0u);
  }
  // What went to the modems, with the reference that has no history row.
  TSimpleSMS sms;
  ASSERT_TRUE(S->GSMin->PendingSMS(TServer::kTestSMSReference, sms));
  EXPECT_EQ(sms.Number, "+4917012345");
  // Bodies are Latin-1 and hold the modem's side, the sender's name and the send time.
  EXPECT_EQ(sms.Body, ("IN GSM\nTest Message From:\nNV5200 Alarm Server\n" + now).toLatin1());
  ASSERT_TRUE(S->GSMout->PendingSMS(TServer::kTestSMSReference, sms));
  EXPECT_EQ(sms.Body, ("OUT GSM\nTest Message From:\nNV5200 Alarm Server\n" + now).toLatin1());
  EXPECT_EQ(LogLines("GSM In"), QStringList({"Test SMS to +4917012345 from GSM In"}));
  // GSM Out sent in two cases and GSM In in one, hence two lines and one.
  EXPECT_EQ(LogLines("GSM Out"), QStringList({"Test SMS to +4917012345 from GSM Out",
                                              "Test SMS to +4917012345 from GSM Out"}));
  // Test messages add no history, so the user-message query stays empty.
  EXPECT_TRUE(S->DBM()->QueryUserMessages(QString()).empty());
}

// The user list follows the history: rebuilt whole, and kept up by the SMTP
// sender's confirmations.
TEST_F(ViewsTest, HistoryUsersFollowTheConfirmations) {
  TCustomMessage m(mtEmail);
  m.SetContent("SN0001\r\nalarm");
  m.CalcUID();
  S->DBM()->AddMessage(&m);
  S->DBM()->AddHistory("uid-a", "A", m.ID);
  S->RefreshHistoryUsers();
  // One email message with one history row gives exactly one user.
  ASSERT_EQ(S->UHMgr.Count(), 1);

  TsmtpMSG renamed, again, fresh;
  renamed.mID = again.mID = fresh.mID = m.ID;
  renamed.uUID = again.uUID = "uid-a";
  renamed.uName = "B";
  again.uName = "A";
  fresh.uUID = "uid-c";
  fresh.uName = "C";
  // Same UID with the new name B appends "B"; same UID with A adds nothing; a new UID becomes a
  // second user with ID 2.
  S->SMTPMessagesSent(S->SMTP.get(), {&renamed, &again, &fresh});
  ASSERT_EQ(S->UHMgr.Count(), 2);
  EXPECT_EQ(S->UHMgr.GetUser(0)->Name, "A; B");
  EXPECT_EQ(S->UHMgr.GetUser(1)->Name, "C");
  EXPECT_EQ(S->UHMgr.GetUser(1)->ID, 2);
  // Rebuilt from the store, the same list.
  S->RefreshHistoryUsers();
  ASSERT_EQ(S->UHMgr.Count(), 2);
  EXPECT_EQ(S->UHMgr.GetUser(0)->Name, "A; B");

  const QStringList info = S->ShowUserInfo(*S->UHMgr.GetUser(0));
  EXPECT_EQ(info, QStringList({"Name(s): A; B", "UID: uid-a",
                               "Authentication Server not connected or no defined users."}));
  EXPECT_EQ(TotalsText(S->UserStats()->Counts()), "Totals: SMS:0, Email:3, SMS Request:0");
}

TEST_F(ViewsTest, ExportedReportFileAndEncoding) {
  TCustomMessage m(mtSMS);
  m.SetContent("+4917000001\r\nalarm");
  m.CalcUID();
  S->DBM()->AddMessage(&m);
  S->DBM()->AddHistory("uid-j", "Jürgen", m.ID);
  S->RefreshHistoryUsers();
  TUser* u = S->UHMgr.GetUser(0);
  // A directory user with the matching UID supplies the GSM number shown in the report's server
  // data.
  TUser* dir = S->UMgr.AddUser(1);
  dir->UID = "uid-j";
  dir->GSM = "+4917000002";

  const QString path = S->ExportUserStatistic(*u);
  // The file name comes from the clock's date, time and milliseconds.
  EXPECT_EQ(path, Day() + "rep_12022015_074741_123.txt");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  // No UTF-8 byte order mark, and every line break is CRLF, including after the last line.
  EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
  EXPECT_TRUE(bytes.endsWith("\r\n"));
  EXPECT_EQ(bytes.count('\n'), bytes.count("\r\n"));
  const QStringList lines = QString::fromUtf8(bytes).split("\r\n");
  // Splitting on CRLF gives 14 parts, because the trailing CRLF adds an empty last part.
  ASSERT_EQ(lines.size(), 14);
  EXPECT_EQ(lines[0], "Statistic Exported at: " + S->FormatDateTime(FClock.Now()));
  EXPECT_EQ(lines.mid(1, 9),
            QStringList({"", "Name(s): Jürgen", "UID: uid-j",
                         "SERVER DATA FOLLOWS:", "Info: ", "GSM: +4917000002",
                         "Email: ", "Expire: " + S->FormatDateTime(0, true, false), ""}));
  // The message ID is right-aligned in nine characters, followed by the message's UID text.
  EXPECT_TRUE(lines[11].startsWith(QString("          SMS; %1; ").arg(m.ID, 9) + m.UIDS() + "; "));
  EXPECT_EQ(lines[12], "Totals: SMS:1, Email:0, SMS Request:0");
  // Non-ASCII names are written as UTF-8 bytes.
  EXPECT_TRUE(bytes.contains("Name(s): J\xC3\xBCrgen"));

  // No folder for the report: an error, and no file somewhere else.
  QDir(FTmp.Path()).rename("reports", "reports.away");
  QFile blocker(FTmp.Path() + "/reports");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // A file named reports stands where the folder should be, so the folder cannot be made; moving
  // the clock gives a file name different from the first export.
  FClock.Advance(1000);
  EXPECT_THROW(S->ExportUserStatistic(*u), std::exception);
}

}  // namespace
