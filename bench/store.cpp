// The message store as MSGS grows: storing a new message, refusing a
// duplicate, and fetching the waiting messages, at 1,000 and 100,000 stored
// messages, with and without the look-up indexes.
//
// Each configuration is a real database in a private temporary folder with
// forced writes, as the server runs it. The stored messages are bulk-loaded
// once per size (asynchronous writes, one transaction) and copied for the
// indexed configuration, which gets its indexes when the store opens it.
#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

#include "server/util/AnsiCodec.h"
#include "store/DBMFB.h"
#include "store/FbApi.h"
#include "store/FbSchema.h"

namespace {

constexpr int kSenders = 50;
constexpr int kWaiting = 10;  // messages with status msNew in every database

QString Headers(int i) {
  return QString(
             "Return-Path: <receiver%1@example.org>\r\n"
             "Received: from mail.example.org (mail.example.org [192.0.2.10])\r\n"
             "\tby mx.example.net with ESMTP id %2; Mon, 2 Feb 2015 10:00:00 +0100\r\n"
             "Message-ID: <%2@example.org>\r\n"
             "Date: Mon, 2 Feb 2015 10:00:00 +0100\r\n"
             "From: receiver%1@example.org\r\n"
             "To: alarms@example.net\r\n"
             "Subject: NV5200 Alarm\r\n"
             "MIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=us-ascii\r\n"
             "Content-Transfer-Encoding: 7bit")
      .arg(i % kSenders)
      .arg(i);
}

QString Content(int i) {
  return QString(
             "SN%1\r\n"
             "Date:02.02.15; Time:10:00:00\r\n"
             "Device reports Carrier alarm on, frequency: 98.50 MHz!\r\n"
             "Measured values: Level 12 dBuV, Left: 3, Right: 4, Pilot off, RDS off\r\n"
             "Alarm number %2")
      .arg(i % kSenders, 4, 10, QChar('0'))
      .arg(i);
}

std::unique_ptr<TCustomMessage> Message(int i, TAMessageStatus status) {
  auto m = std::make_unique<TCustomMessage>(mtEmail);
  m->LoadFromString(Headers(i) + "\r\n\r\n" + Content(i));
  m->Status = status;
  return m;
}

// Rows 0..count-1 straight into the tables, as the store would have written
// them over time; the last kWaiting rows wait with status msNew.
void BulkLoad(const QString& path, int count) {
  TFbDatabase db;
  db.Attach(path, TFbDatabase::TWrites::Async);
  TFbTransaction tr;
  tr.Start(db);
  const int64_t now = DateTimeToDBStamp(EncodeDateTime(2015, 2, 2, 10, 0, 0));
  {
    TFbStatement sc(tr,
                    "INSERT INTO STRCACHE (DTC, DTM, NAME, NAMEANSI) VALUES (?, ?, ?, ?) "
                    "RETURNING ID");
    for (int s = 0; s < kSenders; ++s) {
      QString name = QString("SN%1").arg(s, 4, 10, QChar('0'));
      sc.SetInt64(0, now);
      sc.SetInt64(1, now);
      sc.SetBlob(2, TextToBlobBytes(name));
      sc.SetText(3, Ansi::Encode(name));
      sc.Execute();
      sc.Fetch();
    }
    TFbStatement ins(tr,
                     "INSERT INTO MSGS (MDTC, MUID, MTYPE, MSTATUS, MSENDER_SID, MHEADERS, "
                     "MCONTENT) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < count; ++i) {
      auto m = Message(i, i >= count - kWaiting ? msNew : msSent);
      ins.SetInt64(0, now - (count - i) * 60000LL);
      ins.SetText(1, m->UIDS().toLatin1());
      ins.SetInt32(2, mtEmail);
      ins.SetInt32(3, m->Status);
      ins.SetInt32(4, i % kSenders + 1);
      ins.SetBlob(5, TextToBlobBytes(m->Headers()));
      ins.SetBlob(6, TextToBlobBytes(m->Content()));
      ins.Execute();
    }
  }
  tr.Commit();
  db.Detach();
  // The server runs with forced writes: measure it that way.
  db.Attach(path, TFbDatabase::TWrites::Forced);
  db.Detach();
}

struct TEnv {
  QTemporaryDir dir{QDir::tempPath() + "/nv5200-bench-XXXXXX"};
  std::unique_ptr<TDBMFB> store;
  TFbDatabase monitor;  // a second attachment that reads the page counters
  int next = 0;         // numbers of new messages
  ~TEnv() {
    store.reset();
    try {
      monitor.Detach();
    } catch (const EStoreError&) {
    }
  }
};

// Databases by size, index option and write mode, made once and kept open.
std::map<std::tuple<int, bool, bool>, std::unique_ptr<TEnv>> gEnvs;
std::map<int, std::unique_ptr<QTemporaryDir>> gTemplates;

// Pages the engine has written to the database file so far. With forced
// writes each one is a synchronous write, which is what a commit costs.
int64_t PageWrites(TEnv& env) {
  // A monitoring snapshot is taken once per transaction: a new one each time.
  TFbTransaction tr;
  tr.Start(env.monitor);
  TFbStatement q(tr, "SELECT MON$PAGE_WRITES FROM MON$IO_STATS WHERE MON$STAT_GROUP = 0");
  q.Execute();
  int64_t n = q.Fetch() ? q.AsInt64(0) : 0;
  q.Free();
  tr.Commit();
  return n;
}

TEnv& Env(int count, bool indexes, bool forced = true) {
  auto key = std::make_tuple(count, indexes, forced);
  auto it = gEnvs.find(key);
  if (it != gEnvs.end()) return *it->second;

  auto& tmpl = gTemplates[count];
  if (!tmpl) {
    QElapsedTimer t;
    t.start();
    tmpl = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/nv5200-bench-XXXXXX");
    FbSchema::CreateEmptyDatabase(tmpl->filePath("template.fdb"), false);
    BulkLoad(tmpl->filePath("template.fdb"), count);
    fprintf(stderr, "loaded %d messages in %.1f s\n", count, t.elapsed() / 1000.0);
  }
  auto env = std::make_unique<TEnv>();
  QDir(env->dir.path()).mkpath("conf");
  const QString path = env->dir.filePath("conf/NV5200ALM.fdb");
  QFile::copy(tmpl->filePath("template.fdb"), path);
  if (!forced) {
    TFbDatabase db;
    db.Attach(path, TFbDatabase::TWrites::Async);
    db.Detach();
  }
  env->store = std::make_unique<TDBMFB>(env->dir.path(), indexes);
  env->store->OpenDB();  // adds the indexes when asked to
  env->monitor.Attach(path);
  env->next = count;
  return *gEnvs.emplace(key, std::move(env)).first->second;
}

void Label(benchmark::State& state) {
  std::string label =
      std::to_string(state.range(0)) + " stored, " + (state.range(1) ? "indexed" : "no indexes");
  if (state.range(2) == 0) label += ", asynchronous writes";
  state.SetLabel(label);
}

// With forced writes (as the server runs) the time is mostly the synchronous
// page writes of the commit, and on a shared disk it varies a lot; the page
// count and the run with asynchronous writes show the engine's own work.
void BM_AddMessageNew(benchmark::State& state) {
  TEnv& env = Env(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
  const int64_t writes = PageWrites(env);
  for (auto _ : state) {
    state.PauseTiming();
    // Stored as sent, so that the waiting set of GetMessages stays the same.
    auto m = Message(env.next++, msSent);
    state.ResumeTiming();
    env.store->AddMessage(m.get());
    if (m->ID <= 0) state.SkipWithError("not stored");
  }
  state.counters["page_writes"] = benchmark::Counter(static_cast<double>(PageWrites(env) - writes),
                                                     benchmark::Counter::kAvgIterations);
  Label(state);
}

void BM_AddMessageDuplicate(benchmark::State& state) {
  TEnv& env = Env(static_cast<int>(state.range(0)), state.range(1) != 0);
  // A message from the middle of the table.
  auto m = Message(static_cast<int>(state.range(0)) / 2, msNew);
  for (auto _ : state) {
    env.store->AddMessage(m.get());
    if (m->ID != -1) state.SkipWithError("not refused");
  }
  Label(state);
}

void BM_GetMessages(benchmark::State& state) {
  TEnv& env = Env(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    TMessageList list;
    env.store->GetMessages(&list);
    if (list.size() != kWaiting) state.SkipWithError("wrong number of waiting messages");
    benchmark::DoNotOptimize(list);
  }
  Label(state);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"stored", "indexed", "forced"});
  for (int indexed : {1, 0})
    for (int count : {1000, 100000}) b->Args({count, indexed, 1});
  b->Unit(benchmark::kMicrosecond);
}

void SizesAndWrites(benchmark::internal::Benchmark* b) {
  Sizes(b);
  for (int indexed : {1, 0})
    for (int count : {1000, 100000}) b->Args({count, indexed, 0});
}

BENCHMARK(BM_AddMessageDuplicate)->Apply(Sizes);
BENCHMARK(BM_GetMessages)->Apply(Sizes);
BENCHMARK(BM_AddMessageNew)->Apply(SizesAndWrites);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // Close the databases while the engine is still there.
  gEnvs.clear();
  gTemplates.clear();
  benchmark::Shutdown();
  return 0;
}
