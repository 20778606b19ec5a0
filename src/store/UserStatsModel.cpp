/*
 * Keeps the list of history users and builds the user info and report texts, and shows one user's
 * delivery history as a grid model. SetUser resets the model and reads the user's counts. Row
 * reads pages through the page cache with QueryUserMessagePage. ForEachRow walks every page
 * straight from the store for UserReportText, which counts its totals from the rows it writes
 * rather than using the model's counts.
 */
#include "store/UserStatsModel.h"

#include <algorithm>

TUser* NoteHistoryUser(TUserManager& UHMgr, const QString& UID, const QString& Name,
                       TUser** Added) {
  // Added is cleared first, so it stays null when the user was already known or could not be
  // registered.
  if (Added) *Added = nullptr;
  if (TUser* known = UHMgr.FindUserByUID(UID)) {
    // Name holds names joined by "; ". Whole entries are compared, so "Ann" is not taken as
    // present in "Anna": "Bob" noted with "Ann" becomes "Bob; Ann", and noting "Ann" again leaves
    // it as it is.
    if (!known->Name.split("; ").contains(Name)) known->Name += "; " + Name;
    return known;
  }
  auto u = std::make_unique<TUser>();
  u->UID = UID;
  u->Name = Name;
  // The ID is the count before registering plus one, so a list of 3 users gives ID 4.
  u->ID = UHMgr.Count() + 1;
  // The pointer is taken before RegisterUser receives the owning pointer.
  TUser* raw = u.get();
  // When registration fails, the result is null and Added stays null.
  if (!UHMgr.RegisterUser(u)) return nullptr;
  if (Added) *Added = raw;
  return raw;
}

QStringList UserDirectoryLines(const TUser& User, const TUserManager& UMgr,
                               const std::function<QString(TDateTime)>& ExpireText) {
  // An empty directory is checked before the look-up, so it gets its own message.
  if (UMgr.Count() == 0) return {"Authentication Server not connected or no defined users."};
  const TUser* d = UMgr.FindUserByUID(User.UID);
  if (!d) return {"User no longer registered on Authentication Server."};
  // Without ExpireText the line reads just "Expire: ".
  return {"SERVER DATA FOLLOWS:", "Info: " + d->Info, "GSM: " + d->GSM, "Email: " + d->Email,
          "Expire: " + (ExpireText ? ExpireText(d->DTEXPIRE) : QString())};
}

QStringList UserInfoLines(const TUser& User, const TUserManager& UMgr,
                          const std::function<QString(TDateTime)>& ExpireText) {
  // Name and UID come from the history user; the remaining lines come from the directory entry.
  QStringList lines{"Name(s): " + User.Name, "UID: " + User.UID};
  lines << UserDirectoryLines(User, UMgr, ExpireText);
  return lines;
}

QString TotalsText(const TUserMessageCounts& C) {
  return QString("Totals: SMS:%1, Email:%2, SMS Request:%3")
      .arg(C.ByType[mtSMS])
      .arg(C.ByType[mtEmail])
      .arg(C.ByType[mtSMSRequest]);
}

TUserStatsModel::TUserStatsModel(ICustomDataBaseModule& Store, QObject* Parent)
    : QAbstractTableModel(Parent), FStore(Store) {}

void TUserStatsModel::SetUser(const QString& UserUID) {
  beginResetModel();
  FUser = UserUID;
  FPages.Clear();
  FCounts = TUserMessageCounts();
  try {
    // An empty UID queries nothing and leaves the counts zeroed.
    if (!UserUID.isEmpty()) FCounts = FStore.CountUserMessages(UserUID);
  } catch (...) {
    endResetModel();
    throw;
  }
  endResetModel();
}

TUserMessageRow TUserStatsModel::Row(int64_t I) {
  // Rows are bounded by the count read at SetUser; out-of-range indexes return the default row.
  if (I < 0 || I >= FCounts.Rows) return {};
  return FPages.Row(I, [this](int64_t First, int Rows) {
    return FStore.QueryUserMessagePage(FUser, First, Rows);
  });
}

void TUserStatsModel::ForEachRow(const std::function<void(const TUserMessageRow&)>& Fn) {
  if (FUser.isEmpty()) return;
  // Straight through the store, so the grid's cached pages stay as they are.
  for (int64_t first = 0;; first += kPageRows) {
    auto rows = FStore.QueryUserMessagePage(FUser, first, kPageRows);
    for (const auto& r : rows) Fn(r);
    // Reading stops at the first short page. With 200 rows, the pages at 0 and 100 are full and
    // the empty page at 200 ends the loop, so a full last page costs one extra query.
    if (rows.size() < static_cast<size_t>(kPageRows)) break;
  }
}

int TUserStatsModel::rowCount(const QModelIndex& Parent) const {
  if (Parent.isValid()) return 0;
  return static_cast<int>(std::min<int64_t>(FCounts.Rows, std::numeric_limits<int>::max()));
}

int TUserStatsModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : colCount;
}

QVariant TUserStatsModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || (Role != Qt::DisplayRole && Role != Qt::TextAlignmentRole)) return {};
  if (Role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  TUserMessageRow r;
  try {
    r = const_cast<TUserStatsModel*>(this)->Row(Index.row());
  } catch (const std::exception&) {
    return {};
  }
  // A row with neither a message ID nor a date is the empty row from a short page and shows blank.
  if (r.HM_ID == 0 && r.cDTC.isEmpty()) return {};
  switch (Index.column()) {
    case colHM_ID:
      return r.HM_ID;
    case colType:
      return r.cType;
    case colDTC:
      return r.cDTC;
    default:
      return {};
  }
}

QVariant TUserStatsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole) return {};
  static const char* const titles[colCount] = {"Message ID", "Type", "Date / Time Sent"};
  return Section >= 0 && Section < colCount ? QVariant(QString(titles[Section])) : QVariant();
}

QString UserReportText(const TUser& User, const QString& ExportedAt,
                       const QStringList& DirectoryLines, TUserStatsModel& Rows) {
  QStringList lines;
  lines << "Statistic Exported at: " + ExportedAt << QString();
  lines << "Name(s): " + User.Name << "UID: " + User.UID;
  lines << DirectoryLines << QString();
  // A positive field width pads on the left, so Type, ID and UID are right-aligned in 12, 9 and 40
  // characters.
  lines << QString(" %1; %2; %3; %4")
               .arg(QString("Type"), 12)
               .arg(QString("ID"), 9)
               .arg(QString("UID"), 40)
               .arg(QString("Date Sent"));
  // The totals count the rows written, so the report agrees with itself.
  TUserMessageCounts counts;
  Rows.ForEachRow([&](const TUserMessageRow& r) {
    ++counts.Rows;
    // An MTYPE outside ByType still counts as a row but adds to no type total.
    if (r.MTYPE >= 0 && r.MTYPE < static_cast<int>(counts.ByType.size())) ++counts.ByType[r.MTYPE];
    lines << QString(" %1; %2").arg(MessageTypeText(r.MTYPE), 12).arg(r.HM_ID, 9) + "; " + r.MUID +
                 "; " + r.cDTC;
  });
  lines << TotalsText(counts);
  // The report ends in CR LF after the totals line.
  return lines.join("\r\n") + "\r\n";
}
