#include "store/FbSchema.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <string>
#include <vector>

#include "store/FbApi.h"

namespace {

// Column order is the order of the file; other programs read these tables.
const char* const kTables[] = {
    "CREATE TABLE MSGS ("
    " ID INTEGER NOT NULL,"
    " MDTC BIGINT NOT NULL,"
    " MUID VARCHAR(40) CHARACTER SET NONE,"
    " MTYPE SMALLINT,"
    " MSTATUS SMALLINT,"
    " MASTATUS INTEGER,"
    " MSENDER_SID INTEGER NOT NULL,"
    " MHEADERS BLOB SUB_TYPE 0 SEGMENT SIZE 80,"
    " MCONTENT BLOB SUB_TYPE 0 SEGMENT SIZE 80,"
    " CONSTRAINT PK_MSGS PRIMARY KEY (ID))",
    "CREATE TABLE HIST ("
    " ID INTEGER NOT NULL,"
    " HDTC BIGINT NOT NULL,"
    " HUID_SID INTEGER NOT NULL,"
    " HM_ID INTEGER NOT NULL,"
    " HUNAME_SID INTEGER NOT NULL,"
    " CONSTRAINT PK_HIST PRIMARY KEY (ID))",
    "CREATE TABLE STRCACHE ("
    " ID INTEGER NOT NULL,"
    " DTC BIGINT NOT NULL,"
    " DTM BIGINT NOT NULL,"
    " NAME BLOB SUB_TYPE 0 SEGMENT SIZE 80,"
    " NAMEANSI VARCHAR(255) CHARACTER SET NONE,"
    " CONSTRAINT PK_STRCACHE PRIMARY KEY (ID))",
    "CREATE TABLE CONFIG ("
    " ID INTEGER NOT NULL,"
    " CFGROLE INTEGER NOT NULL,"
    " DATAI INTEGER,"
    " DATAD DOUBLE PRECISION,"
    " DATAB BLOB SUB_TYPE 0 SEGMENT SIZE 80,"
    " CONSTRAINT PK_CONFIG PRIMARY KEY (ID))",
};

// Table and generator of each before-insert trigger.
const char* const kIdTables[][2] = {
    {"MSGS", "GEN_MSGS_ID"},
    {"HIST", "GEN_HIST_ID"},
    {"STRCACHE", "GEN_STRCACHE_ID"},
    {"CONFIG", "GEN_CONFIG_ID"},
};

// MSGS grows for ever: the duplicate check and the status, message and user
// look-ups must not scan it.
const char* const kIndexes[][2] = {
    {"IDX_MSGS_MUID", "CREATE INDEX IDX_MSGS_MUID ON MSGS (MUID)"},
    {"IDX_MSGS_MSTATUS", "CREATE INDEX IDX_MSGS_MSTATUS ON MSGS (MSTATUS)"},
    {"IDX_HIST_HM_ID", "CREATE INDEX IDX_HIST_HM_ID ON HIST (HM_ID)"},
    {"IDX_HIST_HUID_SID", "CREATE INDEX IDX_HIST_HUID_SID ON HIST (HUID_SID)"},
    // The message view pages through MSGS in date order from either end.
    {"IDX_MSGS_MDTC", "CREATE INDEX IDX_MSGS_MDTC ON MSGS (MDTC, ID)"},
    {"IDX_MSGS_MDTC_DESC", "CREATE DESCENDING INDEX IDX_MSGS_MDTC_DESC ON MSGS (MDTC, ID)"},
};

void SyncFile(const QString& path) {
  int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EStoreError("Cannot open " + path.toStdString());
  int r = fsync(fd);
  close(fd);
  if (r != 0) throw EStoreError("Cannot flush " + path.toStdString());
}

void RunDDL(TFbDatabase& db, const std::vector<std::string>& statements) {
  // DDL is committed on its own before anything uses the new objects.
  TFbTransaction tr;
  tr.Start(db);
  for (const auto& s : statements) FbExecuteImmediate(tr, s);
  tr.Commit();
}

}  // namespace

void FbSchema::CreateEmptyDatabase(const QString& Path, bool WithIndexes) {
  // Built with asynchronous writes (every synchronous page write of the schema
  // would cost about a second), then switched to forced writes for good and
  // flushed to the disk once.
  TFbDatabase db;
  db.Create(Path, false);

  std::vector<std::string> ddl(std::begin(kTables), std::end(kTables));
  for (const auto& t : kIdTables) ddl.push_back(std::string("CREATE GENERATOR ") + t[1]);
  RunDDL(db, ddl);

  ddl.clear();
  for (const auto& t : kIdTables) {
    std::string table = t[0];
    ddl.push_back("CREATE TRIGGER " + table + "_BI0 FOR " + table +
                  " ACTIVE BEFORE INSERT POSITION 0 AS\n"
                  "BEGIN\n"
                  "  IF (NEW.ID IS NULL) THEN NEW.ID = GEN_ID(" +
                  t[1] +
                  ", 1);\n"
                  "END");
  }
  if (WithIndexes)
    for (const auto& i : kIndexes) ddl.push_back(i[1]);
  RunDDL(db, ddl);

  // The compatibility marker; the trigger numbers it 1 and leaves its
  // generator at 1.
  TFbTransaction tr;
  tr.Start(db);
  FbExecuteImmediate(tr, "INSERT INTO CONFIG (CFGROLE, DATAI) VALUES (1, 1)");
  tr.Commit();
  db.Detach();
  db.Attach(Path, TFbDatabase::TWrites::Forced);
  db.Detach();
  SyncFile(Path);
}

QStringList FbSchema::IndexNames() {
  QStringList names;
  for (const auto& i : kIndexes) names << QString::fromLatin1(i[0]);
  return names;
}

QStringList FbSchema::MissingIndexes(TFbDatabase& Db) {
  TFbTransaction tr;
  tr.Start(Db);
  QStringList missing;
  TFbStatement q(tr, "SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = ?");
  for (const auto& i : kIndexes) {
    q.SetText(0, QByteArray(i[0]));
    q.Execute();
    if (q.Fetch() && q.AsInt64(0) == 0) missing << QString::fromLatin1(i[0]);
    q.CloseCursor();
  }
  q.Free();
  tr.Commit();
  return missing;
}

void FbSchema::AddMissingIndexes(TFbDatabase& Db) {
  QStringList missing = MissingIndexes(Db);
  std::vector<std::string> ddl;
  for (const auto& i : kIndexes)
    if (missing.contains(QString::fromLatin1(i[0]))) ddl.push_back(i[1]);
  if (!ddl.empty()) RunDDL(Db, ddl);
}
