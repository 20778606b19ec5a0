#pragma once
// A thin, move-only RAII layer over the Firebird ISC client API (ibase.h).
// Every handle is released by its owner's destructor; every failing call
// becomes an EFbError carrying the engine's own message.
#include <ibase.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/StoreError.h"

// A failure reported by the Firebird client library or engine.
class EFbError : public EStoreError {
public:
  EFbError(const std::string& what, long sqlCode, ISC_STATUS gdsCode)
      : EStoreError(what), FSqlCode(sqlCode), FGdsCode(gdsCode) {}
  long SqlCode() const { return FSqlCode; }
  ISC_STATUS GdsCode() const { return FGdsCode; }

private:
  long FSqlCode;
  ISC_STATUS FGdsCode;
};

// Throws EFbError when the status vector reports an error.
void FbCheck(const ISC_STATUS* status);

// The embedded engine keeps its lock files in /tmp/firebird by default, which
// belongs to whoever ran first; a private folder per OS user avoids that.
// Sets FIREBIRD_LOCK once per process unless the environment already does.
// Called before the first attachment; returns the folder in use.
QString FbEnsurePrivateLockDir();

class TFbDatabase {
public:
  TFbDatabase() = default;
  ~TFbDatabase();
  TFbDatabase(TFbDatabase&& o) noexcept;
  TFbDatabase& operator=(TFbDatabase&& o) noexcept;
  TFbDatabase(const TFbDatabase&) = delete;
  TFbDatabase& operator=(const TFbDatabase&) = delete;

  enum class TWrites { Keep, Forced, Async };
  // Local attachment as "sysdba" with no password (embedded engine). Forced
  // or Async switches the database's write mode for good.
  void Attach(const QString& path, TWrites writes = TWrites::Keep);
  // A new database: page size 4096, dialect 3, character set NONE, forced
  // writes as asked. Stays attached.
  void Create(const QString& path, bool forcedWrites = true);
  // Detaches; every transaction of it must have ended.
  void Detach();
  bool Attached() const { return FHandle != 0; }
  isc_db_handle* Handle() { return &FHandle; }

private:
  isc_db_handle FHandle = 0;
};

class TFbTransaction {
public:
  TFbTransaction() = default;
  ~TFbTransaction();  // rolls back a transaction still active
  TFbTransaction(TFbTransaction&& o) noexcept;
  TFbTransaction& operator=(TFbTransaction&& o) noexcept;
  TFbTransaction(const TFbTransaction&) = delete;
  TFbTransaction& operator=(const TFbTransaction&) = delete;

  enum class TMode { Write, Read };
  // Read committed, record versions, no wait; Write may change data, Read may
  // not (the engine then does not count it as holding back old versions).
  void Start(TFbDatabase& db, TMode mode = TMode::Write);
  void Commit();
  // Makes everything written so far durable and keeps the same transaction.
  void CommitRetaining();
  // Undoes everything since the last commit and keeps the same transaction.
  void RollbackRetaining();
  void Rollback();
  bool Active() const { return FHandle != 0; }
  isc_tr_handle* Handle() { return &FHandle; }
  TFbDatabase* Database() const { return FDb; }

private:
  isc_tr_handle FHandle = 0;
  TFbDatabase* FDb = nullptr;
};

// Blob contents as whole byte strings; segments are an API detail.
namespace FbBlob {
// Creates a blob holding the bytes and returns its id.
ISC_QUAD Write(TFbTransaction& tr, const QByteArray& bytes);
QByteArray Read(TFbTransaction& tr, ISC_QUAD id);
}  // namespace FbBlob

// Runs one statement with no parameters and no result (DDL and the like).
void FbExecuteImmediate(TFbTransaction& tr, const std::string& sql);

// A prepared DSQL statement with positional ("?") parameters. It refers to the
// transaction (and through it the database) it was prepared in: both must
// outlive it and stay in place.
class TFbStatement {
public:
  TFbStatement() = default;
  TFbStatement(TFbTransaction& tr, const std::string& sql);
  ~TFbStatement();
  TFbStatement(TFbStatement&& o) noexcept;
  TFbStatement& operator=(TFbStatement&& o) noexcept;
  TFbStatement(const TFbStatement&) = delete;
  TFbStatement& operator=(const TFbStatement&) = delete;

  void Prepare(TFbTransaction& tr, const std::string& sql);
  void Free();
  bool Prepared() const { return FHandle != 0; }
  const std::string& Sql() const { return FSql; }

  // Parameters, 0-based; every parameter starts as NULL on each Prepare and
  // keeps its value between executions.
  int ParamCount() const { return static_cast<int>(FParams.size()); }
  void SetNull(int i);
  void SetInt32(int i, int32_t v);
  void SetInt64(int i, int64_t v);
  void SetDouble(int i, double v);
  void SetText(int i, const QByteArray& bytes);
  // Writes the bytes as a new blob in the statement's transaction and binds it.
  void SetBlob(int i, const QByteArray& bytes);

  // Runs the statement. A select opens its cursor (read with Fetch); a
  // statement with a RETURNING clause makes its one row available to Fetch.
  void Execute();
  // The next row; false at the end (the cursor is then closed).
  bool Fetch();
  // Closes an open cursor early.
  void CloseCursor();

  int ColumnCount() const { return static_cast<int>(FColumns.size()); }
  // Index of a column by its alias (case-insensitive); -1 when absent.
  int ColumnIndex(const char* name) const;
  bool IsNull(int col) const;
  // The column's SQL_* type code (without the nullable bit).
  short ColumnType(int col) const;
  // Numeric columns of scale 0; NULL reads as 0.
  int64_t AsInt64(int col) const;
  int32_t AsInt32(int col) const { return static_cast<int32_t>(AsInt64(col)); }
  double AsDouble(int col) const;
  // CHAR/VARCHAR bytes as stored; NULL reads as empty.
  QByteArray AsBytes(int col) const;
  // The bytes of a blob column; NULL reads as empty.
  QByteArray BlobBytes(int col);

private:
  struct TParam {
    QByteArray data;
    short ind = -1;
  };
  struct TColumn {
    std::string name;
    size_t offset = 0;  // in FRowBuf
    short ind = 0;
  };
  const XSQLVAR& Var(int col) const;
  void CheckCol(int col) const;
  XSQLVAR& ParamVar(int i);
  void BindParam(int i, short sqltype, const void* data, size_t len);

  isc_stmt_handle FHandle = 0;
  TFbTransaction* FTr = nullptr;
  std::string FSql;
  int FType = 0;  // isc_info_sql_stmt_*
  bool FCursorOpen = false;
  bool FPendingRow = false;  // a RETURNING row not yet handed out by Fetch
  std::vector<std::max_align_t> FInDa, FOutDa;
  std::vector<TParam> FParams;
  std::vector<TColumn> FColumns;
  std::vector<std::max_align_t> FRowBuf;
};

// The engine's service manager (backup, restore and the like).
class TFbService {
public:
  TFbService() = default;
  ~TFbService();
  TFbService(TFbService&& o) noexcept;
  TFbService& operator=(TFbService&& o) noexcept;
  TFbService(const TFbService&) = delete;
  TFbService& operator=(const TFbService&) = delete;

  // Attaches to the local service manager as "sysdba".
  void Attach();
  void Detach();
  bool Attached() const { return FHandle != 0; }
  // Starts an action described by a service parameter buffer.
  void Start(const std::string& spb);
  // One query: sends the request items and returns the raw answer buffer.
  std::string Query(const std::string& items, size_t bufferSize = 16384);
  // Runs the started action to its end and returns its text output, if the
  // action was started with verbose output.
  QString WaitOutput();
  isc_svc_handle* Handle() { return &FHandle; }

private:
  isc_svc_handle FHandle = 0;
};

// Builders for parameter buffers.
namespace FbSpb {
void AddString(std::string& spb, char tag, const QByteArray& value);
void AddInt(std::string& spb, char tag, uint32_t value);
}  // namespace FbSpb
