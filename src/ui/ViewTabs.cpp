/*
 * Wires the message-view and statistics controls of the main form to the server's browsing models.
 * The constructor connects every control once, and filter-control changes run ApplyMessageFilter
 * unless FQuiet is set. The form sets controls itself through InitFilters, RefreshFilter and
 * FindID. BindModels attaches the grids the first time the server has a message model. Server
 * calls run inside Server().Guard. User-list entries store a raw user pointer next to its UID, so
 * the selection can be restored after a rebuild.
 */
#include "ui/ViewTabs.h"

#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QToolTip>
#include <QUrl>

#include "server/AppFolder.h"
#include "server/util/Clock.h"
#include "store/MessageViewModel.h"
#include "store/UserStatsModel.h"
#include "ui/MainForm.h"

namespace {

// Column widths of the two grids (0: hidden), as the models order them.
const int kMessageWidths[] = {50, 0, 70, 70, 70, 120};
// Login, name and a wide third column, in the user-stats model's order.
const int kUserWidths[] = {80, 80, 200};

// A width of 0 hides the column, and any other width also unhides it. Count must not exceed the
// array's length.
void SetWidths(QTableView* Grid, const int* Widths, int Count) {
  for (int i = 0; i < Count; ++i) {
    Grid->setColumnHidden(i, Widths[i] == 0);
    if (Widths[i] > 0) Grid->setColumnWidth(i, Widths[i]);
  }
}

// A combo with no data on its current entry, or no current entry, gives -1, the same value as
// "All".
int Value(const QComboBox* Box) {
  const QVariant v = Box->currentData();
  return v.isValid() ? v.toInt() : -1;
}

}  // namespace

TViewTabs::TViewTabs(TMainForm& Form) : QObject(&Form), FForm(Form) {
  // The default opener reports whether the desktop opened the local path.
  FOpener = [](const QString& Path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(Path));
  };
  auto filterChanged = [this] {
    if (!FQuiet) ApplyMessageFilter();
  };
  connect(FForm.cbMsgType, &QComboBox::currentIndexChanged, this, filterChanged);
  connect(FForm.cbMsgStatus, &QComboBox::currentIndexChanged, this, filterChanged);
  connect(FForm.dtpMsgDateFrom, &QDateEdit::dateChanged, this, filterChanged);
  connect(FForm.dtpMsgDateTo, &QDateEdit::dateChanged, this, filterChanged);
  // QCheckBox::clicked fires only on user clicks, so setChecked in InitFilters runs no filter even
  // without FQuiet.
  connect(FForm.cbDateFrom, &QCheckBox::clicked, this, filterChanged);
  connect(FForm.cbDateTo, &QCheckBox::clicked, this, filterChanged);
  connect(FForm.btnFindID, &QPushButton::clicked, this, [this] { FindID(); });
  connect(FForm.btnRefreshFilter, &QPushButton::clicked, this, [this] { RefreshFilter(); });
  connect(FForm.btnMsgFolder, &QPushButton::clicked, this, [this] { OpenDayFolder(true); });
  connect(FForm.btnLogFolder, &QPushButton::clicked, this, [this] { OpenDayFolder(false); });
  // Only the server's list is refreshed here; the list widget is rebuilt by FillUserList.
  connect(FForm.btnRefreshUsers, &QPushButton::clicked, this,
          [this] { Server().Guard([this] { Server().RefreshHistoryUsers(); }); });
  connect(FForm.lbxUsers, &QListWidget::itemClicked, this, [this] { ShowUserInfo(); });
  connect(FForm.btnViewSelectedMessage, &QPushButton::clicked, this,
          [this] { ViewSelectedMessage(); });
  connect(FForm.dbgUserMessages, &QTableView::doubleClicked, this,
          [this] { ViewSelectedMessage(); });
  connect(FForm.btnExportUserStatistic, &QPushButton::clicked, this,
          [this] { ExportUserStatistic(); });
  connect(FForm.F_btnTestSMS.W, &QPushButton::clicked, this, [this] { TestSMS(); });
}

TServer& TViewTabs::Server() const { return FForm.Server(); }

void TViewTabs::InitFilters() {
  // clear, addItem and setDate would each fire a filter change; FQuiet keeps them from running the
  // filter.
  FQuiet = true;
  FForm.cbMsgType->clear();
  FForm.cbMsgType->addItem("All", -1);
  // Each entry's data is its numeric type, 0 to 3, and the statuses below use 0 to 9 the same way.
  for (int t = 0; t <= 3; ++t) FForm.cbMsgType->addItem(MessageTypeText(t), t);
  FForm.cbMsgStatus->clear();
  FForm.cbMsgStatus->addItem("All", -1);
  for (int s = 0; s <= 9; ++s) FForm.cbMsgStatus->addItem(MessageStatusText(s), s);
  const QDateTime now = DateTimeToQDateTime(Now());
  // Subtracting 24 hours and taking the date gives yesterday's calendar date.
  FForm.dtpMsgDateFrom->setDate(now.addSecs(-24 * 3600).date());
  FForm.dtpMsgDateTo->setDate(now.date());
  FForm.cbDateFrom->setChecked(false);
  FForm.cbDateTo->setChecked(false);
  FQuiet = false;
}

// The grids show the server's models once they exist; the columns keep their
// widths across the change of model.
void TViewTabs::BindModels() {
  // Returns until the server has a message model. FBound limits binding to once, so the selection
  // signal is connected only once.
  if (FBound || !Server().MessageView()) return;
  FBound = true;
  FForm.DBGridEh1->setModel(Server().MessageView());
  SetWidths(FForm.DBGridEh1, kMessageWidths, 6);
  FForm.dbgUserMessages->setModel(Server().UserStats());
  SetWidths(FForm.dbgUserMessages, kUserWidths, 3);
  // Connected after setModel, because setModel gives the view a new selection model.
  connect(FForm.DBGridEh1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this] { ShowMessageDetails(); });
}

void TViewTabs::ApplyMessageFilter() {
  BindModels();
  TMessageViewModel* m = Server().MessageView();
  if (!m) return;
  TMessageFilterControls c;
  c.TypeValue = Value(FForm.cbMsgType);
  c.StatusValue = Value(FForm.cbMsgStatus);
  c.FromChecked = FForm.cbDateFrom->isChecked();
  c.From = FForm.dtpMsgDateFrom->date();
  c.ToChecked = FForm.cbDateTo->isChecked();
  c.To = FForm.dtpMsgDateTo->date();
  // The model is closed before the new filter is set, all under the server's guard.
  Server().Guard([&] {
    m->Close();
    m->SetFilter(BuildMessageFilter(c));
  });
  // To the newest message (the last row).
  if (m->Count() > 0)
    FForm.DBGridEh1->setCurrentIndex(m->index(static_cast<int>(m->Count() - 1), 0));
  FForm.lbMsgCount->setText(QString("Message Count: %1").arg(m->Count()));
  ShowMessageDetails();
}

void TViewTabs::FindID() {
  BindModels();
  TMessageViewModel* m = Server().MessageView();
  if (!m) return;
  // The lists are reset to "All" quietly, so this does not also run the regular filter. The search
  // then uses only the ID.
  FQuiet = true;
  FForm.cbMsgType->setCurrentIndex(0);
  FForm.cbMsgStatus->setCurrentIndex(0);
  FQuiet = false;
  TMessageFilter f;
  f.ID = static_cast<int64_t>(FForm.edSearchID->value());
  Server().Guard([&] {
    m->Close();
    m->SetFilter(f);
  });
  if (m->Count() > 0)
    FForm.DBGridEh1->setCurrentIndex(m->index(static_cast<int>(m->Count() - 1), 0));
  FForm.lbMsgCount->setText(QString("Message Count: %1").arg(m->Count()));
  ShowMessageDetails();
}

void TViewTabs::RefreshFilter() {
  // Only the two lists are reset; the dates and date boxes keep their values.
  FQuiet = true;
  FForm.cbMsgType->setCurrentIndex(0);
  FForm.cbMsgStatus->setCurrentIndex(0);
  FQuiet = false;
  ApplyMessageFilter();
}

int64_t TViewTabs::CurrentMessageRow() const {
  const QModelIndex i = FForm.DBGridEh1->currentIndex();
  return i.isValid() ? i.row() : -1;
}

void TViewTabs::ShowMessageDetails() {
  // The memos are cleared first, so no model or no current row leaves them empty.
  FForm.memMsgView->clear();
  FForm.memMsgSentTo->clear();
  TMessageViewModel* m = Server().MessageView();
  if (!m) return;
  const int64_t row = CurrentMessageRow();
  if (row < 0) return;
  Server().Guard([&] {
    QString contents, sentTo;
    m->Details(row, contents, sentTo);
    FForm.memMsgView->setPlainText(contents);
    FForm.memMsgSentTo->setPlainText(sentTo);
  });
}

void TViewTabs::Open(const QString& Path, const QString& What) {
  // No opener, or a failed open, shows a warning with the path in native separators.
  if (!FOpener || !FOpener(Path))
    FForm.ShowMessage(
        "No program is set up to open " + What + ":\n" + QDir::toNativeSeparators(Path),
        TMsgDlgType::mtWarning);
}

void TViewTabs::OpenDayFolder(bool Messages) {
  const QString folder = GetDayFolder(Server().Root(), Messages ? "messages" : "logs");
  // An empty folder path opens nothing and shows no warning.
  if (folder.isEmpty()) return;
  Open(folder, "the folder");
}

// Entries carry the user and, apart, its identifier: the reselection after a
// rebuild must not read through a user the rebuild has already freed.
void TViewTabs::FillUserList() {
  if (QListWidgetItem* item = FForm.lbxUsers->currentItem())
    FSelectedUID = item->data(Qt::UserRole + 1).toString();
  FForm.lbxUsers->clear();
  FForm.memUser->clear();
  TUserManager& users = Server().UHMgr;
  QListWidgetItem* reselect = nullptr;
  for (int i = 0; i < users.Count(); ++i) {
    TUser* u = users.GetUser(i);
    // Shows only the part of the name before the first "; ", so "A; B" becomes "A".
    auto* item = new QListWidgetItem(u->Name.section("; ", 0, 0), FForm.lbxUsers);
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(u)));
    item->setData(Qt::UserRole + 1, u->UID);
    // The user to select again is matched by UID, not by pointer.
    if (!FSelectedUID.isEmpty() && u->UID == FSelectedUID) reselect = item;
  }
  if (reselect) FForm.lbxUsers->setCurrentItem(reselect);
  // With nothing selected this does nothing, so memUser stays cleared.
  ShowUserInfo();
}

void TViewTabs::UserNoted(TUser* AUser, bool Added) {
  if (Added) {
    // New users are appended the same way FillUserList builds its entries.
    auto* item = new QListWidgetItem(AUser->Name.section("; ", 0, 0), FForm.lbxUsers);
    item->setData(Qt::UserRole, QVariant::fromValue(static_cast<void*>(AUser)));
    item->setData(Qt::UserRole + 1, AUser->UID);
  }
  // Refreshes the info only when the noted user is the one selected, compared by pointer.
  if (SelectedUser() == AUser) ShowUserInfo();
}

TUser* TViewTabs::SelectedUser() const {
  QListWidgetItem* item = FForm.lbxUsers->currentItem();
  // The pointer stored under Qt::UserRole is read back; there is no check that the user still
  // exists.
  return item ? static_cast<TUser*>(item->data(Qt::UserRole).value<void*>()) : nullptr;
}

void TViewTabs::ShowUserInfo() {
  TUser* u = SelectedUser();
  if (!u) return;
  // Binds first, so the statistics model read below is attached to the grid.
  BindModels();
  Server().Guard([&] {
    FForm.memUser->setPlainText(Server().ShowUserInfo(*u).join("\n"));
    FForm.lbTotals->setText(TotalsText(Server().UserStats()->Counts()));
  });
}

void TViewTabs::ViewSelectedMessage() {
  TUserStatsModel* m = Server().UserStats();
  const QModelIndex i = FForm.dbgUserMessages->currentIndex();
  if (!m || !i.isValid()) return;
  const TUserMessageRow r = m->Row(i.row());
  // Rows without a positive message ID are ignored.
  if (r.HM_ID <= 0) return;
  FForm.edSearchID->setValue(r.HM_ID);
  FindID();
  // Jumps to the message tab after FindID has selected the message there.
  FForm.pcMain->setCurrentWidget(FForm.tabMessages);
}

void TViewTabs::ExportUserStatistic() {
  TUser* u = SelectedUser();
  if (!u) return;
  QString path;
  // An empty path means nothing was exported, so nothing is opened.
  Server().Guard([&] { path = Server().ExportUserStatistic(*u); });
  if (!path.isEmpty()) Open(path, "the report");
}

void TViewTabs::ShowBalloon(const QString& Title, const QString& Text) {
  // Stored so BalloonTitle and BalloonText can report the last balloon after the tooltip is gone.
  FBalloonTitle = Title;
  FBalloonText = Text;
  QWidget* at = FForm.edTestNumber;
  // The tip appears just below the number box. The title and text are HTML-escaped, and CRLF pairs
  // become line breaks.
  QToolTip::showText(
      at->mapToGlobal(QPoint(0, at->height())),
      "<b>" + Title.toHtmlEscaped() + "</b><br>" + Text.toHtmlEscaped().replace("\r\n", "<br>"),
      at);
}

void TViewTabs::TestSMS() {
  const TServer::TTestSMSResult r = Server().TestSMS(FForm.edTestNumber->text());
  ShowBalloon(r.Title, r.Text);
  // The number is cleared only when the server accepted it, so a rejected number can be corrected.
  if (r.Accepted) FForm.edTestNumber->clear();
}
