// The empty message database as the store creates it.
#include <gtest/gtest.h>

#include <map>

#include "StoreHelpers.h"
#include "store/FbSchema.h"
#include "support/TempDir.h"

namespace {

using TRows = std::vector<std::vector<QString>>;

// Turns one row of the column query into the text used in expectations: {"MUID", "37", "0", "40",
// "0", "NONE"} becomes "MUID VARCHAR(40) NONE", and an unlisted code 14 would read "MUID type 14".
QString Describe(const std::vector<QString>& r) {
  // name, type code, sub type, character length, not null, character set
  static const std::map<QString, QString> types = {{"7", "SMALLINT"}, {"8", "INTEGER"},
                                                   {"16", "BIGINT"},  {"27", "DOUBLE PRECISION"},
                                                   {"37", "VARCHAR"}, {"261", "BLOB"}};
  QString s = r[0] + " " + (types.count(r[1]) ? types.at(r[1]) : "type " + r[1]);
  if (r[1] == "37") s += "(" + r[3] + ") " + r[5];
  if (r[1] == "261") s += " SUB_TYPE " + r[2];
  if (r[4] == "1") s += " NOT NULL";
  return s;
}

class SchemaTest : public ::testing::Test {
protected:
  // Each test gets a newly created empty database and a raw attachment to it.
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    FPath = FDir.File("empty.fdb");
    FbSchema::CreateEmptyDatabase(FPath);
    FDb = std::make_unique<TRawDb>(FPath);
  }
  TTempDir FDir;
  QString FPath;
  std::unique_ptr<TRawDb> FDb;
};

TEST_F(SchemaTest, DatabaseFormat) {
  TRows r = FDb->Rows(
      "SELECT MON$PAGE_SIZE, MON$SQL_DIALECT, MON$FORCED_WRITES, MON$ODS_MAJOR FROM MON$DATABASE");
  ASSERT_EQ(r.size(), 1u);
  // Page size, SQL dialect, forced writes and on-disk structure major version, in that order; the
  // default character set is NONE.
  EXPECT_EQ(r[0], (std::vector<QString>{"4096", "3", "1", "12"}));
  EXPECT_EQ(FDb->Rows("SELECT RDB$CHARACTER_SET_NAME FROM RDB$DATABASE")[0][0], "NONE");
}

TEST_F(SchemaTest, TablesHaveTheirColumnsInOrder) {
  const std::map<std::string, std::vector<QString>> expected = {
      {"MSGS",
       {"ID INTEGER NOT NULL", "MDTC BIGINT NOT NULL", "MUID VARCHAR(40) NONE", "MTYPE SMALLINT",
        "MSTATUS SMALLINT", "MASTATUS INTEGER", "MSENDER_SID INTEGER NOT NULL",
        "MHEADERS BLOB SUB_TYPE 0", "MCONTENT BLOB SUB_TYPE 0"}},
      {"HIST",
       {"ID INTEGER NOT NULL", "HDTC BIGINT NOT NULL", "HUID_SID INTEGER NOT NULL",
        "HM_ID INTEGER NOT NULL", "HUNAME_SID INTEGER NOT NULL"}},
      {"STRCACHE",
       {"ID INTEGER NOT NULL", "DTC BIGINT NOT NULL", "DTM BIGINT NOT NULL", "NAME BLOB SUB_TYPE 0",
        "NAMEANSI VARCHAR(255) NONE"}},
      {"CONFIG",
       {"ID INTEGER NOT NULL", "CFGROLE INTEGER NOT NULL", "DATAI INTEGER",
        "DATAD DOUBLE PRECISION", "DATAB BLOB SUB_TYPE 0"}},
  };
  // Columns are compared in their stored position order; the primary key must be named PK_<table>
  // and cover ID alone.
  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table);
    // TRIM removes the padding of the system name columns, COALESCE turns an unset null flag into
    // 0, and the LEFT JOIN keeps fields that have no character set row.
    TRows rows = FDb->Rows(
        "SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE, F.RDB$FIELD_SUB_TYPE, "
        "F.RDB$CHARACTER_LENGTH, COALESCE(RF.RDB$NULL_FLAG, 0), TRIM(CS.RDB$CHARACTER_SET_NAME) "
        "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
        "LEFT JOIN RDB$CHARACTER_SETS CS ON CS.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID "
        "WHERE RF.RDB$RELATION_NAME = '" +
        table + "' ORDER BY RF.RDB$FIELD_POSITION");
    std::vector<QString> got;
    for (const auto& r : rows) got.push_back(Describe(r));
    EXPECT_EQ(got, columns);
    TRows pk = FDb->Rows(
        "SELECT TRIM(C.RDB$CONSTRAINT_NAME), TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS "
        "C "
        "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
        "WHERE C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' AND C.RDB$RELATION_NAME = '" +
        table + "'");
    EXPECT_EQ(pk, (TRows{{QString::fromStdString("PK_" + table), "ID"}}));
    // The foreign-key count covers the whole database: no table may have one.
    EXPECT_EQ(FDb->Scalar("SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE "
                          "RDB$CONSTRAINT_TYPE = 'FOREIGN KEY'"),
              0);
  }
}

TEST_F(SchemaTest, TriggersNumberRowsFromTheirGenerators) {
  TRows triggers = FDb->Rows(
      "SELECT TRIM(RDB$TRIGGER_NAME), TRIM(RDB$RELATION_NAME), RDB$TRIGGER_TYPE, "
      "RDB$TRIGGER_SEQUENCE, RDB$TRIGGER_INACTIVE FROM RDB$TRIGGERS "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1");
  // Type 1: before insert; active, position 0.
  EXPECT_EQ(triggers, (TRows{{"CONFIG_BI0", "CONFIG", "1", "0", "0"},
                             {"HIST_BI0", "HIST", "1", "0", "0"},
                             {"MSGS_BI0", "MSGS", "1", "0", "0"},
                             {"STRCACHE_BI0", "STRCACHE", "1", "0", "0"}}));

  // Initial content: the compatibility row, its generator at 1, the others at 0.
  EXPECT_EQ(FDb->Rows("SELECT ID, CFGROLE, DATAI, DATAD, DATAB FROM CONFIG"),
            (TRows{{"1", "1", "1", "NULL", "NULL"}}));
  // GEN_ID with step 0 reads a generator without moving it.
  EXPECT_EQ(FDb->Rows("SELECT GEN_ID(GEN_MSGS_ID, 0), GEN_ID(GEN_HIST_ID, 0), "
                      "GEN_ID(GEN_STRCACHE_ID, 0), GEN_ID(GEN_CONFIG_ID, 0) FROM RDB$DATABASE"),
            (TRows{{"0", "0", "0", "1"}}));
  for (const char* t : {"MSGS", "HIST", "STRCACHE"})
    EXPECT_EQ(FDb->Scalar(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;

  // A row without ID is numbered by the trigger; a given ID is kept.
  FDb->Exec("INSERT INTO HIST (HDTC, HUID_SID, HM_ID, HUNAME_SID) VALUES (0, 1, 1, 1)");
  // The first HIST row takes 1 from the generator; the explicit 50 is kept as given; CONFIG's
  // generator stood at 1, so its new row gets 2.
  FDb->Exec("INSERT INTO HIST (ID, HDTC, HUID_SID, HM_ID, HUNAME_SID) VALUES (50, 0, 1, 1, 1)");
  FDb->Exec("INSERT INTO CONFIG (CFGROLE) VALUES (7)");
  EXPECT_EQ(FDb->Rows("SELECT ID FROM HIST ORDER BY ID"), (TRows{{"1"}, {"50"}}));
  EXPECT_EQ(FDb->Scalar("SELECT ID FROM CONFIG WHERE CFGROLE = 7"), 2);
}

// Six indexes, two of them on MDTC plus ID, give eight segment rows; a database made with or
// without the look-up indexes must end with this same set, and the second AddMissingIndexes call
// finds nothing to add.
TEST(SchemaIndexTest, LookUpIndexesAreCreatedOrAdded) {
  const TRows all = {
      {"IDX_HIST_HM_ID", "HIST", "HM_ID"},     {"IDX_HIST_HUID_SID", "HIST", "HUID_SID"},
      {"IDX_MSGS_MDTC", "MSGS", "MDTC"},       {"IDX_MSGS_MDTC", "MSGS", "ID"},
      {"IDX_MSGS_MDTC_DESC", "MSGS", "MDTC"},  {"IDX_MSGS_MDTC_DESC", "MSGS", "ID"},
      {"IDX_MSGS_MSTATUS", "MSGS", "MSTATUS"}, {"IDX_MSGS_MUID", "MSGS", "MUID"}};
  const std::string query =
      "SELECT TRIM(I.RDB$INDEX_NAME), TRIM(I.RDB$RELATION_NAME), TRIM(S.RDB$FIELD_NAME) "
      "FROM RDB$INDICES I JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME "
      "WHERE I.RDB$INDEX_NAME STARTING WITH 'IDX_' ORDER BY 1, S.RDB$FIELD_POSITION";
  TTempDir dir;
  for (bool withIndexes : {true, false}) {
    SCOPED_TRACE(withIndexes);
    QString path = dir.File(withIndexes ? "with.fdb" : "without.fdb");
    FbSchema::CreateEmptyDatabase(path, withIndexes);
    TFbDatabase db;
    db.Attach(path);
    // Without indexes, all six are reported missing.
    EXPECT_EQ(FbSchema::MissingIndexes(db).size(), withIndexes ? 0 : 6);
    FbSchema::AddMissingIndexes(db);
    FbSchema::AddMissingIndexes(db);  // nothing left to add
    EXPECT_TRUE(FbSchema::MissingIndexes(db).isEmpty());
    db.Detach();
    EXPECT_EQ(TRawDb(path).Rows(query), all);
  }
}

}  // namespace
