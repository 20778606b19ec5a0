// A directory load of operational size: 10,000 users, 2,000 devices, 500
// groups (4,000 links) and 50,000 rules, from the escaped answer payload to
// the replaced lists and a messenger-style copy of them (clones in the order
// users, rules, devices, groups). Target: well under 1 s per load.
#include <benchmark/benchmark.h>

#include <QBuffer>

#include "delivery/auth/AuthWire.h"
#include "delivery/auth/DirectoryLoader.h"
#include "server/util/AnsiCodec.h"
#include "server/util/DateTime.h"

namespace {

const QByteArray kPass = "5820739146285730196473185290649051738246";
// A fixed time keeps every expiry below, and the records built from them, the same from run to
// run; the same value goes to DirectoryRecords.
const TDateTime kNow = EncodeDateTime(2026, 3, 10, 14, 30, 0, 0);

// Fills four managers and encodes them with kPass into one payload. It is called once, before the
// timed loop, so only decoding and loading are measured.
QByteArray BuildPayload() {
  TUserManager users;
  TDevManager devices;
  TGroupManager groups;
  TRuleManager rules;
  for (int i = 1; i <= 10000; ++i) {
    TUser* u = users.AppendNew(std::make_unique<TUser>());
    u->ID = i;
    u->Name = QString("Operator %1 Lastname").arg(i);
    u->UID = QString("user%1").arg(i);
    u->GSM = QString("+3598881%1").arg(i, 5, 10, QChar('0'));
    u->Email = QString("user%1@example.net").arg(i);
    // Every 50th user (i = 50, 100, …, 10000), 200 in all, gets kNow - 3, which is before kNow;
    // the rest get kNow + 400.
    u->DTEXPIRE = kNow + (i % 50 == 0 ? -3 : 400);  // 2 % expired
  }
  for (int i = 1; i <= 2000; ++i) {
    TDev* d = devices.AppendNew(std::make_unique<TDev>());
    d->ID = i;
    d->Name = QString("Receiver site %1").arg(i);
    d->SERIAL = QString("NV5200-%1").arg(10000 + i);
    d->GSM = QString("+3598892%1").arg(i, 5, 10, QChar('0'));
  }
  // The counter runs across all groups, so the 500 × 8 links get the unique IDs 1 to 4000.
  int link = 1;
  for (int g = 1; g <= 500; ++g) {
    TGroup* grp = groups.AppendNew(std::make_unique<TGroup>());
    grp->ID = g;
    grp->Name = QString("GROUP%1").arg(g);
    for (int k = 0; k < 8; ++k) {
      auto l = std::make_unique<TGroupRule>();
      l->ID = link++;
      l->GID = g;
      // Group g takes 8 devices in a row starting at (g-1)*4, so neighbouring groups share 4
      // devices. g=1 gives 1..8 and g=2 gives 5..12. The modulo wraps at the end: g=500 gives
      // 1997..2000, then 1..4.
      l->DID = 1 + ((g - 1) * 4 + k) % 2000;
      grp->AppendNew(std::move(l));
    }
  }
  for (int i = 1; i <= 50000; ++i) {
    TRule* r = rules.AppendNew(std::make_unique<TRule>());
    r->ID = i;
    // UID cycles through 1..10000 and GID through 1..500, so each user gets 5 rules and each group
    // 100.
    r->UID = 1 + (i - 1) % 10000;
    r->GID = 1 + (i - 1) % 500;
    // Every third rule (i % 3 == 0) is rtAlarmGSM, 16,666 in all; the rest are rtFreq.
    r->RTYPE = static_cast<TRuleType>(i % 3 == 0 ? rtAlarmGSM : rtFreq);
    // i % 2050 runs from 0 to 2049, so values span 8750..10799 and carry a tab; i=1 gives
    // "8751\tnote".
    r->VALUE = QByteArray::number(8750 + (i % 2050)) + "\tnote";
  }
  return AuthWire::EncodePayload(DirectoryRecords(users, devices, groups, rules, kNow), kPass);
}

void BM_AuthDirectoryLoad(benchmark::State& state) {
  const QByteArray payload = BuildPayload();
  // These live outside the loop and keep the last loaded lists, so the counters after the loop can
  // read them.
  TUserManager UMgr;
  TDevManager DMgr;
  TRuleManager RMgr;
  TGroupManager GMgr;
  for (auto _ : state) {
    // A fresh buffer each pass: DecodePayload writes into it, and data() hands the bytes to
    // LoadDirectory.
    QBuffer data;
    data.open(QIODevice::ReadWrite);
    AuthWire::DecodePayload(payload, kPass, data);
    TLoadedDirectory loaded;
    LoadDirectory(data.data(), loaded);
    UMgr.Swap(loaded.Users);
    DMgr.Swap(loaded.Devices);
    RMgr.Swap(loaded.Rules);
    GMgr.Swap(loaded.Groups);
    // The messenger's copy: clones of every item.
    TUserManager mu;
    TRuleManager mr;
    TDevManager md;
    TGroupManager mg;
    // The clones are made in the order users, rules, devices, groups.
    for (int i = 0; i < UMgr.Count(); ++i) mu.AppendNew(UMgr.GetUser(i)->Clone());
    for (int i = 0; i < RMgr.Count(); ++i) mr.AppendNew(RMgr.GetRule(i)->Clone());
    for (int i = 0; i < DMgr.Count(); ++i) md.AppendNew(DMgr.GetDevice(i)->Clone());
    for (int i = 0; i < GMgr.Count(); ++i) mg.AppendNew(GMgr.GetGroup(i)->Clone());
    benchmark::DoNotOptimize(mg.Count());
  }
  state.counters["users"] = UMgr.Count();
  state.counters["rules"] = RMgr.Count();
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
// Five timed loads per repetition and three repetitions, reported in milliseconds.
BENCHMARK(BM_AuthDirectoryLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
