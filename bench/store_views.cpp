// The message view and the user statistics over a large store: 100,000
// messages and 300,000 history rows, one user holding 10,000 of them.
//
// Measured: opening the message list on its newest rows, each filter change
// up to its first rows shown, a page read while scrolling, the details of
// one message, and the statistics of the 10,000-row user (count, totals and
// first page). The database is bulk-loaded once into a private temporary
// folder and then opened by the store as the server opens it.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

#include "server/util/AnsiCodec.h"
#include "server/util/DateTime.h"
#include "store/DBMFB.h"
#include "store/FbApi.h"
#include "store/FbSchema.h"
#include "store/MessageViewModel.h"
#include "store/UserStatsModel.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kHistory = 300000;
constexpr int kBigUserRows = 10000;
constexpr int kUsers = 291;  // user 0 with 10,000 rows, the others 1,000 each
constexpr int kSenders = 50;

const TDateTime kNow = EncodeDateTime(2015, 2, 2, 10, 0, 0);

QString Uid(int u) { return QString("user-%1-0123456789abcdef").arg(u); }

int64_t MessageStamp(int i) { return DateTimeToDBStamp(kNow) - (kMessages - i) * 60000LL; }

void BulkLoad(const QString& path) {
  TFbDatabase db;
  db.Attach(path, TFbDatabase::TWrites::Async);
  TFbTransaction tr;
  tr.Start(db);
  const int64_t now = DateTimeToDBStamp(kNow);
  {
    TFbStatement sc(tr,
                    "INSERT INTO STRCACHE (DTC, DTM, NAME, NAMEANSI) VALUES (?, ?, ?, ?) "
                    "RETURNING ID");
    auto cache = [&](const QString& name) {
      sc.SetInt64(0, now);
      sc.SetInt64(1, now);
      sc.SetBlob(2, TextToBlobBytes(name));
      sc.SetText(3, Ansi::Encode(name));
      sc.Execute();
      sc.Fetch();
      return sc.AsInt32(0);
    };
    std::vector<int32_t> senders, uids, names;
    for (int s = 0; s < kSenders; ++s)
      senders.push_back(cache(QString("SN%1").arg(s, 4, 10, QChar('0'))));
    for (int u = 0; u < kUsers; ++u) {
      uids.push_back(cache(Uid(u)));
      names.push_back(cache(QString("User Name %1").arg(u)));
    }
    TFbStatement ins(tr,
                     "INSERT INTO MSGS (MDTC, MUID, MTYPE, MSTATUS, MSENDER_SID, MHEADERS, "
                     "MCONTENT) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < kMessages; ++i) {
      const QString headers =
          QString(
              "Return-Path: <rx%1@example.org>\r\nMessage-ID: <%2@example.org>\r\n"
              "From: rx%1@example.org\r\nSubject: NV5200 Alarm")
              .arg(i % kSenders)
              .arg(i);
      const QString content = QString(
                                  "SN%1\r\nDate:02.02.15; Time:10:00:00\r\nDevice reports "
                                  "Carrier alarm on, frequency: 98.50 MHz!\r\nAlarm %2")
                                  .arg(i % kSenders, 4, 10, QChar('0'))
                                  .arg(i);
      ins.SetInt64(0, MessageStamp(i));
      ins.SetText(1, QByteArray::number(i).rightJustified(40, '0'));
      ins.SetInt32(2, i % 3 == 0 ? mtSMS : mtEmail);
      ins.SetInt32(3, i % 10 == 0 ? msNoRecipients : msSent);
      ins.SetInt32(4, senders[i % kSenders]);
      ins.SetBlob(5, TextToBlobBytes(headers));
      ins.SetBlob(6, TextToBlobBytes(content));
      ins.Execute();
    }
    TFbStatement hist(tr,
                      "INSERT INTO HIST (HUID_SID, HM_ID, HUNAME_SID, HDTC) VALUES (?, ?, ?, ?)");
    for (int j = 0; j < kHistory; ++j) {
      const int u = j < kBigUserRows ? 0 : 1 + (j - kBigUserRows) % (kUsers - 1);
      hist.SetInt32(0, uids[u]);
      hist.SetInt32(1, static_cast<int32_t>((j * 7919LL) % kMessages) + 1);
      hist.SetInt32(2, names[u]);
      hist.SetInt64(3, now - (kHistory - j) * 20000LL);
      hist.Execute();
    }
  }
  tr.Commit();
  db.Detach();
  db.Attach(path, TFbDatabase::TWrites::Forced);
  db.Detach();
}

struct TEnv {
  QTemporaryDir dir{QDir::tempPath() + "/nv5200-bench-XXXXXX"};
  std::unique_ptr<TDBMFB> store;
  std::unique_ptr<TMessageViewModel> view;
  std::unique_ptr<TUserStatsModel> stats;
};

TEnv& Env() {
  static std::unique_ptr<TEnv> env;
  if (env) return *env;
  env = std::make_unique<TEnv>();
  QElapsedTimer t;
  t.start();
  QDir(env->dir.path()).mkpath("conf");
  const QString path = env->dir.filePath("conf/NV5200ALM.fdb");
  FbSchema::CreateEmptyDatabase(path, false);
  BulkLoad(path);
  env->store = std::make_unique<TDBMFB>(env->dir.path());
  env->store->OpenDB();  // adds the indexes, as at the first start after an update
  fprintf(stderr, "loaded %d messages and %d history rows in %.1f s\n", kMessages, kHistory,
          t.elapsed() / 1000.0);
  env->view = std::make_unique<TMessageViewModel>(*env->store);
  env->stats = std::make_unique<TUserStatsModel>(*env->store);
  return *env;
}

// A filter applied as the window applies it: the count, then the newest
// page (where the grid opens).
void ShowFilter(TEnv& env, const TMessageFilter& f, benchmark::State& state) {
  env.view->SetFilter(f);
  const int64_t n = env.view->Count();
  if (n > 0 && env.view->Row(n - 1).ID <= 0) state.SkipWithError("no last row");
  state.counters["rows"] = static_cast<double>(n);
}

TMessageFilter Filter(int which) {
  const QDate day = DateTimeToQDateTime(kNow).date();
  TMessageFilterControls c;
  switch (which) {
    case 0:
      break;  // everything
    case 1:
      c.TypeValue = mtSMS;
      break;  // a third
    case 2:
      c.StatusValue = msNoRecipients;
      break;  // a tenth
    case 3:
      c.FromChecked = true;
      c.From = day.addDays(-7);
      break;
    case 4:
      c.FromChecked = c.ToChecked = true;
      c.From = c.To = day.addDays(-30);
      break;
    case 5:
      c.TypeValue = mtEmail;
      c.ToChecked = true;
      c.To = day.addDays(-40);
      break;
    case 6: {
      TMessageFilter f;
      f.ID = kMessages / 2;
      return f;
    }
  }
  return BuildMessageFilter(c);
}

const char* const kFilterNames[] = {"all",         "type SMS",     "status", "from -7 days",
                                    "one day -30", "Email to -40", "one ID"};

void BM_MessageViewFilter(benchmark::State& state) {
  TEnv& env = Env();
  const TMessageFilter f = Filter(static_cast<int>(state.range(0)));
  for (auto _ : state) ShowFilter(env, f, state);
  state.SetLabel(kFilterNames[state.range(0)]);
}
BENCHMARK(BM_MessageViewFilter)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// Scrolling: a page from the middle of the unfiltered list, not yet read.
void BM_MessageViewScrollPage(benchmark::State& state) {
  TEnv& env = Env();
  env.view->SetFilter(TMessageFilter());
  int64_t at = env.view->Count() / 3;
  for (auto _ : state) {
    at = (at + 7 * TMessageViewModel::kPageRows) % env.view->Count();
    if (env.view->Row(at).ID <= 0) state.SkipWithError("no row");
  }
}
BENCHMARK(BM_MessageViewScrollPage)->Unit(benchmark::kMillisecond);

void BM_MessageDetails(benchmark::State& state) {
  TEnv& env = Env();
  env.view->SetFilter(TMessageFilter());
  const int64_t last = env.view->Count() - 1;
  env.view->Row(last);
  QString contents, sentTo;
  for (auto _ : state) {
    env.view->Details(last, contents, sentTo);
    benchmark::DoNotOptimize(contents.size());
  }
}
BENCHMARK(BM_MessageDetails)->Unit(benchmark::kMillisecond);

// The statistics of the 10,000-row user: totals, count and the first page.
void BM_UserStatistics(benchmark::State& state) {
  TEnv& env = Env();
  for (auto _ : state) {
    env.stats->SetUser(Uid(0));
    benchmark::DoNotOptimize(TotalsText(env.stats->Counts()));
    if (env.stats->Row(0).HM_ID <= 0) state.SkipWithError("no row");
  }
  state.counters["rows"] = static_cast<double>(env.stats->Count());
}
BENCHMARK(BM_UserStatistics)->Unit(benchmark::kMillisecond);

// Its two parts: the totals query and the first page.
void BM_UserTotals(benchmark::State& state) {
  TEnv& env = Env();
  for (auto _ : state) benchmark::DoNotOptimize(env.store->CountUserMessages(Uid(0)).Rows);
}
BENCHMARK(BM_UserTotals)->Unit(benchmark::kMillisecond);

void BM_UserFirstPage(benchmark::State& state) {
  TEnv& env = Env();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        env.store->QueryUserMessagePage(Uid(0), 0, TUserStatsModel::kPageRows).size());
}
BENCHMARK(BM_UserFirstPage)->Unit(benchmark::kMillisecond);

// The user list: every distinct (identifier, name) pair of the history.
void BM_HistoryUsers(benchmark::State& state) {
  TEnv& env = Env();
  for (auto _ : state) {
    TUserManager uh;
    for (const auto& u : env.store->GetHistoryUsers(0)) NoteHistoryUser(uh, u->UID, u->Name);
    benchmark::DoNotOptimize(uh.Count());
  }
}
BENCHMARK(BM_HistoryUsers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
