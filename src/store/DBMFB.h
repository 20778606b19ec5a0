#pragma once
#include <QHash>
#include <QString>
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
// base folder and one long read-committed transaction in which every call runs.
// Every write is committed (retaining the transaction) before the call returns,
// so nothing written is lost if the process dies; a write that fails is rolled
// back the same way, so nothing of it is left to look stored.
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
  void OpenDB() override;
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

  const QString& BaseDir() const { return FBaseDir; }
  QString DatabasePath() const;
  QString BackupDir() const;
  bool Connected() const { return FDatabase.Attached(); }

  // The executable's folder.
  static QString DefaultBaseDir();

private:
  TFbStatement& Stmt(const std::string& Sql);
  void RequireOpen() const;
  void Durable();
  // Drops what a failed write left in the transaction since the last durable
  // point, so that no later call takes it for stored.
  void Undo() noexcept;
  // Undoes the pending work of a write operation left by an exception.
  class TUndoOnThrow;
  void Disconnect() noexcept;
  void ReadConfigRow(TDBConfig& DBC);
  void LoadStrCache();
  QString StrCacheName(int32_t ID) const;
  // Adds a missing string to STRCACHE; the caller's write makes it durable.
  int32_t StrCacheID(const QString& S);
  QString StampText(int64_t Stamp) const;

  QString FBaseDir;
  bool FWithIndexes;
  // Declared before the statements: they are released first.
  TFbDatabase FDatabase;
  TFbTransaction FTransaction;
  std::unordered_map<std::string, std::unique_ptr<TFbStatement>> FStatements;
  bool FCompatible = false;
  bool FOpenAttempted = false;
  std::vector<TStrCacheRecord> FStrCache;
  // Entries of FStrCache whose rows are committed; the rest go with an Undo.
  size_t FStrCacheDurable = 0;
  // First entry of each name and of each ID, for the look-ups.
  QHash<QString, int32_t> FStrIDs;
  QHash<int32_t, QString> FStrNames;
  TOnDateTimeFormat FODTF;
};
