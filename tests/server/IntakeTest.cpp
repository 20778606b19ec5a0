// Intake through the server's handlers, with the real store: what the
// mailboxes and modems deliver is stored before it leaves its source.
#include "ServerRig.h"
#include "server/ServerIntake.h"
#include "server/util/Utils.h"

namespace {

// The blank line after the headers splits the mail. The stored headers are the block without its
// trailing CR LF, and the content starts at "SN100", which is the serial given to device 7 in
// SetUp.
const QString kEmail =
    "Return-Path: <rx100@station.test>\r\nSubject: Alarm\r\n\r\nSN100\r\n"
    "Date:12.02.15; Time:07:40:00\r\nReceiver reports LOW alarm on, frequency: 98.50 "
    "MHz!\r\n\r\nLevel 12\r\n";

// These are two +CMGL entries separated by CR LF; the first body holds a bare LF. Only the first
// sender's number matches device 7's GSM, so only its stored header gets the serial.
const QByteArray kTwoSMS =
    "+CMGL: 1,\"REC UNREAD\",\"+4917000001\",,\"15/02/12,07:40:00+04\",145,11\r\n"
    "ALARM:\nLow 1\r\n"
    "+CMGL: 2,\"REC UNREAD\",\"+4917999999\",,\"15/02/12,07:41:00+04\",145,5\r\n"
    "Hello";

class IntakeTest : public ServerRig {
protected:
  void SetUp() override {
    ServerRig::SetUp();
    // Wakes counts the store's notifications, so it rises only for a message actually stored,
    // never for a refused duplicate or a failed add.
    S->SetOnMessageStored([this] { ++Wakes; });
    // Device 7's serial and number are what the SMS intake looks up by sender, and what the serial
    // check in the mail content matches.
    TDev* d = S->DMgr.AddDevice(7);
    d->SERIAL = "SN100";
    d->GSM = "+4917000001";
  }

  // Builds a POP3 message whose length is its UTF-8 byte count and passes it to the handler. It
  // returns the handler's canDelete flag: true lets the mail be removed from the mailbox, false
  // leaves it there for the next check.
  bool NewEmail(TDevPop3* box, int num, const QString& text) {
    TPop3MSG m;
    m.num = num;
    m.len = static_cast<int32_t>(text.toUtf8().size());
    m.msg = text;
    bool canDelete = false;
    S->POP3NewMessage(box, &m, canDelete);
    return canDelete;
  }

  // Plays a modem answer to a command with the given UID and type. The data is the answer body and
  // res the final result line. An empty res stands for an unsolicited line, as in
  // ALineTheModemSendsOnItsOwnIsOnlyTraced.
  void Answer(TDevGSM* modem, int32_t uid, TGSMCommandType ct, const QByteArray& cmd,
              const QByteArray& data, const QByteArray& res = "OK") {
    TGSMCommand c;
    c.UID = uid;
    c.CT = ct;
    c.Data = cmd;
    TGSMFrame f;
    f.data = data;
    f.res = res;
    S->GSMMessage(modem, &f, &c);
  }
  // A ctSYS command with no frame is how queued markers arrive; StatusAnswersAndMarkers uses the
  // UIDs -1000, -1001 and -1002.
  void Marker(TDevGSM* modem, int32_t uid) {
    TGSMCommand c;
    c.UID = uid;
    c.CT = ctSYS;
    S->GSMMessage(modem, nullptr, &c);
  }
  // The listing answer always carries UID 3 and the +CMGL="ALL" command.
  void List(TDevGSM* modem, const QByteArray& data) {
    Answer(modem, 3, ctREQ, "+CMGL=\"ALL\"", data);
  }

  int Wakes = 0;
};

// A duplicate is still reported as deletable, so each mailbox drops its copy. Only one row and one
// file exist, and the file name starts with the row's ID and "E".
TEST_F(IntakeTest, AnEmailIsStoredFiledAndDeletedAndItsDuplicateOnlyDeleted) {
  EXPECT_TRUE(NewEmail(S->POP31.get(), 3, kEmail));
  FClock.Advance(1000);
  // The same mail again (from the other mailbox): refused by the store, no
  // file, but removed all the same.
  EXPECT_TRUE(NewEmail(S->POP32.get(), 5, kEmail));

  const auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MTYPE, mtEmail);
  EXPECT_EQ(rows[0].MSTATUS, msNew);
  EXPECT_EQ(rows[0].MHEADERS, "Return-Path: <rx100@station.test>\r\nSubject: Alarm");
  EXPECT_TRUE(rows[0].MCONTENT.startsWith("SN100\r\nDate:12.02.15"));
  EXPECT_EQ(Wakes, 1);

  EXPECT_EQ(SavedFiles(), QStringList{QString("%1_E_12022015_074741_123.txt").arg(rows[0].ID)});
  EXPECT_EQ(SavedFile(SavedFiles().value(0)), kEmail.toUtf8());

  EXPECT_EQ(LogLines("POP3 Pri"), QStringList{"Primary Email: New Email #3"});
  EXPECT_EQ(LogLines("POP3 Sec"), QStringList{"Primary Email: New Email #5"});
  EXPECT_EQ(FView.F_lbpop31Message.Text(),
            QString("#3 [%1]").arg(FormatByteSize(kEmail.toUtf8().size())));
  EXPECT_EQ(S->LastEmailCheck(), FClock.Now());
}

// With FailAdd set, the handler reports the mail as not deletable and files nothing. The warning
// goes both to "Warnings" and, as the second line, to the mailbox's own channel. Once FailAdd is
// cleared, the same message number is stored.
TEST_F(IntakeTest, AnEmailThatCannotBeStoredStaysInTheMailboxUntilTheNextCheck) {
  Store->FailAdd = true;
  EXPECT_FALSE(NewEmail(S->POP31.get(), 1, kEmail));
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(SavedFiles().isEmpty());
  EXPECT_EQ(Wakes, 0);
  const QStringList warnings = LogLines("Warnings");
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("POP3 Pri: message not stored, left at its source: "))
      << warnings[0].toStdString();
  EXPECT_TRUE(warnings[0].endsWith("disk full"));
  EXPECT_EQ(LogLines("POP3 Pri").value(1), warnings[0]);

  Store->FailAdd = false;
  EXPECT_TRUE(NewEmail(S->POP31.get(), 1, kEmail));
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(Wakes, 1);
}

// An SMS header is the timestamp, a comma, then the serial found by sender number, which is empty
// for an unknown sender. The content is the sender, CR LF, then the body. The filed copy is the
// serial line followed by the raw listing entry.
TEST_F(IntakeTest, TwoListedSMSAreStoredWithTheDevicesSerialFiledAndDeleted) {
  List(S->GSMin.get(), kTwoSMS);

  const auto rows = Stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].MTYPE, mtSMS);
  EXPECT_EQ(rows[0].MHEADERS, "15/02/12,07:40:00+04,SN100");
  EXPECT_EQ(rows[0].MCONTENT, "+4917000001\r\nALARM:\nLow 1");
  EXPECT_EQ(rows[1].MHEADERS, "15/02/12,07:41:00+04,");
  EXPECT_EQ(rows[1].MCONTENT, "+4917999999\r\nHello");
  EXPECT_EQ(Wakes, 2);

  const QStringList files = SavedFiles();
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(files[0], QString("%1_S_12022015_074741_123_In.txt").arg(rows[0].ID));
  EXPECT_EQ(SavedFile(files[0]),
            "SN100\r\n+CMGL: 1,\"REC "
            "UNREAD\",\"+4917000001\",,\"15/02/12,07:40:00+04\",145,11\r\nALARM:\nLow 1");
  EXPECT_TRUE(SavedFile(files[1]).startsWith("+CMGL: 2,"));

  EXPECT_EQ(FView.F_lbSMSIncIn.Text(), "SMS IN: 2");
  EXPECT_EQ(LogLines("GSM In").filter("New SMS"),
            (QStringList{"GSM In: New SMS #1", "GSM In: New SMS #2"}));
  const QStringList trace = LogLines("GSM In");
  EXPECT_EQ(trace.value(0), "REQ[REQ,3]:+CMGL=\"ALL\"");
  // The first traced response line is the first line of the raw data, up to its CR LF.
  EXPECT_EQ(trace.value(1), "RESPD:" + QString::fromLatin1(kTwoSMS.left(kTwoSMS.indexOf("\r\n"))));
  EXPECT_TRUE(trace.contains("RESPC:OK"));
  EXPECT_EQ(FView.F_lbLastStatIn.Text(), "OK");
}

// The same entry is listed twice, with only the device directory changing in between. The second
// listing adds the serial to the header, and the store keeps both rows.
TEST_F(IntakeTest, AnSMSListedBeforeAndAfterTheDirectoryIsKnownIsTwoMessages) {
  S->DMgr.Clear();
  List(S->GSMin.get(), kTwoSMS.left(kTwoSMS.indexOf("+CMGL: 2")));
  TDev* d = S->DMgr.AddDevice(7);
  d->SERIAL = "SN100";
  d->GSM = "+4917000001";
  List(S->GSMin.get(), kTwoSMS.left(kTwoSMS.indexOf("+CMGL: 2")));
  EXPECT_EQ(Stored().size(), 2u);
}

// A listing on the outgoing modem is filed with ID 0 and an "_Out" suffix. It never reaches the
// store, so no wake occurs. Its counter label still reads "SMS IN".
TEST_F(IntakeTest, AnSMSOnGSMOutIsFiledButNeverStored) {
  List(S->GSMout.get(), kTwoSMS.mid(kTwoSMS.indexOf("+CMGL: 2")));
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(Wakes, 0);
  EXPECT_EQ(SavedFiles(), QStringList{"0_S_12022015_074741_123_Out.txt"});
  EXPECT_EQ(LogLines("GSM Out").filter("New SMS"), QStringList{"GSM Out: New SMS #2"});
  EXPECT_EQ(FView.F_lbSMSIncOut.Text(), "SMS IN: 1");
}

// An entry whose header holds only the status field is not stored, and it produces exactly one
// warning.
TEST_F(IntakeTest, AnEntryWithoutIndexStaysOnTheModem) {
  List(S->GSMin.get(), "+CMGL: 3,\"REC READ\"\r\nALARM:\nLow");
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(LogLines("Warnings").size(), 1);
}

TEST_F(IntakeTest, ALineTheModemSendsOnItsOwnIsOnlyTraced) {
  // Unsolicited lines come with the last command but without a final result.
  FView.F_lbSMSIncIn.SetText("SMS IN: 7");
  // An empty result marks the line as unsolicited, so the listing counter set just above must stay
  // untouched.
  Answer(S->GSMin.get(), 3, ctREQ, "+CMGL=\"ALL\"", "+CMTI: \"SM\",3", "");
  EXPECT_EQ(FView.F_lbSMSIncIn.Text(), "SMS IN: 7");
  EXPECT_TRUE(LogLines("GSM In").contains("RESPD:+CMTI: \"SM\",3"));
}

// +COPS needs at least three comma parts, and the label shows the third. +CIMI is trimmed.
// Manufacturer, model and revision are logged even when the result is ERROR.
TEST_F(IntakeTest, StatusAnswersAndMarkers) {
  TDevGSM* in = S->GSMin.get();
  TDevGSM* out = S->GSMout.get();
  Answer(in, 1, ctREQ, "+COPS?", "+COPS: 0,0,\"Test Network\"");
  EXPECT_EQ(FView.F_lbOperi.Text(), "Operator: \"Test Network\"");
  Answer(in, 1, ctREQ, "+COPS?", "+COPS: 0");  // too few parts: unchanged
  EXPECT_EQ(FView.F_lbOperi.Text(), "Operator: \"Test Network\"");
  Answer(out, 5, ctREQ, "+CIMI", " 001010123456789 ");
  EXPECT_EQ(FView.F_lbIMSIo.Text(), "IMSI: 001010123456789");
  Answer(in, 7, ctREQ, "+GMI", "Maker");
  Answer(in, 8, ctREQ, "+GMM", "Model X", "ERROR");
  Answer(in, 9, ctREQ, "+GMR", "1.0");
  EXPECT_EQ(LogLines("GSM In").filter("GSM In: "),
            (QStringList{"GSM In: Manufacturer: Maker", "GSM In: Model: Model X",
                         "GSM In: Revision: 1.0"}));

  // Signal: 99 or no number fills the gauge in red; a reading is green.
  struct {
    const char* answer;
    int str, ber;
    bool strRed, berRed;
    const char* strText;
  } signal[] = {{"+CSQ: 20,0", 20, 0, false, false, "20"},
                {"+CSQ: 99,99", 31, 7, true, true, "99"},
                {"+CSQ: x,3", 31, 3, true, false, "99"}};
  // A strength of 99 or a non-number sets the strength gauge to 31 in red with the text "99". A
  // BER of 99 gives 7 in red, while a BER of 3 stays 3 and green.
  for (const auto& c : signal) {
    SCOPED_TRACE(c.answer);
    Answer(in, 4, ctREQ, "+CSQ", c.answer);
    EXPECT_EQ(FView.F_ggSTRi.Value(), c.str);
    EXPECT_EQ(FView.F_ggBERi.Value(), c.ber);
    EXPECT_EQ(FView.F_ggSTRi.Alert(), c.strRed);
    EXPECT_EQ(FView.F_ggBERi.Alert(), c.berRed);
    EXPECT_EQ(FView.F_lbStrI.Text(), c.strText);
  }

  // Each marker clears only its own flag: -1002 clears SMSListSent and -1001 clears StatusSent.
  // -1000 sets Initialized for that modem alone, lights its indicator, and traces the frameless
  // answer as "RESP:nil".
  S->GSMInStat.SMSListSent = S->GSMInStat.StatusSent = true;
  Marker(in, -1002);
  EXPECT_FALSE(S->GSMInStat.SMSListSent);
  EXPECT_TRUE(S->GSMInStat.StatusSent);
  Marker(in, -1001);
  EXPECT_FALSE(S->GSMInStat.StatusSent);
  EXPECT_FALSE(S->GSMOutStat.Initialized);
  Marker(out, -1000);
  EXPECT_TRUE(S->GSMOutStat.Initialized);
  EXPECT_TRUE(FView.F_diInitO.IsOn());
  EXPECT_EQ(FView.F_lbInitO.Text(), "Initialized");
  EXPECT_FALSE(S->GSMInStat.Initialized);
  EXPECT_TRUE(LogLines("GSM Out").contains("REQ[SYS,-1000]:"));
  EXPECT_TRUE(LogLines("GSM Out").contains("RESP:nil"));
}

}  // namespace
