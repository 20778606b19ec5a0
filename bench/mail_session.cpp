// How long one mail session of 50 messages takes against real servers on
// loopback: POP3 fetch-and-delete from Dovecot, SMTP send to aiosmtpd. The
// whole session is timed, from Connect to the link being down (the
// connection's reconnect pause is 10 ms here; the server's default is 1 s).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>
#include <memory>

#include "../tests/mail/MailRig.h"
#include "../tests/support/ChildProcess.cpp"
#include "../tests/support/Dovecot.cpp"
#include "../tests/support/SmtpCapture.cpp"
#include "_conn/devPop3.h"
#include "_conn/devSMTP.h"
#include "server/util/AnsiCodec.h"

namespace {

constexpr int kMessages = 50;

// An alarm e-mail of about 1 KB, as the receivers send them.
QByteArray AlarmMail(int i) {
  QByteArray body;
  for (int l = 0; l < 12; ++l)
    body +=
        "RDS/FM monitor 98.50 MHz level -42 dBuV pilot ok rds ok l" + QByteArray::number(l) + "\n";
  return "From: rx" + QByteArray::number(i) + "@site.test\nSubject: Alarm " +
         QByteArray::number(i) + "\n\n" + body;
}

void BM_Pop3FetchAndDelete50(benchmark::State& state) {
  if (!TDovecot::Available()) {
    state.SkipWithError("dovecot not installed");
    return;
  }
  TDovecot server;
  server.AddUser("bench", "pw");
  QString err;
  if (!server.Start(&err)) {
    state.SkipWithError(err.toStdString().c_str());
    return;
  }
  TMailRig<TDevPop3> rig(server.Port());
  int fetched = 0;
  rig.Dev->SetOnNewMessage(
      TPOP3NewMessageEvent::Keyed(&fetched, [&](TDevPop3*, PPop3MSG, bool& del) {
        ++fetched;
        del = true;
      }));
  rig.Dev->SetUser("bench");
  rig.Dev->SetPass("pw");
  rig.Dev->SetSessionMessagesLimit(kMessages);
  for (auto _ : state) {
    state.PauseTiming();
    rig.Settle();
    for (int i = 0; i < kMessages; ++i) server.Deliver("bench", AlarmMail(i));
    fetched = 0;
    state.ResumeTiming();
    rig.Connect();
    if (!rig.WaitEnded(30000) || fetched != kMessages || server.MessageCount("bench") != 0) {
      state.SkipWithError("session did not fetch and delete every message");
      break;
    }
  }
  state.counters["msgs/s"] =
      benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Pop3FetchAndDelete50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SmtpSend50(benchmark::State& state) {
  if (!TSmtpCapture::Available()) {
    state.SkipWithError("python3-aiosmtpd not installed");
    return;
  }
  TSmtpCapture server("mailer", "pw");
  QString err;
  if (!server.Start(&err)) {
    state.SkipWithError(err.toStdString().c_str());
    return;
  }
  TMailRig<TDevSMTP> rig(server.Port());
  int sent = 0;
  rig.Dev->SetOnSMTPMessagesSent(TSMTPMessagesSentEvent::Keyed(
      &sent,
      [&](TDevSMTP*, const std::vector<TsmtpMSG*>& m) { sent = static_cast<int>(m.size()); }));
  rig.Dev->SetUser("mailer");
  rig.Dev->SetPass("pw");
  rig.Dev->SetHeloName("nv5200.test");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(kMessages);
  int total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Settle();
    for (int i = 0; i < kMessages; ++i) {
      auto m = std::make_unique<TsmtpMSG>();
      m->mID = i;
      m->hFrom = "alarm@station.test";
      m->hTo = QString("user%1@x.test").arg(i);
      m->hSubject = QString("RDS alarm %1").arg(i);
      m->Body = Ansi::Decode(AlarmMail(i)).replace("\n", "\r\n");
      rig.Dev->PushMessage(std::move(m));
    }
    sent = 0;
    state.ResumeTiming();
    rig.Connect();
    if (!rig.WaitEnded(30000) || sent != kMessages) {
      state.SkipWithError("session did not send every message");
      break;
    }
    total += kMessages;
  }
  if (!server.WaitMessages(total, std::chrono::milliseconds(10000)))
    state.SkipWithError("the server did not store every message");
  state.counters["msgs/s"] =
      benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SmtpSend50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MainThread::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
