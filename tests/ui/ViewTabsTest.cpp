// The Message View and Statistic tabs and the test SMS in the window,
// offscreen, over a store prepared before start-up.
#include <gtest/gtest.h>

#include <QDir>

#include "server/util/Clock.h"
#include "store/DBMFB.h"
#include "support/TempDir.h"
#include "ui/MainForm.h"
#include "ui/ViewTabs.h"

namespace {

// Three messages are written to a fresh store and closed before the window is built over the same
// folder; the clock is fixed at 12 February 2015 07:47:41.123.
class ViewTabsTest : public ::testing::Test {
protected:
  // FClock is declared before FScoped, so it exists when FScoped is built from it; the fixed time
  // sets the default dates and the report file name.
  ViewTabsTest() : FClock(EncodeDateTime(2015, 2, 12, 7, 47, 41, 123)), FScoped(FClock) {}

  void SetUp() override {
    {
      // The store lives in its own block so it goes out of scope before the form opens that
      // folder.
      TDBMFB store(FTmp.Path());
      store.OpenDB();
      ASSERT_TRUE(store.Compatible());
      const struct {
        TAMessageType type;
        int day;
      } msgs[] = {{mtSMS, 10}, {mtEmail, 11}, {mtEmail, 12}};
      for (const auto& d : msgs) {
        TCustomMessage m(d.type);
        m.SetHeaders("Subject: alarm");
        m.SetContent(QString("SN%1\nline").arg(d.day));
        m.CalcUID();
        m.DCR = EncodeDateTime(2015, 2, d.day, 6, 0, 0);
        store.AddMessage(&m);
        // ID is read after AddMessage, which assigns it; FIds[i] then matches day 10 + i.
        FIds.push_back(m.ID);
      }
      // uid-a is recorded under two names, and message 1 went to both users.
      store.AddHistory("uid-a", "Anna", FIds[0]);
      store.AddHistory("uid-a", "Anna K", FIds[1]);
      store.AddHistory("uid-b", "Bert", FIds[1]);
    }
    FForm = std::make_unique<TMainForm>(FTmp.Path());
    FForm->Server().SetAutoStartHandler([](const QString&, bool) {});
    // Message texts are collected rather than shown, so a test can count them.
    FForm->SetMessageHook([this](const QString& text, TMsgDlgType) { FMessages << text; });
    // Opened paths are recorded, and the return value follows FOpenerWorks, so a test can make
    // opening fail.
    FForm->ViewTabs->SetOpener([this](const QString& path) {
      FOpened << path;
      return FOpenerWorks;
    });
    FForm->Init();
    FForm->PostInit();
  }
  void TearDown() override { FForm.reset(); }

  // Selects the entry whose item data equals the type value.
  void SelectType(int value) {
    FForm->cbMsgType->setCurrentIndex(FForm->cbMsgType->findData(value));
  }
  QString Count() const { return FForm->lbMsgCount->text(); }

  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  std::unique_ptr<TMainForm> FForm;
  std::vector<int32_t> FIds;
  QStringList FMessages;
  QStringList FOpened;
  bool FOpenerWorks = true;
};

TEST_F(ViewTabsTest, StartUpShowsTheNewestMessage) {
  EXPECT_EQ(FForm->cbMsgType->currentText(), "All");
  EXPECT_EQ(FForm->cbMsgType->count(), 5);
  EXPECT_EQ(FForm->cbMsgStatus->count(), 11);
  // The date boxes show 11 to 12 February, but all 3 messages are counted, so the range only
  // applies once its check boxes are ticked.
  EXPECT_EQ(FForm->dtpMsgDateFrom->date(), QDate(2015, 2, 11));
  EXPECT_EQ(FForm->dtpMsgDateTo->date(), QDate(2015, 2, 12));
  EXPECT_EQ(Count(), "Message Count: 3");
  // Row 2, the 12 February email, is the one selected at start-up.
  EXPECT_EQ(FForm->DBGridEh1->currentIndex().row(), 2);
  EXPECT_TRUE(FForm->memMsgView->toPlainText().startsWith(QString("ID:%1\n").arg(FIds[2])));
  EXPECT_TRUE(FForm->DBGridEh1->isColumnHidden(1));
  EXPECT_EQ(FForm->DBGridEh1->columnWidth(5), 120);
  EXPECT_EQ(FForm->DBGridEh1->model()->headerData(5, Qt::Horizontal).toString(), "Date Received");
  // Selecting another row shows it, with the users it went to.
  FForm->DBGridEh1->setCurrentIndex(FForm->DBGridEh1->model()->index(1, 0));
  EXPECT_TRUE(FForm->memMsgView->toPlainText().startsWith(QString("ID:%1\n").arg(FIds[1])));
  // The list names each recipient by the latest name stored; the user list shows uid-a by its
  // first name, "Anna".
  EXPECT_EQ(FForm->memMsgSentTo->toPlainText(), "Anna K\nBert");
  ASSERT_EQ(FForm->lbxUsers->count(), 2);
  EXPECT_EQ(FForm->lbxUsers->item(0)->text(), "Anna");
}

TEST_F(ViewTabsTest, ControlsRefilterAndFindID) {
  SelectType(mtEmail);
  EXPECT_EQ(Count(), "Message Count: 2");
  // Email filter: 11 and 12 February leave 2; a start of 12 February leaves 1; an end date of 10
  // February reverses the range to 10 to 12 February, so both emails are counted again.
  FForm->cbDateFrom->click();  // from 11 February on
  EXPECT_EQ(Count(), "Message Count: 2");
  FForm->dtpMsgDateFrom->setDate(QDate(2015, 2, 12));
  EXPECT_EQ(Count(), "Message Count: 1");
  FForm->cbDateTo->click();  // to 12 February as well: still that one day
  EXPECT_EQ(Count(), "Message Count: 1");
  FForm->dtpMsgDateTo->setDate(QDate(2015, 2, 10));  // reversed: 10 to 12
  EXPECT_EQ(Count(), "Message Count: 2");

  // An unknown ID leaves no rows, resets the type to All and clears both views.
  FForm->edSearchID->setValue(999);
  FForm->btnFindID->click();
  EXPECT_EQ(Count(), "Message Count: 0");
  EXPECT_EQ(FForm->cbMsgType->currentText(), "All");
  EXPECT_TRUE(FForm->memMsgView->toPlainText().isEmpty());
  EXPECT_TRUE(FForm->memMsgSentTo->toPlainText().isEmpty());
  FForm->edSearchID->setValue(FIds[0]);
  FForm->btnFindID->click();
  EXPECT_EQ(Count(), "Message Count: 1");
  EXPECT_EQ(FForm->memMsgSentTo->toPlainText(), "Anna");

  SelectType(mtSMS);
  // Refresh resets the type but keeps the 10 to 12 February range, so all 3 messages are counted.
  FForm->btnRefreshFilter->click();
  EXPECT_EQ(FForm->cbMsgType->currentText(), "All");
  EXPECT_EQ(Count(), "Message Count: 3");  // 10 to 12 February, any type
}

TEST_F(ViewTabsTest, StatisticAndViewSelectedMessage) {
  FForm->lbxUsers->setCurrentRow(0);
  emit FForm->lbxUsers->itemClicked(FForm->lbxUsers->item(0));
  EXPECT_EQ(FForm->memUser->toPlainText(),
            "Name(s): Anna; Anna K\nUID: uid-a\n"
            "Authentication Server not connected or no defined users.");
  // uid-a received the SMS and an email.
  EXPECT_EQ(FForm->lbTotals->text(), "Totals: SMS:1, Email:1, SMS Request:0");
  // Rebuilt, the list keeps the selected user and shows it again.
  FForm->lbxUsers->setCurrentRow(1);
  FForm->btnRefreshUsers->click();
  ASSERT_NE(FForm->lbxUsers->currentItem(), nullptr);
  EXPECT_EQ(FForm->lbxUsers->currentItem()->text(), "Bert");
  EXPECT_TRUE(FForm->memUser->toPlainText().startsWith("Name(s): Bert\nUID: uid-b\n"));
  FForm->lbxUsers->setCurrentRow(0);
  emit FForm->lbxUsers->itemClicked(FForm->lbxUsers->item(0));
  QAbstractItemModel* rows = FForm->dbgUserMessages->model();
  ASSERT_EQ(rows->rowCount(), 2);
  EXPECT_EQ(rows->headerData(2, Qt::Horizontal).toString(), "Date / Time Sent");
  const QModelIndex second = rows->index(1, 0);
  FForm->dbgUserMessages->setCurrentIndex(second);
  // Double-clicking a user's message switches to the Messages tab, copies its ID into the search
  // box and filters to that one message.
  emit FForm->dbgUserMessages->doubleClicked(second);
  EXPECT_EQ(FForm->pcMain->currentWidget(), FForm->tabMessages);
  EXPECT_EQ(static_cast<int>(FForm->edSearchID->value()), rows->data(second).toInt());
  EXPECT_EQ(Count(), "Message Count: 1");

  FForm->btnExportUserStatistic->click();
  ASSERT_EQ(FOpened.size(), 1);
  // The folder name and file name come from the fixed clock: 12_02_15 and 12022015_074741_123.
  EXPECT_TRUE(FOpened[0].endsWith("/reports/12_02_15/rep_12022015_074741_123.txt"));
  EXPECT_TRUE(QFile::exists(FOpened[0]));
}

TEST_F(ViewTabsTest, FolderButtonsAndNoDesktop) {
  // Both buttons open the current day's folder, named after the fixed clock.
  FForm->btnMsgFolder->click();
  FForm->btnLogFolder->click();
  ASSERT_EQ(FOpened.size(), 2);
  EXPECT_EQ(QDir(FOpened[0]).absolutePath(),
            QDir(FTmp.Path() + "/messages/12_02_15").absolutePath());
  EXPECT_EQ(QDir(FOpened[1]).absolutePath(), QDir(FTmp.Path() + "/logs/12_02_15").absolutePath());
  EXPECT_TRUE(FMessages.isEmpty());
  // A failing opener produces exactly one message instead of failing silently.
  FOpenerWorks = false;
  FForm->btnMsgFolder->click();
  ASSERT_EQ(FMessages.size(), 1);
  EXPECT_TRUE(FMessages[0].startsWith("No program is set up to open the folder"))
      << FMessages[0].toStdString();
}

TEST_F(ViewTabsTest, TestSMSBalloonAndNumberBox) {
  // A number without a leading "+" is rejected and left in the box; the accepted number is
  // cleared, and the balloon reports that both GSM sides are not initialised.
  FForm->edTestNumber->setText("12345");
  FForm->F_btnTestSMS.W->click();
  EXPECT_EQ(FForm->ViewTabs->BalloonTitle(), "Erroneous Input");
  EXPECT_EQ(FForm->edTestNumber->text(), "12345");
  FForm->edTestNumber->setText("+4917012345");
  FForm->F_btnTestSMS.W->click();
  EXPECT_EQ(FForm->ViewTabs->BalloonTitle(), "Status");
  EXPECT_EQ(FForm->ViewTabs->BalloonText(),
            "GSM IN not initialized!\r\nGSM OUT not initialized!\r\n");
  EXPECT_TRUE(FForm->edTestNumber->text().isEmpty());
}

}  // namespace
