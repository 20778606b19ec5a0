/*
 * Tests the main window, built over a temporary data folder with a manual clock fixed at
 * 07:47:41.123 on 12 Feb 2015. They check control names, texts and starting states; timers;
 * status-bar panels; the capped log views; menus, toolbar and tray commands; the rules for
 * closing; the maintenance layout; and the splash sequence. The fixture builds the form in its
 * constructor, replaces auto-start with a no-op and collects message-box texts instead of showing
 * them. Tests that need the started window call Start, which runs Init and then PostInit in that
 * order; the rest inspect the form as constructed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>

#include "server/util/Clock.h"
#include "server/util/Utils.h"
#include "support/TempDir.h"
#include "support/store/StoreFixtures.h"
#include "ui/MainForm.h"
#include "ui/MaintListDelegate.h"
#include "ui/Splash.h"

namespace {

class MainFormTest : public ::testing::Test {
protected:
  // Members are built in declaration order: FTmp, then FClock, then FScoped, which installs
  // FClock. So the form, created in the body, sees the folder and the fixed time.
  MainFormTest() : FClock(EncodeDateTime(2015, 2, 12, 7, 47, 41, 123)), FScoped(FClock) {
    FForm = std::make_unique<TMainForm>(FTmp.Path());
    // A no-op handler, so no test starts the server by itself.
    FForm->Server().SetAutoStartHandler([](const QString&, bool) {});
    // Texts land in FMessages, which MissingHelpFile and IncompatibleDatabaseClosesBeforeTheLoop
    // read.
    FForm->SetMessageHook([this](const QString& text, TMsgDlgType) { FMessages << text; });
  }
  // FMessages is declared after FForm, so it would be destroyed first. Resetting the form here
  // keeps the hook's captured this valid for anything reported during teardown.
  ~MainFormTest() override { FForm.reset(); }

  template <class T>
  T* Find(const char* name) const {
    // Searches the whole child tree by object name; returns null when no child of that name and
    // type exists.
    return FForm->findChild<T*>(name);
  }
  // The program's own order: PostInit expects Init to have run.
  void Start() {
    FForm->Init();
    FForm->PostInit();
  }

  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  std::unique_ptr<TMainForm> FForm;
  QStringList FMessages;
};

TEST_F(MainFormTest, WindowFrame) {
  // Size and font are set at construction; title, tray tip and visibility come only with Start.
  EXPECT_EQ(FForm->minimumSize(), QSize(800, 600));
  EXPECT_EQ(FForm->font().family(), "Tahoma");
  EXPECT_EQ(FForm->font().pointSize(), 8);
  Start();
  EXPECT_EQ(FForm->windowTitle(), "NV5200 Alarm Server - KOLM Systems Ltd.");
  EXPECT_EQ(FForm->CoolTrayIcon->toolTip(), "NV5200 Alarm Server");
  EXPECT_EQ(FForm->size(), QSize(800, 600));
  EXPECT_TRUE(FForm->isVisible());
}

TEST_F(MainFormTest, TabsInOrderWithDebugNeverVisible) {
  const QStringList captions{"Services", "Logs", "Message View", "Statistic", "Debug"};
  const QStringList names{"tabServices", "tabLogs", "tabMessages", "tabStatistic", "tabDebug"};
  ASSERT_EQ(FForm->pcMain->count(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(FForm->pcMain->tabText(i), captions[i]);
    EXPECT_EQ(FForm->pcMain->widget(i)->objectName(), names[i]);
  }
  // The tab counts as shown if either its tab-bar entry or its page widget is visible.
  auto debugVisible = [&] {
    return FForm->pcMain->isTabVisible(4) || FForm->tabDebug->isVisible();
  };
  EXPECT_FALSE(debugVisible());
  Start();
  EXPECT_FALSE(debugVisible());
  EXPECT_EQ(FForm->pcMain->currentIndex(), 0);
  // Walks tabs 0 to 3 only; selecting them must not reveal tab 4.
  for (int i = 0; i < 4; ++i) FForm->pcMain->setCurrentIndex(i);
  EXPECT_FALSE(debugVisible());
  EXPECT_TRUE(FForm->Memo1->toPlainText().isEmpty());
  EXPECT_TRUE(FForm->Memo2->toPlainText().isEmpty());
}

TEST_F(MainFormTest, ServicesTabInitialTexts) {
  struct Case {
    const char* name;
    const char* text;
  };
  // All of these are the texts right after construction, before Init.
  const Case labels[] = {
      {"lbSCStatus", "Unable to Connect to Server!"},
      {"lbAuthAfter", "Stopped"},
      {"lbPop31After", "Stopped"},
      {"lbSMTP", "Idle"},
      {"lbSMTPAfter", "Erroneous SMTP! 15 min Delay..."},
      {"lbMessengerStatus", "Idle"},
      {"lbMaint", "Idle"},
      {"lbStatusi", "Idle"},
      {"lbInitI", "Not Initialized"},
      {"lbLastStatIn", "N/A"},
      {"lbIMSIi", "IMSI:"},
      {"lbOperi", "Operator:"},
      {"lbStrI", "99"},
      {"lbBerI", "99"},
      {"lbQueueI", "99"},
      {"lbSMSIncIn", "SMS IN:"},
      {"lbSMSPendingIn", "SMS OUT:"},
      {"lbSMSAfter", "0"},
      {"lbStatuso", "Idle"},
      {"lbInitO", "Not Initialized"},
      {"lbLastStatOut", "N/A"},
      {"lbIMSIo", "IMSI:"},
      {"lbOpero", "Operator:"},
      {"lbStrO", "99"},
      {"lbBerO", "99"},
      {"lbQueueO", "99"},
      {"lbSMSIncOut", "SMS IN:"},
      {"lbSMSPendingOut", "SMS OUT:"},
      {"lbUsers", ""},
      {"lbMsgCount", "Messages Count:"},
      {"lbTotals", "Totals:"},
  };
  for (const Case& c : labels) {
    auto* l = Find<QLabel>(c.name);
    ASSERT_NE(l, nullptr) << c.name;
    EXPECT_EQ(l->text(), c.text) << c.name;
  }
  QStringList groups;
  // findChildren looks at any depth, and only membership is checked, not order.
  for (auto* g : FForm->tabServices->findChildren<QGroupBox*>()) groups << g->title();
  for (const char* g : {"Authentication Server", "POP3 Servers", "SMTP SERVER", "Messenger",
                        "Maintenance", "GSM IN", "GSM OUT"})
    EXPECT_TRUE(groups.contains(g)) << g;
  auto* number = Find<QLineEdit>("edTestNumber");
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->toolTip(), "+XXXNNNNNNNNN");
}

TEST_F(MainFormTest, EveryViewMemberIsItsNamedControl) {
// Each list macro expands CHECK once per control name. The view member's W pointer must be the
// very widget found under that name.
#define CHECK(n) EXPECT_EQ(FForm->F_##n.W, FForm->findChild<QWidget*>(#n)) << #n;
  NV5200_VIEW_LABELS(CHECK)
  NV5200_VIEW_LAMPS(CHECK)
  NV5200_VIEW_BUTTONS(CHECK)
  NV5200_VIEW_GAUGES(CHECK)
#undef CHECK
}

TEST_F(MainFormTest, LampsOffAndForceButtonsDisabledAtStart) {
  // Pass 0 checks the constructed form, and pass 1 repeats every check after Start. An ASSERT in
  // the macro ends the whole test.
  for (int pass = 0; pass < 2; ++pass) {
// Index 10 is what an off lamp shows (see LampShowsImageByItsOwnState); both the widget and the
// form's accessor must agree.
#define LAMP(n)                                                \
  {                                                            \
    auto* d = Find<TDualImage1>(#n);                           \
    ASSERT_NE(d, nullptr) << #n;                               \
    EXPECT_FALSE(d->IsOn()) << #n;                             \
    EXPECT_FALSE(FForm->n().IsOn()) << #n;                     \
    EXPECT_EQ(d->ImageIndex(), 10) << #n;                      \
    EXPECT_EQ(d->States(), &FForm->Images().ilStatuses) << #n; \
    EXPECT_EQ(d->size(), QSize(16, 16)) << #n;                 \
  }
    NV5200_VIEW_LAMPS(LAMP)
#undef LAMP
#define FORCE(n) EXPECT_FALSE(Find<QPushButton>(#n)->isEnabled()) << #n;
    NV5200_VIEW_FORCE_BUTTONS(FORCE)
#undef FORCE
    EXPECT_EQ(Find<QPushButton>("btnForceAuth")->text(), "Force Refresh");
    EXPECT_EQ(Find<QPushButton>("btnGSMInReconnect")->text(), "Reconnect");
    EXPECT_TRUE(Find<QPushButton>("btnDoMaintenance")->isEnabled());
    EXPECT_EQ(Find<QPushButton>("btnDoMaintenance")->text(), "Force Maintenance");
    EXPECT_TRUE(Find<QPushButton>("btnTestSMS")->isEnabled());
    if (pass == 0) Start();  // second pass: the same after start-up
  }
}

TEST_F(MainFormTest, LampShowsImageByItsOwnState) {
  TDualImage1* lamp = Find<TDualImage1>("diSC");
  const TImageList& st = FForm->Images().ilStatuses;
  FForm->diSC().SetOn(true);
  // An on lamp shows image 9.
  EXPECT_EQ(lamp->ImageIndex(), 9);
  // A lamp inside a disabled group keeps showing its own state.
  FForm->tabServices->setEnabled(false);
  EXPECT_TRUE(FForm->diSC().IsOn());
  FForm->tabServices->setEnabled(true);
  // Compares the centre pixel of the 16×16 lamp with the same pixel of the stored image, so the
  // painted picture follows the state, not the enabled look.
  EXPECT_EQ(lamp->grab().toImage().pixel(8, 8), st.Image(9).pixel(8, 8));
  FForm->diSC().SetOn(false);
  EXPECT_EQ(lamp->grab().toImage().pixel(8, 8), st.Image(10).pixel(8, 8));
  lamp->SetStates(nullptr);
  // With no image list the lamp takes a 30×30 size.
  EXPECT_EQ(lamp->size(), QSize(30, 30));
}

TEST_F(MainFormTest, Gauges) {
  struct Case {
    const char* name;
    int max;
  };
  // The in and out modems' gauges share the same maxima.
  for (const Case& c : {Case{"ggSTRi", 31}, Case{"ggBERi", 7}, Case{"ggQueueIn", 30},
                        Case{"ggSTRo", 31}, Case{"ggBERo", 7}, Case{"ggQueueOut", 30}}) {
    auto* g = Find<QProgressBar>(c.name);
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(g->minimum(), 0);
    EXPECT_EQ(g->maximum(), c.max) << c.name;
    EXPECT_FALSE(g->isTextVisible());
    EXPECT_TRUE(g->styleSheet().contains("lime"));
  }
}

TEST_F(MainFormTest, MessageViewAndStatisticControls) {
  struct Col {
    QString title;
    int width;
    bool hidden;
  };
  // MUID is hidden, so its width is never checked.
  const Col msgCols[] = {{"ID", 50, false},     {"MUID", 0, true},
                         {"Type", 70, false},   {"Status", 70, false},
                         {"Sender", 70, false}, {"Date Received", 120, false}};
  ASSERT_EQ(FForm->dsMessages->columnCount(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(FForm->dsMessages->headerData(i, Qt::Horizontal).toString(), msgCols[i].title);
    EXPECT_EQ(FForm->DBGridEh1->isColumnHidden(i), msgCols[i].hidden);
    if (!msgCols[i].hidden) {
      EXPECT_EQ(FForm->DBGridEh1->columnWidth(i), msgCols[i].width);
    }
  }
  EXPECT_EQ(FForm->DBGridEh1->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(FForm->DBGridEh1->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_TRUE(FForm->DBGridEh1->alternatingRowColors());
  EXPECT_TRUE(FForm->memMsgView->isReadOnly());
  EXPECT_EQ(FForm->memMsgView->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_TRUE(FForm->memMsgSentTo->isReadOnly());
  EXPECT_EQ(FForm->gbFilter->title(), "Filter");
  EXPECT_EQ(FForm->cbDateFrom->text(), "From");
  EXPECT_EQ(FForm->cbDateTo->text(), "To");
  EXPECT_EQ(FForm->edSearchID->minimum(), 1);
  // 4294967295 is 2^32 − 1, the largest unsigned 32-bit value.
  EXPECT_EQ(FForm->edSearchID->maximum(), 4294967295.0);
  EXPECT_EQ(FForm->edSearchID->decimals(), 0);
  EXPECT_EQ(FForm->btnFindID->text(), "Find ID");
  EXPECT_EQ(FForm->btnRefreshFilter->text(), "Refresh Filter");
  EXPECT_EQ(FForm->btnMsgFolder->text(), "Messages Folder");
  EXPECT_EQ(FForm->btnLogFolder->text(), "Logs Folder");

  const Col userCols[] = {
      {"Message ID", 80, false}, {"Type", 80, false}, {"Date / Time Sent", 200, false}};
  ASSERT_EQ(FForm->dsUserMessages->columnCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(FForm->dsUserMessages->headerData(i, Qt::Horizontal).toString(), userCols[i].title);
    EXPECT_EQ(FForm->dbgUserMessages->columnWidth(i), userCols[i].width);
  }
  EXPECT_FALSE(FForm->btnExportFullStatistic->isEnabled());
  EXPECT_TRUE(FForm->btnExportFullStatistic->isHidden());
  EXPECT_EQ(FForm->btnExportUserStatistic->text(), "Export User Statistic");
  EXPECT_EQ(FForm->btnViewSelectedMessage->text(), "View Selected Message");
  EXPECT_EQ(FForm->btnRefreshUsers->text(), "Refresh Users");
  EXPECT_TRUE(FForm->memUser->isReadOnly());
}

TEST_F(MainFormTest, TimersWaitForStartUp) {
  // Both timers tick every 1000 ms but stay off after construction and after Init; only PostInit
  // starts them.
  for (QTimer* t : {FForm->RefreshTimer, FForm->SMTPTimer}) {
    EXPECT_EQ(t->interval(), 1000);
    EXPECT_FALSE(t->isActive());
  }
  FForm->Init();
  EXPECT_FALSE(FForm->RefreshTimer->isActive());
  FForm->PostInit();
  EXPECT_TRUE(FForm->RefreshTimer->isActive());
  EXPECT_TRUE(FForm->SMTPTimer->isActive());
}

TEST_F(MainFormTest, StatusBarPanels) {
  TStatusBar1* bar = FForm->StatusBar1;
  EXPECT_EQ(bar->objectName(), "StatusBar1");
  // Widths before Start; after the first paint panel 2 is resized to its text.
  EXPECT_EQ(bar->PanelWidth(0), 200);
  EXPECT_EQ(bar->PanelWidth(1), 100);
  EXPECT_EQ(bar->PanelWidth(2), 50);
  Start();
  // Painting is what recomputes the widths, so the checks below need this call.
  bar->grab();  // paints, and the panels fit their texts
  EXPECT_EQ(bar->PanelText(1), "Ver: " + GetAppVersion());
  EXPECT_EQ(bar->PanelText(2), "Server Stopped");
  const QFontMetrics fm(bar->font());
  // Text advance plus 18 pixels; the three panels then fill the bar exactly.
  EXPECT_EQ(bar->PanelWidth(2), fm.horizontalAdvance("Server Stopped") + 18);
  EXPECT_EQ(bar->PanelWidth(0) + bar->PanelWidth(1) + bar->PanelWidth(2), bar->width());
  FForm->ServerStartExecute();
  // Started at 07:47:41 and advanced 5000 ms, so uptime reads 00:00:05; the clock's 123 ms do not
  // show.
  FClock.Advance(5000);
  EXPECT_EQ(bar->PanelText(2), "Server Started on 07:47:41, 12-02-2015, Uptime: 00:00:05");
  bar->showMessage("a hint");
  EXPECT_EQ(bar->PanelText(0), "a hint");
}

TEST_F(MainFormTest, LogTabsAndViewCap) {
  FForm->Init();
  TServer& s = FForm->Server();
  s.Log("trace", {"_GSM In"});
  s.Log("line", {"GSM In"});
  // Both calls leave a single tab, named after the first entry's tab name, and its memo shows only
  // the second line, stamped with the manual clock.
  ASSERT_EQ(FForm->pcLogs->count(), 1);
  EXPECT_EQ(FForm->pcLogs->tabText(0), "_GSM In");
  auto* memo = FForm->pcLogs->widget(0)->findChild<QPlainTextEdit*>();
  ASSERT_NE(memo, nullptr);
  EXPECT_TRUE(memo->isReadOnly());
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo->toPlainText(), "[07:47:41, 12-02-2015] line");
  // Adds 101 lines to "line" for 102 in all; the view keeps 101, so "line" is dropped and "2"
  // comes first.
  for (int i = 2; i <= 102; ++i) s.Log(QString::number(i), {"GSM In"});
  EXPECT_EQ(memo->document()->blockCount(), 101);
  EXPECT_TRUE(memo->document()->firstBlock().text().endsWith("] 2"));
  EXPECT_TRUE(memo->document()->lastBlock().text().endsWith("] 102"));
}

// Received messages are logged with their line breaks: the view stays capped.
TEST_F(MainFormTest, LogViewCappedForMessagesOfSeveralLines) {
  FForm->Init();
  // 300 entries of three lines each. The bound of 103 allows one three-line entry beyond 101
  // lines, and the newest entry must be kept whole.
  for (int i = 1; i <= 300; ++i)
    FForm->Server().Log(QString("mail %1\r\nFrom: a\r\nSubject: b").arg(i), {"POP3 Pri"});
  auto* memo = FForm->pcLogs->widget(0)->findChild<QPlainTextEdit*>();
  ASSERT_NE(memo, nullptr);
  EXPECT_LE(memo->document()->blockCount(), 103);
  EXPECT_TRUE(memo->document()->lastBlock().text().endsWith("Subject: b"));
  EXPECT_TRUE(memo->toPlainText().contains("] mail 300\n"));
}

TEST_F(MainFormTest, LogMemoDeletesItsOnlyLine) {
  // A bare edit with no form: deleting the only line must leave no empty line behind.
  QPlainTextEdit edit;
  TLogMemo memo(&edit);
  EXPECT_EQ(memo.LineCount(), 0);
  memo.AddLine("one");
  EXPECT_EQ(memo.LineCount(), 1);
  memo.DeleteFirstLine();
  EXPECT_EQ(memo.LineCount(), 0);
  memo.AddLine("a");
  memo.AddLine("b");
  memo.DeleteFirstLine();
  EXPECT_EQ(edit.toPlainText(), "b");
}

TEST_F(MainFormTest, CommandsMenusAndTray) {
  TActionsForm* a = FForm->ActionsForm;
  EXPECT_EQ(FForm->menuWidget(), a);
  // Separators appear as "-" so menu layouts compare as plain lists.
  auto texts = [](const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* x : actions) out << (x->isSeparator() ? "-" : x->text());
    return out;
  };
  EXPECT_EQ(texts(a->ActionMainMenuBar1->actions()),
            (QStringList{"Server", "&Settings", "&Help", "&Exit"}));
  EXPECT_EQ(texts(a->mnServer->actions()), QStringList{"Start Server"});
  EXPECT_EQ(texts(a->mnHelp->actions()), (QStringList{"&About", "&Help Contents"}));
  EXPECT_EQ(texts(a->ActionToolBar1->actions()),
            (QStringList{"Start Server", "-", "&Settings", "-", "&Help Contents", "&About", "-",
                         "&Exit"}));
  EXPECT_EQ(texts(FForm->popTray->actions()),
            (QStringList{"Restore", "-", "&Help Contents", "&About", "-", "&Exit"}));
  struct Img {
    QAction* action;
    int image;
  };
  for (const Img& i : {Img{a->_ac_Settings, 19}, Img{a->_ac_Exit, 112}, Img{a->_ac_Help, 56},
                       Img{a->_ac_About, 52}, Img{a->_ac_ServerStart, 108}})
    EXPECT_EQ(i.action->property("imageIndex").toInt(), i.image)
        << i.action->objectName().toStdString();
  // Restore is the only command checked to have no icon.
  EXPECT_TRUE(a->_ac_Restore->icon().isNull());

  Start();
  // Settings stays disabled until an editor is bound; binding it at 1030 enables the command.
  EXPECT_FALSE(a->_ac_Settings->isEnabled());  // no settings dialog bound
  // The editor changes a setting and reports acceptance, so running it shows in AppConfig.
  FForm->SetSettingsEditor([](TConfigData& c) {
    c.SMTP_Port = 2525;
    return true;
  });
  EXPECT_TRUE(a->_ac_Settings->isEnabled());
  // The menu bar's entry follows the command and runs it.
  QAction* menuSettings = a->findChild<QAction*>("_ac_Settings_menu");
  ASSERT_NE(menuSettings, nullptr);
  EXPECT_TRUE(menuSettings->isEnabled());
  menuSettings->trigger();
  EXPECT_EQ(FForm->Server().AppConfig.SMTP_Port, 2525);

  // Starting turns the command into Stop Server with image 104, also on the Server menu, and
  // blocks Settings in both places.
  a->_ac_ServerStart->trigger();
  EXPECT_TRUE(FForm->Server().Started());
  EXPECT_EQ(a->_ac_ServerStart->text(), "Stop Server");
  EXPECT_EQ(a->_ac_ServerStart->toolTip(), "Stop Server");
  EXPECT_EQ(a->_ac_ServerStart->property("imageIndex").toInt(), 104);
  EXPECT_EQ(a->mnServer->menuAction()->property("imageIndex").toInt(), 104);
  EXPECT_FALSE(a->_ac_Settings->isEnabled());
  EXPECT_FALSE(menuSettings->isEnabled());

  // Maintenance disables starting, stopping and exiting; Exit comes back when it ends.
  FForm->Server().SetUnderMaintenance(true);
  EXPECT_FALSE(a->_ac_ServerStart->isEnabled());
  EXPECT_FALSE(a->_ac_Exit->isEnabled());
  FForm->Server().SetUnderMaintenance(false);
  EXPECT_TRUE(a->_ac_Exit->isEnabled());
}

TEST_F(MainFormTest, ClosingRefusedUnderMaintenance) {
  Start();
  FForm->Server().SetUnderMaintenance(true);
  // close() returns false and the window stays up while maintenance runs.
  EXPECT_FALSE(FForm->close());
  EXPECT_TRUE(FForm->isVisible());
  EXPECT_FALSE(FForm->Closed());
  // A stop from the service manager waits for the maintenance to end.
  FForm->RequestClose();
  EXPECT_FALSE(FForm->Closed());
  FForm->Server().SetUnderMaintenance(false);
  // The deferred close is delivered through the event loop once maintenance ends, so events must
  // be processed before Closed turns true.
  QCoreApplication::processEvents();
  EXPECT_TRUE(FForm->Closed());
}

TEST_F(MainFormTest, MissingHelpFile) {
  ASSERT_FALSE(QFile::exists(TMainForm::HelpFilePath()));
  // The help path is named after the test executable, so it never exists here and the lookup fails
  // with a message.
  EXPECT_TRUE(TMainForm::HelpFilePath().endsWith("/test_ui.chm"));
  FForm->ActionsForm->_ac_Help->trigger();
  EXPECT_EQ(FMessages, QStringList{"Unable to locate Help file!"});
}

TEST_F(MainFormTest, IncompatibleDatabaseClosesBeforeTheLoop) {
  MakeIncompatibleDatabase(FTmp.Path() + "/conf/NV5200ALM.fdb");
  FForm->Init();
  // Init alone closes the form and reports kIncompatibleDBText through the hook.
  EXPECT_TRUE(FForm->Closed());
  EXPECT_TRUE(FMessages.contains(kIncompatibleDBText));
  FForm.reset();
  // Checked after the form is destroyed: exactly one file ends up in the backup folder.
  EXPECT_EQ(QDir(FTmp.Path() + "/backup").entryList(QDir::Files).size(), 1);
}

// The program's order: Init under the splash, the window shown and the splash
// hidden, PostInit, then the window hidden and torn down under the splash again.
TEST_F(MainFormTest, SplashOnlyWhileTheWindowIsAway) {
  TStartSplash splash(PaintAboutImage());
  // The fixture's form goes before a new one is built on the same folder with the splash; the
  // hooks are set again because they belonged to the old form.
  FForm.reset();
  FForm = std::make_unique<TMainForm>(FTmp.Path(), &splash);
  FForm->Server().SetAutoStartHandler([](const QString&, bool) {});
  FForm->SetMessageHook([this](const QString& text, TMsgDlgType) { FMessages << text; });

  FForm->Init();
  EXPECT_TRUE(splash.isVisible());
  // Init leaves its last step text on the splash and keeps the splash visible.
  EXPECT_EQ(splash.Text(), "Open Data Modules");
  FForm->show();
  splash.HideSplash(0);
  FForm->PostInit();
  EXPECT_EQ(splash.Text(), "Populate Settings");
  EXPECT_FALSE(splash.isVisible());

  FForm->hide();
  // Tearing down after hide brings the splash back with the closing step.
  FForm->CleanUp();
  EXPECT_TRUE(splash.isVisible());
  EXPECT_EQ(splash.Text(), "Close Data Modules");
  FForm.reset();
}

TEST(Splash, StartAndAboutTexts) {
  TStartSplash splash(PaintAboutImage());
  EXPECT_EQ(splash.Text(), "Starting...");
  EXPECT_EQ(splash.Y(), 240);
  EXPECT_EQ(splash.size(), PaintAboutImage().size());
  EXPECT_EQ(splash.lbVersion->text(), "Software Version: " + GetAppVersion());
  // The version label's bottom edge sits 10 pixels above the splash's bottom edge.
  EXPECT_EQ(splash.lbVersion->geometry().bottom() + 1, splash.height() - 10);
  EXPECT_TRUE(splash.windowFlags() & Qt::WindowStaysOnTopHint);

  TAboutBox about(nullptr, PaintAboutImage());
  EXPECT_EQ(about.btnOK->text(), "OK");
  EXPECT_TRUE(about.btnOK->isDefault());
  // OK keeps a 15-pixel margin to the right and bottom edges.
  EXPECT_EQ(about.width() - about.btnOK->geometry().right() - 1, 15);
  EXPECT_EQ(about.height() - about.btnOK->geometry().bottom() - 1, 15);
  EXPECT_EQ(about.lbVersion->x(), 10);
  about.show();
  about.reject();  // Escape closes it like OK
  // reject, as sent by Escape, still leaves the result Accepted.
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

// Run by hand to refresh the picture in docs/:
//   test_ui --gtest_also_run_disabled_tests --gtest_filter=*Screenshot*
TEST_F(MainFormTest, DISABLED_SaveScreenshot) {
  Start();
  FForm->Server().Log("Program Started", {"General"});
  QCoreApplication::processEvents();
  // Writes into the source tree's docs folder, which is why the test is disabled by default.
  const QString path = QString(NV5200_SOURCE_DIR) + "/docs/main-window.png";
  QDir().mkpath(QString(NV5200_SOURCE_DIR) + "/docs");
  ASSERT_TRUE(FForm->grab().save(path));
}

}  // namespace

namespace {

TEST_F(MainFormTest, MaintenanceHidesTabsAndListsItsSteps) {
  Start();
  // Tab 2 is selected so the test can show that it is selected again after maintenance.
  FForm->pcMain->setCurrentIndex(2);
  auto visibleTabs = [&] {
    QStringList out;
    for (int i = 0; i < FForm->pcMain->count(); ++i)
      if (FForm->pcMain->isTabVisible(i)) out << FForm->pcMain->tabText(i);
    return out;
  };
  // The maintenance layout leaves only Services visible and locks the menu bar and toolbar.
  FForm->SetMaintenanceLayout(true);
  EXPECT_EQ(visibleTabs(), QStringList{"Services"});
  EXPECT_FALSE(FForm->ActionsForm->ActionMainMenuBar1->isEnabled());
  EXPECT_FALSE(FForm->ActionsForm->ActionToolBar1->isEnabled());
  FForm->SetMaintenanceLayout(false);

  // "Force Maintenance" runs the whole procedure and leaves the window as it was.
  Find<QPushButton>("btnDoMaintenance")->click();
  EXPECT_EQ(visibleTabs(), (QStringList{"Services", "Logs", "Message View", "Statistic"}));
  EXPECT_EQ(FForm->pcMain->currentIndex(), 2);
  EXPECT_TRUE(FForm->ActionsForm->ActionMainMenuBar1->isEnabled());
  EXPECT_TRUE(FForm->ActionsForm->ActionToolBar1->isEnabled());
  EXPECT_TRUE(Find<QPushButton>("btnDoMaintenance")->isEnabled());

  auto* list = Find<QListWidget>("lbxMaint");
  ASSERT_EQ(list->count(), 6);
  const QStringList captions{"Stopping Services",  "Clean Outdated Messages",
                             "Backup Data Module", "Clean Data Module",
                             "Space Saved:",       "Maintenance Finished"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(list->item(i)->text(), captions[i]);
    // Once the procedure has finished, every step shows kMaintDone.
    EXPECT_EQ(list->item(i)->data(TMaintListDelegate::kStatusRole).toInt(), kMaintDone);
  }
  EXPECT_EQ(list->item(1)->data(TMaintListDelegate::kTextAfterRole).toString(), "(0)");
  // Lines as high as a status image and 4 pixels; image 10 while running, 9 when done.
  EXPECT_EQ(
      list->itemDelegate()->sizeHint(QStyleOptionViewItem(), list->model()->index(0, 0)).height(),
      20);
  EXPECT_EQ(TMaintListDelegate::ImageOf(kMaintRunning), 10);
  EXPECT_EQ(TMaintListDelegate::ImageOf(kMaintDone), 9);
  // The list must paint without failing after the run.
  EXPECT_FALSE(list->grab().isNull());
}

}  // namespace
