// The messenger against a real embedded store and a directory of 2,000 users,
// 500 devices, 200 groups and 20,000 rules:
// - Storm: 1,000 stored alarms from 100 devices, decided and stored by a
//   notification handler that marks each msSent and writes one history row
//   per user; the time from the wake to the last stored decision.
// - Latency: one alarm at a time, from the store call (and from the wake
//   after it) to the notification step being called; median and maximum.
// - Idle: the CPU time of the messenger thread and the store queries over
//   10 s with nothing to do.
// - Decision: one turn of the cycle on the main thread with the store left
//   out (the handlers do nothing), i.e. the look-ups, the copies and the calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "delivery/Messenger.h"
#include "server/util/MainThread.h"
#include "store/DBMFB.h"
#include "store/FbApi.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsers = 2000;
constexpr int kDevices = 500;
constexpr int kGroups = 200;
constexpr int kFreqs = 50;  // distinct frequencies in use
constexpr int kAlarmDevices = 100;

int32_t Freq(int k) { return 8750 + 40 * (k % kFreqs); }

// Every device in two groups (1,000 links); every user in two groups with one
// alarm right (e-mail for even users, GSM for odd ones) and four frequencies
// in each: 2,000 x 2 x 5 = 20,000 rules.
struct TBigDirectory {
  TUserManager Users;
  TRuleManager Rules;
  TGroupManager Groups;
  TDevManager Devices;

  TBigDirectory() {
    for (int g = 1; g <= kGroups; ++g) Groups.AddGroup(g)->Name = QStringLiteral("Group %1").arg(g);
    int link = 0;
    for (int d = 1; d <= kDevices; ++d) {
      TDev* dev = Devices.AddDevice(d);
      dev->Name = QStringLiteral("Receiver %1").arg(d);
      dev->SERIAL = QStringLiteral("SN%1").arg(d, 4, 10, QChar('0'));
      dev->GSM = QStringLiteral("+49170%1").arg(d, 7, 10, QChar('0'));
      for (int g : {(d - 1) % kGroups + 1, ((d - 1) * 7 + 3) % kGroups + 1}) {
        TGroupRule* r = Groups.FindGroupByDBID(g)->AddGroupRule(++link);
        r->GID = g;
        r->DID = d;
      }
    }
    int rule = 0;
    for (int u = 1; u <= kUsers; ++u) {
      TUser* user = Users.AddUser(u);
      user->UID = QStringLiteral("user%1").arg(u);
      user->Name = QStringLiteral("User %1").arg(u);
      user->GSM = QStringLiteral("+49151%1").arg(u, 7, 10, QChar('0'));
      user->Email = QStringLiteral("user%1@example.org").arg(u);
      const int ga = (u - 1) % kGroups + 1;
      int gb = ((u - 1) * 13 + 5) % kGroups + 1;
      if (gb == ga) gb = gb % kGroups + 1;
      for (int g : {ga, gb}) {
        TRule* right = Rules.AddRule(++rule);
        right->UID = u;
        right->GID = g;
        right->RTYPE = u % 2 == 0 ? rtAlarmEmail : rtAlarmGSM;
        for (int j = 0; j < 4; ++j) {
          TRule* f = Rules.AddRule(++rule);
          f->UID = u;
          f->GID = g;
          f->RTYPE = rtFreq;
          f->VALUE = QByteArray::number(Freq(u * 3 + g + j * 11));
        }
      }
    }
  }
};

std::unique_ptr<TCustomMessage> Alarm(int i) {
  const int d = (i % kAlarmDevices) * (kDevices / kAlarmDevices) + 1;
  const QString f = QString::asprintf("%3.2f", Freq(i * 7) / 100.0);
  std::unique_ptr<TCustomMessage> m;
  if (i % 2 == 0) {
    m = std::make_unique<TCustomMessage>(mtEmail);
    m->LoadFromString(QStringLiteral("From: rx@example.org\r\nSubject: Alarm %1\r\n\r\n").arg(i) +
                      QStringLiteral("SN%1").arg(d, 4, 10, QChar('0')) +
                      "\r\nDate:13.12.26; Time:10:00:00\r\nDevice reports Carrier alarm on, "
                      "frequency: " +
                      f + " MHz!\r\nAlarm number " + QString::number(i));
  } else {
    m = std::make_unique<TCustomMessage>(mtSMS);
    m->LoadFromString(QStringLiteral("26/12/13,10:00:00+04,SN%1\r\n\r\n").arg(d) +
                      QStringLiteral("+49170%1").arg(d, 7, 10, QChar('0')) +
                      "\r\nCarrier:\n13.12.26 10:00:00\nFREQ:" + f +
                      "MHz\nLvl 12 Left: 3 Right: " + QString::number(i));
  }
  m->Status = msNew;
  return m;
}

// A store in a private folder, the directory and a messenger bound to both
// the way the server binds them.
struct TBench {
  QTemporaryDir Dir;
  TDBMFB Store{Dir.path()};
  TBigDirectory Directory;
  std::atomic<int> Notified{0};
  std::atomic<int> Decided{0};
  int64_t Recipients = 0;
  double StoreWriteSeconds = 0;  // inside AlterMessage and AddHistory
  std::function<void()> OnNotified;
  TMessenger Messenger;  // stopped before the store closes

  explicit TBench(bool withStore, bool forcedWrites = true) {
    Store.OpenDB();
    if (!forcedWrites) {
      Store.CloseDB();
      TFbDatabase db;
      db.Attach(Store.DatabasePath(), TFbDatabase::TWrites::Async);
      db.Detach();
      Store.OpenDB();
    }
    if (withStore) {
      Messenger.SetOnGetMessages([this](TMessageList& l) { Store.GetMessages(&l); });
      Messenger.SetOnAlterMessage([this](TCustomMessage& m) {
        const auto t0 = Clock::now();
        Store.AlterMessage(&m);
        StoreWriteSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++Decided;
      });
      Messenger.SetOnMessageSend([this](const std::vector<TUser>& users, const TDev*,
                                        TCustomMessage& msg, TAMessageStatus& status) {
        if (OnNotified) OnNotified();
        ++Notified;
        if (status != msNew) return;
        const auto t0 = Clock::now();
        for (const TUser& u : users) Store.AddHistory(u.UID, u.Name, msg.ID);
        StoreWriteSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        Recipients += static_cast<int64_t>(users.size());
        status = users.empty() ? msNoRecipients : msSent;
      });
    }
    Messenger.Load(Directory.Users, Directory.Rules, Directory.Groups, Directory.Devices);
    Messenger.SetActive(true);
  }
};

void BM_Storm(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<TBench>(true, state.range(0) != 0);
    for (int i = 0; i < 1000; ++i) b->Store.AddMessage(Alarm(i).get());
    b->Messenger.Start();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    b->Messenger.Wake();
    const bool done =
        MainThread::WaitUntil([&] { return b->Decided.load() >= 1000; }, std::chrono::seconds(300));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    if (!done) state.SkipWithError("not all alarms were decided");
    state.counters["seconds"] = s;
    state.counters["alarms_per_s"] = 1000 / s;
    state.counters["history_rows"] = static_cast<double>(b->Recipients);
    state.counters["store_write_s"] = b->StoreWriteSeconds;
    state.counters["other_s"] = s - b->StoreWriteSeconds;
    b.reset();
    state.ResumeTiming();
  }
}
// forced 1: the database as the server runs it (every write synchronous);
// forced 0: asynchronous writes, leaving the messenger's and engine's own work.
BENCHMARK(BM_Storm)
    ->ArgName("forced")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Latency(benchmark::State& state) {
  constexpr int kAlarms = 50;
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<TBench>(true);
    Clock::time_point notifiedAt;
    b->OnNotified = [&] { notifiedAt = Clock::now(); };
    b->Messenger.Start();
    // Idle: the first query has found nothing.
    MainThread::WaitUntil([] { return false; }, std::chrono::milliseconds(200));
    std::vector<double> fromStore, fromWake;
    for (int i = 0; i < kAlarms; ++i) {
      auto m = Alarm(i);
      const int before = b->Notified.load();
      const auto t0 = Clock::now();
      b->Store.AddMessage(m.get());
      const auto t1 = Clock::now();
      b->Messenger.Wake();
      if (!MainThread::WaitUntil([&] { return b->Notified.load() > before; },
                                 std::chrono::seconds(30))) {
        state.SkipWithError("an alarm was not handed on");
        break;
      }
      fromStore.push_back(std::chrono::duration<double, std::milli>(notifiedAt - t0).count());
      fromWake.push_back(std::chrono::duration<double, std::milli>(notifiedAt - t1).count());
      // Let the decision be stored before the next alarm.
      MainThread::WaitUntil([&] { return b->Decided.load() > i; }, std::chrono::seconds(30));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["median_ms_from_store"] = median(fromStore);
    state.counters["max_ms_from_store"] =
        fromStore.empty() ? 0.0 : *std::max_element(fromStore.begin(), fromStore.end());
    state.counters["median_ms_from_wake"] = median(fromWake);
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds (user + system) of this process's thread with the given name.
double ThreadCpuSeconds(const char* name) {
  const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& t : tasks) {
    QFile comm("/proc/self/task/" + t + "/comm");
    if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name) continue;
    QFile stat("/proc/self/task/" + t + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray line = stat.readAll();
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (f.value(11).toDouble() + f.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
  }
  return -1;
}

void BM_Idle(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<TBench>(true);
    int queries = 0;
    b->Messenger.SetOnGetMessages([&](TMessageList& l) {
      ++queries;
      b->Store.GetMessages(&l);
    });
    b->Messenger.Start();
    MainThread::WaitUntil([&] { return queries > 0; }, std::chrono::seconds(10));
    const double cpu0 = ThreadCpuSeconds("Messenger");
    const int q0 = queries;
    state.ResumeTiming();
    MainThread::WaitUntil([] { return false; }, std::chrono::seconds(seconds));
    state.PauseTiming();
    state.counters["messenger_cpu_ms"] = (ThreadCpuSeconds("Messenger") - cpu0) * 1000;
    state.counters["store_queries"] = queries - q0;
    b.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Idle)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decision(benchmark::State& state) {
  TBench b(false);
  std::vector<std::unique_ptr<TCustomMessage>> alarms;
  for (int i = 0; i < 100; ++i) alarms.push_back(Alarm(i));
  int next = 0;
  int64_t users = 0;
  b.Messenger.SetOnGetMessages([&](TMessageList& l) {
    const TCustomMessage& a = *alarms[next++ % alarms.size()];
    auto m = std::make_unique<TCustomMessage>(a.MType());
    m->LoadFromString(a.Headers() + "\r\n\r\n" + a.Content());
    m->Status = msNew;
    l.push_back(std::move(m));
  });
  b.Messenger.SetOnMessageSend([&](const std::vector<TUser>& u, const TDev*, TCustomMessage&,
                                   TAMessageStatus&) { users += static_cast<int64_t>(u.size()); });
  for (auto _ : state) {
    b.Messenger.Wake();
    b.Messenger.Step();
  }
  state.counters["users_per_decision"] =
      benchmark::Counter(static_cast<double>(users), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Decision)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MainThread::Init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
