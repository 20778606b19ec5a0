// Garbage left by repeated updates: the size of the database file and the
// engine's transaction markers after 10,000 status changes of the same 100
// messages, with a poll of the waiting messages after every tenth change (as
// the messenger polls), and after 10,000 writes of the settings record (a
// blob of 1819 bytes, replaced whole each time), under two transaction
// schemes:
//
//   long  - one read-committed transaction for the whole run, every write made
//           durable with commit retaining (how the store used to work; built
//           here with the handle layer);
//   store - the store as it is: a short transaction per call.
//
// A transaction that stays open keeps its snapshot, so no record version
// replaced after it started can be collected: the file grows with every
// change. Watch "oldest_snapshot" against "next_transaction".
//
// The databases run with asynchronous writes by default (the markers and the
// file size do not depend on the write mode, and 40,000 synchronous commits
// would take minutes on a shared disk); --forced makes them run as the server
// does, for the time per change.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "store/DBMFB.h"
#include "store/FbApi.h"
#include "store/FbSchema.h"

namespace {

constexpr int kMessages = 100;
constexpr int kChanges = 10000;
constexpr int kPollEvery = 10;

bool gForced = false;

enum TScheme { scLong = 0, scStore = 1 };
enum TWork { wkStatus = 0, wkSettings = 1 };

QByteArray SettingsBlob(int n) { return QByteArray(1819, static_cast<char>('a' + n % 26)); }

std::unique_ptr<TCustomMessage> Message(int i) {
  auto m = std::make_unique<TCustomMessage>(mtEmail);
  m->LoadFromString(QString("From: receiver%1@example.org\r\nSubject: NV5200 Alarm\r\n\r\n"
                            "SN%2\r\nDate:02.02.15; Time:10:00:00\r\n"
                            "Device reports Carrier alarm on, frequency: 98.50 MHz!\r\n"
                            "Alarm number %1")
                        .arg(i)
                        .arg(i % 10, 4, 10, QChar('0')));
  m->Status = msSent;
  return m;
}

// The status of change n: every message goes round the statuses the server
// gives it (sending, sent, new again after a lost SMTP session ...).
TAMessageStatus StatusOf(int n) {
  static const TAMessageStatus kCycle[] = {msSending, msSent, msNoService, msNew};
  return kCycle[(n / kMessages) % 4];
}

struct TMarkers {
  int64_t oldestTransaction = 0, oldestActive = 0, oldestSnapshot = 0, nextTransaction = 0;
  int64_t pages = 0;
};

// Read through an attachment of its own, in a transaction of its own: the
// monitoring tables are a snapshot taken once per transaction.
TMarkers ReadMarkers(const QString& path) {
  TFbDatabase db;
  db.Attach(path);
  TFbTransaction tr;
  tr.Start(db, TFbTransaction::TMode::Read);
  TMarkers m;
  {
    TFbStatement q(tr,
                   "SELECT MON$OLDEST_TRANSACTION, MON$OLDEST_ACTIVE, MON$OLDEST_SNAPSHOT, "
                   "MON$NEXT_TRANSACTION, MON$PAGES FROM MON$DATABASE");
    q.Execute();
    if (q.Fetch()) {
      m.oldestTransaction = q.AsInt64(0);
      m.oldestActive = q.AsInt64(1);
      m.oldestSnapshot = q.AsInt64(2);
      m.nextTransaction = q.AsInt64(3);
      m.pages = q.AsInt64(4);
    }
    q.CloseCursor();
  }
  tr.Commit();
  db.Detach();
  return m;
}

// A new message database holding kMessages messages; returns its base folder.
std::unique_ptr<QTemporaryDir> NewDatabase() {
  auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/nv5200-bench-XXXXXX");
  TDBMFB store(dir->path());
  store.OpenDB();
  for (int i = 0; i < kMessages; ++i) {
    auto m = Message(i);
    store.AddMessage(m.get());
  }
  store.CloseDB();
  TFbDatabase db;
  db.Attach(store.DatabasePath(),
            gForced ? TFbDatabase::TWrites::Forced : TFbDatabase::TWrites::Async);
  db.Detach();
  return dir;
}

// The old scheme: one transaction for the run, commit retaining after each
// write, the reads inside the same transaction. The markers are read before
// that transaction ends, as a running server would have them.
TMarkers RunLongTransaction(const QString& path, TWork work) {
  TFbDatabase db;
  db.Attach(path);
  TFbTransaction tr;
  tr.Start(db);
  if (work == wkSettings) {
    TFbStatement ins(tr, "INSERT INTO CONFIG (CFGROLE) VALUES (2)");
    ins.Execute();
    tr.CommitRetaining();
    TFbStatement up(tr, "UPDATE CONFIG SET DATAI=?, DATAD=?, DATAB=? WHERE CFGROLE=?");
    for (int n = 0; n < kChanges; ++n) {
      up.SetInt32(0, 0);
      up.SetDouble(1, 0);
      up.SetBlob(2, SettingsBlob(n));
      up.SetInt32(3, cfgSettings);
      up.Execute();
      tr.CommitRetaining();
    }
  } else {
    TFbStatement update(tr, "UPDATE MSGS SET MSTATUS=? WHERE ID=?");
    TFbStatement poll(tr,
                      "SELECT ID, MDTC, MTYPE, MSTATUS, MSENDER_SID, MHEADERS, MCONTENT FROM MSGS "
                      "WHERE MSTATUS=?");
    for (int n = 0; n < kChanges; ++n) {
      update.SetInt32(0, StatusOf(n));
      update.SetInt32(1, n % kMessages + 1);
      update.Execute();
      tr.CommitRetaining();
      if (n % kPollEvery == 0) {
        poll.SetInt32(0, msNew);
        poll.Execute();
        while (poll.Fetch()) benchmark::DoNotOptimize(poll.BlobBytes(6));
      }
    }
  }
  TMarkers m = ReadMarkers(path);
  tr.Commit();
  db.Detach();
  return m;
}

// The store as it is.
void RunStore(TDBMFB& store, TWork work) {
  if (work == wkSettings) {
    for (int n = 0; n < kChanges; ++n) {
      TDBConfig c(cfgSettings);
      c.VBlob = SettingsBlob(n);
      store.WriteConfig(&c);
    }
    return;
  }
  for (int n = 0; n < kChanges; ++n) {
    store.AlterMessage(n % kMessages + 1, StatusOf(n));
    if (n % kPollEvery == 0) {
      TMessageList waiting;
      store.GetMessages(&waiting);
      benchmark::DoNotOptimize(waiting);
    }
  }
}

void BM_RepeatedUpdates(benchmark::State& state) {
  const auto scheme = static_cast<TScheme>(state.range(0));
  const auto work = static_cast<TWork>(state.range(1));
  TMarkers before, after;
  qint64 sizeBefore = 0, sizeAfter = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto dir = NewDatabase();
    const QString path = dir->filePath("conf/NV5200ALM.fdb");
    sizeBefore = QFileInfo(path).size();
    before = ReadMarkers(path);
    const auto start = std::chrono::steady_clock::now();
    if (scheme == scLong) {
      after = RunLongTransaction(path, work);
    } else {
      TDBMFB store(dir->path());
      store.OpenDB();
      RunStore(store, work);
      // Read while the store is still attached: what a running server has.
      after = ReadMarkers(path);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sizeAfter = QFileInfo(path).size();
    state.SetIterationTime(seconds);
  }
  state.counters["file_KB_before"] = static_cast<double>(sizeBefore) / 1024;
  state.counters["file_KB_after"] = static_cast<double>(sizeAfter) / 1024;
  state.counters["oldest_snapshot_before"] = static_cast<double>(before.oldestSnapshot);
  state.counters["oldest_snapshot"] = static_cast<double>(after.oldestSnapshot);
  state.counters["oldest_active"] = static_cast<double>(after.oldestActive);
  state.counters["oldest_transaction"] = static_cast<double>(after.oldestTransaction);
  state.counters["next_transaction"] = static_cast<double>(after.nextTransaction);
  state.counters["us_per_change"] = seconds * 1e6 / kChanges;
  state.SetLabel(std::string(work == wkStatus ? "status changes, " : "settings writes, ") +
                 (scheme == scLong ? "one long transaction" : "store, short transactions") +
                 (gForced ? ", forced writes" : ", asynchronous writes"));
}

BENCHMARK(BM_RepeatedUpdates)
    ->ArgNames({"scheme", "work"})
    ->Args({scLong, wkStatus})
    ->Args({scStore, wkStatus})
    ->Args({scLong, wkSettings})
    ->Args({scStore, wkSettings})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--forced") == 0) {
      gForced = true;
      for (int j = i; j < argc - 1; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
