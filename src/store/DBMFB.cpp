#include "store/DBMFB.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QtEndian>
#include <limits>

#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "store/FbSchema.h"

namespace {

const char kConfFolder[] = "conf";
const char kBackupFolder[] = "backup";
const char kDbFileName[] = "NV5200ALM.fdb";

// Sizes of the calculated display fields.
constexpr int kTypeLen = 20;
constexpr int kStatusLen = 20;
constexpr int kDTCLen = 50;
constexpr int kSenderLen = 30;

bool FitsSmallInt(int64_t v) { return v >= -32768 && v <= 32767; }
bool FitsInt(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

QString Stamp14(TDateTime dt) {
  TDateTimeParts p = DecodeDateTime(dt);
  return QString::asprintf("%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute,
                           p.second);
}

}  // namespace

QByteArray TextToBlobBytes(const QString& S) {
  QByteArray b(S.size() * 2, Qt::Uninitialized);
  qToLittleEndian<char16_t>(S.utf16(), S.size(), b.data());
  return b;
}

QString BlobBytesToText(const QByteArray& B) {
  QString s(B.size() / 2, Qt::Uninitialized);
  qFromLittleEndian<char16_t>(B.constData(), s.size(), s.data());
  return s;
}

QString DefaultStampText(int64_t Stamp) {
  QLocale loc = QLocale::system();
  return loc.toString(
      DateTimeToQDateTime(DBStampToDateTime(Stamp)),
      loc.dateFormat(QLocale::ShortFormat) + " " + loc.timeFormat(QLocale::ShortFormat));
}

TDBMFB::TDBMFB(const QString& ABaseDir, bool AWithIndexes)
    : FBaseDir(ABaseDir.isEmpty() ? DefaultBaseDir() : ABaseDir), FWithIndexes(AWithIndexes) {}

TDBMFB::~TDBMFB() { CloseDB(); }

QString TDBMFB::DefaultBaseDir() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString TDBMFB::DatabasePath() const {
  return QDir(FBaseDir).filePath(QString(kConfFolder) + "/" + kDbFileName);
}

QString TDBMFB::BackupDir() const { return QDir(FBaseDir).filePath(kBackupFolder); }

TFbStatement& TDBMFB::Stmt(const std::string& Sql) {
  auto it = FStatements.find(Sql);
  if (it == FStatements.end())
    it = FStatements.emplace(Sql, std::make_unique<TFbStatement>(FTransaction, Sql)).first;
  return *it->second;
}

void TDBMFB::RequireOpen() const {
  if (!FDatabase.Attached()) throw EStoreError("The message database is not open");
  if (!FCompatible) throw EStoreError("The message database is not compatible");
}

// ------------------------------------------------------------- transactions
//
// No transaction outlives the call that started it: a transaction kept open
// for the run (even one committed with "retaining") pins the snapshot it
// started with, and then no record version replaced since start-up could ever
// be collected; the file would grow with every status change for months.

void TDBMFB::BeginTransaction(TFbTransaction::TMode Mode) {
  // One at a time: a nested call would commit or undo its caller's half-done
  // work.
  if (FTransaction.Active()) throw EStoreError("A store transaction is already running");
  FTransaction.Start(FDatabase, Mode);
}

void TDBMFB::CommitTransaction() {
  // Cursors are closed while their transaction still exists.
  for (auto& [sql, stmt] : FStatements) stmt->CloseCursor();
  FTransaction.Commit();
}

void TDBMFB::AbandonTransaction() noexcept {
  for (auto& [sql, stmt] : FStatements) {
    try {
      stmt->CloseCursor();
    } catch (const EStoreError&) {
    }
  }
  try {
    FTransaction.Rollback();
  } catch (const EStoreError&) {
    // The handle is given up; the engine ends the transaction with the
    // attachment at the latest.
    FTransaction = TFbTransaction();
  }
}

void TDBMFB::RunRead(const std::function<void()>& Body) {
  BeginTransaction(TFbTransaction::TMode::Read);
  try {
    Body();
    CommitTransaction();
  } catch (...) {
    AbandonTransaction();
    throw;
  }
}

// A write whose commit fails must leave nothing behind: the duplicate check
// and the messenger would take it for stored (and its source already deleted),
// and the string cache would hand out IDs of rows that were never kept.
void TDBMFB::RunDurableWrite(const std::function<void()>& Body) {
  BeginTransaction(TFbTransaction::TMode::Write);
  try {
    Body();
    CommitTransaction();
  } catch (...) {
    AbandonTransaction();
    DropUncommittedStrings();
    throw;
  }
  FStrCacheDurable = FStrCache.size();
}

void TDBMFB::DropUncommittedStrings() noexcept {
  while (FStrCache.size() > FStrCacheDurable) {
    const TStrCacheRecord& r = FStrCache.back();
    if (FStrIDs.value(r.Name, -1) == r.ID) FStrIDs.remove(r.Name);
    if (FStrNames.contains(r.ID) && FStrNames.value(r.ID) == r.Name) FStrNames.remove(r.ID);
    FStrCache.pop_back();
  }
}

// ------------------------------------------------------------ open and close

namespace {

// The marker's table or one of its columns does not exist: a Firebird
// database, but not one of ours.
bool MarkerTableMissing(const EFbError& e) {
  return e.SqlCode() == -204 /* unknown table */ || e.SqlCode() == -206 /* unknown column */;
}

}  // namespace

void TDBMFB::Disconnect() noexcept {
  if (FTransaction.Active()) AbandonTransaction();
  FStatements.clear();
  try {
    FDatabase.Detach();
  } catch (const EStoreError&) {
    // The destructor of the handle gives up on it.
    FDatabase = TFbDatabase();
  }
  FStrCache.clear();
  FStrCacheDurable = 0;
  FStrIDs.clear();
  FStrNames.clear();
}

// Only a database that opened and lacks the marker is judged incompatible
// (and set aside at close). Every other failure (the file held by another
// process, not readable by this user, no engine, a full disk) says nothing
// about the file: it stays exactly where it is and the error goes to the
// caller.
void TDBMFB::OpenDB() {
  if (FDatabase.Attached()) return;
  FCompatible = false;
  FIncompatibleFile = false;
  QString conf = QDir(FBaseDir).filePath(kConfFolder);
  if (!QDir().mkpath(conf)) throw EStoreError("Cannot create folder " + conf.toStdString());
  QString path = DatabasePath();
  try {
    if (!QFileInfo::exists(path)) FbSchema::CreateEmptyDatabase(path, FWithIndexes);
    FDatabase.Attach(path);
    TDBConfig marker(cfgCompatibility);
    try {
      RunRead([&] { ReadConfigRow(marker); });
    } catch (const EFbError& e) {
      if (!MarkerTableMissing(e)) throw;
      marker.VInt = 0;
    }
    if (marker.VInt != 1) {
      // Nothing more may touch a file that is not ours.
      FIncompatibleFile = true;
      Disconnect();
      return;
    }
    if (FWithIndexes) {
      // No prepared statement may hold the tables while their indexes are made.
      FStatements.clear();
      FbSchema::AddMissingIndexes(FDatabase);
    }
    RunRead([this] { LoadStrCache(); });
    FCompatible = true;
  } catch (...) {
    FCompatible = false;
    Disconnect();
    throw;
  }
}

void TDBMFB::CloseDB() {
  Disconnect();
  const bool moveAway = FIncompatibleFile;
  FIncompatibleFile = false;
  FCompatible = false;
  if (!moveAway) return;
  QString path = DatabasePath();
  if (!QFileInfo::exists(path)) return;
  // Set aside so that the next start begins with a new empty database; a
  // failed move is not an error.
  QString backup = BackupDir();
  QDir().mkpath(backup);
  QFile::rename(path,
                QDir(backup).filePath(QString(kDbFileName) + ".iv" + Stamp14(Now()) + ".bak"));
}

// ------------------------------------------------------------ configuration

void TDBMFB::ReadConfigRow(TDBConfig& DBC) {
  DBC.VInt = 0;
  DBC.VString.clear();
  DBC.VDouble = 0;
  DBC.VBlob.clear();
  TFbStatement& q = Stmt("SELECT DATAI, DATAD, DATAB FROM CONFIG WHERE CFGROLE=?");
  q.SetInt32(0, DBC.ID());
  q.Execute();
  // Several rows of one role: the last one fetched wins.
  while (q.Fetch()) {
    DBC.VInt = q.AsInt32(0);
    DBC.VDouble = q.AsDouble(1);
    DBC.VBlob = q.BlobBytes(2);
  }
}

void TDBMFB::ReadConfig(TDBConfig* DBC) {
  if (!DBC) return;
  RequireOpen();
  RunRead([&] { ReadConfigRow(*DBC); });
}

void TDBMFB::WriteConfig(TDBConfig* DBC) {
  if (!DBC) return;
  RequireOpen();
  RunDurableWrite([&] {
    TFbStatement& q = Stmt("SELECT ID FROM CONFIG WHERE CFGROLE=?");
    q.SetInt32(0, DBC->ID());
    q.Execute();
    bool exists = q.Fetch();
    q.CloseCursor();
    if (!exists) {
      TFbStatement& ins = Stmt("INSERT INTO CONFIG (CFGROLE) VALUES (?) RETURNING ID");
      ins.SetInt32(0, DBC->ID());
      ins.Execute();
      ins.Fetch();
    }
    TFbStatement& up = Stmt("UPDATE CONFIG SET DATAI=?, DATAD=?, DATAB=? WHERE CFGROLE=?");
    up.SetInt32(0, DBC->VInt);
    up.SetDouble(1, DBC->VDouble);
    up.SetBlob(2, DBC->VBlob);
    up.SetInt32(3, DBC->ID());
    up.Execute();
  });
}

// ------------------------------------------------------------- string cache

void TDBMFB::LoadStrCache() {
  FStrCache.clear();
  FStrIDs.clear();
  FStrNames.clear();
  TFbStatement& q = Stmt("SELECT ID, NAME FROM STRCACHE");
  q.Execute();
  while (q.Fetch()) {
    FStrCache.push_back({q.AsInt32(0), BlobBytesToText(q.BlobBytes(1))});
  }
  // The first entry of a name or an ID is the one that counts: filled from the
  // back, so that earlier entries overwrite later ones.
  for (auto it = FStrCache.rbegin(); it != FStrCache.rend(); ++it) {
    FStrIDs.insert(it->Name, it->ID);
    FStrNames.insert(it->ID, it->Name);
  }
  FStrCacheDurable = FStrCache.size();
}

QString TDBMFB::StrCacheName(int32_t ID) const { return FStrNames.value(ID); }

int32_t TDBMFB::StrCacheID(const QString& S) {
  auto it = FStrIDs.constFind(S);
  if (it != FStrIDs.constEnd()) return it.value();
  int64_t now = DateTimeToDBStamp(Now());
  TFbStatement& ins = Stmt(
      "INSERT INTO STRCACHE (DTC, DTM, NAME, NAMEANSI)\n"
      "VALUES (?, ?, ?, ?) RETURNING ID");
  ins.SetInt64(0, now);
  ins.SetInt64(1, now);
  ins.SetBlob(2, TextToBlobBytes(S));
  ins.SetText(3, Ansi::Encode(S.left(255)));
  ins.Execute();
  ins.Fetch();
  int32_t id = ins.AsInt32(0);
  FStrCache.push_back({id, S});
  FStrIDs.insert(S, id);
  if (!FStrNames.contains(id)) FStrNames.insert(id, S);
  return id;
}

QString TDBMFB::StampText(int64_t Stamp) const {
  if (FODTF) return FODTF(DBStampToDateTime(Stamp), true, true, false);
  return DefaultStampText(Stamp);
}

// ----------------------------------------------------------------- messages

// The duplicate check runs in a read first: most calls of a mailbox check are
// texts already stored, and a read costs no commit on the disk.
bool TDBMFB::MessageStored(const QByteArray& UIDS) {
  TFbStatement& q = Stmt("SELECT ID FROM MSGS WHERE MUID=?");
  q.SetText(0, UIDS);
  q.Execute();
  const bool stored = q.Fetch();
  q.CloseCursor();
  return stored;
}

void TDBMFB::AddMessage(TCustomMessage* AMsg) {
  if (!AMsg) return;
  RequireOpen();
  AMsg->ID = -1;
  const QByteArray uids = AMsg->UIDS().toLatin1();
  bool duplicate = false;
  RunRead([&] { duplicate = MessageStored(uids); });
  if (duplicate) return;

  int32_t id = -1;
  RunDurableWrite([&] {
    // Checked again in the writing transaction, which decides.
    if (MessageStored(uids)) return;
    int32_t sender = StrCacheID(AMsg->Sender());
    TFbStatement& ins = Stmt(
        "INSERT INTO MSGS (MDTC, MUID, MTYPE, MSTATUS, MSENDER_SID, MHEADERS, MCONTENT)\n"
        "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING ID");
    ins.SetInt64(0, DateTimeToDBStamp(AMsg->DCR));
    ins.SetText(1, uids);
    ins.SetInt32(2, AMsg->MType());
    ins.SetInt32(3, AMsg->Status);
    ins.SetInt32(4, sender);
    ins.SetBlob(5, TextToBlobBytes(AMsg->Headers()));
    ins.SetBlob(6, TextToBlobBytes(AMsg->Content()));
    ins.Execute();
    ins.Fetch();
    id = ins.AsInt32(0);
  });
  AMsg->ID = id;
}

void TDBMFB::GetMessages(TMessageList* AMessages) {
  if (!AMessages) return;
  RequireOpen();
  // Collected apart first: a failed read adds nothing to the caller's list.
  TMessageList found;
  RunRead([&] {
    found.clear();
    TFbStatement& q = Stmt(
        "SELECT ID, MDTC, MTYPE, MSTATUS, MSENDER_SID, MHEADERS, MCONTENT FROM MSGS "
        "WHERE MSTATUS=?");
    q.SetInt32(0, msNew);
    q.Execute();
    while (q.Fetch()) {
      auto m = std::make_unique<TCustomMessage>(static_cast<TAMessageType>(q.AsInt32(2)));
      m->ID = q.AsInt32(0);
      m->DCR = DBStampToDateTime(q.AsInt64(1));
      m->Status = static_cast<TAMessageStatus>(q.AsInt32(3));
      m->SetSender(StrCacheName(q.AsInt32(4)));
      m->SetHeaders(BlobBytesToText(q.BlobBytes(5)));
      m->SetContent(BlobBytesToText(q.BlobBytes(6)));
      // The identity comes from the texts, not from the stored MUID.
      m->CalcUID();
      found.push_back(std::move(m));
    }
  });
  for (auto& m : found) AMessages->push_back(std::move(m));
}

void TDBMFB::AlterMessage(TCustomMessage* AMsg) {
  if (!AMsg) return;
  AlterMessage(AMsg->ID, AMsg->Status);
}

void TDBMFB::AlterMessage(int32_t AMsgID, TAMessageStatus AMsgStatus) {
  RequireOpen();
  RunDurableWrite([&] {
    TFbStatement& q = Stmt("UPDATE MSGS SET MSTATUS=? WHERE ID=?");
    q.SetInt32(0, AMsgStatus);
    q.SetInt32(1, AMsgID);
    q.Execute();
  });
}

void TDBMFB::AlterMessage(int32_t AMsgID, TAMessageType AMsgType) {
  RequireOpen();
  RunDurableWrite([&] {
    TFbStatement& q = Stmt("UPDATE MSGS SET MTYPE=? WHERE ID=?");
    q.SetInt32(0, AMsgType);
    q.SetInt32(1, AMsgID);
    q.Execute();
  });
}

void TDBMFB::ResetStatus(TAMessageStatus AOld, TAMessageStatus ANew) {
  RequireOpen();
  RunDurableWrite([&] {
    TFbStatement& q = Stmt("UPDATE MSGS SET MSTATUS=? WHERE MSTATUS=?");
    q.SetInt32(0, ANew);
    q.SetInt32(1, AOld);
    q.Execute();
  });
}

std::vector<TMessageRow> TDBMFB::QueryMessages(const TMessageFilter& Filter) {
  RequireOpen();
  std::vector<TMessageRow> rows;
  // A value the column cannot hold matches nothing (and would make the engine
  // fail on the conversion).
  if ((Filter.MType && !FitsSmallInt(*Filter.MType)) ||
      (Filter.MStatus && !FitsSmallInt(*Filter.MStatus)) || (Filter.ID && !FitsInt(*Filter.ID)))
    return rows;

  // Only fixed conditions enter the text; every value is a parameter.
  std::string sql = "SELECT ID, MUID, MDTC, MTYPE, MSTATUS, MSENDER_SID";
  if (Filter.WithTexts) sql += ", MHEADERS, MCONTENT";
  sql += " FROM MSGS";
  std::vector<std::string> conds;
  if (Filter.MType) conds.push_back("MTYPE=?");
  if (Filter.MStatus) conds.push_back("MSTATUS=?");
  if (Filter.From) conds.push_back("MDTC>=?");
  if (Filter.To) conds.push_back("MDTC<=?");
  if (Filter.ID) conds.push_back("ID=?");
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  sql += " ORDER BY MDTC ASC, ID ASC";

  RunRead([&] {
    TFbStatement& q = Stmt(sql);
    int p = 0;
    if (Filter.MType) q.SetInt32(p++, *Filter.MType);
    if (Filter.MStatus) q.SetInt32(p++, *Filter.MStatus);
    if (Filter.From) q.SetInt64(p++, *Filter.From);
    if (Filter.To) q.SetInt64(p++, *Filter.To);
    if (Filter.ID) q.SetInt32(p++, static_cast<int32_t>(*Filter.ID));
    q.Execute();
    while (q.Fetch()) {
      TMessageRow r;
      r.ID = q.AsInt32(0);
      r.MUID = QString::fromLatin1(q.AsBytes(1));
      r.MDTC = q.AsInt64(2);
      r.MTYPE = q.AsInt32(3);
      r.MSTATUS = q.AsInt32(4);
      r.MSENDER_SID = q.AsInt32(5);
      if (Filter.WithTexts) {
        r.MHEADERS = BlobBytesToText(q.BlobBytes(6));
        r.MCONTENT = BlobBytesToText(q.BlobBytes(7));
      }
      r.cType = MessageTypeText(r.MTYPE).left(kTypeLen);
      r.cStatus = MessageStatusText(r.MSTATUS).left(kStatusLen);
      r.cDTC = StampText(r.MDTC).left(kDTCLen);
      r.cSender = StrCacheName(r.MSENDER_SID).left(kSenderLen);
      rows.push_back(std::move(r));
    }
  });
  return rows;
}

std::vector<TUserMessageRow> TDBMFB::QueryUserMessages(const QString& UserUID) {
  RequireOpen();
  std::string sql =
      "SELECT H.HM_ID, H.HDTC, M.MTYPE, M.MUID FROM HIST H JOIN MSGS M ON H.HM_ID = M.ID";
  int32_t sid = 0;
  if (!UserUID.isEmpty()) {
    sql += " WHERE H.HUID_SID=?";
    auto known = FStrIDs.constFind(UserUID);
    if (known != FStrIDs.constEnd())
      sid = known.value();
    else
      RunDurableWrite([&] { sid = StrCacheID(UserUID); });
  }
  sql += " ORDER BY H.HDTC DESC, M.MTYPE";
  std::vector<TUserMessageRow> rows;
  RunRead([&] {
    TFbStatement& q = Stmt(sql);
    if (!UserUID.isEmpty()) q.SetInt32(0, sid);
    q.Execute();
    while (q.Fetch()) {
      TUserMessageRow r;
      r.HM_ID = q.AsInt32(0);
      r.HDTC = q.AsInt64(1);
      r.MTYPE = q.AsInt32(2);
      r.MUID = QString::fromLatin1(q.AsBytes(3));
      r.cType = MessageTypeText(r.MTYPE).left(kTypeLen);
      r.cDTC = StampText(r.HDTC).left(kDTCLen);
      rows.push_back(std::move(r));
    }
  });
  return rows;
}

// ------------------------------------------------------------------ history

int32_t TDBMFB::AddHistory(const QString& UID, const QString& UNAME, int32_t MID) {
  RequireOpen();
  int32_t id = 0;
  RunDurableWrite([&] {
    // The identifier before the name, so a new user gets the lower cache ID.
    int32_t uidSid = StrCacheID(UID);
    int32_t nameSid = StrCacheID(UNAME);
    TFbStatement& ins = Stmt(
        "INSERT INTO HIST (HUID_SID, HM_ID, HUNAME_SID, HDTC)\n"
        "VALUES (?, ?, ?, ?) RETURNING ID");
    ins.SetInt32(0, uidSid);
    ins.SetInt32(1, MID);
    ins.SetInt32(2, nameSid);
    ins.SetInt64(3, DateTimeToDBStamp(Now()));
    ins.Execute();
    ins.Fetch();
    id = ins.AsInt32(0);
  });
  return id;
}

THistoryUserList TDBMFB::GetHistoryUsers(int32_t MSGID) {
  RequireOpen();
  std::string sql = "SELECT DISTINCT HUID_SID, HUNAME_SID FROM HIST";
  if (MSGID > 0) sql += "\nWHERE HM_ID=?";
  // The order DISTINCT gives anyway, made explicit: a user's older name first.
  sql += " ORDER BY HUID_SID, HUNAME_SID";
  THistoryUserList users;
  RunRead([&] {
    TFbStatement& q = Stmt(sql);
    if (MSGID > 0) q.SetInt32(0, MSGID);
    q.Execute();
    while (q.Fetch()) {
      auto u = std::make_unique<TUser>();
      u->UID = StrCacheName(q.AsInt32(0));
      u->Name = StrCacheName(q.AsInt32(1));
      u->ID = static_cast<int32_t>(users.size()) + 1;
      users.push_back(std::move(u));
    }
  });
  return users;
}
