/*
 * Wraps the Firebird client's C API in classes that own its handles: a database attachment, a
 * transaction on it, a prepared statement run inside a transaction, blob read and write helpers,
 * and a service manager connection. A caller attaches or creates a database, starts a transaction
 * on it, prepares statements against that active transaction, binds parameters, executes, fetches
 * rows and reads columns, then commits or rolls back. Statements and blobs reach the database
 * handle through the transaction's stored database pointer, so a transaction must outlive what is
 * prepared on it. Every engine status vector goes through FbCheck, which turns a failure into an
 * EFbError. Each attach first fixes the lock folder through FIREBIRD_LOCK.
 */
#include "store/FbApi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// SQL dialect used when creating databases, preparing statements and executing immediate SQL.
constexpr unsigned short kDialect = 3;
// User name put into every database and service attach buffer built in this file.
const char kUser[] = "sysdba";

// The engine's message for a status vector, one line per entry.
std::string Interpret(const ISC_STATUS* status) {
  // fb_interpret advances p through the vector and returns a positive length while messages
  // remain, so each loop pass adds one line.
  std::string text;
  const ISC_STATUS* p = status;
  char buf[1024];
  while (fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!text.empty()) text += '\n';
    text += buf;
  }
  // With no interpretable text, the message falls back to the primary error code in status[1].
  return text.empty() ? std::string("Firebird error ") + std::to_string(status[1]) : text;
}

// A status vector starts with 1; a nonzero second entry is the error code, and zero there means
// success.
bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

// Encodes tag, one length byte, then the bytes, so values must be at most 255 bytes long.
void AddDpbString(std::string& dpb, char tag, const char* value) {
  size_t n = strlen(value);
  dpb += tag;
  dpb += static_cast<char>(n);
  dpb.append(value, n);
}

// Encodes tag, a length of 4, then the value low byte first: 4096 becomes 00 10 00 00.
void AddDpbInt(std::string& dpb, char tag, uint32_t value) {
  dpb += tag;
  dpb += static_cast<char>(4);
  for (int i = 0; i < 4; ++i) dpb += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Version byte and user name only; Attach and Create append their own items after this.
std::string UserDpb() {
  std::string dpb;
  dpb += static_cast<char>(isc_dpb_version1);
  AddDpbString(dpb, isc_dpb_user_name, kUser);
  return dpb;
}

// Usable when it is a real folder (not a link) of ours that nobody else can enter.
bool PrivateDirUsable(const QByteArray& path) {
  // An existing entry (EEXIST) is accepted here and judged by the checks below.
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symlink fails the directory test even if it points at a
  // folder.
  if (lstat(path.constData(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  // Any group or other permission bits are cleared; if that chmod fails the folder is rejected.
  if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0) return false;
  return true;
}

// At least one variable is always reserved, so even a statement without columns or parameters gets
// a valid area.
size_t DaLength(int n) { return XSQLDA_LENGTH(n < 1 ? 1 : n); }

// Bytes are rounded up to whole max_align_t elements, which also aligns the XSQLDA; with 100 bytes
// and a 16-byte max_align_t that is 7 elements, 112 bytes, all zeroed by assign.
XSQLDA* AllocDa(std::vector<std::max_align_t>& store, int n) {
  size_t bytes = DaLength(n);
  store.assign((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t),
               std::max_align_t{});
  auto* da = reinterpret_cast<XSQLDA*>(store.data());
  da->version = SQLDA_VERSION1;
  da->sqln = static_cast<ISC_SHORT>(n < 1 ? 1 : n);
  return da;
}

// Null when the store is empty, that is before Prepare or after Free.
XSQLDA* Da(std::vector<std::max_align_t>& store) {
  return store.empty() ? nullptr : reinterpret_cast<XSQLDA*>(store.data());
}
const XSQLDA* Da(const std::vector<std::max_align_t>& store) {
  return store.empty() ? nullptr : reinterpret_cast<const XSQLDA*>(store.data());
}

// One entry of the array isc_start_multiple takes: the database handle and that database's
// transaction parameter buffer.
struct TTeb {
  isc_db_handle* db;
  int tpbLength;
  const char* tpb;
};

}  // namespace

// Does nothing on success; on failure throws with the interpreted text, the SQLCODE and the
// primary error code.
void FbCheck(const ISC_STATUS* status) {
  if (Failed(status)) throw EFbError(Interpret(status), isc_sqlcode(status), status[1]);
}

QString FbEnsurePrivateLockDir() {
  // The folder is chosen once per process; every later call returns the same path.
  static std::once_flag once;
  static QString dir;
  std::call_once(once, [] {
    const char* env = getenv("FIREBIRD_LOCK");
    // A non-empty FIREBIRD_LOCK already in the environment is used as given, without the folder
    // checks.
    if (env && *env) {
      dir = QFile::decodeName(env);
      return;
    }
    QByteArray path =
        QFile::encodeName(QDir::tempPath()) + "/nv5200-fblock-" + QByteArray::number(getuid());
    if (!PrivateDirUsable(path)) {
      // Someone else holds that name: take a fresh private folder instead.
      QByteArray templ = path + "-XXXXXX";
      // mkdtemp replaces the Xs in place and creates the folder with owner-only permissions.
      if (mkdtemp(templ.data())) path = templ;
    }
    // The client reads FIREBIRD_LOCK for its lock files, so it must be set before the first
    // attach, which is why every Attach and Create calls this first.
    setenv("FIREBIRD_LOCK", path.constData(), 1);
    dir = QFile::decodeName(path);
  });
  return dir;
}

// ---------------------------------------------------------------- database

TFbDatabase::~TFbDatabase() {
  // Errors from detaching are ignored here; call Detach to have them thrown.
  if (FHandle) {
    ISC_STATUS_ARRAY st;
    isc_detach_database(st, &FHandle);
    FHandle = 0;
  }
}

TFbDatabase::TFbDatabase(TFbDatabase&& o) noexcept : FHandle(o.FHandle) { o.FHandle = 0; }

TFbDatabase& TFbDatabase::operator=(TFbDatabase&& o) noexcept {
  if (this != &o) {
    // Runs this object's destructor to release its own handle before taking over o's.
    this->~TFbDatabase();
    FHandle = o.FHandle;
    o.FHandle = 0;
  }
  return *this;
}

void TFbDatabase::Attach(const QString& path, TWrites writes) {
  if (FHandle) throw EStoreError("Database already attached");
  FbEnsurePrivateLockDir();
  QByteArray name = QFile::encodeName(path);
  std::string dpb = UserDpb();
  // Keep leaves the database's stored setting alone; otherwise forced writes become 1 for Forced
  // and 0 for any other value.
  if (writes != TWrites::Keep) AddDpbInt(dpb, isc_dpb_force_write, writes == TWrites::Forced);
  ISC_STATUS_ARRAY st;
  isc_attach_database(st, static_cast<short>(name.size()), name.constData(), &FHandle,
                      static_cast<short>(dpb.size()), dpb.data());
  if (Failed(st)) {
    // The handle is cleared so a failed attach leaves the object unattached and the destructor
    // detaches nothing.
    FHandle = 0;
    FbCheck(st);
  }
}

// New databases get 4096-byte pages, the file's dialect, character set NONE and forced writes on
// or off as asked.
void TFbDatabase::Create(const QString& path, bool forcedWrites) {
  if (FHandle) throw EStoreError("Database already attached");
  FbEnsurePrivateLockDir();
  QByteArray name = QFile::encodeName(path);
  std::string dpb = UserDpb();
  AddDpbInt(dpb, isc_dpb_page_size, 4096);
  AddDpbInt(dpb, isc_dpb_sql_dialect, kDialect);
  AddDpbString(dpb, isc_dpb_set_db_charset, "NONE");
  AddDpbInt(dpb, isc_dpb_force_write, forcedWrites ? 1 : 0);
  ISC_STATUS_ARRAY st;
  isc_create_database(st, static_cast<short>(name.size()), name.constData(), &FHandle,
                      static_cast<short>(dpb.size()), dpb.data(), 0);
  if (Failed(st)) {
    FHandle = 0;
    FbCheck(st);
  }
}

void TFbDatabase::Detach() {
  // Detaching an unattached object does nothing.
  if (!FHandle) return;
  ISC_STATUS_ARRAY st;
  isc_detach_database(st, &FHandle);
  // If detaching fails, FbCheck throws before the handle is cleared, so the destructor tries again
  // later.
  FbCheck(st);
  FHandle = 0;
}

// ------------------------------------------------------------- transaction

TFbTransaction::~TFbTransaction() {
  // An active transaction that was never committed is rolled back here, ignoring errors.
  if (FHandle) {
    ISC_STATUS_ARRAY st;
    isc_rollback_transaction(st, &FHandle);
    FHandle = 0;
  }
}

TFbTransaction::TFbTransaction(TFbTransaction&& o) noexcept : FHandle(o.FHandle), FDb(o.FDb) {
  o.FHandle = 0;
  o.FDb = nullptr;
}

TFbTransaction& TFbTransaction::operator=(TFbTransaction&& o) noexcept {
  if (this != &o) {
    this->~TFbTransaction();
    FHandle = o.FHandle;
    FDb = o.FDb;
    o.FHandle = 0;
    o.FDb = nullptr;
  }
  return *this;
}

void TFbTransaction::Start(TFbDatabase& db, TMode mode) {
  if (FHandle) throw EStoreError("Transaction already active");
  // Both modes use read committed with record versions and no wait, so a lock conflict fails at
  // once instead of blocking; they differ only in read or write access.
  static const char writeTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                  isc_tpb_rec_version, isc_tpb_nowait};
  static const char readTpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed,
                                 isc_tpb_rec_version, isc_tpb_nowait};
  const bool write = mode == TMode::Write;
  TTeb teb{db.Handle(), static_cast<int>(write ? sizeof writeTpb : sizeof readTpb),
           write ? writeTpb : readTpb};
  ISC_STATUS_ARRAY st;
  isc_start_multiple(st, &FHandle, 1, &teb);
  if (Failed(st)) {
    FHandle = 0;
    FbCheck(st);
  }
  // The database pointer is stored only once the start succeeded; statements and blobs take the
  // database handle from it.
  FDb = &db;
}

void TFbTransaction::Commit() {
  // Committing an inactive transaction does nothing, while the retaining calls below throw
  // instead.
  if (!FHandle) return;
  ISC_STATUS_ARRAY st;
  isc_commit_transaction(st, &FHandle);
  FbCheck(st);
  FHandle = 0;
}

// Commits the work but keeps the same handle active, so statements prepared on it stay usable.
void TFbTransaction::CommitRetaining() {
  if (!FHandle) throw EStoreError("No active transaction");
  ISC_STATUS_ARRAY st;
  isc_commit_retaining(st, &FHandle);
  FbCheck(st);
}

// Undoes the work but keeps the transaction handle active.
void TFbTransaction::RollbackRetaining() {
  if (!FHandle) throw EStoreError("No active transaction");
  ISC_STATUS_ARRAY st;
  isc_rollback_retaining(st, &FHandle);
  FbCheck(st);
}

void TFbTransaction::Rollback() {
  if (!FHandle) return;
  ISC_STATUS_ARRAY st;
  isc_rollback_transaction(st, &FHandle);
  FbCheck(st);
  FHandle = 0;
}

// ------------------------------------------------------------------- blobs

ISC_QUAD FbBlob::Write(TFbTransaction& tr, const QByteArray& bytes) {
  // Writing needs an active transaction; the returned id is what a statement binds to store the
  // blob.
  if (!tr.Active()) throw EStoreError("No active transaction");
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  ISC_QUAD id{};
  isc_create_blob2(st, tr.Database()->Handle(), tr.Handle(), &blob, &id, 0, nullptr);
  FbCheck(st);
  qsizetype pos = 0;
  while (pos < bytes.size()) {
    // A segment holds at most 65535 bytes.
    auto n = static_cast<unsigned short>(std::min<qsizetype>(bytes.size() - pos, 65535));
    isc_put_segment(st, &blob, n, bytes.constData() + pos);
    if (Failed(st)) {
      ISC_STATUS_ARRAY st2;
      // The half-written blob is cancelled with a separate status vector so the original error is
      // the one thrown.
      isc_cancel_blob(st2, &blob);
      FbCheck(st);
    }
    pos += n;
  }
  isc_close_blob(st, &blob);
  FbCheck(st);
  return id;
}

QByteArray FbBlob::Read(TFbTransaction& tr, ISC_QUAD id) {
  // Reading also needs an active transaction, and the id must be valid within it.
  if (!tr.Active()) throw EStoreError("No active transaction");
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  isc_open_blob2(st, tr.Database()->Handle(), tr.Handle(), &blob, &id, 0, nullptr);
  FbCheck(st);
  QByteArray out;
  char buf[32768];
  for (;;) {
    unsigned short got = 0;
    // A zero result means a whole segment fit in the buffer.
    ISC_STATUS r = isc_get_segment(st, &blob, &got, sizeof buf, buf);
    if (r == 0 || r == isc_segment) {
      // isc_segment: a partial segment, the rest follows in the next call.
      out.append(buf, got);
      continue;
    }
    if (r == isc_segstr_eof) break;
    // Any other result closes the blob, ignoring that close's status, then throws the read error.
    ISC_STATUS_ARRAY st2;
    isc_close_blob(st2, &blob);
    FbCheck(st);
  }
  isc_close_blob(st, &blob);
  FbCheck(st);
  return out;
}

// Runs SQL once without keeping a prepared handle, on the transaction's database; it binds no
// parameters and returns no rows.
void FbExecuteImmediate(TFbTransaction& tr, const std::string& sql) {
  ISC_STATUS_ARRAY st;
  isc_dsql_execute_immediate(st, tr.Database()->Handle(), tr.Handle(),
                             static_cast<unsigned short>(sql.size()), sql.c_str(), kDialect,
                             nullptr);
  FbCheck(st);
}

// --------------------------------------------------------------- statement

TFbStatement::TFbStatement(TFbTransaction& tr, const std::string& sql) { Prepare(tr, sql); }

// Releases the engine handle and every buffer.
TFbStatement::~TFbStatement() { Free(); }

// Delegates to the move assignment, whose Free runs on this new object before taking o's state.
TFbStatement::TFbStatement(TFbStatement&& o) noexcept { *this = std::move(o); }

TFbStatement& TFbStatement::operator=(TFbStatement&& o) noexcept {
  if (this != &o) {
    Free();
    FHandle = o.FHandle;
    FTr = o.FTr;
    FSql = std::move(o.FSql);
    FType = o.FType;
    FCursorOpen = o.FCursorOpen;
    FPendingRow = o.FPendingRow;
    FInDa = std::move(o.FInDa);
    FOutDa = std::move(o.FOutDa);
    FParams = std::move(o.FParams);
    FColumns = std::move(o.FColumns);
    FRowBuf = std::move(o.FRowBuf);
    // The descriptor areas point into the parameter and row buffers, which
    // moved with their storage unchanged.
    o.FHandle = 0;
    o.FTr = nullptr;
    o.FCursorOpen = o.FPendingRow = false;
  }
  return *this;
}

void TFbStatement::Free() {
  if (FHandle) {
    ISC_STATUS_ARRAY st;
    // DSQL_drop releases the statement on the server, unlike the DSQL_close used for cursors.
    isc_dsql_free_statement(st, &FHandle, DSQL_drop);
    FHandle = 0;
  }
  // Clearing every buffer here leaves Da returning null and the column and parameter counts at
  // zero.
  FCursorOpen = FPendingRow = false;
  FInDa.clear();
  FOutDa.clear();
  FParams.clear();
  FColumns.clear();
  FRowBuf.clear();
}

void TFbStatement::Prepare(TFbTransaction& tr, const std::string& sql) {
  // Steps run in this order: allocate, prepare with a one-column output area, widen it if needed,
  // read the statement type, lay out the row buffer, then describe and null the parameters.
  Free();
  if (!tr.Active()) throw EStoreError("No active transaction");
  FTr = &tr;
  FSql = sql;
  ISC_STATUS_ARRAY st;
  isc_dsql_allocate_statement(st, tr.Database()->Handle(), &FHandle);
  FbCheck(st);

  // Whatever fails from here on, the handle is released: a half-prepared
  // statement would be used or, from the constructor, never freed.
  try {
    XSQLDA* out = AllocDa(FOutDa, 1);
    isc_dsql_prepare(st, tr.Handle(), &FHandle, static_cast<unsigned short>(sql.size()),
                     sql.c_str(), kDialect, out);
    if (Failed(st)) {
      // The error details are taken from the status vector before the handle is released.
      std::string msg = Interpret(st);
      long code = isc_sqlcode(st);
      ISC_STATUS gds = st[1];
      Free();
      throw EFbError(msg, code, gds);
    }
    // sqld is the real column count; with 5 columns the area is rebuilt for 5 and described again.
    if (out->sqld > out->sqln) {
      out = AllocDa(FOutDa, out->sqld);
      isc_dsql_describe(st, &FHandle, SQLDA_VERSION1, out);
      FbCheck(st);
    }

    // Statement type: a RETURNING insert reports itself as "exec procedure".
    const char item = isc_info_sql_stmt_type;
    char info[16];
    // The reply is the item byte, a two-byte little-endian length, then the value; FType is left
    // alone if the item is missing.
    isc_dsql_sql_info(st, &FHandle, 1, &item, sizeof info, info);
    FbCheck(st);
    if (info[0] == isc_info_sql_stmt_type) {
      int len = isc_vax_integer(info + 1, 2);
      FType = static_cast<int>(isc_vax_integer(info + 3, static_cast<short>(len)));
    }

    // Output row buffer: each column's data followed by its alignment padding.
    int n = out->sqld;
    FColumns.resize(n);
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
      XSQLVAR& v = out->sqlvar[i];
      FColumns[i].name.assign(v.aliasname, v.aliasname_length);
      FColumns[i].offset = total;
      // VARCHAR data is preceded by a two-byte length; each slot is rounded up to 8 bytes, so
      // VARCHAR(10) takes 12, padded to 16, and an INTEGER takes 8.
      size_t len = v.sqllen + ((v.sqltype & ~1) == SQL_VARYING ? sizeof(short) : 0);
      total += (len + 7) & ~size_t(7);
    }
    // The extra element covers the division rounding down and keeps the buffer non-empty when
    // there are no columns.
    FRowBuf.assign(total / sizeof(std::max_align_t) + 1, std::max_align_t{});
    auto* base = reinterpret_cast<char*>(FRowBuf.data());
    for (int i = 0; i < n; ++i) {
      XSQLVAR& v = out->sqlvar[i];
      v.sqldata = base + FColumns[i].offset;
      // Each column's null indicator lives in FColumns, which IsNull reads after a fetch.
      v.sqlind = &FColumns[i].ind;
      v.sqltype |= 1;  // always ask for the null indicator
    }
    // sqln now matches the described count, with at least one.
    out->sqln = static_cast<ISC_SHORT>(n < 1 ? 1 : n);

    XSQLDA* in = AllocDa(FInDa, 1);
    isc_dsql_describe_bind(st, &FHandle, SQLDA_VERSION1, in);
    FbCheck(st);
    // Parameters use the same two-step describe: one slot first, then exactly sqld if more are
    // reported.
    if (in->sqld > in->sqln) {
      in = AllocDa(FInDa, in->sqld);
      isc_dsql_describe_bind(st, &FHandle, SQLDA_VERSION1, in);
      FbCheck(st);
    }
    FParams.resize(in->sqld);
    // Every parameter starts as NULL, so one never bound executes as NULL.
    for (int i = 0; i < in->sqld; ++i) SetNull(i);
  } catch (...) {
    Free();
    throw;
  }
}

// Bounds-checked against the described parameter count before indexing.
XSQLVAR& TFbStatement::ParamVar(int i) {
  if (i < 0 || i >= ParamCount())
    throw EStoreError("Parameter index out of range: " + std::to_string(i));
  return Da(FInDa)->sqlvar[i];
}

// The client converts whatever type the application binds to the type the
// engine described, so every setter binds its own natural type.
void TFbStatement::BindParam(int i, short sqltype, const void* data, size_t len) {
  XSQLVAR& v = ParamVar(i);
  TParam& p = FParams[i];
  // The value is copied into the parameter's own storage, so sqldata stays valid until the next
  // bind or Free.
  p.data = QByteArray(static_cast<const char*>(data), static_cast<qsizetype>(len));
  p.ind = 0;
  // The descriptor now describes the bound value, not the column: its own type with the null flag,
  // zero scale and the value's length.
  v.sqltype = static_cast<ISC_SHORT>(sqltype | 1);
  v.sqlscale = 0;
  v.sqllen = static_cast<ISC_SHORT>(len);
  v.sqldata = p.data.data();
  v.sqlind = &p.ind;
}

void TFbStatement::SetNull(int i) {
  XSQLVAR& v = ParamVar(i);
  TParam& p = FParams[i];
  // Eight zero bytes give sqldata a valid target; the indicator -1 marks NULL and the described
  // type is kept.
  p.data = QByteArray(8, '\0');
  p.ind = -1;
  v.sqltype |= 1;
  v.sqldata = p.data.data();
  v.sqlind = &p.ind;
}

void TFbStatement::SetInt32(int i, int32_t v) { BindParam(i, SQL_LONG, &v, sizeof v); }
void TFbStatement::SetInt64(int i, int64_t v) { BindParam(i, SQL_INT64, &v, sizeof v); }
void TFbStatement::SetDouble(int i, double v) { BindParam(i, SQL_DOUBLE, &v, sizeof v); }

void TFbStatement::SetText(int i, const QByteArray& bytes) {
  if (bytes.size() > 32765) throw EStoreError("Text parameter too long");
  XSQLVAR& v = ParamVar(i);
  // The described subtype is saved and restored across the bind, which leaves it untouched.
  short sub = v.sqlsubtype;
  BindParam(i, SQL_TEXT, bytes.constData(), bytes.size());
  v.sqlsubtype = sub;
}

void TFbStatement::SetBlob(int i, const QByteArray& bytes) {
  if (!FTr) throw EStoreError("Statement not prepared");
  // The blob is written at once in the statement's transaction, before the statement executes.
  ISC_QUAD id = FbBlob::Write(*FTr, bytes);
  BindParam(i, SQL_BLOB, &id, sizeof id);
}

void TFbStatement::Execute() {
  if (!FHandle) throw EStoreError("Statement not prepared");
  // Re-executing closes a cursor left open by the previous run and discards a pending RETURNING
  // row.
  CloseCursor();
  FPendingRow = false;
  ISC_STATUS_ARRAY st;
  // Without parameters no input area is passed.
  XSQLDA* in = FParams.empty() ? nullptr : Da(FInDa);
  if (FType == isc_info_sql_stmt_exec_procedure && ColumnCount() > 0) {
    // Singleton result (RETURNING): execute2 fills the row directly.
    isc_dsql_execute2(st, FTr->Handle(), &FHandle, SQLDA_VERSION1, in, Da(FOutDa));
    FbCheck(st);
    FPendingRow = true;
    return;
  }
  isc_dsql_execute(st, FTr->Handle(), &FHandle, SQLDA_VERSION1, in);
  FbCheck(st);
  // Only select statements leave a cursor open; others finish here and Fetch returns false.
  FCursorOpen = FType == isc_info_sql_stmt_select || FType == isc_info_sql_stmt_select_for_upd;
}

bool TFbStatement::Fetch() {
  // The row already filled by execute2 is returned once without any fetch call.
  if (FPendingRow) {
    FPendingRow = false;
    return true;
  }
  if (!FCursorOpen) return false;
  ISC_STATUS_ARRAY st;
  ISC_STATUS r = isc_dsql_fetch(st, &FHandle, SQLDA_VERSION1, Da(FOutDa));
  // 100 means no more rows; the cursor is closed, so every later Fetch returns false until the
  // next Execute.
  if (r == 100) {
    CloseCursor();
    return false;
  }
  if (Failed(st)) {
    // The error is captured before closing the cursor, whose own failure would otherwise be thrown
    // instead.
    std::string msg = Interpret(st);
    long code = isc_sqlcode(st);
    ISC_STATUS gds = st[1];
    CloseCursor();
    throw EFbError(msg, code, gds);
  }
  return true;
}

void TFbStatement::CloseCursor() {
  if (!FCursorOpen) return;
  // The flag is cleared first, so a failing close is not retried on the next Execute.
  FCursorOpen = false;
  ISC_STATUS_ARRAY st;
  // DSQL_close ends only the cursor, keeping the prepared statement ready to execute again.
  isc_dsql_free_statement(st, &FHandle, DSQL_close);
  FbCheck(st);
}

int TFbStatement::ColumnIndex(const char* name) const {
  // Aliases are compared case-insensitively and the first match wins; -1 means none.
  for (int i = 0; i < ColumnCount(); ++i)
    if (strcasecmp(FColumns[i].name.c_str(), name) == 0) return i;
  return -1;
}

void TFbStatement::CheckCol(int col) const {
  if (col < 0 || col >= ColumnCount())
    throw EStoreError("Column index out of range: " + std::to_string(col));
}

const XSQLVAR& TFbStatement::Var(int col) const {
  CheckCol(col);
  return Da(FOutDa)->sqlvar[col];
}

bool TFbStatement::IsNull(int col) const {
  CheckCol(col);
  return FColumns[col].ind < 0;
}

// The low bit, the null flag set during Prepare, is masked off.
short TFbStatement::ColumnType(int col) const { return static_cast<short>(Var(col).sqltype & ~1); }

int64_t TFbStatement::AsInt64(int col) const {
  const XSQLVAR& v = Var(col);
  // NULL reads as 0, so check IsNull to tell it from a real zero.
  if (IsNull(col)) return 0;
  int64_t raw = 0;
  switch (v.sqltype & ~1) {
    case SQL_SHORT: {
      int16_t x;
      memcpy(&x, v.sqldata, sizeof x);
      raw = x;
      break;
    }
    case SQL_LONG: {
      int32_t x;
      memcpy(&x, v.sqldata, sizeof x);
      raw = x;
      break;
    }
    case SQL_INT64:
      memcpy(&raw, v.sqldata, sizeof raw);
      break;
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_D_FLOAT:
      // Floating columns are converted through AsDouble and truncated toward zero.
      return static_cast<int64_t>(AsDouble(col));
    default:
      throw EStoreError("Column " + FColumns[col].name + " is not numeric");
  }
  // Each negative scale step divides by ten, truncating toward zero: 12345 with scale -2 gives
  // 123.
  for (int s = v.sqlscale; s < 0; ++s) raw /= 10;
  return raw;
}

double TFbStatement::AsDouble(int col) const {
  const XSQLVAR& v = Var(col);
  if (IsNull(col)) return 0;
  switch (v.sqltype & ~1) {
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double x;
      memcpy(&x, v.sqldata, sizeof x);
      return x;
    }
    case SQL_FLOAT: {
      float x;
      memcpy(&x, v.sqldata, sizeof x);
      return x;
    }
    // Every other type goes through AsInt64, which throws for non-numeric columns.
    default: {
      double x = static_cast<double>(AsInt64(col));
      for (int s = v.sqlscale; s < 0; ++s) x /= 10;
      return x;
    }
  }
}

QByteArray TFbStatement::AsBytes(int col) const {
  const XSQLVAR& v = Var(col);
  if (IsNull(col)) return {};
  switch (v.sqltype & ~1) {
    case SQL_TEXT:
      // CHAR columns come back at their full declared length, padding included.
      return QByteArray(v.sqldata, v.sqllen);
    case SQL_VARYING: {
      unsigned short len;
      // VARCHAR data starts with its two-byte actual length, read here before the text.
      memcpy(&len, v.sqldata, sizeof len);
      return QByteArray(v.sqldata + sizeof(short), len);
    }
    default:
      throw EStoreError("Column " + FColumns[col].name + " is not text");
  }
}

QByteArray TFbStatement::BlobBytes(int col) {
  const XSQLVAR& v = Var(col);
  if (IsNull(col)) return {};
  if ((v.sqltype & ~1) != SQL_BLOB)
    throw EStoreError("Column " + FColumns[col].name + " is not a blob");
  ISC_QUAD id;
  memcpy(&id, v.sqldata, sizeof id);
  // The blob is read in the statement's transaction, which must still be active, or Read throws.
  return FbBlob::Read(*FTr, id);
}

// ----------------------------------------------------------------- service

TFbService::~TFbService() {
  // Errors from detaching are ignored here; Detach throws them.
  if (FHandle) {
    ISC_STATUS_ARRAY st;
    isc_service_detach(st, &FHandle);
    FHandle = 0;
  }
}

TFbService::TFbService(TFbService&& o) noexcept : FHandle(o.FHandle) { o.FHandle = 0; }

TFbService& TFbService::operator=(TFbService&& o) noexcept {
  if (this != &o) {
    this->~TFbService();
    FHandle = o.FHandle;
    o.FHandle = 0;
  }
  return *this;
}

void TFbService::Attach() {
  if (FHandle) throw EStoreError("Service manager already attached");
  FbEnsurePrivateLockDir();
  std::string spb;
  spb += static_cast<char>(isc_spb_version);
  spb += static_cast<char>(isc_spb_current_version);
  // The attach buffer takes one-byte lengths, unlike the action buffers.
  AddDpbString(spb, isc_spb_user_name, kUser);
  ISC_STATUS_ARRAY st;
  // Attaches to the service manager by name, sending only the version and user name.
  isc_service_attach(st, 0, "service_mgr", &FHandle, static_cast<unsigned short>(spb.size()),
                     spb.data());
  if (Failed(st)) {
    FHandle = 0;
    FbCheck(st);
  }
}

void TFbService::Detach() {
  if (!FHandle) return;
  ISC_STATUS_ARRAY st;
  isc_service_detach(st, &FHandle);
  FbCheck(st);
  FHandle = 0;
}

// The caller builds the action buffer, typically with FbSpb's two-byte-length encoders.
void TFbService::Start(const std::string& spb) {
  if (!FHandle) throw EStoreError("Service manager not attached");
  ISC_STATUS_ARRAY st;
  isc_service_start(st, &FHandle, nullptr, static_cast<unsigned short>(spb.size()), spb.data());
  FbCheck(st);
}

std::string TFbService::Query(const std::string& items, size_t bufferSize) {
  if (!FHandle) throw EStoreError("Service manager not attached");
  // The reply buffer has a fixed size and is returned whole, trailing zeros included.
  std::string buf(bufferSize, '\0');
  ISC_STATUS_ARRAY st;
  isc_service_query(st, &FHandle, nullptr, 0, nullptr, static_cast<unsigned short>(items.size()),
                    items.data(), static_cast<unsigned short>(buf.size()), buf.data());
  FbCheck(st);
  return buf;
}

QString TFbService::WaitOutput() {
  QByteArray text;
  // Each round asks for one line of the running action's output.
  const std::string item(1, static_cast<char>(isc_info_svc_line));
  for (;;) {
    std::string r = Query(item);
    if (r.empty() || r[0] != isc_info_svc_line) break;
    // A reply is the item byte, a two-byte little-endian length, then the text.
    int len = static_cast<int>(isc_vax_integer(r.data() + 1, 2));
    if (len <= 0) break;  // the action has ended
    // Each line gets a newline, and the collected bytes are decoded as local 8-bit text.
    text.append(r.data() + 3, len);
    text.append('\n');
  }
  return QString::fromLocal8Bit(text);
}

void FbSpb::AddString(std::string& spb, char tag, const QByteArray& value) {
  spb += tag;
  // Action buffers take a two-byte length, low byte first: 300 bytes encode as 2C 01.
  auto n = static_cast<uint16_t>(value.size());
  spb += static_cast<char>(n & 0xFF);
  spb += static_cast<char>(n >> 8);
  spb.append(value.constData(), n);
}

void FbSpb::AddInt(std::string& spb, char tag, uint32_t value) {
  // Unlike AddDpbInt, no length byte is written; the four value bytes follow the tag, low byte
  // first.
  spb += tag;
  for (int i = 0; i < 4; ++i) spb += static_cast<char>((value >> (8 * i)) & 0xFF);
}
