#pragma once
#include <QAbstractTableModel>
#include <QDate>
#include <QString>
#include <QStringList>
#include <vector>

#include "store/CustomDataBaseModule.h"
#include "store/PageCache.h"

// What the filter controls of the message view hold: the values carried by
// the selected type and status entries (-1 for "All") and the two dates with
// their check boxes.
struct TMessageFilterControls {
  int TypeValue = -1;
  int StatusValue = -1;
  bool FromChecked = false;
  QDate From;
  bool ToChecked = false;
  QDate To;
};

// The filter of the controls. A checked date stands for its whole day: "From"
// from its midnight on, "To" up to 23:59:59.000 of its day, also when it is
// checked alone; with both checked a "From" later than "To" is swapped.
TMessageFilter BuildMessageFilter(const TMessageFilterControls& Controls);

// The text of the "Message Contents:" box for one stored message: the ID, UID
// and sender lines, an empty line, the headers, an empty line and the content
// with every line ending made CR LF.
QString MessageDetailsText(const TMessageRow& Row, const QString& Headers, const QString& Content);
// The "Message Sent To:" box: one name per line.
QString MessageSentToText(const THistoryUserList& Users);

// The stored messages through a filter, oldest first, as a table for the
// message grid. Only the count is read when the filter changes; rows are read
// a page at a time as the grid shows them, and texts only for the message
// whose details are asked for. A few pages are kept.
class TMessageViewModel final : public QAbstractTableModel {
public:
  // Columns: "ID", MUID (hidden in the grid), "Type", "Status", "Sender",
  // "Date Received".
  enum TColumn { colID, colMUID, colType, colStatus, colSender, colDTC, colCount };
  static constexpr int kPageRows = 100;
  static constexpr size_t kKeptPages = 20;

  explicit TMessageViewModel(ICustomDataBaseModule& Store, QObject* Parent = nullptr);

  // Reopens the list through Filter. An engine error leaves the list empty
  // (closed) and goes to the caller.
  void SetFilter(const TMessageFilter& Filter);
  // Empties the list until the next SetFilter.
  void Close();
  const TMessageFilter& Filter() const { return FFilter; }
  int64_t Count() const { return FCount; }
  // Row I (0-based); a row past the end reads as an empty row with ID 0.
  TMessageRow Row(int64_t I);
  // The details of row I: the contents text and the sent-to text; both
  // empty without a row.
  void Details(int64_t I, QString& Contents, QString& SentTo);

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation,
                      int Role = Qt::DisplayRole) const override;

  // How many pages were read from the store since the last SetFilter.
  int PagesRead() const { return FPagesRead; }

private:
  ICustomDataBaseModule& FStore;
  TMessageFilter FFilter;
  int64_t FCount = 0;
  TPageCache<TMessageRow, kPageRows, kKeptPages> FPages;
  mutable int FPagesRead = 0;
};
