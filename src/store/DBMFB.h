#pragma once
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/CustomDataBaseModule.h"
#include "store/FbApi.h"

// Text blobs hold UTF-16LE code units: no byte-order mark, no terminator.
QByteArray TextToBlobBytes(const QString& S);
// Byte count / 2 characters; a NULL or empty blob reads as the empty string.
QString BlobBytesToText(const QByteArray& B);

// Display text of a database stamp without a formatter: the system's short
// date, a space and the system's short time.
QString DefaultStampText(int64_t Stamp);

struct TStrCacheRecord {
  int32_t ID = 0;
  QString Name;
};

// The Firebird message store: one attachment to conf/NV5200ALM.fdb under the
// base folder. Every call runs in a short transaction of its own (see RunRead
// and RunDurableWrite), so no snapshot is held between calls and the engine can
// collect the record versions that updates leave behind. Every write is
// committed before the call returns, so nothing written is lost if the process
// dies; a write that fails is rolled back whole, so nothing of it is left to
// look stored.
class TDBMFB final : public ICustomDataBaseModule {
public:
  // ABaseDir holds conf/ and backup/; empty means the executable's folder.
  // AWithIndexes: a new database gets the look-up indexes and an open one gets
  // the missing ones; off only to measure a database without them.
  explicit TDBMFB(const QString& ABaseDir = {}, bool AWithIndexes = true);
  ~TDBMFB() override;
  TDBMFB(const TDBMFB&) = delete;
  TDBMFB& operator=(const TDBMFB&) = delete;

  bool Compatible() const override { return FCompatible; }
  // Opens the database, creating it when the file is missing. A database that
  // opens but lacks the compatibility marker (role 1 = 1) only makes the store
  // incompatible; any other failure throws the engine's error and leaves the
  // file alone.
  void OpenDB() override;
  // Detaches; only a file found incompatible by OpenDB is moved to backup/.
  void CloseDB() override;
  void ReadConfig(TDBConfig* DBC) override;
  void WriteConfig(TDBConfig* DBC) override;
  void AddMessage(TCustomMessage* AMsg) override;
  void GetMessages(TMessageList* AMessages) override;
  void AlterMessage(TCustomMessage* AMsg) override;
  void AlterMessage(int32_t AMsgID, TAMessageStatus AMsgStatus) override;
  void AlterMessage(int32_t AMsgID, TAMessageType AMsgType) override;
  void ResetStatus(TAMessageStatus AOld, TAMessageStatus ANew) override;
  std::vector<TMessageRow> QueryMessages(const TMessageFilter& Filter) override;
  std::vector<TUserMessageRow> QueryUserMessages(const QString& UserUID) override;
  int32_t AddHistory(const QString& UID, const QString& UNAME, int32_t MID) override;
  THistoryUserList GetHistoryUsers(int32_t MSGID) override;
  void SetOnDateTimeFormat(TOnDateTimeFormat ODTF) override { FODTF = std::move(ODTF); }
  // Maintenance, in DBMFBMaintenance.cpp.
  QString ArchieveMessages(int OlderThan, TDateTime FromDate,
                           const TMaintProgress& Progress) override;
  QString BackupDatabase(const TMaintProgress& Progress) override;
  void RestoreDatabase(const QString& BackupFile, const TMaintProgress& Progress,
                       bool DoClearBackup) override;

  // Entries per archive file before the archive goes on in a further file:
  // a plain ZIP file counts its entries in 16 bits. Smaller only in tests.
  static constexpr int kArchiveVolumeEntries = 65535;
  void SetArchiveVolumeEntries(int n) { FArchiveVolumeEntries = n; }

  const QString& BaseDir() const { return FBaseDir; }
  QString DatabasePath() const;
  QString BackupDir() const;
  bool Connected() const { return FDatabase.Attached(); }

  // The executable's folder.
  static QString DefaultBaseDir();

private:
  // The one place where transactions begin and end; every query and write
  // goes through one of these two.
  //
  // Runs Body in a short read-only read-committed transaction: it sees what
  // was committed before, and such a transaction does not hold back the
  // collection of old record versions.
  void RunRead(const std::function<void()>& Body);
  // Runs Body in a write transaction of its own and commits it before
  // returning, so that the write is on disk. When anything fails, the commit
  // included, the transaction is rolled back and the string-cache entries Body
  // added are dropped with it.
  void RunDurableWrite(const std::function<void()>& Body);
  void BeginTransaction(TFbTransaction::TMode Mode);
  void CommitTransaction();
  void AbandonTransaction() noexcept;
  void DropUncommittedStrings() noexcept;

  // A prepared statement, kept for the run; it executes in FTransaction.
  TFbStatement& Stmt(const std::string& Sql);
  void RequireOpen() const;
  void Disconnect() noexcept;
  void ReadConfigRow(TDBConfig& DBC);
  void LoadStrCache();
  QString StrCacheName(int32_t ID) const;
  // Whether a message with this digest is stored; inside a transaction.
  bool MessageStored(const QByteArray& UIDS);
  // Adds a missing string to STRCACHE; only inside RunDurableWrite.
  int32_t StrCacheID(const QString& S);
  QString StampText(int64_t Stamp) const;
  // The number of stored messages; inside a transaction.
  int64_t MessageCount();
  // Opens the live file again after a backup or restore; EStoreReopenError
  // when that fails.
  void Reopen();

  QString FBaseDir;
  bool FWithIndexes;
  // Declared before the statements: they are released first.
  TFbDatabase FDatabase;
  // Active only while RunRead or RunDurableWrite runs.
  TFbTransaction FTransaction;
  std::unordered_map<std::string, std::unique_ptr<TFbStatement>> FStatements;
  bool FCompatible = false;
  // The last OpenDB found a database without the marker: CloseDB sets it aside.
  bool FIncompatibleFile = false;
  std::vector<TStrCacheRecord> FStrCache;
  // Entries of FStrCache whose rows are committed; the rest go with an Undo.
  size_t FStrCacheDurable = 0;
  // First entry of each name and of each ID, for the look-ups.
  QHash<QString, int32_t> FStrIDs;
  QHash<int32_t, QString> FStrNames;
  TOnDateTimeFormat FODTF;
  int FArchiveVolumeEntries = kArchiveVolumeEntries;
};
