// Maintenance of a large store: 100,000 messages, 90,000 of them older than
// the archive limit. Times archiving, backup and the checked rebuild, and
// measures the resident memory while archiving (it must stay flat: the
// entries go to a file as they are made).
//
// The messages are written straight into the file in one transaction with
// asynchronous writes (100,000 store calls with forced writes would take a
// very long time); the measured steps then run with forced writes, as the
// server does.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "server/util/Clock.h"
#include "store/DBMFB.h"
#include "store/FbApi.h"
#include "store/FbSchema.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kOld = 90000;
const TDateTime kNow = EncodeDateTime(2015, 3, 31, 12, 0, 0);

// A figure of /proc/self/status in kB ("VmRSS", "VmHWM").
int64_t ProcStatusKB(const char* key) {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key))
      return line.mid(qstrlen(key) + 1).trimmed().split(' ')[0].toLongLong();
  return -1;
}

// Starts the peak (VmHWM) afresh from the present resident size.
void ResetPeak() {
  QFile f("/proc/self/clear_refs");
  if (f.open(QIODevice::WriteOnly)) f.write("5");
}

std::unique_ptr<QTemporaryDir> LargeStore() {
  auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/nv5200-bench-XXXXXX");
  {
    TDBMFB store(dir->path());
    store.OpenDB();
  }
  const QString path = dir->filePath("conf/NV5200ALM.fdb");
  TFbDatabase db;
  db.Attach(path, TFbDatabase::TWrites::Async);
  TFbTransaction tr;
  tr.Start(db);
  {
    TFbStatement ins(tr,
                     "INSERT INTO MSGS (MDTC, MUID, MTYPE, MSTATUS, MSENDER_SID, MHEADERS, "
                     "MCONTENT) VALUES (?, ?, ?, ?, 0, ?, ?)");
    for (int i = 0; i < kMessages; ++i) {
      // The old ones spread over the year before the limit, the rest after it.
      const TDateTime dcr = i < kOld ? kNow - 31 - (i % 365) - i / 1e6 : kNow - (i % 29) / 2.0;
      const QString headers = QString(
                                  "From: receiver%1@example.org\r\nTo: alarms@example.org\r\n"
                                  "Subject: NV5200 Alarm %1\r\nDate: Tue, 31 Mar 2015 12:00:00")
                                  .arg(i);
      const QString content = QString(
                                  "SN%1\r\nDate:02.02.15; Time:10:00:00\r\nDevice reports "
                                  "Carrier alarm on, frequency: 98.50 MHz!\r\nAlarm number %2")
                                  .arg(i % 50, 4, 10, QChar('0'))
                                  .arg(i);
      ins.SetInt64(0, DateTimeToDBStamp(dcr));
      ins.SetText(1, QByteArray::number(i).rightJustified(40, '0'));
      ins.SetInt32(2, 1 + i % 3);
      ins.SetInt32(3, i % 10 == 0 ? msNew : msSent);
      ins.SetBlob(4, TextToBlobBytes(headers));
      ins.SetBlob(5, TextToBlobBytes(content));
      ins.Execute();
    }
  }
  tr.Commit();
  db.Detach();
  db.Attach(path, TFbDatabase::TWrites::Forced);
  db.Detach();
  return dir;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_Maintenance(benchmark::State& state) {
  double archiveS = 0, backupS = 0, restoreS = 0;
  int64_t rssBefore = 0, rssPeak = 0, hwm = 0, archived = 0;
  qint64 sizeBefore = 0, sizeAfter = 0, zipSize = 0;
  for (auto _ : state) {
    auto dir = LargeStore();
    TDBMFB store(dir->path());
    store.OpenDB();
    sizeBefore = QFileInfo(store.DatabasePath()).size();

    rssBefore = ProcStatusKB("VmRSS:");
    rssPeak = rssBefore;
    ResetPeak();
    auto start = std::chrono::steady_clock::now();
    // Progress comes every half second of real time: each call samples the
    // memory, and the kernel's peak covers the moments between.
    const QString zip = store.ArchieveMessages(30, kNow, [&](int64_t n) {
      archived = n;
      rssPeak = std::max(rssPeak, ProcStatusKB("VmRSS:"));
    });
    archiveS = Seconds(start);
    hwm = ProcStatusKB("VmHWM:");
    zipSize = QFileInfo(zip).size();

    start = std::chrono::steady_clock::now();
    const QString bak = store.BackupDatabase({});
    backupS = Seconds(start);

    start = std::chrono::steady_clock::now();
    store.RestoreDatabase(bak, {}, false);
    restoreS = Seconds(start);
    sizeAfter = QFileInfo(store.DatabasePath()).size();
    state.SetIterationTime(archiveS + backupS + restoreS);
  }
  state.counters["archived"] = static_cast<double>(archived);
  state.counters["archive_s"] = archiveS;
  state.counters["backup_s"] = backupS;
  state.counters["restore_s"] = restoreS;
  state.counters["rss_before_MB"] = rssBefore / 1024.0;
  state.counters["rss_growth_MB"] = (std::max(rssPeak, hwm) - rssBefore) / 1024.0;
  state.counters["zip_MB"] = zipSize / 1048576.0;
  state.counters["db_MB_before"] = sizeBefore / 1048576.0;
  state.counters["db_MB_after"] = sizeAfter / 1048576.0;
}

BENCHMARK(BM_Maintenance)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
