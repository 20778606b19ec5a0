#pragma once
#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "delivery/model/Directory.h"
#include "store/CustomDataBaseModule.h"
#include "store/PageCache.h"

// Records a (identifier, name) pair of the delivery history in the list of
// history users: a new identifier becomes a user of its own (ID = the list's
// new count, returned in Added); a known one gets the name appended after
// "; " unless it already carries it. Returns the user, and whether it changed.
TUser* NoteHistoryUser(TUserManager& UHMgr, const QString& UID, const QString& Name,
                       TUser** Added = nullptr);

// What the directory knows of a history user: the "SERVER DATA FOLLOWS:"
// block, or one line saying that the directory is empty or lacks the user.
// ExpireText turns DTEXPIRE into the operator's date.
QStringList UserDirectoryLines(const TUser& User, const TUserManager& UMgr,
                               const std::function<QString(TDateTime)>& ExpireText);
// The "User Info:" box: names, UID and the directory lines.
QStringList UserInfoLines(const TUser& User, const TUserManager& UMgr,
                          const std::function<QString(TDateTime)>& ExpireText);
QString TotalsText(const TUserMessageCounts& Counts);

// One user's delivery history, newest first, as a table for the grid; rows
// are read a page at a time, the totals by one counting query.
class TUserStatsModel final : public QAbstractTableModel {
public:
  enum TColumn { colHM_ID, colType, colDTC, colCount };
  static constexpr int kPageRows = 100;
  static constexpr size_t kKeptPages = 20;

  explicit TUserStatsModel(ICustomDataBaseModule& Store, QObject* Parent = nullptr);

  // Reopens on the history of UserUID (empty: no rows). A new identifier
  // enters the string cache.
  void SetUser(const QString& UserUID);
  const QString& User() const { return FUser; }
  const TUserMessageCounts& Counts() const { return FCounts; }
  int64_t Count() const { return FCounts.Rows; }
  TUserMessageRow Row(int64_t I);
  // Every row in order, a page at a time (the report).
  void ForEachRow(const std::function<void(const TUserMessageRow&)>& Fn);

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation,
                      int Role = Qt::DisplayRole) const override;

private:
  ICustomDataBaseModule& FStore;
  QString FUser;
  TUserMessageCounts FCounts;
  TPageCache<TUserMessageRow, kPageRows, kKeptPages> FPages;
};

// The exported statistic of one user, lines joined with CR LF (and ending in
// one): ExportedAt is the time stamp text, DirectoryLines as from
// UserDirectoryLines, then the heading, one line per history row and the
// totals.
QString UserReportText(const TUser& User, const QString& ExportedAt,
                       const QStringList& DirectoryLines, TUserStatsModel& Rows);
