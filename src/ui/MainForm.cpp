/*
 * Builds the server's main window: the actions strip, the status bar, five tabs of lamps, labels,
 * grids and memos, and a tray icon. It exposes these to a TServer through view methods such as
 * AddLogTab, ShowError and MaintListChanged. The constructor creates all widgets first, then the
 * server, and then wires the actions and the refresh timer so that server work runs inside
 * FServer->Guard. Closing asks the server through CloseQuery whenever a server exists, and
 * RequestClose keeps retrying from ActionsChanged. CleanUp, also run from the destructor, stops
 * the timers before releasing the server.
 */
#include "ui/MainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

#include "server/util/Utils.h"
#include "ui/MaintListDelegate.h"
#include "ui/UiUtils.h"

namespace {

const QString kCaption = "NV5200 Alarm Server";
const QString kMaker = "KOLM Systems Ltd.";

QLabel* Caption(const QString& text, QWidget* parent) { return new QLabel(text, parent); }

QPlainTextEdit* MakeMemo(const char* name, QWidget* parent, bool readOnly, bool wrap) {
  auto* m = new QPlainTextEdit(parent);
  m->setObjectName(name);
  m->setReadOnly(readOnly);
  // wrap chooses wrapping at the widget's width or no wrapping at all, as for the message
  // contents.
  m->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
  return m;
}

QTableView* MakeGrid(const char* name, QStandardItemModel* model, QWidget* parent) {
  auto* g = new QTableView(parent);
  g->setObjectName(name);
  g->setModel(model);
  // The grids only display data: no editing, whole rows selected one at a time, and compact
  // 18-pixel rows without row numbers.
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setAlternatingRowColors(true);
  g->verticalHeader()->setVisible(false);
  g->verticalHeader()->setDefaultSectionSize(18);
  return g;
}

// Columns of a grid: title, field name, width (0 = hidden).
struct TColumn {
  const char* title;
  const char* field;
  int width;
};

void SetColumns(QTableView* grid, QStandardItemModel* model, std::initializer_list<TColumn> cols) {
  // The column count is set first so that each header item below has a column to go to.
  model->setColumnCount(static_cast<int>(cols.size()));
  int i = 0;
  for (const TColumn& c : cols) {
    auto* item = new QStandardItem(c.title);
    // The field name is stored on the header item under Qt::UserRole, apart from the visible
    // title.
    item->setData(QString(c.field), Qt::UserRole);
    model->setHorizontalHeaderItem(i, item);
    // Width 0 hides the column, as for MUID in the messages grid, while the column stays in the
    // model.
    if (c.width == 0)
      grid->setColumnHidden(i, true);
    else
      grid->setColumnWidth(i, c.width);
    ++i;
  }
}

}  // namespace

TMainForm::TMainForm(const QString& root, TSplash* splash)
    : FImages(TImageLists::Shared()), FSplash(splash) {
  setObjectName("MainForm");
  setFont(QFont("Tahoma", 8));
  setMinimumSize(800, 600);
  resize(800, 600);

  // The actions strip is built before BuildTray, because the tray menu reuses its Restore, Help,
  // About and Exit actions.
  ActionsForm = new TActionsForm(this, FImages.ilGlyphs);
  // setMenuWidget places the whole strip, menu bar and tool bar together, where a main window's
  // menu bar goes.
  setMenuWidget(ActionsForm);
  StatusBar1 = new TStatusBar1(this);
  setStatusBar(StatusBar1);

  pcMain = new QTabWidget(this);
  pcMain->setObjectName("pcMain");
  setCentralWidget(pcMain);
  // The tabs appear in the order of these calls: Services, Logs, Message View, Statistic and the
  // hidden Debug tab.
  BuildServicesTab();
  BuildLogsTab();
  BuildMessagesTab();
  BuildStatisticTab();
  BuildDebugTab();

  RefreshTimer = new QTimer(this);
  RefreshTimer->setObjectName("RefreshTimer");
  // Both timers tick every second, but they only run after EnableTimers.
  RefreshTimer->setInterval(1000);
  SMTPTimer = new QTimer(this);
  SMTPTimer->setObjectName("SMTPTimer");
  SMTPTimer->setInterval(1000);

  BuildTray();

  // The server is created only after every widget exists, and it is handed the whole form as its
  // view.
  FServer = std::make_unique<TServer>(*this, root);
  // The status bar pulls its texts through these callbacks when it paints. They read FServer,
  // which CleanUp resets.
  StatusBar1->Panel1Text = [this] { return FServer->StatusVersionText(); };
  StatusBar1->Panel2Text = [this] { return FServer->StatusServerText(); };
  StatusBar1->Panel2Alert = [this] { return !FServer->Started(); };

  // The scheduler's ticks; the SMTP timer gets its handler with the SMTP client.
  connect(RefreshTimer, &QTimer::timeout, this,
          [this] { FServer->Guard([this] { FServer->RefreshTimerTimer(); }); });

  connect(ActionsForm->_ac_ServerStart, &QAction::triggered, this,
          [this] { ServerStartExecute(); });
  connect(ActionsForm->_ac_Settings, &QAction::triggered, this, [this] { SettingsExecute(); });
  // Exit only asks the window to close; closeEvent decides with the server whether it really
  // closes.
  connect(ActionsForm->_ac_Exit, &QAction::triggered, this, [this] { close(); });
  connect(ActionsForm->_ac_Help, &QAction::triggered, this, [this] { HelpExecute(); });
  connect(ActionsForm->_ac_About, &QAction::triggered, this, [this] { AboutExecute(); });
  connect(ActionsForm->_ac_Restore, &QAction::triggered, this, [this] { RestoreExecute(); });
  // The button is found by object name, so BuildServicesTab must already have run and the name
  // must stay btnDoMaintenance.
  connect(findChild<QPushButton*>("btnDoMaintenance"), &QPushButton::clicked, this,
          [this] { FServer->Guard([this] { FServer->DoMaintenanceClick(); }); });
  // Now that FServer exists, this first call sets the actions' pictures, captions and enabled
  // states.
  ActionsChanged();
}

// CleanUp does nothing if it has already run, so the destructor can safely call it again.
TMainForm::~TMainForm() { CleanUp(); }

// ---------------------------------------------------------------------------
// Building the tabs

QLabel* TMainForm::MakeLabel(TLabelRef& ref, const char* name, const QString& text) {
  auto* l = new QLabel(text, this);
  l->setObjectName(name);
  // The widget is recorded in the given reference, which is how it is reached later.
  ref.W = l;
  return l;
}

TDualImage1* TMainForm::MakeLamp(TLampRef& ref, const char* name) {
  auto* d = new TDualImage1(this);
  d->setObjectName(name);
  // Lamps use the status list from index 9: image 9 while enabled and 10 while disabled.
  // TDualImage1 starts disabled, so each lamp first shows image 10.
  d->SetStates(&FImages.ilStatuses);
  d->SetStartIndex(StatusImage::On);
  ref.W = d;
  return d;
}

QPushButton* TMainForm::MakeButton(const char* name, const QString& caption, int glyph) {
  auto* b = new QPushButton(caption, this);
  b->setObjectName(name);
  // A negative glyph leaves the button without an icon.
  if (glyph >= 0) b->setIcon(FImages.ilGlyphs.Icon(glyph));
  return b;
}

QPushButton* TMainForm::MakeButton(TButtonRef& ref, const char* name, const QString& caption,
                                   int glyph, bool enabled) {
  QPushButton* b = MakeButton(name, caption, glyph);
  // enabled sets the starting state: the Force and Reconnect buttons start disabled, while
  // Maintenance and Test SMS start enabled.
  b->setEnabled(enabled);
  ref.W = b;
  return b;
}

QProgressBar* TMainForm::MakeGauge(TGaugeRef& ref, const char* name, int max) {
  auto* g = new QProgressBar(this);
  g->setObjectName(name);
  // The bar runs from 0 to max, starts empty and shows no percentage text.
  g->setRange(0, max);
  g->setValue(0);
  g->setTextVisible(false);
  g->setFixedHeight(12);
  g->setStyleSheet(TGaugeRef::GaugeStyle(false));
  ref.W = g;
  return g;
}

void TMainForm::BuildServicesTab() {
  tabServices = new QWidget(this);
  tabServices->setObjectName("tabServices");
  pcMain->addTab(tabServices, "Services");
  auto* grid = new QGridLayout(tabServices);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setSpacing(4);

  // Authentication server.
  auto* gbAuth = new QGroupBox("Authentication Server", tabServices);
  gbAuth->setObjectName("gbAuth");
  {
    auto* g = new QGridLayout(gbAuth);
    g->setVerticalSpacing(2);
    g->addWidget(MakeLamp(F_diSC, "diSC"), 0, 0);
    // The status label spans five columns beside the lamp.
    g->addWidget(MakeLabel(F_lbSCStatus, "lbSCStatus", "Unable to Connect to Server!"), 0, 1, 1, 5);
    g->addWidget(Caption("Refresh After:", gbAuth), 1, 1);
    g->addWidget(MakeLabel(F_lbAuthAfter, "lbAuthAfter", "Stopped"), 1, 2);
    g->addWidget(MakeButton(F_btnForceAuth, "btnForceAuth", "Force Refresh", Glyph::Refresh, false),
                 1, 4, 1, 2);
    g->addWidget(Caption("Users:", gbAuth), 2, 0, 1, 2);
    g->addWidget(MakeLabel(F_lbUsers, "lbUsers", ""), 2, 2);
    g->addWidget(Caption("Groups:", gbAuth), 2, 3);
    g->addWidget(MakeLabel(F_lbGroups, "lbGroups", ""), 2, 4);
    g->addWidget(Caption("Devices:", gbAuth), 3, 3);
    g->addWidget(MakeLabel(F_lbdevices, "lbdevices", ""), 3, 4);
    // Only the value columns 2 and 4 take spare width, so the captions keep their natural size.
    g->setColumnStretch(2, 1);
    g->setColumnStretch(4, 1);
  }

  // Mailboxes.
  auto* gbPop = new QGroupBox("POP3 Servers", tabServices);
  gbPop->setObjectName("gbPOP3");
  {
    auto* g = new QGridLayout(gbPop);
    g->setVerticalSpacing(2);
    g->addWidget(Caption("Primary:", gbPop), 0, 0);
    g->addWidget(MakeLamp(F_diPOP31, "diPOP31"), 0, 1);
    g->addWidget(MakeLabel(F_lbPOP31User, "lbPOP31User", ""), 0, 2, 1, 3);
    g->addWidget(Caption("Pending Messages:", gbPop), 1, 0, 1, 2);
    g->addWidget(MakeLabel(F_lbpop31List, "lbpop31List", ""), 1, 2);
    g->addWidget(Caption("Message:", gbPop), 1, 3);
    g->addWidget(MakeLabel(F_lbpop31Message, "lbpop31Message", ""), 1, 4);
    g->addWidget(Caption("Secondary:", gbPop), 2, 0);
    g->addWidget(MakeLamp(F_diPOP32, "diPOP32"), 2, 1);
    g->addWidget(MakeLabel(F_lbPOP32user, "lbPOP32user", ""), 2, 2, 1, 3);
    g->addWidget(Caption("Pending Messages:", gbPop), 3, 0, 1, 2);
    g->addWidget(MakeLabel(F_lbpop32List, "lbpop32List", ""), 3, 2);
    g->addWidget(Caption("Message:", gbPop), 3, 3);
    g->addWidget(MakeLabel(F_lbpop32Message, "lbpop32Message", ""), 3, 4);
    g->addWidget(Caption("Check After:", gbPop), 4, 0, 1, 2);
    g->addWidget(MakeLabel(F_lbPop31After, "lbPop31After", "Stopped"), 4, 2);
    g->addWidget(MakeButton(F_btnForcePOP3, "btnForcePOP3", "Force Refresh", Glyph::Refresh, false),
                 4, 3, 1, 2);
    g->setColumnStretch(2, 1);
    g->setColumnStretch(4, 1);
  }

  // SMTP and messenger side by side.
  auto* gbSmtp = new QGroupBox("SMTP SERVER", tabServices);
  gbSmtp->setObjectName("gbSMTP");
  {
    auto* g = new QGridLayout(gbSmtp);
    g->setVerticalSpacing(2);
    g->addWidget(MakeLamp(F_diSMTP, "diSMTP"), 0, 0);
    g->addWidget(MakeLabel(F_lbSMTP, "lbSMTP", "Idle"), 0, 1);
    g->addWidget(MakeLabel(F_lbSMTPAfter, "lbSMTPAfter", "Erroneous SMTP! 15 min Delay..."), 1, 0,
                 1, 2);
    g->setColumnStretch(1, 1);
  }
  auto* gbMessenger = new QGroupBox("Messenger", tabServices);
  gbMessenger->setObjectName("gbMessenger");
  {
    auto* g = new QGridLayout(gbMessenger);
    g->addWidget(MakeLamp(F_diMessenger, "diMessenger"), 0, 0);
    g->addWidget(MakeLabel(F_lbMessengerStatus, "lbMessengerStatus", "Idle"), 0, 1);
    g->setColumnStretch(1, 1);
  }

  // Maintenance.
  auto* gbMaint = new QGroupBox("Maintenance", tabServices);
  gbMaint->setObjectName("gbMaintenance");
  {
    auto* g = new QGridLayout(gbMaint);
    g->setVerticalSpacing(2);
    g->addWidget(MakeLamp(F_diMaint, "diMaint"), 0, 0);
    g->addWidget(MakeLabel(F_lbMaint, "lbMaint", "Idle"), 0, 1);
    g->addWidget(MakeButton(F_btnDoMaintenance, "btnDoMaintenance", "Force Maintenance",
                            Glyph::Maintenance, true),
                 0, 2);
    lbxMaint = new QListWidget(gbMaint);
    lbxMaint->setObjectName("lbxMaint");
    lbxMaint->setItemDelegate(new TMaintListDelegate(FImages.ilStatuses, lbxMaint));
    g->addWidget(lbxMaint, 1, 0, 1, 3);
    g->setColumnStretch(1, 1);
  }

  // Test SMS, below everything.
  auto* testRow = new QHBoxLayout();
  testRow->addWidget(Caption("Number:", tabServices));
  edTestNumber = new QLineEdit(tabServices);
  edTestNumber->setObjectName("edTestNumber");
  // The tool tip and the status tip show the expected number format.
  edTestNumber->setToolTip("+XXXNNNNNNNNN");
  edTestNumber->setStatusTip("+XXXNNNNNNNNN");
  testRow->addWidget(edTestNumber);
  testRow->addWidget(MakeButton(F_btnTestSMS, "btnTestSMS", "Test SMS", Glyph::Sms, true));
  testRow->addStretch(1);

  auto* left = new QVBoxLayout();
  left->addWidget(gbAuth);
  left->addWidget(gbPop);
  auto* pair = new QHBoxLayout();
  // SMTP and Messenger share their row in a 3 to 2 ratio.
  pair->addWidget(gbSmtp, 3);
  pair->addWidget(gbMessenger, 2);
  left->addLayout(pair);
  // The Maintenance box takes the left column's spare height, where its list grows.
  left->addWidget(gbMaint, 1);
  auto* right = new QVBoxLayout();
  right->addWidget(GsmGroup(true));
  right->addWidget(GsmGroup(false));
  right->addStretch(1);
  // Services go in the left column and GSM IN above GSM OUT in the right, in a 5 to 4 width ratio.
  // The test row spans both columns below.
  grid->addLayout(left, 0, 0);
  grid->addLayout(right, 0, 1);
  grid->addLayout(testRow, 1, 0, 1, 2);
  grid->setColumnStretch(0, 5);
  grid->setColumnStretch(1, 4);
}

QWidget* TMainForm::GsmGroup(bool in) {
  // One builder serves both groups: in picks the GSM IN or GSM OUT reference and object name for
  // every widget.
  auto* gb = new QGroupBox(in ? "GSM IN" : "GSM OUT", tabServices);
  gb->setObjectName(in ? "gbGSMIn" : "gbGSMOut");
  auto* g = new QGridLayout(gb);
  g->setVerticalSpacing(2);
  g->addWidget(MakeLamp(in ? F_dii0 : F_dio0, in ? "dii0" : "dio0"), 0, 0);
  g->addWidget(MakeLabel(in ? F_lbStatusi : F_lbStatuso, in ? "lbStatusi" : "lbStatuso", "Idle"), 0,
               1, 1, 3);
  g->addWidget(MakeLamp(in ? F_diInitI : F_diInitO, in ? "diInitI" : "diInitO"), 1, 0);
  g->addWidget(MakeLabel(in ? F_lbInitI : F_lbInitO, in ? "lbInitI" : "lbInitO", "Not Initialized"),
               1, 1, 1, 3);
  g->addWidget(Caption("Last Response:", gb), 2, 0, 1, 2);
  g->addWidget(MakeLabel(in ? F_lbLastStatIn : F_lbLastStatOut,
                         in ? "lbLastStatIn" : "lbLastStatOut", "N/A"),
               2, 2, 1, 2);
  g->addWidget(MakeLabel(in ? F_lbIMSIi : F_lbIMSIo, in ? "lbIMSIi" : "lbIMSIo", "IMSI:"), 3, 0, 1,
               4);
  g->addWidget(MakeLabel(in ? F_lbOperi : F_lbOpero, in ? "lbOperi" : "lbOpero", "Operator:"), 4, 0,
               1, 4);
  g->addWidget(Caption("Strength:", gb), 5, 0, 1, 2);
  // The strength, BER and queue bars run from 0 to 31, 7 and 30. The labels beside them hold the
  // numbers.
  g->addWidget(MakeGauge(in ? F_ggSTRi : F_ggSTRo, in ? "ggSTRi" : "ggSTRo", 31), 5, 2);
  g->addWidget(MakeLabel(in ? F_lbStrI : F_lbStrO, in ? "lbStrI" : "lbStrO", "99"), 5, 3);
  g->addWidget(Caption("BER:", gb), 6, 0, 1, 2);
  g->addWidget(MakeGauge(in ? F_ggBERi : F_ggBERo, in ? "ggBERi" : "ggBERo", 7), 6, 2);
  g->addWidget(MakeLabel(in ? F_lbBerI : F_lbBerO, in ? "lbBerI" : "lbBerO", "99"), 6, 3);
  g->addWidget(Caption("Queue:", gb), 7, 0, 1, 2);
  g->addWidget(MakeGauge(in ? F_ggQueueIn : F_ggQueueOut, in ? "ggQueueIn" : "ggQueueOut", 30), 7,
               2);
  g->addWidget(MakeLabel(in ? F_lbQueueI : F_lbQueueO, in ? "lbQueueI" : "lbQueueO", "99"), 7, 3);
  g->addWidget(
      MakeLabel(in ? F_lbSMSIncIn : F_lbSMSIncOut, in ? "lbSMSIncIn" : "lbSMSIncOut", "SMS IN:"), 8,
      0, 1, 2);
  g->addWidget(MakeLabel(in ? F_lbSMSPendingIn : F_lbSMSPendingOut,
                         in ? "lbSMSPendingIn" : "lbSMSPendingOut", "SMS OUT:"),
               8, 2, 1, 2);
  auto* buttons = new QHBoxLayout();
  // Only the IN group has the SMS check countdown and a Force Refresh button; both groups have
  // Reconnect.
  if (in) {
    g->addWidget(Caption("Check SMS After:", gb), 9, 0, 1, 2);
    g->addWidget(MakeLabel(F_lbSMSAfter, "lbSMSAfter", "0"), 9, 2, 1, 2);
    buttons->addWidget(
        MakeButton(F_btnGSMInReconnect, "btnGSMInReconnect", "Reconnect", Glyph::Refresh, false));
    buttons->addWidget(
        MakeButton(F_btnForceGSMIn, "btnForceGSMIn", "Force Refresh", Glyph::Refresh, false));
  } else {
    buttons->addWidget(
        MakeButton(F_btnGSMOutReconnect, "btnGSMOutReconnect", "Reconnect", Glyph::Refresh, false));
  }
  buttons->addStretch(1);
  // The button row spans all four columns at row 10, and the trailing stretch keeps the buttons to
  // the left.
  g->addLayout(buttons, 10, 0, 1, 4);
  g->setColumnStretch(2, 1);
  return gb;
}

void TMainForm::BuildLogsTab() {
  tabLogs = new QWidget(this);
  tabLogs->setObjectName("tabLogs");
  pcMain->addTab(tabLogs, "Logs");
  auto* v = new QVBoxLayout(tabLogs);
  v->setContentsMargins(4, 4, 4, 4);
  // The button is created with the form as parent; adding it to the row's layout moves it into the
  // tab.
  btnLogFolder = MakeButton("btnLogFolder", "Logs Folder", Glyph::Folder);
  auto* row = new QHBoxLayout();
  row->addWidget(btnLogFolder);
  row->addStretch(1);
  v->addLayout(row);
  // pcLogs starts empty, and AddLogTab adds one page per log.
  pcLogs = new QTabWidget(tabLogs);
  pcLogs->setObjectName("pcLogs");
  v->addWidget(pcLogs, 1);
}

void TMainForm::BuildMessagesTab() {
  tabMessages = new QWidget(this);
  tabMessages->setObjectName("tabMessages");
  pcMain->addTab(tabMessages, "Message View");
  auto* v = new QVBoxLayout(tabMessages);
  v->setContentsMargins(4, 4, 4, 4);

  auto* top = new QHBoxLayout();
  lbMsgCount = new QLabel("Messages Count:", tabMessages);
  lbMsgCount->setObjectName("lbMsgCount");
  btnMsgFolder = MakeButton("btnMsgFolder", "Messages Folder", Glyph::Folder);
  top->addWidget(lbMsgCount);
  top->addStretch(1);
  top->addWidget(btnMsgFolder);
  v->addLayout(top);

  auto* middle = new QHBoxLayout();
  dsMessages = new QStandardItemModel(this);
  dsMessages->setObjectName("dsMessages");
  DBGridEh1 = MakeGrid("DBGridEh1", dsMessages, tabMessages);
  // The header user data carries the field names, such as cDTC for Date Received. MUID is kept in
  // the model but hidden.
  SetColumns(DBGridEh1, dsMessages,
             {{"ID", "ID", 50},
              {"MUID", "MUID", 0},
              {"Type", "cType", 70},
              {"Status", "cStatus", 70},
              {"Sender", "cSender", 70},
              {"Date Received", "cDTC", 120}});
  // The grid takes three fifths of the width and the two memos two fifths.
  middle->addWidget(DBGridEh1, 3);

  auto* texts = new QVBoxLayout();
  texts->addWidget(Caption("Message Sent To:", tabMessages));
  memMsgSentTo = MakeMemo("memMsgSentTo", tabMessages, true, true);
  memMsgSentTo->setMaximumHeight(70);
  texts->addWidget(memMsgSentTo);
  texts->addWidget(Caption("Message Contents:", tabMessages));
  memMsgView = MakeMemo("memMsgView", tabMessages, true, false);
  texts->addWidget(memMsgView, 1);
  middle->addLayout(texts, 2);
  v->addLayout(middle, 1);

  gbFilter = new QGroupBox("Filter", tabMessages);
  gbFilter->setObjectName("gbFilter");
  auto* f = new QGridLayout(gbFilter);
  f->addWidget(Caption("Type", gbFilter), 0, 0);
  cbMsgType = new QComboBox(gbFilter);
  cbMsgType->setObjectName("cbMsgType");
  f->addWidget(cbMsgType, 0, 1);
  f->addWidget(Caption("Status", gbFilter), 0, 2);
  cbMsgStatus = new QComboBox(gbFilter);
  cbMsgStatus->setObjectName("cbMsgStatus");
  f->addWidget(cbMsgStatus, 0, 3);
  cbDateFrom = new QCheckBox("From", gbFilter);
  cbDateFrom->setObjectName("cbDateFrom");
  f->addWidget(cbDateFrom, 0, 4);
  // Both date pickers start at today's date. The From and To check boxes beside them are separate
  // widgets and start unchecked.
  dtpMsgDateFrom = new QDateEdit(QDate::currentDate(), gbFilter);
  dtpMsgDateFrom->setObjectName("dtpMsgDateFrom");
  dtpMsgDateFrom->setCalendarPopup(true);
  f->addWidget(dtpMsgDateFrom, 0, 5);
  cbDateTo = new QCheckBox("To", gbFilter);
  cbDateTo->setObjectName("cbDateTo");
  f->addWidget(cbDateTo, 0, 6);
  dtpMsgDateTo = new QDateEdit(QDate::currentDate(), gbFilter);
  dtpMsgDateTo->setObjectName("dtpMsgDateTo");
  dtpMsgDateTo->setCalendarPopup(true);
  f->addWidget(dtpMsgDateTo, 0, 7);
  f->addWidget(Caption("ID", gbFilter), 1, 0);
  // A double spin box with no decimals holds IDs from 1 to 4294967295, which is beyond the int
  // range of QSpinBox.
  edSearchID = new QDoubleSpinBox(gbFilter);
  edSearchID->setObjectName("edSearchID");
  edSearchID->setDecimals(0);
  edSearchID->setRange(1, 4294967295.0);
  edSearchID->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
  f->addWidget(edSearchID, 1, 1);
  btnFindID = MakeButton("btnFindID", "Find ID", Glyph::Find);
  f->addWidget(btnFindID, 1, 2, 1, 2);
  btnRefreshFilter = MakeButton("btnRefreshFilter", "Refresh Filter", Glyph::Refresh);
  f->addWidget(btnRefreshFilter, 1, 4, 1, 2);
  // Column 8 is empty and takes the spare width, which keeps the filter controls packed to the
  // left.
  f->setColumnStretch(8, 1);
  v->addWidget(gbFilter);
}

void TMainForm::BuildStatisticTab() {
  tabStatistic = new QWidget(this);
  tabStatistic->setObjectName("tabStatistic");
  pcMain->addTab(tabStatistic, "Statistic");
  auto* v = new QVBoxLayout(tabStatistic);
  v->setContentsMargins(4, 4, 4, 4);

  auto* buttons = new QHBoxLayout();
  btnRefreshUsers = MakeButton("btnRefreshUsers", "Refresh Users", Glyph::Refresh);
  btnExportFullStatistic =
      MakeButton("btnExportFullStatistic", "Export Full Statistic", Glyph::Export);
  // The full export button is built but kept both disabled and hidden.
  btnExportFullStatistic->setEnabled(false);
  btnExportFullStatistic->setVisible(false);
  btnExportUserStatistic =
      MakeButton("btnExportUserStatistic", "Export User Statistic", Glyph::Export);
  btnViewSelectedMessage =
      MakeButton("btnViewSelectedMessage", "View Selected Message", Glyph::Find);
  buttons->addWidget(btnRefreshUsers);
  buttons->addWidget(btnExportFullStatistic);
  buttons->addWidget(btnExportUserStatistic);
  buttons->addWidget(btnViewSelectedMessage);
  buttons->addStretch(1);
  v->addLayout(buttons);

  auto* body = new QHBoxLayout();
  auto* users = new QVBoxLayout();
  users->addWidget(Caption("Users", tabStatistic));
  lbxUsers = new QListWidget(tabStatistic);
  lbxUsers->setObjectName("lbxUsers");
  users->addWidget(lbxUsers, 1);
  body->addLayout(users, 1);

  auto* info = new QVBoxLayout();
  info->addWidget(Caption("User Info:", tabStatistic));
  memUser = MakeMemo("memUser", tabStatistic, true, true);
  memUser->setMaximumHeight(90);
  info->addWidget(memUser);
  lbTotals = new QLabel("Totals:", tabStatistic);
  lbTotals->setObjectName("lbTotals");
  info->addWidget(lbTotals);
  dsUserMessages = new QStandardItemModel(this);
  dsUserMessages->setObjectName("dsUserMessages");
  dbgUserMessages = MakeGrid("dbgUserMessages", dsUserMessages, tabStatistic);
  // The field names HM_ID, cType and cDTC go into the header user data, as in the messages grid.
  SetColumns(
      dbgUserMessages, dsUserMessages,
      {{"Message ID", "HM_ID", 80}, {"Type", "cType", 80}, {"Date / Time Sent", "cDTC", 200}});
  info->addWidget(dbgUserMessages, 1);
  body->addLayout(info, 2);
  v->addLayout(body, 1);
}

void TMainForm::BuildDebugTab() {
  tabDebug = new QWidget(this);
  tabDebug->setObjectName("tabDebug");
  pcMain->addTab(tabDebug, "Debug");
  auto* h = new QHBoxLayout(tabDebug);
  // Both debug memos are editable and wrap their lines.
  Memo1 = MakeMemo("Memo1", tabDebug, false, true);
  Memo2 = MakeMemo("Memo2", tabDebug, false, true);
  h->addWidget(Memo1);
  h->addWidget(Memo2);
  // Nothing writes to it; it never shows.
  pcMain->setTabVisible(pcMain->indexOf(tabDebug), false);
}

void TMainForm::BuildTray() {
  CoolTrayIcon = new QSystemTrayIcon(this);
  CoolTrayIcon->setObjectName("CoolTrayIcon");
  // Starts on frame 0 of the tray list, and TrayAnimation steps through the rest.
  CoolTrayIcon->setIcon(FImages.ilTrayIcon.Icon(0));
  CoolTrayIcon->setToolTip(kCaption);
  popTray = new QMenu(this);
  popTray->setObjectName("popTray");
  // The tray menu reuses the strip's actions, so it shares their enabled states and handlers with
  // the menu bar and the tool bar.
  popTray->addAction(ActionsForm->_ac_Restore);
  popTray->addSeparator();
  popTray->addAction(ActionsForm->_ac_Help);
  popTray->addAction(ActionsForm->_ac_About);
  popTray->addSeparator();
  popTray->addAction(ActionsForm->_ac_Exit);
  CoolTrayIcon->setContextMenu(popTray);
  // While a modal dialog is open the tray gives no way around it.
  connect(popTray, &QMenu::aboutToShow, this, [this] {
    // The close is queued with singleShot(0), so it runs after the menu has finished opening
    // rather than inside aboutToShow.
    if (QApplication::activeModalWidget()) QTimer::singleShot(0, popTray, &QMenu::close);
  });
  connect(CoolTrayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a click or a double click brings the window forward; the context menu handles
            // the other button.
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
              return;
            // Nothing comes forward while a modal dialog is open, in line with the menu check
            // above.
            if (!QApplication::activeModalWidget()) ComeForward();
          });

  TrayAnimation = new QTimer(this);
  TrayAnimation->setObjectName("TrayAnimation");
  // Not started here: ShowUp starts it only when a system tray is available.
  TrayAnimation->setInterval(500);
  connect(TrayAnimation, &QTimer::timeout, this, [this] {
    // Frames wrap around the list, so with eight frames, frame 7 is followed by frame 0. max(1,
    // ...) keeps the modulo valid on an empty list, where Icon(0) then returns an empty icon.
    FTrayFrame = (FTrayFrame + 1) % std::max(1, FImages.ilTrayIcon.Count());
    CoolTrayIcon->setIcon(FImages.ilTrayIcon.Icon(FTrayFrame));
  });
}

// ---------------------------------------------------------------------------
// Life cycle

void TMainForm::Init() {
  setWindowTitle(kCaption);
  pcMain->setTabVisible(pcMain->indexOf(tabDebug), false);
  // The tray tip takes the plain caption before the window title gets the maker suffix. That
  // longer title also becomes the application display name used for message box titles.
  CoolTrayIcon->setToolTip(windowTitle());
  setWindowTitle(windowTitle() + " - " + kMaker);
  QGuiApplication::setApplicationDisplayName(windowTitle());
  FServer->Init();
  // When the server is not Compatible, the tab selection and the action states are left as they
  // are.
  if (!FServer->Compatible()) return;
  pcMain->setCurrentIndex(0);
  ActionsChanged();
}

void TMainForm::PostInit() { FServer->PostInit(); }

void TMainForm::CleanUp() {
  // A second call, such as the destructor's after an explicit one, finds FServer reset and does
  // nothing.
  if (!FServer) return;
  // The timers stop before the server cleans up, so no tick reaches the server while it is being
  // torn down.
  RefreshTimer->stop();
  SMTPTimer->stop();
  FServer->CleanUp();
  FServer.reset();
  // The tray icon is hidden so that it leaves the system tray along with the server.
  TrayAnimation->stop();
  CoolTrayIcon->hide();
}

// ---------------------------------------------------------------------------
// Commands

void TMainForm::ServerStartExecute() {
  // The permission is checked here too, not only through the action's enabled state.
  if (!FServer->CanStartStop()) return;
  FServer->Guard([this] { FServer->ServerStartExecute(); });
}

void TMainForm::SetSettingsEditor(std::function<bool(TConfigData&)> editor) {
  FSettingsEditor = std::move(editor);
  // Refreshes the Settings action, which stays disabled while no editor is set.
  ActionsChanged();
}

void TMainForm::SettingsExecute() {
  if (!FSettingsEditor || !FServer->CanEditSettings()) return;
  FServer->Guard([this] {
    // The editor changes the server's AppConfig in place. PopulateSettings then runs whatever the
    // editor returns.
    FSettingsEditor(FServer->AppConfig);
    FServer->PopulateSettings();
  });
}

QString TMainForm::HelpFilePath() {
  const QFileInfo exe(QCoreApplication::applicationFilePath());
  const QString suffix = exe.suffix();
  const QString path = exe.filePath();
  // Replaces the executable's last suffix with .chm, so /opt/app/server.exe becomes
  // /opt/app/server.chm. A path without a suffix, such as /opt/app/server, simply gets .chm
  // appended.
  return (suffix.isEmpty() ? path : path.left(path.size() - suffix.size() - 1)) + ".chm";
}

void TMainForm::HelpExecute() {
  const QString help = HelpFilePath();
  if (!QFileInfo::exists(help)) {
    ShowMessage(QString("Unable to locate Help file") + "!", TMsgDlgType::mtError);
    return;
  }
  // Opens the file with the desktop's default handler for it.
  QDesktopServices::openUrl(QUrl::fromLocalFile(help));
}

void TMainForm::AboutExecute() {
  // The About box is created once, with its picture painted on first use, and reused afterwards.
  // It is centred on screen each time before exec runs it modally.
  if (!FAbout) FAbout = std::make_unique<TAboutBox>(this, PaintAboutImage());
  CentreOnScreen(FAbout.get());
  FAbout->exec();
}

void TMainForm::RestoreExecute() { ComeForward(); }

void TMainForm::ComeForward() {
  if (Headless()) {  // nothing to come in front of; still undo a minimise
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    if (!isVisible()) show();
    return;
  }
  // With a desktop, ForceForeground handles bringing the window to the front.
  ForceForeground(this);
}

void TMainForm::RequestClose() {
  // FCloseWhenIdle stays set, so if CloseQuery refuses now, ActionsChanged closes the window later
  // once the server agrees.
  FCloseWhenIdle = true;
  close();
}

// ---------------------------------------------------------------------------
// The view

ILogView* TMainForm::AddLogTab(const QString& caption) {
  auto* page = new QWidget(pcLogs);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* memo = new QPlainTextEdit(page);
  // Memos are named by the number of log tabs that come before them: memo0, memo1 and so on.
  memo->setObjectName("memo" + QString::number(pcLogs->count()));
  memo->setReadOnly(true);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(memo);
  pcLogs->addTab(page, caption);
  // FLogMemos owns each TLogMemo wrapper. The returned pointer stays valid as the vector grows,
  // because each wrapper lives in its own heap object.
  FLogMemos.push_back(std::make_unique<TLogMemo>(memo));
  return FLogMemos.back().get();
}

void TMainForm::SplashText(const QString& text) {
  if (!FSplash) return;
  FSplash->SetText(text);
  // The splash stands in for the window only while the window is not on
  // screen (start-up before it shows, shutdown after it is hidden); a step of
  // PostInit must not bring an always-on-top splash back over the running window.
  if (isVisible()) return;
  // The splash is shown again only if it is hidden, then repainted at once so the text appears
  // even while no events are processed.
  if (!FSplash->isVisible()) FSplash->ShowSplash();
  FSplash->repaint();
}

void TMainForm::HideSplash() {
  if (FSplash) FSplash->HideSplash(0);
}

bool TMainForm::Headless() const {
  const QString platform = QGuiApplication::platformName();
  // Qt's offscreen and minimal platforms have no real display, so the window cannot be seen or
  // clicked.
  return platform == "offscreen" || platform == "minimal";
}

void TMainForm::ShowMessage(const QString& text, TMsgDlgType type) {
  // When a message hook is set, it takes every message instead of a dialog or stderr.
  if (FMessageHook) {
    FMessageHook(text, type);
    return;
  }
  if (Headless()) {
    // Nobody could press OK: the text goes to the service's output instead.
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    return;
  }
  // Information is the default icon, so mtInformation needs no assignment.
  QMessageBox::Icon icon = QMessageBox::Information;
  switch (type) {
    case TMsgDlgType::mtWarning:
      icon = QMessageBox::Warning;
      break;
    case TMsgDlgType::mtError:
      icon = QMessageBox::Critical;
      break;
    case TMsgDlgType::mtConfirmation:
      icon = QMessageBox::Question;
      break;
    case TMsgDlgType::mtInformation:
      break;
  }
  // The box is titled with the application display name that Init sets.
  QMessageBox box(icon, QGuiApplication::applicationDisplayName(), text, QMessageBox::Ok);
  box.adjustSize();
  CentreOnScreen(&box);
  box.exec();
}

void TMainForm::ShowError(const QString& text) {
  if (FMessageHook) {
    FMessageHook(text, TMsgDlgType::mtError);
    return;
  }
  if (Headless()) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    return;
  }
  // One box at a time: an error repeating every second must not stack
  // windows on an unattended machine; the newest text replaces the older.
  if (!FErrorBox) {
    FErrorBox = new QMessageBox(QMessageBox::Critical, QGuiApplication::applicationDisplayName(),
                                text, QMessageBox::Ok, this);
    // The box deletes itself when closed. It is non-modal, so show returns at once and the caller
    // carries on.
    FErrorBox->setAttribute(Qt::WA_DeleteOnClose);
    FErrorBox->setModal(false);
  } else {
    FErrorBox->setText(text);
  }
  FErrorBox->show();
  FErrorBox->raise();
}

void TMainForm::CloseWindow() {
  // FClosed is set before close runs, and closeEvent can still refuse when the server's CloseQuery
  // says no.
  FClosed = true;
  close();
}

QSize TMainForm::ScreenSize() const {
  // Falls back to the primary screen, and then to 800 x 600 when there is no screen at all.
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  return s ? s->geometry().size() : QSize(800, 600);
}

void TMainForm::SetGeometry(const QRect& rect) { setGeometry(rect); }

void TMainForm::SetMaximized(bool maximized) {
  // Only the maximised bit changes; a minimised or full-screen bit is kept.
  setWindowState(maximized ? (windowState() | Qt::WindowMaximized)
                           : (windowState() & ~Qt::WindowMaximized));
}

void TMainForm::ShowUp() {
  show();
  if (Headless()) return;  // no desktop: nothing to come to the front of, no tray
  // Raising is skipped while a modal dialog is open, so the window does not cover it.
  if (!QApplication::activeModalWidget()) {
    raise();
    activateWindow();
  }
  // Shown even without a tray yet: it appears once the desktop provides one.
  CoolTrayIcon->show();
  // The animation runs only if a tray exists at this moment.
  if (QSystemTrayIcon::isSystemTrayAvailable()) TrayAnimation->start();
}

void TMainForm::MinimizeApp() { showMinimized(); }

// Sets how often TrayAnimation steps to the next frame.
void TMainForm::SetTrayAnimation(int intervalMs) { TrayAnimation->setInterval(intervalMs); }

void TMainForm::ActionsChanged() {
  // Returns when no server exists, as after CleanUp.
  if (!FServer) return;
  TActionsForm* a = ActionsForm;
  // The server supplies the start/stop action's picture index and caption. The menu bar and the
  // tool bar are passed in as the places that show it.
  UpdateActionClients({a->ActionMainMenuBar1, a->ActionToolBar1}, a->_ac_ServerStart,
                      FImages.ilGlyphs, FServer->ServerActionImage(), QString(),
                      FServer->ServerActionCaption());
  a->_ac_ServerStart->setEnabled(FServer->CanStartStop());
  // Settings needs both an editor and the server's consent.
  a->_ac_Settings->setEnabled(FSettingsEditor && FServer->CanEditSettings());
  a->_ac_Exit->setEnabled(FServer->CanExit());
  // A stop request that came during maintenance is carried out once it ends.
  if (FCloseWhenIdle && FServer->CloseQuery()) QTimer::singleShot(0, this, [this] { close(); });
}

void TMainForm::RepaintStatusBar() { StatusBar1->update(); }

void TMainForm::MaintListChanged() {
  const TMaintLines& lines = FServer->MaintLines();
  // Items are reused: extra rows are removed from the end, existing ones are rewritten and missing
  // ones are appended. So 5 items for 3 lines lose two, and 2 items for 3 lines gain one.
  while (lbxMaint->count() > static_cast<int>(lines.size()))
    delete lbxMaint->takeItem(lbxMaint->count() - 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    QListWidgetItem* item = lbxMaint->item(static_cast<int>(i));
    if (!item) item = new QListWidgetItem(lbxMaint);
    item->setText(lines[i].caption);
    // The delegate reads the text shown after the caption and the status image from these roles.
    item->setData(TMaintListDelegate::kTextAfterRole, lines[i].info.textAfter);
    item->setData(TMaintListDelegate::kStatusRole, lines[i].info.status);
  }
}

void TMainForm::SetMaintenanceLayout(bool underway) {
  // The tab in use is remembered when maintenance starts and restored when it ends.
  if (underway) FTabBeforeMaintenance = pcMain->currentIndex();
  for (int i = 0; i < pcMain->count(); ++i) {
    QWidget* page = pcMain->widget(i);
    // The Debug tab stays hidden whatever happens.
    if (page == tabDebug) continue;
    // While maintenance is underway only Services stays visible. Afterwards every tab except Debug
    // is shown again.
    pcMain->setTabVisible(i, !underway || page == tabServices);
  }
  if (!underway && FTabBeforeMaintenance >= 0) pcMain->setCurrentIndex(FTabBeforeMaintenance);
  // The menu bar and tool bar are disabled during maintenance, so no command can be started from
  // them.
  ActionsForm->ActionMainMenuBar1->setEnabled(!underway);
  ActionsForm->ActionToolBar1->setEnabled(!underway);
}

// Lets pending events, such as repaints, run during long work on the GUI thread.
void TMainForm::ProcessEvents() { QCoreApplication::processEvents(); }

void TMainForm::EnableTimers() {
  RefreshTimer->start();
  SMTPTimer->start();
}

// ---------------------------------------------------------------------------
// Window events

void TMainForm::closeEvent(QCloseEvent* event) {
  // The server can refuse, for example during maintenance; the event is then ignored and the
  // window stays open.
  if (FServer && !FServer->CloseQuery()) {
    event->ignore();
    return;
  }
  FClosed = true;
  event->accept();
  // The event loop is ended explicitly rather than left to the last-window-closed rule.
  QCoreApplication::quit();
}

void TMainForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  // Minimised to the tray only where a tray exists, or nothing would bring it back.
  if (isMinimized() && FMinimizeToTray && QSystemTrayIcon::isSystemTrayAvailable())
    QTimer::singleShot(0, this, [this] { hide(); });
}
