// Intake and the notification step on the server's main thread, with a real
// store (forced writes) in a private temporary folder:
//  - reading a +CMGL answer of 30 messages (plain and UCS-2);
//  - one listed SMS taken in: stored, filed, its deletion queued;
//  - one alarm SMS through the notification step to 1 and to 20 users
//    (history row and queued SMS per user).
// Their sum is the server's share of the time from receipt to a queued
// notification; the messenger's own wait comes on top.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "../tests/server/RecordingView.h"
#include "server/Server.h"
#include "server/ServerIntake.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "server/util/MainThread.h"
#include "store/DBM.h"

namespace {

QByteArray Listing(int count, TGSMCharset cs) {
  QByteArray out;
  for (int i = 1; i <= count; ++i) {
    const QString text = QString("LOW:\n12.02.15 07:40:%1\nFREQ:98.50MHz Lvl:12 Left:3 Right:4")
                             .arg(i % 60, 2, 10, QChar('0'));
    out += QString("+CMGL: %1,\"REC UNREAD\",\"+49170000%2\",,\"15/02/12,07:40:00+04\",145,%3\r\n")
               .arg(i)
               .arg(i % 100, 2, 10, QChar('0'))
               .arg(text.size())
               .toLatin1();
    out += GsmText::Encode(text, cs) + "\r\n";
  }
  return out;
}

void BM_ParseListing(benchmark::State& state) {
  const TGSMCharset cs = state.range(0) ? TGSMCharset::UCS2 : TGSMCharset::PCCP437;
  const QByteArray data = Listing(30, cs);
  for (auto _ : state) benchmark::DoNotOptimize(ParseSMSListing(data, cs));
  state.SetItemsProcessed(state.iterations() * 30);
  state.SetLabel(cs == TGSMCharset::UCS2 ? "UCS2" : "PCCP437");
}
BENCHMARK(BM_ParseListing)->Arg(0)->Arg(1);

struct TRig {
  QTemporaryDir dir;
  TRecordingView view;
  std::unique_ptr<TServer> server;
  TRig() {
    server = std::make_unique<TServer>(view, dir.path());
    server->SetAutoStartHandler([](const QString&, bool) {});
    server->Init();
    TDev* d = server->DMgr.AddDevice(7);
    d->SERIAL = "SN100";
    d->GSM = "+4917000001";
    server->GSMOutStat.Initialized = true;
  }
};

void BM_TakeInListedSMS(benchmark::State& state) {
  TRig rig;
  TGSMCommand list;
  list.UID = 3;
  list.CT = ctREQ;
  int n = 0;
  for (auto _ : state) {
    // A new text each time: the store refuses a repeated one at once.
    const QString text = QString("LOW:\n12.02.15 07:40:00\nFREQ:98.50MHz #%1").arg(++n);
    TGSMFrame f;
    f.data = QString("+CMGL: 1,\"REC UNREAD\",\"+4917000001\",,\"15/02/12,07:40:00+04\",145,%1\r\n")
                 .arg(text.size())
                 .toLatin1() +
             text.toLatin1();
    f.res = "OK";
    rig.server->GSMMessage(rig.server->GSMin.get(), &f, &list);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeInListedSMS)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NotifyBySMS(benchmark::State& state) {
  TRig rig;
  std::vector<TUser> users;
  for (int i = 0; i < state.range(0); ++i) {
    TUser u;
    u.ID = i + 1;
    u.UID = QString("user-%1").arg(i);
    u.Name = QString("User %1").arg(i);
    u.GSM = QString("+4917555%1").arg(i, 4, 10, QChar('0'));
    users.push_back(u);
  }
  TDev dev = *rig.server->DMgr.GetDevice(0);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TCustomMessage msg(mtSMS);
    msg.LoadFromString(
        QString(
            "15/02/12,07:40:00+04,SN100\r\n\r\n+4917000001\r\nLOW:\n%1 07:40:00\nFREQ:98.50MHz #%2")
            .arg(FormatDateTime("dd.mm.yy", Now()))
            .arg(++n));
    msg.Status = msNew;
    rig.server->DBM()->AddMessage(&msg);
    state.ResumeTiming();
    TAMessageStatus st = msg.Status;
    rig.server->MessengerMessageSend(users, &dev, msg, st);
    if (st != msSent) state.SkipWithError("not sent");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyBySMS)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MainThread::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
