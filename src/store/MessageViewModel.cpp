/*
 * Turns the filter controls into a TMessageFilter, formats a message's detail texts, and serves
 * the message grid from the store. SetFilter resets the model and reads only the count. Row then
 * fills the page cache, and each miss calls QueryMessagePage and adds one to FPagesRead. data and
 * Details both go through Row, so a page is first read when the grid shows it. SetFilter and Close
 * clear the cache, so rows read under an old filter never show.
 */
#include "store/MessageViewModel.h"

#include <algorithm>

#include "server/util/DateTime.h"

namespace {

constexpr int64_t kLastSecondOfDay = 86399000;  // 23:59:59.000 in milliseconds

int64_t MidnightStamp(const QDate& D) {
  return DateTimeToDBStamp(EncodeDateTime(D.year(), D.month(), D.day(), 0, 0, 0, 0));
}

}  // namespace

TMessageFilter BuildMessageFilter(const TMessageFilterControls& C) {
  TMessageFilter f;
  if (C.TypeValue != -1) f.MType = C.TypeValue;
  if (C.StatusValue != -1) f.MStatus = C.StatusValue;
  int64_t from = MidnightStamp(C.From);
  int64_t to = MidnightStamp(C.To);
  // The swap comes before the day is extended, so the later date always gets the 23:59:59 end:
  // From the 10th and To the 5th give the 5th at midnight up to the 10th at 23:59:59.
  if (C.FromChecked && C.ToChecked && from > to) std::swap(from, to);
  // "To" names a whole day, checked alone as well as with "From".
  to += kLastSecondOfDay;
  // An unchecked date leaves that bound of f at its default.
  if (C.FromChecked) f.From = from;
  if (C.ToChecked) f.To = to;
  return f;
}

QString MessageDetailsText(const TMessageRow& Row, const QString& Headers, const QString& Content) {
  QString content = Content;
  // Lines are first made LF so that an existing CR LF is not turned into CR CR LF by the next
  // step.
  content.replace("\r\n", "\n");
  content.replace("\n", "\r\n");
  QStringList lines;
  lines << QString::asprintf("ID:%d", Row.ID) << "UID:" + Row.MUID << "SENDER:" + Row.cSender
        << QString() << Headers << QString() << content;
  return lines.join("\r\n");
}

QString MessageSentToText(const THistoryUserList& Users) {
  QStringList names;
  for (const auto& u : Users) names << u->Name;
  return names.join("\r\n");
}

TMessageViewModel::TMessageViewModel(ICustomDataBaseModule& Store, QObject* Parent)
    : QAbstractTableModel(Parent), FStore(Store) {}

void TMessageViewModel::SetFilter(const TMessageFilter& Filter) {
  beginResetModel();
  FFilter = Filter;
  // Grid rows are read without headers and content; Details reads the texts of one message only.
  FFilter.WithTexts = false;
  FPages.Clear();
  FPagesRead = 0;
  FCount = 0;
  try {
    FCount = FStore.CountMessages(FFilter);
  } catch (...) {
    endResetModel();
    throw;
  }
  endResetModel();
}

void TMessageViewModel::Close() {
  beginResetModel();
  FPages.Clear();
  FCount = 0;
  endResetModel();
}

TMessageRow TMessageViewModel::Row(int64_t I) {
  // Out-of-range indexes return the default row without querying the store.
  if (I < 0 || I >= FCount) return {};
  // Rows deleted since the count (archiving) leave a page short.
  return FPages.Row(I, [this](int64_t First, int Rows) {
    ++FPagesRead;
    return FStore.QueryMessagePage(FFilter, First, Rows, FCount);
  });
}

void TMessageViewModel::Details(int64_t I, QString& Contents, QString& SentTo) {
  Contents.clear();
  SentTo.clear();
  const TMessageRow row = Row(I);
  // ID 0 marks a row past the end or missing from a short page; both texts then stay empty.
  if (row.ID <= 0) return;
  QString headers, content;
  FStore.ReadMessageTexts(row.ID, headers, content);
  Contents = MessageDetailsText(row, headers, content);
  SentTo = MessageSentToText(FStore.GetHistoryUsers(row.ID));
}

int TMessageViewModel::rowCount(const QModelIndex& Parent) const {
  if (Parent.isValid()) return 0;
  // Qt counts rows as int, so a larger count is clipped and rows past it are never shown.
  return static_cast<int>(std::min<int64_t>(FCount, std::numeric_limits<int>::max()));
}

int TMessageViewModel::columnCount(const QModelIndex& Parent) const {
  return Parent.isValid() ? 0 : colCount;
}

QVariant TMessageViewModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid() || (Role != Qt::DisplayRole && Role != Qt::TextAlignmentRole)) return {};
  if (Role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  TMessageRow r;
  try {
    // Painting must not fail: a row the store cannot give shows empty.
    r = const_cast<TMessageViewModel*>(this)->Row(Index.row());
  } catch (const std::exception&) {
    return {};
  }
  // An empty row shows blank cells.
  if (r.ID <= 0) return {};
  switch (Index.column()) {
    case colID:
      return r.ID;
    case colMUID:
      return r.MUID;
    case colType:
      return r.cType;
    case colStatus:
      return r.cStatus;
    case colSender:
      return r.cSender;
    case colDTC:
      return r.cDTC;
    default:
      return {};
  }
}

QVariant TMessageViewModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole) return {};
  static const char* const titles[colCount] = {"ID",     "MUID",   "Type",
                                               "Status", "Sender", "Date Received"};
  return Section >= 0 && Section < colCount ? QVariant(QString(titles[Section])) : QVariant();
}
