// The handle layer over the client library, against a real embedded database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <cstdlib>

#include "StoreHelpers.h"
#include "support/TempDir.h"

namespace {

// Each test gets a new database file with table T, which has one column per type under test. The
// table is committed before a fresh transaction starts, because statements can use it only after
// that commit. TearDown commits whatever that transaction holds and detaches.
class FbApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    FPath = FDir.File("api.fdb");
    FDb.Create(FPath, false);  // the layer, not durability, is under test
    FTr.Start(FDb);
    FbExecuteImmediate(FTr,
                       "CREATE TABLE T (ID INTEGER, S SMALLINT, L BIGINT, D DOUBLE PRECISION, "
                       "V VARCHAR(10) CHARACTER SET NONE, B BLOB SUB_TYPE 0)");
    FTr.Commit();
    FTr.Start(FDb);
  }
  void TearDown() override {
    FTr.Commit();
    FDb.Detach();
  }
  TTempDir FDir;
  QString FPath;
  TFbDatabase FDb;
  TFbTransaction FTr;
};

// Errors found while preparing throw EFbError carrying the engine's text and SQL code, and the
// TFbStatement constructor never completes.
TEST_F(FbApiTest, EngineErrorsCarryTheEngineMessage) {
  struct TCase {
    const char* sql;
    const char* text;
    long sqlCode;
  };
  const TCase cases[] = {
      {"SELECT * FROM NO_SUCH_TABLE", "Table unknown\nNO_SUCH_TABLE", -204},
      {"SELEC 1 FROM RDB$DATABASE", "Token unknown", -104},
      {"SELECT NOPE FROM T", "Column unknown\nNOPE", -206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      TFbStatement q(FTr, c.sql);
      FAIL() << "prepared";
    } catch (const EFbError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      EXPECT_EQ(e.SqlCode(), c.sqlCode);
    }
  }
  // A failure while running, not preparing: a value the column cannot hold.
  TFbStatement ins(FTr, "INSERT INTO T (S) VALUES (?)");
  // 100000 does not fit the SMALLINT range of -32768 to 32767, so the error comes from Execute,
  // not from preparing.
  ins.SetInt32(0, 100000);
  try {
    ins.Execute();
    FAIL() << "executed";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find("overflow"), std::string::npos) << e.what();
  }
  // The statement and the transaction are still usable after the failure.
  ins.SetInt32(0, 7);
  ins.Execute();
  TFbStatement q(FTr, "SELECT COUNT(*) FROM T");
  q.Execute();
  ASSERT_TRUE(q.Fetch());
  // A count of 1 shows that only the row with 7 got in, after the failed execute.
  EXPECT_EQ(q.AsInt64(0), 1);
}

// The error names the missing path, and the handle stays detached.
TEST_F(FbApiTest, AttachingAMissingFileFailsWithTheEngineMessage) {
  TFbDatabase db;
  QString missing = FDir.File("missing.fdb");
  try {
    db.Attach(missing);
    FAIL() << "attached";
  } catch (const EFbError& e) {
    EXPECT_NE(std::string(e.what()).find(missing.toStdString()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(db.Attached());
}

// Parameter and column indexes start at 0. The smallest int is written as -2147483647 - 1 because
// 2147483648 is not an int literal.
TEST_F(FbApiTest, ParametersAndColumnsRoundTrip) {
  TFbStatement ins(FTr, "INSERT INTO T (ID, S, L, D, V) VALUES (?, ?, ?, ?, ?) RETURNING ID, L");
  ASSERT_EQ(ins.ParamCount(), 5);
  ins.SetInt32(0, -2147483647 - 1);
  ins.SetInt64(1, -32768);  // converted by the engine to the column's type
  ins.SetInt64(2, 3629145600000LL);
  ins.SetDouble(3, 1.25);
  ins.SetText(4, QByteArray("ab\xE9"));
  ins.Execute();
  // With RETURNING, an insert yields exactly one row, read through Fetch.
  ASSERT_TRUE(ins.Fetch());  // the RETURNING row, once
  EXPECT_EQ(ins.AsInt32(0), -2147483647 - 1);
  EXPECT_EQ(ins.AsInt64(1), 3629145600000LL);
  EXPECT_FALSE(ins.Fetch());

  // Unset parameters are NULL; NULL reads as zero and empty.
  TFbStatement ins2(FTr, "INSERT INTO T (ID) VALUES (?)");
  ins2.SetInt32(0, 2);
  ins2.Execute();

  // Rows come in descending ID order: row 2 with its five NULL columns first, then the row whose
  // ID is the smallest int. ColumnIndex finds "id" for column ID and gives -1 for unknown names,
  // and Fetch stays false once the rows are done.
  TFbStatement q(FTr, "SELECT ID, S, L, D, V, B FROM T ORDER BY ID DESC");
  q.Execute();
  ASSERT_TRUE(q.Fetch());
  EXPECT_EQ(q.AsInt32(q.ColumnIndex("id")), 2);
  for (int c = 1; c < 6; ++c) EXPECT_TRUE(q.IsNull(c)) << c;
  EXPECT_EQ(q.AsInt64(1), 0);
  EXPECT_EQ(q.AsDouble(3), 0);
  EXPECT_TRUE(q.AsBytes(4).isEmpty());
  EXPECT_TRUE(q.BlobBytes(5).isEmpty());
  ASSERT_TRUE(q.Fetch());
  EXPECT_EQ(q.AsInt64(1), -32768);
  EXPECT_EQ(q.AsDouble(3), 1.25);
  EXPECT_EQ(q.AsBytes(4), QByteArray("ab\xE9"));
  EXPECT_FALSE(q.Fetch());
  EXPECT_FALSE(q.Fetch());
  EXPECT_EQ(q.ColumnIndex("nope"), -1);

  // Re-executing a half-read select starts over.
  q.Execute();
  ASSERT_TRUE(q.Fetch());
  q.Execute();
  int n = 0;
  while (q.Fetch()) ++n;
  EXPECT_EQ(n, 2);
}

// Sizes lie on both sides of the 65535-byte segment limit. Each blob's bytes depend on its size,
// and ID holds the size, so ORDER BY ID returns them in array order.
TEST_F(FbApiTest, BlobsOfAnySizeRoundTrip) {
  // Segments hold at most 65535 bytes: sizes around that boundary.
  const int sizes[] = {0, 1, 65535, 65536, 65537, 200001};
  TFbStatement ins(FTr, "INSERT INTO T (ID, B) VALUES (?, ?)");
  for (int size : sizes) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + size) & 0xFF);
    ins.SetInt32(0, size);
    ins.SetBlob(1, data);
    ins.Execute();
  }
  TFbStatement q(FTr, "SELECT ID, B FROM T ORDER BY ID");
  q.Execute();
  for (int size : sizes) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(q.Fetch());
    EXPECT_EQ(q.AsInt32(0), size);
    EXPECT_FALSE(q.IsNull(1));
    QByteArray got = q.BlobBytes(1);
    ASSERT_EQ(got.size(), size);
    for (int i = 0; i < size; ++i)
      if (got[i] != static_cast<char>((i * 7 + size) & 0xFF)) FAIL() << "byte " << i;
  }
}

// CommitRetaining commits the first insert and keeps the transaction active, so the second insert
// stays uncommitted and another transaction counts 1. The lost transaction's row 99 is rolled
// back, so after the final commit the table has 2 rows with a maximum ID of 1.
TEST_F(FbApiTest, CommitRetainingKeepsTheTransactionAndAnUnendedOneRollsBack) {
  {
    TFbStatement ins(FTr, "INSERT INTO T (ID) VALUES (1)");
    ins.Execute();
    FTr.CommitRetaining();
    EXPECT_TRUE(FTr.Active());
    ins.Execute();
  }
  {
    // A second transaction sees the retained commit, not the later insert.
    TFbTransaction other;
    other.Start(FDb);
    TFbStatement q(other, "SELECT COUNT(*) FROM T");
    q.Execute();
    ASSERT_TRUE(q.Fetch());
    EXPECT_EQ(q.AsInt64(0), 1);
  }
  {
    TFbTransaction lost;
    lost.Start(FDb);
    FbExecuteImmediate(lost, "INSERT INTO T (ID) VALUES (99)");
  }  // rolled back by its destructor
  FTr.Commit();
  FTr.Start(FDb);
  TFbStatement q(FTr, "SELECT COUNT(*), MAX(ID) FROM T");
  q.Execute();
  ASSERT_TRUE(q.Fetch());
  EXPECT_EQ(q.AsInt64(0), 2);
  EXPECT_EQ(q.AsInt64(1), 1);
}

TEST_F(FbApiTest, HandlesMoveWithTheirResources) {
  TFbStatement a(FTr, "SELECT COUNT(*) FROM RDB$DATABASE");
  TFbStatement b(std::move(a));
  EXPECT_FALSE(a.Prepared());
  b.Execute();
  ASSERT_TRUE(b.Fetch());
  EXPECT_EQ(b.AsInt64(0), 1);
  TFbStatement c;
  c = std::move(b);
  c.Execute();
  ASSERT_TRUE(c.Fetch());
  EXPECT_EQ(c.AsInt64(0), 1);

  // The transaction is committed before the database handle moves and started again afterwards, so
  // TearDown has an active transaction to commit.
  FTr.Commit();
  TFbDatabase moved(std::move(FDb));
  EXPECT_FALSE(FDb.Attached());
  EXPECT_TRUE(moved.Attached());
  FDb = std::move(moved);
  EXPECT_TRUE(FDb.Attached());
  FTr.Start(FDb);
}

// The row is committed with CommitRetaining before the backup. The request is an action byte
// followed by the database and backup paths and the verbose flag, and WaitOutput returns the
// service's text output.
TEST_F(FbApiTest, ServiceManagerBacksUpTheDatabase) {
  FbExecuteImmediate(FTr, "INSERT INTO T (ID) VALUES (5)");
  FTr.CommitRetaining();
  TFbService svc;
  svc.Attach();
  ASSERT_TRUE(svc.Attached());
  QString backup = FDir.File("api.fbk");
  std::string spb(1, static_cast<char>(isc_action_svc_backup));
  FbSpb::AddString(spb, isc_spb_dbname, QFile::encodeName(FPath));
  FbSpb::AddString(spb, isc_spb_bkp_file, QFile::encodeName(backup));
  spb += static_cast<char>(isc_spb_verbose);
  svc.Start(spb);
  QString output = svc.WaitOutput();
  EXPECT_TRUE(output.contains("closing file")) << output.toStdString();
  EXPECT_GT(QFileInfo(backup).size(), 0);
  svc.Detach();
  EXPECT_FALSE(svc.Attached());
}

// Repeated calls return the same folder and set FIREBIRD_LOCK to it. When the name shows the
// folder was made here, it must be a directory owned by this user with no group or other
// permission bits.
TEST(FbLockDirTest, LockFilesGoToAPrivateFolder) {
  QString dir = FbEnsurePrivateLockDir();
  EXPECT_EQ(FbEnsurePrivateLockDir(), dir);
  EXPECT_EQ(QFile::decodeName(getenv("FIREBIRD_LOCK")), dir);
  if (!dir.contains("nv5200-fblock-")) GTEST_SKIP() << "lock folder chosen by the environment";
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(dir).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
