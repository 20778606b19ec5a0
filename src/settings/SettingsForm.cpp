/*
 * Builds the main settings window with six pages and a grid that edits the GSM init commands.
 * While each page is built, its controls are registered through Bind with the setting field they
 * mirror. PopulateSettings and CollectSettings then loop once over FBindings and copy values
 * between the controls and a TConfigData record according to the binding kind. The two GSM command
 * lists and the mail encryption settings bypass the record and are read from and written to the
 * store directly. DefaultSettings collects the window into a scratch record, lays one page's
 * defaults over it, and populates the window again from it. FCollectingDefaults keeps the mail
 * encryption settings out of the store during that round trip.
 */
#include "settings/SettingsForm.h"

#include <QBuffer>
#include <QDropEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <stdexcept>

#include "_conn/ConnCOM.h"
#include "_conn/devGSM.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "store/CustomDataBaseModule.h"
#include "store/MailTlsRow.h"
#include "ui/Artwork.h"
#include "ui/UiUtils.h"

namespace {

const TSettingField& Field(const char* name) {
  const TSettingField* f = FindSettingField(QString::fromLatin1(name));
  // An unknown field name throws while the window is being built, so a misspelt name cannot
  // quietly leave a control unbound.
  if (!f) throw std::logic_error(std::string("no setting named ") + name);
  return *f;
}

QLabel* Caption(const QString& text, QWidget* parent) { return new QLabel(text, parent); }

// A number box with a unit after it.
QWidget* WithUnit(QWidget* box, const QString& unit) {
  // Created without a parent; the caller's layout reparents it when it is added.
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(box);
  l->addWidget(new QLabel(unit, w));
  l->addStretch(1);
  return w;
}

// The time-out column: a whole number, shown followed by " ms".
class TTimeoutDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QString displayText(const QVariant& value, const QLocale&) const override {
    // A stored 1500 is shown as "1500 ms".
    return QString::number(value.toInt()) + " ms";
  }
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                        const QModelIndex&) const override {
    auto* box = new QSpinBox(parent);
    // Accepts any non-negative whole number.
    box->setRange(0, INT_MAX);
    box->setSuffix(" ms");
    box->setFrame(false);
    return box;
  }
};

// The command text and the comment go into one "%s;%d;%s" line each: a ';'
// or a line break would split the stored line.
class TCommandTextDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
      edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[^;\\r\\n]*"), edit));
    return w;
  }
};

std::vector<TCommandRow> ReadCommandRows(ICustomDataBaseModule& store, int role) {
  // The command list of that role is a blob inside a config row of the store.
  TDBConfig cfg(role);
  store.ReadConfig(&cfg);
  // An empty list stands for the default one.
  const QByteArray blob = cfg.VBlob.isEmpty() ? DefaultGSMCommandsBlob() : cfg.VBlob;
  QBuffer buffer;
  buffer.setData(blob);
  // The buffer is read from position 0.
  buffer.open(QIODevice::ReadOnly);
  std::vector<TCommandRow> rows;
  for (const auto& c : TDevGSM::CommandsFromStream(buffer))
    rows.push_back({Ansi::Decode(c->Data), c->Timeout, c->Comment});
  return rows;
}

void WriteCommandBlob(ICustomDataBaseModule& store, int role, const QByteArray& blob) {
  TDBConfig cfg(role);
  cfg.VBlob = blob;
  // Writes straight to the store.
  store.WriteConfig(&cfg);
}

}  // namespace

// ---------------------------------------------------------------- TCommandGrid

TCommandGrid::TCommandGrid(const TImageList& editButtons, QWidget* parent)
    : QTableWidget(0, 7, parent), FEditButtons(editButtons) {
  // The tag marks the three picture columns; GridCellClick acts on a clicked column by its tag,
  // not by its position.
  const struct {
    const char* caption;
    int width;
    int tag;
  } columns[] = {{"No", 25, 0},   {"Command", 70, 0}, {"Timeout", 50, 0}, {"Comments", 128, 0},
                 {"", 20, TagUp}, {"", 20, TagDown},  {"", 20, TagDelete}};
  horizontalHeader()->setMinimumSectionSize(16);
  for (int c = 0; c < 7; ++c) {
    auto* h = new QTableWidgetItem(columns[c].caption);
    h->setData(Qt::UserRole, columns[c].tag);
    setHorizontalHeaderItem(c, h);
    setColumnWidth(c, columns[c].width);
  }
  horizontalHeader()->setSectionsMovable(false);
  horizontalHeader()->setStretchLastSection(false);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(18);
  setWordWrap(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The picture cells use the image list's own size.
  setIconSize(editButtons.Size());
  setItemDelegateForColumn(colCommand, new TCommandTextDelegate(this));
  setItemDelegateForColumn(colTimeout, new TTimeoutDelegate(this));
  setItemDelegateForColumn(colComments, new TCommandTextDelegate(this));
  setDragEnabled(true);
  setAcceptDrops(true);
  // Drags only move rows within this grid; dropEvent does the actual moving.
  setDragDropMode(QAbstractItemView::InternalMove);
  setDragDropOverwriteMode(false);
  setDropIndicatorShown(true);
}

int TCommandGrid::ColumnTag(int column) const {
  const QTableWidgetItem* h = horizontalHeaderItem(column);
  return h ? h->data(Qt::UserRole).toInt() : 0;
}

void TCommandGrid::SetPictures(int row) {
  for (int c = colUp; c <= colDelete; ++c) {
    // The pictures are taken by offset from colUp: 0 for up, 1 for down, 2 for delete.
    auto* item = new QTableWidgetItem(FEditButtons.Icon(c - colUp), QString());
    // No ItemIsEditable flag, so a click on a picture runs its action and opens no editor.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
    setItem(row, c, item);
  }
}

void TCommandGrid::AppendRow(const TCommandRow& r) {
  const int row = rowCount();
  insertRow(row);
  auto* no = new QTableWidgetItem;
  // The number cell cannot be edited; Renumber writes its text.
  no->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
  no->setTextAlignment(Qt::AlignCenter);
  setItem(row, colNo, no);
  setItem(row, colCommand, new QTableWidgetItem(r.Command));
  auto* timeout = new QTableWidgetItem;
  // Stored under EditRole as an int, so TTimeoutDelegate shows it with " ms" and its spin box
  // receives a number.
  timeout->setData(Qt::EditRole, r.Timeout);
  setItem(row, colTimeout, timeout);
  setItem(row, colComments, new QTableWidgetItem(r.Comment));
  SetPictures(row);
  // Numbers are 1-based and count the rows again after every append.
  Renumber();
}

void TCommandGrid::SetRows(const std::vector<TCommandRow>& rows) {
  setRowCount(0);
  for (const TCommandRow& r : rows) AppendRow(r);
}

std::vector<TCommandRow> TCommandGrid::Rows() const {
  std::vector<TCommandRow> rows;
  for (int r = 0; r < rowCount(); ++r) {
    // A missing cell reads as empty text.
    auto text = [&](int c) { return item(r, c) ? item(r, c)->text() : QString(); };
    const QTableWidgetItem* t = item(r, colTimeout);
    // A missing time-out cell reads as 0.
    rows.push_back({text(colCommand), t ? t->data(Qt::EditRole).toInt() : 0, text(colComments)});
  }
  return rows;
}

void TCommandGrid::MoveRow(int from, int to) {
  // An index out of range, or a move onto the same row, does nothing.
  if (from < 0 || from >= rowCount() || to < 0 || to >= rowCount() || from == to) return;
  QList<QTableWidgetItem*> items;
  // Taking the items detaches them, so removeRow does not delete them and they can be placed
  // again.
  for (int c = 0; c < columnCount(); ++c) items.append(takeItem(from, c));
  removeRow(from);
  // `to` is the final position: moving from 0 to 2 in A, B, C removes A to leave B, C, then
  // inserts it at 2 to give B, C, A.
  insertRow(to);
  for (int c = 0; c < columnCount(); ++c) setItem(to, c, items[c]);
  Renumber();
  // The selection follows the moved row.
  selectRow(to);
}

void TCommandGrid::DeleteRow(int row) {
  if (row < 0 || row >= rowCount()) return;
  removeRow(row);
  Renumber();
}

void TCommandGrid::Renumber() {
  for (int r = 0; r < rowCount(); ++r)
    if (QTableWidgetItem* no = item(r, colNo)) no->setText(QString::number(r + 1));
}

void TCommandGrid::DropRowAt(const QPoint& pos) {
  int to = rowAt(pos.y());
  // A drop below the last row moves the row to the end.
  if (to < 0) to = rowCount() - 1;
  // The dragged row is taken to be the current one.
  MoveRow(currentRow(), to);
}

void TCommandGrid::dropEvent(QDropEvent* event) {
  // Drops from any other widget are refused.
  if (event->source() != this) {
    event->ignore();
    return;
  }
  // The row is moved here; the view must not remove or overwrite anything.
  event->setDropAction(Qt::IgnoreAction);
  event->accept();
  // The drop position is in the viewport's coordinates, which rowAt expects.
  DropRowAt(event->position().toPoint());
}

// --------------------------------------------------------------- TSettingsForm

TSettingsForm::TSettingsForm(ICustomDataBaseModule& store, QWidget* parent)
    : TCustomSettingsForm(parent), FStore(store) {
  setWindowTitle("Settings");
  setObjectName("SettingsForm");
  // The window's font is set here, before the pages are built.
  QFont font("Tahoma");
  font.setPointSize(8);
  setFont(font);
  // RefreshPorts reads the port list through this function.
  FPortLister = [] { return TConnCOM::EnumerateDevices(false); };

  auto* pc = new QTabWidget(this);
  pc->setObjectName("pcSettings");
  pc->addTab(BuildGeneral(), "General");
  pc->addTab(BuildAuth(), "Auth Server");
  pc->addTab(BuildPOP3(), "POP3 Servers");
  pc->addTab(BuildSMTP(), "SMTP Server");
  pc->addTab(BuildGSM(), "GSM");
  pc->addTab(BuildDateTime(), "Date / Time");
  // Must come after the pages exist: InitFrame wraps the first tab widget among the direct
  // children, which is pc; pcGSM lies deeper inside the GSM page and is not picked.
  InitFrame();
}

void TSettingsForm::Bind(const char* field, TBindKind kind, QWidget* control) {
  // Keeps a pointer to the field record; PopulateSettings and CollectSettings use this list in the
  // order of registration.
  FBindings.push_back({&Field(field), kind, control});
}

QCheckBox* TSettingsForm::Check(const char* field, const char* name, const QString& caption) {
  // Parentless until a layout takes it.
  auto* box = new QCheckBox(caption);
  box->setObjectName(name);
  Bind(field, TBindKind::Check, box);
  return box;
}

QSpinBox* TSettingsForm::Spin(const char* field, const char* name) {
  const TSettingField& f = Field(field);
  auto* box = new QSpinBox;
  box->setObjectName(name);
  // Out-of-range typing is refused by the box; an emptied box falls back to
  // its last value when it loses the focus.
  box->setRange(f.Min, f.Max);
  box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  Bind(field, TBindKind::Spin, box);
  return box;
}

QLineEdit* TSettingsForm::Edit(const char* field, const char* name) {
  const TSettingField& f = Field(field);
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  // A text never gets longer than the field's MaxLength.
  edit->setMaxLength(f.MaxLength);
  if (f.DigitsOnly)
    edit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QString("[0-9]{0,%1}").arg(f.MaxLength)), edit));
  // Secret fields start masked; Secret adds a button that unmasks them.
  if (f.Secret) edit->setEchoMode(QLineEdit::Password);
  Bind(field, TBindKind::Edit, edit);
  return edit;
}

QWidget* TSettingsForm::Secret(QLineEdit* edit) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(edit, 1);
  auto* reveal = new QToolButton(w);
  reveal->setObjectName(edit->objectName() + "Reveal");
  reveal->setText("Show");
  reveal->setCheckable(true);
  reveal->setToolTip("Show the password while editing");
  connect(reveal, &QToolButton::toggled, edit,
          [edit](bool on) { edit->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
  l->addWidget(reveal);
  return w;
}

QComboBox* TSettingsForm::IndexBox(const char* field, const char* name, const QStringList& items) {
  auto* box = new QComboBox;
  box->setObjectName(name);
  box->addItems(items);
  // A null field leaves the box unbound, so populating and collecting skip it.
  if (field) Bind(field, TBindKind::Index, box);
  return box;
}

QWidget* TSettingsForm::BuildGeneral() {
  auto* page = new QWidget;
  auto* l = new QGridLayout(page);
  cbLanguages = new QComboBox;
  cbLanguages->setObjectName("cbLanguages");
  cbLanguages->addItem("English (default)");
  cbLanguages->setCurrentIndex(0);
  // Only one language is offered; CollectSettings writes "en" whatever the box shows.
  cbLanguages->setEnabled(false);
  l->addWidget(Caption("Language:", page), 0, 0);
  l->addWidget(cbLanguages, 0, 1);
  cbSoftAutoStart = Check("APP_AutoStart", "cbSoftAutoStart", "Start Software when Windows Starts");
  cbMinimizeToTray =
      Check("APP_MinimizeToTray", "cbMinimizeToTray", "Minimize Software to the System Tray");
  cbStartMinimized = Check("APP_StartMinimized", "cbStartMinimized", "Start Software Minimized");
  cbAutoStart = Check("Serv_Autostart", "cbAutoStart", "Auto Start Server When Software Starts");
  l->addWidget(cbSoftAutoStart, 1, 0, 1, 2);
  l->addWidget(cbMinimizeToTray, 2, 0, 1, 2);
  l->addWidget(cbStartMinimized, 3, 0, 1, 2);
  l->addWidget(cbAutoStart, 4, 0, 1, 2);
  cbClean = Check("MAINT_DoClean", "cbClean", "Do Maintenance every:");
  edCleanDays = Spin("MAINT_CleanDays", "edCleanDays");
  l->addWidget(cbClean, 5, 0);
  l->addWidget(WithUnit(edCleanDays, "day(s)"), 5, 1);
  cbArchLogs = Check("MAINT_ArchMsgs", "cbArchLogs", "Archive Messages older than:");
  edArchDays = Spin("MAINT_ArchDays", "edArchDays");
  l->addWidget(cbArchLogs, 6, 0);
  l->addWidget(WithUnit(edArchDays, "day(s)"), 6, 1);
  cbSaveMessages =
      Check("MSG_Save_Local", "cbSaveMessages", "Save received Messages into local folder");
  l->addWidget(cbSaveMessages, 7, 0, 1, 2);
  // Stored and reloaded, never shown.
  edSaveMessages = Edit("MSG_Save_Folder", "edSaveMessages");
  // Given a parent, since no layout takes it, so it is deleted along with the page.
  edSaveMessages->setParent(page);
  edSaveMessages->hide();
  // Lets the rows sit at the top while the empty space gathers below them.
  l->setRowStretch(8, 1);
  return page;
}

QWidget* TSettingsForm::BuildAuth() {
  auto* page = new QWidget;
  auto* l = new QFormLayout(page);
  edAuthAddress = Edit("AUTH_Host", "edAuthAddress");
  edAuthPort = Spin("AUTH_Port", "edAuthPort");
  edAuthPassword = Edit("AUTH_Pass", "edAuthPassword");
  edAuthCycle = Spin("AUTH_RECHECK", "edAuthCycle");
  l->addRow("Address:", edAuthAddress);
  l->addRow("Port:", edAuthPort);
  l->addRow("Password:", Secret(edAuthPassword));
  l->addRow("Refresh Auth Server every", WithUnit(edAuthCycle, "sec."));
  return page;
}

QWidget* TSettingsForm::BuildPOP3() {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  auto mailbox = [&](const QString& title, QLineEdit*& user, QLineEdit*& pass, QLineEdit*& host,
                     QSpinBox*& port, bool primary) {
    auto* g = new QGroupBox(title, page);
    auto* f = new QFormLayout(g);
    user = Edit(primary ? "POP31_User" : "POP32_User", primary ? "edPop31User" : "edpop32user");
    pass = Edit(primary ? "POP31_Pass" : "POP32_Pass",
                primary ? "edpop31password" : "edpop32password");
    host = Edit(primary ? "POP31_Host" : "POP32_Host", primary ? "edpop31Server" : "edpop32server");
    port = Spin(primary ? "POP31_Port" : "POP32_Port", primary ? "edpop31port" : "edpop32port");
    f->addRow("User:", user);
    f->addRow("Password:", Secret(pass));
    f->addRow("Server:", host);
    f->addRow("Port:", port);
    // Each server gets its own encryption controls; the certificate file is one box shared by
    // both.
    if (primary)
      TlsControls(g, f, cbPop31Tls, cbPop31TlsVerify, "Pop31");
    else
      TlsControls(g, f, cbPop32Tls, cbPop32TlsVerify, "Pop32");
    l->addWidget(g);
  };
  mailbox("Primary", edPop31User, edpop31password, edpop31Server, edpop31port, true);
  mailbox("Secondary", edpop32user, edpop32password, edpop32server, edpop32port, false);
  auto* f = new QFormLayout;
  // Not bound: the CA file is read and shown through MailTlsFromControls and ShowMailTls, not
  // through the record.
  edPop3TlsCaFile = new QLineEdit(page);
  edPop3TlsCaFile->setObjectName("edPop3TlsCaFile");
  edPop3TlsCaFile->setPlaceholderText("the system's trusted certificates");
  f->addRow("Trusted certificates (CA file):", edPop3TlsCaFile);
  edEmailCycle = Spin("POP3_RECHECK", "edEmailCycle");
  edPOP3SessionMessages = Spin("POP3_Max_Session_Msg", "edPOP3SessionMessages");
  edPOP3Retention = Spin("POP3_MessageRetention", "edPOP3Retention");
  f->addRow("Check POP3 Servers every", WithUnit(edEmailCycle, "sec."));
  f->addRow("Max Messages per Session:", edPOP3SessionMessages);
  f->addRow("Message Retention", WithUnit(edPOP3Retention, "day(s)"));
  l->addLayout(f);
  l->addStretch(1);
  return page;
}

QWidget* TSettingsForm::BuildSMTP() {
  auto* page = new QWidget;
  auto* l = new QFormLayout(page);
  edSMTPhost = Edit("SMTP_Host", "edSMTPhost");
  edSMTPport = Spin("SMTP_Port", "edSMTPport");
  edSMTPuser = Edit("SMTP_User", "edSMTPuser");
  edSMTPpass = Edit("SMTP_Pass", "edSMTPpass");
  edSMTPReply = Edit("SMTP_Reply", "edSMTPReply");
  edSMTPPending = Spin("SMTP_Min_Msg", "edSMTPPending");
  edSMTPWait = Spin("SMTP_Wait", "edSMTPWait");
  edSMTPDelay = Spin("SMTP_Delay", "edSMTPDelay");
  edSMTPSessionMessages = Spin("SMTP_Max_Session_Msg", "edSMTPSessionMessages");
  l->addRow("Server:", edSMTPhost);
  l->addRow("Port", edSMTPport);
  l->addRow("User:", edSMTPuser);
  l->addRow("Password:", Secret(edSMTPpass));
  l->addRow("Reply To:", edSMTPReply);
  l->addRow("Minimum Messages to trigger immediate start of the Session:", edSMTPPending);
  l->addRow("Time to wait new Messages to accumulate:", WithUnit(edSMTPWait, "sec."));
  l->addRow("Delay between 2 Sessions:", WithUnit(edSMTPDelay, "sec."));
  l->addRow("Maximum Messages per Session:", edSMTPSessionMessages);
  TlsControls(page, l, cbSMTPTls, cbSMTPTlsVerify, "SMTP");
  edSMTPTlsCaFile = new QLineEdit(page);
  edSMTPTlsCaFile->setObjectName("edSMTPTlsCaFile");
  edSMTPTlsCaFile->setPlaceholderText("the system's trusted certificates");
  l->addRow("Trusted certificates (CA file):", edSMTPTlsCaFile);
  // One setting for every mail link, shown on both pages.
  connect(edSMTPTlsCaFile, &QLineEdit::textChanged, this, [this](const QString& t) {
    // The text check ends the round trip between the two mirrored boxes.
    if (edPop3TlsCaFile->text() != t) edPop3TlsCaFile->setText(t);
  });
  connect(edPop3TlsCaFile, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (edSMTPTlsCaFile->text() != t) edSMTPTlsCaFile->setText(t);
  });
  return page;
}

void TSettingsForm::TlsControls(QWidget* page, QFormLayout* form, QComboBox*& mode,
                                QCheckBox*& verify, const char* name) {
  mode = new QComboBox(page);
  mode->setObjectName(QString("cb%1Tls").arg(name));
  // The item index is the TMailTlsMode value; ShowMailTls and MailTlsFromControls cast it both
  // ways.
  mode->addItems({"None", "STARTTLS", "TLS from the first byte"});
  verify = new QCheckBox("Check the server's certificate and name", page);
  verify->setObjectName(QString("cb%1TlsVerify").arg(name));
  form->addRow("Encryption:", mode);
  form->addRow("", verify);
}

void TSettingsForm::ShowMailTls(const TMailTlsSettings& s) {
  const auto show = [](const TMailTlsServer& server, QComboBox* mode, QCheckBox* verify) {
    mode->setCurrentIndex(static_cast<int>(server.Mode));
    verify->setChecked(server.Verify);
  };
  show(s.POP31, cbPop31Tls, cbPop31TlsVerify);
  show(s.POP32, cbPop32Tls, cbPop32TlsVerify);
  show(s.SMTP, cbSMTPTls, cbSMTPTlsVerify);
  // Setting the POP3 box fills the SMTP box as well, through the mirror connections.
  edPop3TlsCaFile->setText(s.CaFile);
}

TMailTlsSettings TSettingsForm::MailTlsFromControls() const {
  const auto take = [](QComboBox* mode, QCheckBox* verify) {
    TMailTlsServer server;
    // A box with no current item (-1) counts as the first mode, "None".
    server.Mode = static_cast<TMailTlsMode>(std::max(mode->currentIndex(), 0));
    server.Verify = verify->isChecked();
    return server;
  };
  TMailTlsSettings s;
  s.POP31 = take(cbPop31Tls, cbPop31TlsVerify);
  s.POP32 = take(cbPop32Tls, cbPop32TlsVerify);
  s.SMTP = take(cbSMTPTls, cbSMTPTlsVerify);
  // Surrounding spaces are trimmed before the path is stored.
  s.CaFile = edPop3TlsCaFile->text().trimmed();
  return s;
}

QWidget* TSettingsForm::BuildGSMPort(bool in) {
  const TImageLists& images = TImageLists::Shared();
  auto* page = new QWidget;
  auto* l = new QGridLayout(page);
  auto* port = new QComboBox(page);
  port->setObjectName(in ? "cbCOMIn" : "cbCOMout");
  // The port can be typed in; NoInsert keeps what was typed out of the list without losing it as
  // the box's text.
  port->setEditable(true);
  port->setInsertPolicy(QComboBox::NoInsert);
  Bind(in ? "COM_IN" : "COM_OUT", TBindKind::PortText, port);
  // The refresh picture only: the ports are listed when the window is filled.
  auto* refresh = new QPushButton(page);
  refresh->setObjectName(in ? "btnRefreshIn" : "btnRefreshOut");
  refresh->setIcon(images.ilGlyphs.Icon(Glyph::Refresh));
  refresh->setFixedSize(23, 22);
  QStringList speeds;
  // The item index is the stored speed value, because the box is bound as an Index.
  for (int32_t bps : ComSpeedTable) speeds << QString::asprintf("%d bps", bps);
  QComboBox* speed =
      IndexBox(in ? "COM_IN_SPEED" : "COM_OUT_SPEED", in ? "cbSpeedIn" : "cbSpeedOut", speeds);
  l->addWidget(Caption("Port:", page), 0, 0);
  l->addWidget(port, 0, 1);
  l->addWidget(refresh, 0, 2);
  l->addWidget(Caption("Speed:", page), 0, 3);
  l->addWidget(speed, 0, 4);
  l->addWidget(Caption("Init Commands:", page), 1, 0, 1, 5);
  auto* grid = new TCommandGrid(images.ilEditButtons, page);
  grid->setObjectName(in ? "ngGSMIn" : "ngGSMout");
  grid->setMinimumSize(360, 160);
  l->addWidget(grid, 2, 0, 1, 5);
  connect(grid, &QTableWidget::cellClicked, this,
          [this, grid](int row, int column) { GridCellClick(grid, row, column); });
  auto glyphButton = [&](const char* name, const QString& caption, int base) {
    auto* b = new QPushButton(caption, page);
    b->setObjectName(name);
    QPixmap glyph;
    MakeButtonGlyph(glyph, images.ilGlyphs, {base, 0, 0, 0}, false);
    b->setIcon(GlyphIcon(glyph));
    return b;
  };
  QPushButton* add = glyphButton(in ? "btnAddCmdIn" : "btnAddCmdOut", "Add", Glyph::AddBase);
  QPushButton* clear =
      glyphButton(in ? "btnClearCmdIn" : "btnClearCmdOut", "Clear", Glyph::ClearBase);
  // Appends a row with the default contents.
  connect(add, &QPushButton::clicked, grid, [grid] { grid->AppendRow(); });
  // Empties the grid at once; the store changes only when the window is collected.
  connect(clear, &QPushButton::clicked, grid, [grid] { grid->setRowCount(0); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(add);
  buttons->addWidget(clear);
  l->addLayout(buttons, 3, 0, 1, 5);
  (in ? cbCOMIn : cbCOMout) = port;
  (in ? btnRefreshIn : btnRefreshOut) = refresh;
  (in ? cbSpeedIn : cbSpeedOut) = speed;
  (in ? ngGSMIn : ngGSMout) = grid;
  (in ? btnAddCmdIn : btnAddCmdOut) = add;
  (in ? btnClearCmdIn : btnClearCmdOut) = clear;
  return page;
}

QWidget* TSettingsForm::BuildGSM() {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  pcGSM = new QTabWidget(page);
  pcGSM->setObjectName("pcGSM");
  pcGSM->addTab(BuildGSMPort(true), "GSM In");
  pcGSM->addTab(BuildGSMPort(false), "GSM Out");
  // The GSM In tab is shown first.
  pcGSM->setCurrentIndex(0);
  l->addWidget(pcGSM, 1);
  auto* f = new QFormLayout;
  edGSMStatusrefresh = Spin("GSM_STATUS_RECHECK", "edGSMStatusrefresh");
  edSMScycle = Spin("GSM_SMS_RECHECK", "edSMScycle");
  edGSMpermit = Edit("GSM_PERMIT", "edGSMpermit");
  cbSMS2Email = Check("SMS2EMAIL", "cbSMS2Email", "Send SMS as Email");
  f->addRow("Refresh Status every", WithUnit(edGSMStatusrefresh, "sec."));
  f->addRow("Check for SMS every", WithUnit(edSMScycle, "sec."));
  // The unit label serves as a hint: an empty prefix allows every number.
  f->addRow("Permit Only Numbers starting with: +", WithUnit(edGSMpermit, "(Leave blank for all)"));
  f->addRow(cbSMS2Email);
  l->addLayout(f);
  return page;
}

QWidget* TSettingsForm::BuildDateTime() {
  auto* page = new QWidget;
  auto* l = new QGridLayout(page);
  rbDTSystem = new QRadioButton("Use System default settings", page);
  rbDTSystem->setObjectName("rbDTSystem");
  rbDTCustom = new QRadioButton("Custom", page);
  rbDTCustom->setObjectName("rbDTCustom");
  l->addWidget(rbDTSystem, 0, 0);
  l->addWidget(rbDTCustom, 1, 0);

  // The item index of every box is the stored value.
  const QStringList order = {"--", "Day", "Month", "Year"};
  gbTime = new QGroupBox("Time", page);
  gbTime->setObjectName("gbTime");
  auto* t = new QHBoxLayout(gbTime);
  // The boxes are bound as Index, so the chosen item's position is the value saved in the
  // date/time format.
  cbTH = IndexBox("DT_FMT.TH", "cbTH", {"--", "h", "hh", "H", "HH"});
  cbTM = IndexBox("DT_FMT.TM", "cbTM", {"--", "n", "nn"});
  cbTS = IndexBox("DT_FMT.TS", "cbTS", {"--", "s", "ss"});
  cbTAMPM = IndexBox("DT_FMT.TAMPM", "cbTAMPM", {"--", "ampm"});
  cbTSEP = IndexBox("DT_FMT.TSEP", "cbTSEP", {" ", ":", ".", "-", "/"});
  for (QComboBox* b : {cbTH, cbTM, cbTS, cbTAMPM}) t->addWidget(b);
  t->addWidget(new QLabel("Separator:", gbTime));
  t->addWidget(cbTSEP);
  gbDate = new QGroupBox("Date", page);
  gbDate->setObjectName("gbDate");
  auto* d = new QGridLayout(gbDate);
  cbDD = IndexBox("DT_FMT.DD", "cbDD", {"--", "d", "dd"});
  cbDM = IndexBox("DT_FMT.DM", "cbDM", {"--", "m", "mm", "mmm", "mmmm"});
  cbDY = IndexBox("DT_FMT.DY", "cbDY", {"--", "yy", "yyyy"});
  cbDSEP = IndexBox("DT_FMT.DSEP", "cbDSEP", {" ", "-", "/", "."});
  cbDO1 = IndexBox("DT_FMT.DO1", "cbDO1", order);
  cbDO2 = IndexBox("DT_FMT.DO2", "cbDO2", order);
  cbDO3 = IndexBox("DT_FMT.DO3", "cbDO3", order);
  d->addWidget(cbDD, 0, 0);
  d->addWidget(cbDM, 0, 1);
  d->addWidget(cbDY, 0, 2);
  d->addWidget(new QLabel("Separator:", gbDate), 0, 3);
  d->addWidget(cbDSEP, 0, 4);
  d->addWidget(new QLabel("Order:", gbDate), 1, 0);
  d->addWidget(cbDO1, 1, 1);
  d->addWidget(cbDO2, 1, 2);
  d->addWidget(cbDO3, 1, 3);
  l->addWidget(gbTime, 2, 0);
  l->addWidget(gbDate, 3, 0);

  gbOrder = new QGroupBox("Order", page);
  gbOrder->setObjectName("gbOrder");
  auto* o = new QHBoxLayout(gbOrder);
  rbOrderDT = new QRadioButton("Date, Time", gbOrder);
  rbOrderDT->setObjectName("rbOrderDT");
  rbOrderTD = new QRadioButton("Time, Date", gbOrder);
  rbOrderTD->setObjectName("rbOrderTD");
  edDTSep = new QLineEdit(gbOrder);
  edDTSep->setObjectName("edDTSep");
  // Not bound: PopulateSettings and CollectSettings handle the order separator themselves; only
  // its length limit comes from the field.
  edDTSep->setMaxLength(Field("DT_FMT.DT_ORDER_SEP").MaxLength);
  o->addWidget(rbOrderDT);
  o->addWidget(rbOrderTD);
  o->addWidget(new QLabel("Separate With:", gbOrder));
  o->addWidget(edDTSep);
  l->addWidget(gbOrder, 4, 0);

  gbExamples = new QGroupBox("Examples", page);
  gbExamples->setObjectName("gbExamples");
  auto* e = new QFormLayout(gbExamples);
  auto example = [&](const char* name) {
    auto* ex = new QLineEdit(gbExamples);
    ex->setObjectName(name);
    ex->setReadOnly(true);
    return ex;
  };
  edTimeEx = example("edTimeEx");
  edDateEx = example("edDateEx");
  edDateTimeEx = example("edDateTimeEx");
  e->addRow("Time:", edTimeEx);
  e->addRow("Date:", edDateEx);
  e->addRow("Date and Time:", edDateTimeEx);
  l->addWidget(gbExamples, 5, 0);
  l->setRowStretch(6, 1);

  for (QComboBox* b :
       {cbTH, cbTM, cbTS, cbTAMPM, cbTSEP, cbDD, cbDM, cbDY, cbDSEP, cbDO1, cbDO2, cbDO3})
    connect(b, &QComboBox::currentIndexChanged, this, [this, b] { DateTimeClick(b); });
  for (QRadioButton* r : {rbDTSystem, rbDTCustom, rbOrderDT, rbOrderTD})
    connect(r, &QRadioButton::toggled, this, [this, r](bool on) {
      // A toggle fires for the button turned off as well as the one turned on; only the one turned
      // on counts.
      if (on) DateTimeClick(r);
    });
  connect(edDTSep, &QLineEdit::textChanged, this, [this] { DateTimeClick(edDTSep); });
  return page;
}

// Builds the format from the controls as they stand, so the examples can be shown before anything
// is stored.
TCustomDateTimeFormat TSettingsForm::FormatFromBoxes() const {
  TCustomDateTimeFormat f{};
  f.TH = cbTH->currentIndex();
  f.TM = cbTM->currentIndex();
  f.TS = cbTS->currentIndex();
  f.TAMPM = cbTAMPM->currentIndex();
  f.TSEP = cbTSEP->currentIndex();
  f.DD = cbDD->currentIndex();
  f.DM = cbDM->currentIndex();
  f.DY = cbDY->currentIndex();
  f.DSEP = cbDSEP->currentIndex();
  f.DO1 = cbDO1->currentIndex();
  f.DO2 = cbDO2->currentIndex();
  f.DO3 = cbDO3->currentIndex();
  // 0 means date first, 1 means time first.
  f.DT_ORDER = rbOrderDT->isChecked() ? 0 : 1;
  f.DT_ORDER_SEP.Set(edDTSep->text());
  return f;
}

void TSettingsForm::DateTimeClick(QObject* Sender) {
  // Only the two mode buttons enable or disable the Time and Date groups; every sender redraws the
  // examples.
  if (Sender == rbDTSystem || Sender == rbDTCustom) {
    const bool custom = Sender == rbDTCustom;
    EnableControls(gbTime, custom, false);
    EnableControls(gbDate, custom, false);
  }
  const bool system = rbDTSystem->isChecked();
  const TCustomDateTimeFormat f = FormatFromBoxes();
  // All three examples are built from the same moment.
  const TDateTime now = Now();
  // The three calls differ only in the date and time flags: time only, date only, then both.
  edTimeEx->setText(FormatDT(system, f, false, now, true, false));
  edDateEx->setText(FormatDT(system, f, true, now, false, false));
  edDateTimeEx->setText(FormatDT(system, f, true, now, true, false));
}

void TSettingsForm::RefreshPorts() {
  // Without a lister the boxes list only "N/A".
  const QStringList ports = FPortLister ? FPortLister() : QStringList();
  for (QComboBox* box : {cbCOMIn, cbCOMout}) {
    const QString typed = box->currentText();
    // Blocked so that refilling the box emits no change signals.
    const QSignalBlocker block(box);
    box->clear();
    box->addItem("N/A");
    box->addItems(ports);
    const int i = box->findText(typed);
    box->setCurrentIndex(i);
    // A typed name that is not among the ports, such as "COM7" when only COM1 and COM3 are listed,
    // stays as the edit text with no item selected.
    if (i < 0) box->setEditText(typed);
  }
}

void TSettingsForm::FillGrid(TCommandGrid* grid, int role) {
  // The rows come from the store, or the default list when the stored one is empty.
  grid->SetRows(ReadCommandRows(FStore, role));
}

void TSettingsForm::StoreGrid(TCommandGrid* grid, int role) {
  // Writes the grid's rows to the store at once.
  WriteCommandBlob(FStore, role, CommandRowsToBlob(grid->Rows()));
}

void TSettingsForm::GridCellClick(TCommandGrid* grid, int row, int column) {
  // Clicks on the number, command, time-out or comment cells fall to default and do nothing here.
  switch (grid->ColumnTag(column)) {
    case TCommandGrid::TagUp:
      // The first row cannot move up, and the last cannot move down.
      if (row > 0) grid->MoveRow(row, row - 1);
      break;
    case TCommandGrid::TagDown:
      if (row < grid->rowCount() - 1) grid->MoveRow(row, row + 1);
      break;
    case TCommandGrid::TagDelete:
      grid->DeleteRow(row);
      break;
    default:
      break;
  }
}

void TSettingsForm::PopulateSettings(TConfigData* AConfig) {
  TCustomSettingsForm::PopulateSettings(AConfig);
  // The base still records a null pointer before this returns.
  if (!AConfig) return;
  const TConfigData& c = *AConfig;
  // Fills the port lists before the loop, so a PortText binding can select a stored name that is
  // listed.
  RefreshPorts();
  for (const TBinding& b : FBindings) {
    const TSettingField& f = *b.Field;
    switch (b.Kind) {
      case TBindKind::Check:
        static_cast<QCheckBox*>(b.Control)->setChecked(GetBoolSetting(c, f));
        break;
      case TBindKind::Spin:
        // A stored value outside the limits shows as the nearest limit, so
        // OK never stores a value the box would refuse.
        static_cast<QSpinBox*>(b.Control)->setValue(GetIntSetting(c, f));
        break;
      case TBindKind::Edit:
        static_cast<QLineEdit*>(b.Control)->setText(GetTextSetting(c, f));
        break;
      case TBindKind::Index: {
        auto* box = static_cast<QComboBox*>(b.Control);
        const int32_t v = GetIntSetting(c, f);
        // A stored index outside the box's items leaves it blank (-1) rather than picking an item.
        box->setCurrentIndex(v >= 0 && v < box->count() ? v : -1);
        break;
      }
      case TBindKind::PortText: {
        auto* box = static_cast<QComboBox*>(b.Control);
        const QString name = GetTextSetting(c, f);
        const int i = box->findText(name);
        box->setCurrentIndex(i);
        // A name that is not listed stays as typed text, as in RefreshPorts.
        if (i < 0) box->setEditText(name);
        break;
      }
    }
  }
  // Date / Time: the radio buttons and the order separator.
  {
    // With signals blocked, setting these controls neither redraws the examples nor enables or
    // disables the groups; the call below does both, once.
    const QSignalBlocker b1(rbDTSystem), b2(rbDTCustom), b3(rbOrderDT), b4(rbOrderTD), b5(edDTSep);
    (c.DT_USEDEF == 1 ? rbDTSystem : rbDTCustom)->setChecked(true);
    (c.DT_FMT.DT_ORDER == 0 ? rbOrderDT : rbOrderTD)->setChecked(true);
    edDTSep->setText(c.DT_FMT.DT_ORDER_SEP.Get());
  }
  // Passes the checked mode button as the sender, so the Time and Date groups are enabled to
  // match.
  DateTimeClick(rbDTSystem->isChecked() ? rbDTSystem : rbDTCustom);
  // The command lists come from the store, not from the record.
  FillGrid(ngGSMIn, cfgGSMInCommands);
  FillGrid(ngGSMout, cfgGSMOutCommands);
  // During a Default round trip, DefaultSettings shows its own encryption values, so the stored
  // ones are not read here.
  if (!FCollectingDefaults) ShowMailTls(ReadMailTls(FStore));
}

void TSettingsForm::CollectSettings(TConfigData* AConfig) {
  TCustomSettingsForm::CollectSettings(AConfig);
  if (!AConfig) return;
  TConfigData& c = *AConfig;
  for (const TBinding& b : FBindings) {
    const TSettingField& f = *b.Field;
    switch (b.Kind) {
      case TBindKind::Check:
        SetBoolSetting(c, f, static_cast<QCheckBox*>(b.Control)->isChecked());
        break;
      case TBindKind::Spin: {
        auto* box = static_cast<QSpinBox*>(b.Control);
        // Takes what is typed but not yet confirmed, corrected into the limits.
        box->interpretText();
        SetIntSetting(c, f, box->value());
        break;
      }
      case TBindKind::Edit:
        SetTextSetting(c, f, static_cast<QLineEdit*>(b.Control)->text());
        break;
      case TBindKind::Index:
        // An empty box would store -1.
        SetIntSetting(c, f, static_cast<QComboBox*>(b.Control)->currentIndex());
        break;
      case TBindKind::PortText:
        // Cut to the field's ten characters.
        SetTextSetting(c, f, static_cast<QComboBox*>(b.Control)->currentText());
        break;
    }
  }
  c.DT_USEDEF = rbDTSystem->isChecked() ? 1 : 0;
  c.DT_FMT.DT_ORDER = rbOrderDT->isChecked() ? 0 : 1;
  c.DT_FMT.DT_ORDER_SEP.Set(edDTSep->text());
  // The command lists go to the store here, even while DefaultSettings is collecting into its
  // scratch record.
  StoreGrid(ngGSMIn, cfgGSMInCommands);
  StoreGrid(ngGSMout, cfgGSMOutCommands);
  if (!FCollectingDefaults) WriteMailTls(FStore, MailTlsFromControls());
  // The language is always saved as "en".
  c.APP_lang = TShortString<5>::Of("en");
}

void TSettingsForm::DefaultSettings(int APageIndex) {
  // The window's current values, over the record it was filled from (for the
  // fields the window does not show).
  FScratch = FLastPopulated ? TConfigData(*FLastPopulated) : DefaultConfigData;
  // The encryption controls keep what the window shows, the page's own back
  // to no encryption with the certificate checked; nothing is stored yet.
  TMailTlsSettings tls = MailTlsFromControls();
  // -1, the value for no page control, matches no page, so the encryption values stay as they are
  // shown.
  if (APageIndex == static_cast<int>(TSettingsPage::spPOP3Servers)) tls.POP31 = tls.POP32 = {};
  if (APageIndex == static_cast<int>(TSettingsPage::spSMTPServer)) tls.SMTP = {};
  // The flag keeps the mail encryption settings out of the store during this collect; the command
  // grids are still written.
  FCollectingDefaults = true;
  CollectSettings(&FScratch);
  FCollectingDefaults = false;
  // Lays the chosen page's defaults over the scratch record; the other fields keep the window's
  // values.
  CopyPageDefaults(FScratch, static_cast<TSettingsPage>(APageIndex));
  // The default lists go to the store, and the populate below reads them back into both grids.
  if (APageIndex == static_cast<int>(TSettingsPage::spGSM)) {
    WriteCommandBlob(FStore, cfgGSMInCommands, DefaultGSMCommandsBlob());
    WriteCommandBlob(FStore, cfgGSMOutCommands, DefaultGSMCommandsBlob());
  }
  // Both page indexes are saved so the window can come back to the same page and GSM tab after the
  // repopulate.
  const int page = Fpc ? Fpc->currentIndex() : -1;
  const int gsmPage = pcGSM->currentIndex();
  FCollectingDefaults = true;
  // The base records FScratch as the last populated record, so a second Default starts from this
  // result.
  PopulateSettings(&FScratch);
  FCollectingDefaults = false;
  // Shown after the populate, which skipped reading the encryption settings from the store.
  ShowMailTls(tls);
  SetPage(page);
  pcGSM->setCurrentIndex(gsmPage);
}

bool EditSettings(QWidget* parent, ICustomDataBaseModule& store, TConfigData& config) {
  TSettingsForm form(store, parent);
  form.PopulateSettings(&config);
  // The window always opens on the first page.
  form.SetPage(0);
  // Cancel leaves the record untouched, but any lists the Default button wrote to the store stay
  // written.
  if (form.exec() != QDialog::Accepted) return false;
  // The caller's record changes only once everything was collected and the
  // command lists are stored.
  TConfigData collected = config;
  // Collecting also writes the command lists and the mail encryption settings to the store.
  form.CollectSettings(&collected);
  config = collected;
  return true;
}
