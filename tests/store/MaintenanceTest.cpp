// Archiving, backup and restore of the store against the real embedded engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cstdio>
#include <cstdlib>

#include "StoreHelpers.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "store/DBMFB.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

// Name of the environment variable through which the parent passes "folder|stop call" to
// StoreArchiveChild; without it that child test skips itself.
const char kKillEnv[] = "NV5200_STORE_ARCHIVE_KILL";
const TDateTime kNow = EncodeDateTime(2015, 3, 31, 12, 0, 0);
// kLimit lies exactly 30 days before kNow, the age passed to ArchieveMessages below; the
// "at-limit" case shows that a text stamped exactly at kLimit stays.
const TDateTime kLimit = EncodeDateTime(2015, 3, 1, 12, 0, 0);
// TDateTime counts days, so this is one millisecond: kLimit - 1000 * kMs is 11:59:59.000 on 1
// March, as the expected entry name checked further down confirms.
constexpr double kMs = 1.0 / 86400000.0;

// A tick that moves a second on every reading, so that every progress step
// is due; the wall clock stays put.
class TSteppingClock final : public IClock {
public:
  explicit TSteppingClock(TDateTime now) : FNow(now) {}
  TDateTime Now() const override { return FNow; }
  // FTick is mutable so the const reading can advance it; successive readings give 1000, 2000,
  // 3000, so any two are a full second apart.
  uint64_t TickMs() const override { return FTick += 1000; }

private:
  TDateTime FNow;
  mutable uint64_t FTick = 0;
};

struct TStored {
  int32_t ID;
  int MType;
  TDateTime DCR;
};

// Each test gets its own temporary folder and a freshly opened store whose clock reads kNow until
// the test advances it.
class MaintenanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    FStore = std::make_unique<TDBMFB>(FDir.Path());
    FStore->OpenDB();
    ASSERT_TRUE(FStore->Compatible());
  }
  // The subject carries non-ASCII characters (ä, €) so the archive's UTF-8 text is exercised; a
  // non-negative rawType overwrites MTYPE directly in the file, giving stored codes such as 0 or 7
  // regardless of the message's type.
  int32_t Add(TAMessageType type, TDateTime dcr, TAMessageStatus status, const QString& tag,
              int rawType = -1) {
    auto m =
        MakeMessage(type, "Subject: " + tag + " \u00e4\u20ac", "SN-" + tag + "\r\nText", status);
    m->DCR = dcr;
    FStore->AddMessage(m.get());
    // The temporary TRawDb commits in Exec and detaches at the end of this statement, before the
    // store reads the row again.
    if (rawType >= 0)
      TRawDb(FStore->DatabasePath())
          .Exec("UPDATE MSGS SET MTYPE=" + std::to_string(rawType) +
                " WHERE ID=" + std::to_string(m->ID));
    return m->ID;
  }
  // Names only, sorted by name, of the plain files in the store's backup folder; subfolders are
  // left out.
  QStringList Files(const QString& pattern) const {
    return QDir(FStore->BackupDir()).entryList({pattern}, QDir::Files, QDir::Name);
  }
  // The store's attachment is closed while the second attachment reads and reopened afterwards, so
  // the count comes from what was committed to the file.
  int64_t Scalar(const std::string& sql) {
    FStore->CloseDB();
    int64_t v = TRawDb(FStore->DatabasePath()).Scalar(sql);
    FStore->OpenDB();
    return v;
  }

  TTempDir FDir;
  TManualClock FClock{kNow};
  TScopedClock FScoped{FClock};
  // Declared last so the store is destroyed before the scoped clock and the folder it lives in;
  // FScoped in turn needs FClock built before it.
  std::unique_ptr<TDBMFB> FStore;
};

// Output of a command, with its exit code.
std::pair<int, QByteArray> RunTool(const QString& program, const QStringList& args) {
  const TChildProcess::TResult r = TChildProcess::Run(program, args);
  // A process that did not finish counts as exit code -1, with the start error as text, or
  // "time-out" when there is none.
  if (!r.Finished) return {-1, r.Error.isEmpty() ? "time-out" : r.Error.toLocal8Bit()};
  return {r.ExitCode, r.Output};
}

// ZIP header fields are little-endian; the caller keeps the field within the array.
uint16_t U16(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<uint16_t>(b.constData() + at);
}
uint32_t U32(const QByteArray& b, qsizetype at) {
  return qFromLittleEndian<uint32_t>(b.constData() + at);
}

// Every header field the archive format fixes, read from the raw bytes.
void ExpectPlainHeaders(const QByteArray& zip, int entries) {
  // The end-of-central-directory record sits at the end of the file, so the last signature is
  // taken; from it, offset 10 holds the entry count, 16 the central directory's offset and 20 the
  // comment length.
  qsizetype eocd = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
  ASSERT_GE(eocd, 0);
  EXPECT_EQ(U16(zip, eocd + 10), entries);
  EXPECT_EQ(U16(zip, eocd + 20), 0) << "archive comment";
  // A ZIP64 end record anywhere in the bytes would mean the archive left the classic format.
  EXPECT_EQ(zip.indexOf(QByteArray("PK\x06\x06", 4)), -1) << "ZIP64 record";
  qsizetype cd = U32(zip, eocd + 16);
  // Walks the central directory one header per entry; each must say version 2.0, no flags,
  // deflate, and carry no extra field, comment, disk number or attributes.
  for (int i = 0; i < entries; ++i) {
    ASSERT_EQ(U32(zip, cd), 0x02014b50u);
    EXPECT_EQ(U16(zip, cd + 4), 20) << "version made by";
    EXPECT_EQ(U16(zip, cd + 6), 20) << "version needed";
    EXPECT_EQ(U16(zip, cd + 8), 0) << "flags";
    EXPECT_EQ(U16(zip, cd + 10), 8) << "method";
    EXPECT_EQ(U16(zip, cd + 30), 0) << "extra";
    EXPECT_EQ(U16(zip, cd + 32), 0) << "comment";
    EXPECT_EQ(U16(zip, cd + 34), 0) << "disk";
    EXPECT_EQ(U16(zip, cd + 36), 0) << "internal attributes";
    EXPECT_EQ(U32(zip, cd + 38), 0u) << "external attributes";
    // The local header's offset comes from the central header; with flags 0 there is no data
    // descriptor, so the CRC and both sizes must already sit in the local header and agree with
    // the central copy.
    const qsizetype local = U32(zip, cd + 42);
    ASSERT_EQ(U32(zip, local), 0x04034b50u);
    EXPECT_EQ(U16(zip, local + 4), 20);
    EXPECT_EQ(U16(zip, local + 6), 0);
    EXPECT_EQ(U16(zip, local + 8), 8);
    EXPECT_EQ(U32(zip, local + 14), U32(zip, cd + 16)) << "CRC in the local header";
    EXPECT_EQ(U32(zip, local + 18), U32(zip, cd + 20)) << "compressed size";
    EXPECT_EQ(U32(zip, local + 22), U32(zip, cd + 24)) << "size";
    EXPECT_EQ(U16(zip, local + 28), 0) << "local extra";
    // A central header is 46 fixed bytes plus the name length at offset 28; extra and comment
    // lengths were checked as 0, so a 30-character name advances cd by 76.
    cd += 46 + U16(zip, cd + 28);
  }
}

TEST_F(MaintenanceTest, ArchivesExactlyTheOldTextsIntoAStandardZip) {
  struct TCase {
    const char* tag;
    TAMessageType type;
    int rawType;
    TDateTime dcr;
    TAMessageStatus status;
    bool archived;
  };
  // Sent, no-recipient and expired texts older than kLimit are archived whatever their type; a new
  // one of the same age is not, "at-limit" shows the boundary is exclusive, and "young" lies one
  // day before kNow.
  const TCase cases[] = {
      {"email", mtEmail, -1, kLimit - 1000 * kMs, msSent, true},
      {"sms", mtSMS, -1, kLimit - 40, msNoRecipients, true},
      {"request", mtSMSRequest, -1, kLimit - 2, msSent, true},
      {"unknown", mtUnknown, 0, kLimit - 3, msSent, true},
      {"odd", mtEmail, 7, kLimit - 4, msExpired, true},
      {"at-limit", mtEmail, -1, kLimit, msSent, false},
      {"new", mtEmail, -1, kLimit - 5, msNew, false},
      {"young", mtSMS, -1, kNow - 1, msSent, false},
  };
  std::vector<int32_t> ids;
  // IDs follow case order, so ids[i] belongs to cases[i] in the expected entry names.
  for (const TCase& c : cases) ids.push_back(Add(c.type, c.dcr, c.status, c.tag, c.rawType));
  // The formatter decides the date inside the note that replaces archived headers, hence the
  // "2015-03-31 12:00" expected below.
  FStore->SetOnDateTimeFormat(
      [](TDateTime dt, bool, bool, bool) { return FormatDateTime("yyyy-mm-dd hh:nn", dt); });

  std::vector<int64_t> progress;
  // progress receives running counts; its last value is the number of archived messages.
  const QString zipPath =
      FStore->ArchieveMessages(30, kNow, [&](int64_t n) { progress.push_back(n); });
  // The file name carries the given time as yyyymmddhhnnss.
  EXPECT_EQ(zipPath, QDir(FStore->BackupDir()).filePath("Messages.20150331120000.zip"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 5);
  // Only the archive is left in the backup folder, no other file beside it.
  EXPECT_EQ(Files("*"), QStringList{"Messages.20150331120000.zip"});

  QFile f(zipPath);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  ExpectPlainHeaders(f.readAll(), 5);

  // unzip -t exits 0 only when every entry decompresses and matches its CRC.
  auto [rc, out] = RunTool("unzip", {"-t", zipPath});
  EXPECT_EQ(rc, 0) << out.toStdString();
  // Names (backslash kept, type words) and UTF-8 data, as a standard reader sees them.
  auto [prc, listing] =
      RunTool("/usr/bin/python3",
              {"-c",
               "import sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "for i in z.infolist():\n"
               "  print(i.filename, z.read(i).decode('utf-8').encode('unicode_escape').decode())\n",
               zipPath});
  ASSERT_EQ(prc, 0) << listing.toStdString();
  auto entry = [&](int i, const char* word, TDateTime dcr, const char* tag) {
    return FormatDateTime("dd_mm_yy", dcr) + "\\" + QString::number(ids[i]) + "_" + word + "_" +
           FormatDateTime("ddmmyyyy_hhnnss_zzz", dcr) + ".txt Subject: " + tag +
           " \\xe4\\u20ac\\r\\n\\r\\nSN-" + tag + "\\r\\nText";
  };
  const QStringList expected = {
      entry(0, "EMAIL", cases[0].dcr, "email"), entry(1, "SMS", cases[1].dcr, "sms"),
      entry(2, "SMSREQ", cases[2].dcr, "request"), entry(3, "UNK", cases[3].dcr, "unknown"),
      entry(4, "UNK", cases[4].dcr, "odd")};
  // Order counts: entries appear in ascending ID, and both stored codes 0 and 7 get the word UNK.
  EXPECT_EQ(QString::fromUtf8(listing).split('\n', Qt::SkipEmptyParts), expected);
  EXPECT_TRUE(expected[0].startsWith("01_03_15\\" + QString::number(ids[0]) +
                                     "_EMAIL_01032015_115959_000.txt"));

  // Checked through a raw attachment with the store closed: archived rows get MASTATUS 1 and a
  // NULL MCONTENT, the others keep MASTATUS NULL and their content, and no MSTATUS changes.
  FStore->CloseDB();
  {
    TRawDb raw(FStore->DatabasePath());
    const auto rows =
        raw.Rows("SELECT ID, MASTATUS, MCONTENT, MTYPE, MSTATUS FROM MSGS ORDER BY ID");
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(cases[i].tag);
      EXPECT_EQ(rows[i][1], cases[i].archived ? "1" : "NULL");
      EXPECT_EQ(rows[i][2] == "NULL", cases[i].archived);
      EXPECT_EQ(rows[i][4], QString::number(cases[i].status));
    }
  }
  FStore->OpenDB();
  TMessageFilter all;
  all.WithTexts = true;
  const auto rows = FStore->QueryMessages(all);
  ASSERT_EQ(rows.size(), std::size(cases));
  const QString note = "Archieved @ 2015-03-31 12:00";
  // Archived rows read back with the note as headers and empty content; the others have content
  // and different headers.
  for (const auto& r : rows) {
    const bool archived = r.MHEADERS == note;
    EXPECT_EQ(archived, r.MCONTENT.isEmpty()) << r.ID;
  }

  // A second run finds nothing: archived texts are never archived again and
  // keep their note.
  FClock.AdvanceSeconds(60);
  progress.clear();
  const QString second =
      FStore->ArchieveMessages(30, kNow, [&](int64_t n) { progress.push_back(n); });
  EXPECT_EQ(progress, std::vector<int64_t>{0});
  EXPECT_FALSE(QFileInfo::exists(second));
  EXPECT_EQ(Files("*"), QStringList{"Messages.20150331120000.zip"});
  // The note still shows 12:00 although the clock moved a minute, so the second run did not
  // rewrite it.
  EXPECT_EQ(FStore->QueryMessages(all)[0].MHEADERS, note);
}

// Past the entry count a plain ZIP file can hold, the archive goes on in
// further files, each complete on its own.
TEST_F(MaintenanceTest, LargeArchiveGoesOnInFurtherFiles) {
  // With two entries per volume, five messages need three files; sorting by name puts the numbered
  // volumes .2 and .3 before the first one.
  FStore->SetArchiveVolumeEntries(2);
  for (int i = 0; i < 5; ++i) Add(mtSMS, kLimit - 1 - i, msSent, QString::number(i));
  std::vector<int64_t> progress;
  FStore->ArchieveMessages(30, kNow, [&](int64_t n) { progress.push_back(n); });
  EXPECT_EQ(progress.back(), 5);
  const QStringList files = Files("*.zip");
  EXPECT_EQ(files, (QStringList{"Messages.20150331120000.2.zip", "Messages.20150331120000.3.zip",
                                "Messages.20150331120000.zip"}));
  int entries = 0;
  for (const QString& z : files) {
    QFile f(QDir(FStore->BackupDir()).filePath(z));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // Each volume's own entry count, read from its end record, drives its header walk; the counts
    // must add up to 5, so no message is lost or written twice.
    const int n = U16(bytes, bytes.lastIndexOf(QByteArray("PK\x05\x06", 4)) + 10);
    ExpectPlainHeaders(bytes, n);
    entries += n;
    auto [rc, out] = RunTool("unzip", {"-t", f.fileName()});
    EXPECT_EQ(rc, 0) << out.toStdString();
  }
  EXPECT_EQ(entries, 5);
  // All five rows are marked archived although their texts are spread over three files.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM MSGS WHERE MASTATUS=1 AND MCONTENT IS NULL"), 5);
}

TEST_F(MaintenanceTest, BackupAndRestoreKeepEveryMessage) {
  for (int i = 0; i < 20; ++i) Add(mtEmail, kNow - i, msSent, QString::number(i));
  int ticks = 0;
  const QString bak = FStore->BackupDatabase([&](int64_t) { ++ticks; });
  // The backup is named after the database file, the clock time and .bak.
  EXPECT_EQ(QFileInfo(bak).fileName(), "NV5200ALM.fdb.20150331120000.bak");
  EXPECT_GT(QFileInfo(bak).size(), 0);
  // After the restore the store is attached again, holds the 20 messages and takes new ones; the
  // backup file stays and conf holds nothing but the database.
  FStore->RestoreDatabase(bak, {}, false);
  EXPECT_TRUE(FStore->Connected());
  EXPECT_EQ(FStore->QueryMessages({}).size(), 20u);
  Add(mtSMS, kNow, msNew, "after");
  EXPECT_EQ(FStore->QueryMessages({}).size(), 21u);
  EXPECT_TRUE(QFileInfo::exists(bak));
  EXPECT_EQ(QDir(FDir.Path() + "/conf").entryList(QDir::Files), QStringList{"NV5200ALM.fdb"});

  // Each run adds a backup; earlier ones stay.
  FClock.AdvanceSeconds(1);
  // Backup names go down to the second, so the one-second step gives the second backup a name of
  // its own.
  const QString second = FStore->BackupDatabase({});
  EXPECT_NE(second, bak);
  EXPECT_EQ(Files("*.bak").size(), 2);
}

// Standard input held open by a writer that never writes, for the length of
// a test (as when the server runs from a terminal).
class TOpenStdin {
public:
  // Puts the read end of a new pipe on descriptor 0 and keeps the write end open here, so a read
  // of standard input blocks instead of seeing end of file; the destructor puts the saved
  // descriptor back.
  TOpenStdin() {
    if (::pipe(FPipe) != 0) return;
    FSaved = ::dup(0);
    ::dup2(FPipe[0], 0);
  }
  ~TOpenStdin() {
    ::dup2(FSaved, 0);
    ::close(FSaved);
    ::close(FPipe[0]);
    ::close(FPipe[1]);
  }

private:
  int FPipe[2] = {-1, -1};
  int FSaved = -1;
};

// A damaged backup must never replace the live database, and the engine's
// question for the next volume must not hang the server.
TEST_F(MaintenanceTest, DamagedBackupLeavesTheLiveDatabaseIntact) {
  // Installed first, so a prompt read from standard input during a restore would hang this test
  // instead of returning.
  TOpenStdin openInput;
  for (int i = 0; i < 200; ++i) Add(mtEmail, kNow - i, msSent, QString::number(i));
  const QString bak = FStore->BackupDatabase({});
  const qint64 full = QFileInfo(bak).size();
  struct TDamage {
    const char* name;
    qint64 keep;
  };
  // Three damaged copies: half the file, the first 64 bytes, and nothing at all.
  for (const TDamage& d :
       {TDamage{"truncated", full / 2}, TDamage{"header only", 64}, TDamage{"empty", 0}}) {
    SCOPED_TRACE(d.name);
    // Each copy is named after its kept size.
    const QString broken = FDir.File(QString("broken-%1.bak").arg(d.keep));
    ASSERT_TRUE(QFile::copy(bak, broken));
    ASSERT_TRUE(QFile::resize(broken, d.keep));
    // Each must fail with EStoreError while the live database keeps its attachment and its 200
    // messages and stays the only file in conf.
    EXPECT_THROW(FStore->RestoreDatabase(broken, {}, false), EStoreError);
    ASSERT_TRUE(FStore->Connected());
    EXPECT_EQ(FStore->QueryMessages({}).size(), 200u);
    EXPECT_EQ(QDir(FDir.Path() + "/conf").entryList(QDir::Files), QStringList{"NV5200ALM.fdb"});
  }
  // A missing backup file fails the same way.
  EXPECT_THROW(FStore->RestoreDatabase(FDir.File("missing.bak"), {}, false), EStoreError);
  EXPECT_EQ(FStore->QueryMessages({}).size(), 200u);
}

TEST_F(MaintenanceTest, FailedBackupIsAnErrorAndLeavesNoFile) {
  Add(mtEmail, kNow, msSent, "one");
  // The backup's own name is taken by a folder: the engine cannot write it.
  const QString blocked = QDir(FStore->BackupDir()).filePath("NV5200ALM.fdb.20150331120000.bak");
  // The folder has the exact name a backup at kNow would take; the subfolder x keeps it non-empty,
  // so it cannot be removed as an empty directory.
  ASSERT_TRUE(QDir().mkpath(blocked + "/x"));
  EXPECT_THROW(FStore->BackupDatabase({}), EStoreError);
  // The failed backup leaves the folder as it was and the store usable.
  EXPECT_TRUE(QFileInfo(blocked).isDir());
  EXPECT_TRUE(FStore->Connected());
  EXPECT_EQ(FStore->QueryMessages({}).size(), 1u);
}

// The child: archives with a progress that stops the process for good at
// the given call (during the read or during the updates).
TEST(StoreArchiveChild, ArchivesAndWaits) {
  const char* at = getenv(kKillEnv);
  if (!at) GTEST_SKIP() << "runs only as the child of StoreArchiveKill";
  // parts[0] is the store folder, parts[1] the progress call at which to stop.
  const QStringList parts = QString::fromLocal8Bit(at).split('|');
  // The stepping clock makes each progress step due, so the call count follows the steps.
  TSteppingClock clock(kNow);
  TScopedClock scoped(clock);
  TDBMFB store(parts[0]);
  store.OpenDB();
  int calls = 0;
  const int stopAt = parts[1].toInt();
  // At call stopAt the child reports READY and blocks on its input; the parent kills it there, and
  // _exit ends it without any teardown if its input closes first.
  store.ArchieveMessages(30, kNow, [&](int64_t) {
    if (++calls < stopAt) return;
    printf("\nREADY\n");
    fflush(stdout);
    WaitForInputEnd();
    _exit(0);
  });
  // Reached only when archiving ends before stopAt calls; no READY is printed, so the parent's
  // check fails.
  _exit(0);
}

class StoreArchiveKill : public ::testing::TestWithParam<int> {};

TEST_P(StoreArchiveKill, KilledArchivingLosesNoText) {
  TTempDir dir;
  // Ten messages give ten progress calls per phase, which places the stop points 5 and 15 in
  // different phases.
  constexpr int kOld = 10;
  {
    // The store lives in this scope so it is closed before the child opens the same folder.
    TManualClock clock(kNow);
    TScopedClock scoped(clock);
    TDBMFB store(dir.Path());
    store.OpenDB();
    for (int i = 0; i < kOld; ++i) {
      // The content includes i so each text is distinct; identical texts would be stored once.
      auto m = MakeMessage(mtEmail, "Subject: kill", QString("SN-%1\r\nText").arg(i), msSent);
      m->DCR = kLimit - 1 - i;
      store.AddMessage(m.get());
    }
  }
  // Runs this program again with only the child test selected and "folder|stop call" in kKillEnv.
  TChildTest child("StoreArchiveChild.ArchivesAndWaits", kKillEnv,
                   dir.Path() + "|" + QString::number(GetParam()));
  const QByteArray out = child.WaitReady();
  ASSERT_TRUE(out.contains("\nREADY\n")) << out.toStdString();
  // SIGKILL cannot be caught, so the child gets no chance to finish or clean up.
  ASSERT_TRUE(child.Kill());

  TRawDb raw(dir.File("conf/NV5200ALM.fdb"));
  // All ten texts are still there and none is marked archived: the killed run left no row changed.
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM MSGS WHERE MCONTENT IS NOT NULL AND MASTATUS IS NULL"),
            kOld);
  // No archive that looks complete unless it is.
  for (const QString& z : QDir(dir.File("backup")).entryList({"*.zip"}, QDir::Files)) {
    // Any archive left behind must pass unzip -t; a partly written one would fail.
    auto [rc, text] = RunTool("unzip", {"-t", dir.File("backup/" + z)});
    EXPECT_EQ(rc, 0) << text.toStdString();
  }
}

// Progress calls 1..10 come during the read, 11..20 during the updates.
INSTANTIATE_TEST_SUITE_P(Phases, StoreArchiveKill, ::testing::Values(5, 15));

}  // namespace
