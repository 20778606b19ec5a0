// The cost of encryption for a mail session: the same 50-message session in
// clear, with the upgrade in the middle (POP3 STLS, SMTP STARTTLS) and with
// TLS from the first byte, against Dovecot (fetch and delete) and aiosmtpd
// (send), with a certificate made at run time and verification on. Timed
// from Connect to the link being down; medians and best rounds are printed
// at the end, each beside the session in clear.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/mail/MailRig.h"
#include "../tests/support/ChildProcess.cpp"
#include "../tests/support/Dovecot.cpp"
#include "../tests/support/SmtpCapture.cpp"
#include "../tests/support/TestCert.h"
#include "_conn/devPop3.h"
#include "_conn/devSMTP.h"
#include "server/util/AnsiCodec.h"

namespace {

// Used for the mails delivered or queued, for the session limit, and for the success check.
constexpr int kMessages = 50;

// Body lines end in LF only; the SMTP side turns them into CRLF before sending.
QByteArray AlarmMail(int i) {
  QByteArray body;
  for (int l = 0; l < 12; ++l)
    body +=
        "RDS/FM monitor 98.50 MHz level -42 dBuV pilot ok rds ok l" + QByteArray::number(l) + "\n";
  return "From: rx" + QByteArray::number(i) + "@site.test\nSubject: Alarm " +
         QByteArray::number(i) + "\n\n" + body;
}

struct TResult {
  std::string Name;
  std::vector<double> Ms;
};
// Each benchmark that finishes appends its rounds here, and main prints them after all benchmarks
// have run.
std::vector<TResult> gResults;

// Takes a copy, so the caller's order is kept. With an even count it returns the upper middle
// value; with 11 rounds it returns v[5].
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Function statics make the certificate once, on the first call, and every benchmark shares it.
// The directory lives to the end of the program, so the files stay. A failure is remembered for
// the whole run.
const TTestCert* Cert() {
  static QTemporaryDir dir;
  static TTestCert cert;
  static const bool ok = TTestCert::Make(dir.path(), "local", "IP:127.0.0.1", &cert, nullptr);
  return ok ? &cert : nullptr;
}

// Dereferences Cert() without a check, so callers must check Cert() first, as both session
// functions do.
TTlsOptions Options(TTlsMode mode) {
  TTlsOptions o;
  o.Mode = mode;
  o.CaFile = Cert()->Cert;
  return o;
}

void Pop3Session(benchmark::State& state, const char* name, TTlsMode mode) {
  if (!TDovecot::Available()) return state.SkipWithError("dovecot not installed");
  if (!Cert()) return state.SkipWithError("openssl could not make a certificate");
  TDovecot server;
  server.AddUser("bench", "pw");
  server.EnableTls(Cert()->Cert, Cert()->Key);
  QString err;
  if (!server.Start(&err)) return state.SkipWithError(err.toStdString().c_str());
  // Only implicit TLS uses the TLS port; STLS upgrades on the plain port during the session.
  TMailRig<TDevPop3> rig(mode == tlsImplicit ? server.TlsPort() : server.Port());
  rig.Dev->SetTls(Options(mode));
  int fetched = 0;
  rig.Dev->SetOnNewMessage(
      TPOP3NewMessageEvent::Keyed(&fetched, [&](TDevPop3*, PPop3MSG, bool& del) {
        ++fetched;
        del = true;
      }));
  rig.Dev->SetUser("bench");
  rig.Dev->SetPass("pw");
  // A limit equal to the mailbox size lets one session take all 50 messages.
  rig.Dev->SetSessionMessagesLimit(kMessages);
  TResult r{name, {}};
  for (auto _ : state) {
    // The last round deleted everything, so the mailbox is filled again before each timed session.
    for (int i = 0; i < kMessages; ++i) server.Deliver("bench", AlarmMail(i));
    rig.Settle();
    fetched = 0;
    QElapsedTimer t;
    t.start();
    rig.Connect();
    // A round counts only if all 50 arrived and the mailbox is empty. Otherwise the benchmark
    // returns before gResults gets this entry.
    if (!rig.WaitEnded(60000) || fetched != kMessages || server.MessageCount("bench") != 0)
      return state.SkipWithError("the session did not fetch and delete every message");
    r.Ms.push_back(t.nsecsElapsed() / 1e6);
  }
  state.counters["median_ms"] = Median(r.Ms);
  gResults.push_back(r);
}

void SmtpSession(benchmark::State& state, const char* name, TTlsMode mode) {
  if (!TSmtpCapture::Available()) return state.SkipWithError("python3-aiosmtpd not installed");
  if (!Cert()) return state.SkipWithError("openssl could not make a certificate");
  TSmtpCapture server("mailer", "pw");
  if (mode != tlsNone)
    server.SetTls(mode == tlsImplicit ? "implicit" : "starttls", Cert()->Cert, Cert()->Key);
  QString err;
  if (!server.Start(&err)) return state.SkipWithError(err.toStdString().c_str());
  TMailRig<TDevSMTP> rig(server.Port());
  rig.Dev->SetTls(Options(mode));
  int sent = 0;
  rig.Dev->SetOnSMTPMessagesSent(TSMTPMessagesSentEvent::Keyed(
      &sent,
      [&](TDevSMTP*, const std::vector<TsmtpMSG*>& m) { sent = static_cast<int>(m.size()); }));
  rig.Dev->SetUser("mailer");
  rig.Dev->SetPass("pw");
  rig.Dev->SetHeloName("nv5200.test");
  rig.Dev->SetSessionMessagesLimit(kMessages);
  TResult r{name, {}};
  for (auto _ : state) {
    rig.Settle();
    for (int i = 0; i < kMessages; ++i) {
      auto m = std::make_unique<TsmtpMSG>();
      m->mID = i;
      m->hFrom = "alarm@station.test";
      m->hTo = QString("user%1@x.test").arg(i);
      m->hSubject = QString("RDS alarm %1").arg(i);
      m->Body = Ansi::Decode(AlarmMail(i)).replace("\n", "\r\n");
      // Messages are queued before the timer starts, so building them is not timed.
      rig.Dev->PushMessage(std::move(m));
    }
    sent = 0;
    QElapsedTimer t;
    t.start();
    rig.Connect();
    // sent is set from the size of the list passed to the messages-sent event.
    if (!rig.WaitEnded(30000) || sent != kMessages)
      return state.SkipWithError("the session did not send every message");
    r.Ms.push_back(t.nsecsElapsed() / 1e6);
  }
  state.counters["median_ms"] = Median(r.Ms);
  gResults.push_back(r);
}

void BM_Pop3Clear(benchmark::State& s) { Pop3Session(s, "POP3 50, clear", tlsNone); }
void BM_Pop3Stls(benchmark::State& s) { Pop3Session(s, "POP3 50, STLS", tlsStartTls); }
void BM_Pop3Implicit(benchmark::State& s) { Pop3Session(s, "POP3 50, TLS", tlsImplicit); }
void BM_SmtpClear(benchmark::State& s) { SmtpSession(s, "SMTP 50, clear", tlsNone); }
void BM_SmtpStartTls(benchmark::State& s) { SmtpSession(s, "SMTP 50, STARTTLS", tlsStartTls); }
void BM_SmtpImplicit(benchmark::State& s) { SmtpSession(s, "SMTP 50, TLS", tlsImplicit); }
// Eleven rounds each, so Median picks the sixth sorted time.
BENCHMARK(BM_Pop3Clear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_Pop3Stls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_Pop3Implicit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_SmtpClear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_SmtpStartTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_SmtpImplicit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MainThread::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed after every benchmark has run. "best" is the smallest round and is 0 when there are no
  // rounds.
  printf("\n%-20s %10s %10s %7s\n", "session", "median", "best", "rounds");
  for (const TResult& r : gResults)
    printf("%-20s %10.1f %10.1f %7zu  (ms)\n", r.Name.c_str(), Median(r.Ms),
           r.Ms.empty() ? 0 : *std::min_element(r.Ms.begin(), r.Ms.end()), r.Ms.size());
  return 0;
}
