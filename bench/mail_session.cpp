// Mail sessions against real servers on loopback, side by side with
// reference clients in the same run: POP3 fetch-and-delete from Dovecot
// against fetchmail (50 alarm mails, 1,000 alarm mails, one 5 MB mail), and
// an SMTP batch of 50 to aiosmtpd against Python's smtplib. Each round runs
// our client and the reference on the same mailbox or sink; the medians and
// their ratio (ours / reference, goal: at most 2) are printed at the end.
//
// Our side is timed from Connect to the link being down (the connection's
// reconnect pause is 10 ms here; the server's default is 1 s), with the
// traffic trace and the SMTP command trace bound to handlers that format
// their text and discard it, as the server's logging would, and the
// server's do-nothing packet handler. fetchmail is
// timed as a process run (it hands mail to /dev/null as batch SMTP);
// smtplib from its connect to the answer to its QUIT.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/mail/MailRig.h"
#include "../tests/support/ChildProcess.cpp"
#include "../tests/support/Dovecot.cpp"
#include "../tests/support/SmtpCapture.cpp"
#include "_conn/devPop3.h"
#include "_conn/devSMTP.h"
#include "server/Log.h"
#include "server/util/AnsiCodec.h"

namespace {

// An alarm e-mail of about 1 KB, as the receivers send them.
QByteArray AlarmMail(int i) {
  QByteArray body;
  for (int l = 0; l < 12; ++l)
    body +=
        "RDS/FM monitor 98.50 MHz level -42 dBuV pilot ok rds ok l" + QByteArray::number(l) + "\n";
  return "From: rx" + QByteArray::number(i) + "@site.test\nSubject: Alarm " +
         QByteArray::number(i) + "\n\n" + body;
}

// One mail of about 5 MB: 75,000 lines of 70 characters.
QByteArray BigMail() {
  QByteArray m = "From: rx@site.test\nSubject: recording\n\n";
  const QByteArray line = QByteArray(69, 'r') + "\n";
  m.reserve(75000 * line.size() + m.size());
  for (int i = 0; i < 75000; ++i) m += line;
  return m;
}

struct TComparison {
  std::string Name;
  std::vector<double> Ours, Reference;  // ms per round
};
std::vector<TComparison> gComparisons;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The best round: on a shared, busy machine the least disturbed one.
double Best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

void Record(benchmark::State& state, const TComparison& c) {
  const double ours = Median(c.Ours), ref = Median(c.Reference);
  state.counters["ours_ms"] = ours;
  state.counters["ref_ms"] = ref;
  state.counters["ratio"] = ref > 0 ? ours / ref : 0;
  gComparisons.push_back(c);
}

// Binds what the server binds on every mail device: the traffic trace (both
// directions) to a formatting handler, and a packet handler that does nothing
// (both on the main thread).
void BindTrafficTrace(TCustomDevice& dev, qsizetype& sink) {
  dev.SetOnDevicePacket(TDevicePacketEvent::Keyed(&dev, [](TCustomDevice*, TCustomAutomata*) {}));
  dev.SetOnDeviceData(TDeviceQueryDataEvent::Keyed(
      &sink, [&sink](TCustomDevice*, const char* d, int32_t n, TDataDirection dd, bool& proceed) {
        // The server's own trace formatting, thrown away here.
        sink += TrafficTraceText(QByteArray::fromRawData(d, n), dd == ddIncoming).size();
        proceed = true;
      }));
}

// ---- POP3 -----------------------------------------------------------------

// One fetchmail run that fetches and deletes everything; ms, or -1.
double RunFetchmail(const TDovecot& server, const QString& folder) {
  const QString rc = folder + "/fetchmailrc";
  QFile f(rc);
  if (!f.open(QIODevice::WriteOnly)) return -1;
  f.write(QString("set no bouncemail\n"
                  "poll 127.0.0.1 with proto POP3 port %1 auth password\n"
                  "  user \"bench\" there with password \"pw\" is \"bench\" here\n"
                  "  options fetchall nokeep no rewrite sslproto '' bsmtp /dev/null\n")
              .arg(server.Port())
              .toLatin1());
  f.close();
  QFile::setPermissions(rc, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("FETCHMAILHOME", folder);
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer t;
  t.start();
  p.start("fetchmail", {"-f", rc, "--idfile", folder + "/fetchids", "--silent", "--nosoftbounce"});
  if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    fprintf(stderr, "fetchmail failed (%d): %s\n", p.exitCode(), p.readAll().constData());
    return -1;
  }
  return t.nsecsElapsed() / 1e6;
}

void Pop3Compare(benchmark::State& state, const char* name, int count, bool big) {
  if (!TDovecot::Available()) return state.SkipWithError("dovecot not installed");
  if (QProcess::execute("sh", {"-c", "command -v fetchmail >/dev/null"}) != 0)
    return state.SkipWithError("fetchmail not installed");
  TDovecot server;
  server.AddUser("bench", "pw");
  QString err;
  if (!server.Start(&err)) return state.SkipWithError(err.toStdString().c_str());
  const QByteArray bigMail = big ? BigMail() : QByteArray();
  auto deliver = [&] {
    for (int i = 0; i < count; ++i) server.Deliver("bench", big ? bigMail : AlarmMail(i));
  };
  TMailRig<TDevPop3> rig(server.Port());
  int fetched = 0;
  qsizetype traced = 0;
  BindTrafficTrace(*rig.Dev, traced);
  rig.Dev->SetOnNewMessage(
      TPOP3NewMessageEvent::Keyed(&fetched, [&](TDevPop3*, PPop3MSG, bool& del) {
        ++fetched;
        del = true;
      }));
  rig.Dev->SetUser("bench");
  rig.Dev->SetPass("pw");
  rig.Dev->SetSessionMessagesLimit(count);
  TComparison c{name, {}, {}};
  for (auto _ : state) {
    deliver();
    rig.Settle();
    fetched = 0;
    QElapsedTimer t;
    t.start();
    rig.Connect();
    if (!rig.WaitEnded(120000) || fetched != count || server.MessageCount("bench") != 0)
      return state.SkipWithError("our session did not fetch and delete every message");
    c.Ours.push_back(t.nsecsElapsed() / 1e6);
    deliver();
    const double ref = RunFetchmail(server, server.Folder());
    if (ref < 0 || server.MessageCount("bench") != 0)
      return state.SkipWithError("fetchmail did not fetch and delete every message");
    c.Reference.push_back(ref);
  }
  Record(state, c);
}

void BM_Pop3FetchAndDelete50(benchmark::State& s) { Pop3Compare(s, "POP3 50 x 1 KB", 50, false); }
void BM_Pop3FetchAndDelete1000(benchmark::State& s) {
  Pop3Compare(s, "POP3 1,000 x 1 KB", 1000, false);
}
void BM_Pop3FetchAndDeleteOne5MB(benchmark::State& s) { Pop3Compare(s, "POP3 1 x 5 MB", 1, true); }
BENCHMARK(BM_Pop3FetchAndDelete50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);
BENCHMARK(BM_Pop3FetchAndDelete1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Pop3FetchAndDeleteOne5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- SMTP -----------------------------------------------------------------

constexpr int kSmtpMessages = 50;

// smtplib sending the same batch; ms from connect to the answer to QUIT, or -1.
double RunSmtplib(const TSmtpCapture& server) {
  const char* script =
      "import smtplib, sys, time\n"
      "port = int(sys.argv[1])\n"
      "def mail(i):\n"
      "    body = ''.join('RDS/FM monitor 98.50 MHz level -42 dBuV pilot ok rds ok l%d\\r\\n' % l\n"
      "                   for l in range(12))\n"
      "    return ('From: alarm@station.test\\r\\nTo: user%d@x.test\\r\\nSubject: RDS alarm "
      "%d\\r\\n'\n"
      "            'X-Mailer: smtplib\\r\\nMIME-Version: 1.0\\r\\n'\n"
      "            'Content-Type: text/plain; charset=windows-1252\\r\\n'\n"
      "            'Content-Transfer-Encoding: quoted-printable\\r\\n\\r\\n' % (i, i) + body)\n"
      "mails = [mail(i).encode('ascii') for i in range(50)]\n"
      "t = time.perf_counter()\n"
      "s = smtplib.SMTP('127.0.0.1', port, local_hostname='bench.test')\n"
      "s.login('mailer', 'pw')\n"
      "for i, m in enumerate(mails):\n"
      "    s.sendmail('alarm@station.test', ['user%d@x.test' % i], m)\n"
      "s.quit()\n"
      "print((time.perf_counter() - t) * 1000)\n";
  QProcess p;
  p.start("/usr/bin/python3", {"-c", script, QString::number(server.Port())});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    fprintf(stderr, "smtplib failed: %s\n", p.readAllStandardError().constData());
    return -1;
  }
  return p.readAllStandardOutput().trimmed().toDouble();
}

void BM_SmtpSend50(benchmark::State& state) {
  if (!TSmtpCapture::Available()) return state.SkipWithError("python3-aiosmtpd not installed");
  TSmtpCapture server("mailer", "pw");
  QString err;
  if (!server.Start(&err)) return state.SkipWithError(err.toStdString().c_str());
  TMailRig<TDevSMTP> rig(server.Port());
  int sent = 0;
  qsizetype traced = 0;
  BindTrafficTrace(*rig.Dev, traced);
  rig.Dev->SetOnSMTPCommand(TSMTPCommandEvent::Keyed(
      &traced, [&traced](TDevSMTP*, const QString& cmd, bool isResponse, TsmtpState st) {
        // As the server's SMTP channel: a time stamp, the state, the line.
        const QString stamp = QDateTime::currentDateTime().toString("[dd-MMM-yyyy hh:mm:ss.zzz] ");
        traced += (stamp + (isResponse ? "State Res:" : "State Req:") + SmtpStateText(st)).size();
        traced += (stamp + (isResponse ? "<<<" : ">>>") + cmd).size();
      }));
  rig.Dev->SetOnSMTPMessagesSent(TSMTPMessagesSentEvent::Keyed(
      &sent,
      [&](TDevSMTP*, const std::vector<TsmtpMSG*>& m) { sent = static_cast<int>(m.size()); }));
  rig.Dev->SetUser("mailer");
  rig.Dev->SetPass("pw");
  rig.Dev->SetHeloName("nv5200.test");
  rig.Dev->SetMailAgent("NV5200 Alarm Server");
  rig.Dev->SetSessionMessagesLimit(kSmtpMessages);
  TComparison c{"SMTP 50 x 1 KB", {}, {}};
  int total = 0;
  for (auto _ : state) {
    rig.Settle();
    for (int i = 0; i < kSmtpMessages; ++i) {
      auto m = std::make_unique<TsmtpMSG>();
      m->mID = i;
      m->hFrom = "alarm@station.test";
      m->hTo = QString("user%1@x.test").arg(i);
      m->hSubject = QString("RDS alarm %1").arg(i);
      m->Body = Ansi::Decode(AlarmMail(i)).replace("\n", "\r\n");
      rig.Dev->PushMessage(std::move(m));
    }
    sent = 0;
    QElapsedTimer t;
    t.start();
    rig.Connect();
    if (!rig.WaitEnded(30000) || sent != kSmtpMessages)
      return state.SkipWithError("our session did not send every message");
    c.Ours.push_back(t.nsecsElapsed() / 1e6);
    const double ref = RunSmtplib(server);
    if (ref < 0) return state.SkipWithError("smtplib did not send the batch");
    c.Reference.push_back(ref);
    total += 2 * kSmtpMessages;
  }
  if (!server.WaitMessages(total, std::chrono::milliseconds(10000)))
    return state.SkipWithError("the server did not store every message");
  Record(state, c);
}
BENCHMARK(BM_SmtpSend50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  MainThread::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Medians, and the best rounds of each side (less sensitive to other load).
  printf("\n%-18s %10s %10s %7s  %10s %10s %7s  %s\n", "session", "ours", "reference", "ratio",
         "best ours", "best ref", "ratio", "goal: ratio <= 2 (ms)");
  for (const TComparison& c : gComparisons) {
    const double ours = Median(c.Ours), ref = Median(c.Reference);
    const double ratio = ref > 0 ? ours / ref : 0;
    const double bestOurs = Best(c.Ours), bestRef = Best(c.Reference);
    const double bestRatio = bestRef > 0 ? bestOurs / bestRef : 0;
    printf("%-18s %10.1f %10.1f %7.2f  %10.1f %10.1f %7.2f  %s / %s (rounds %zu)\n", c.Name.c_str(),
           ours, ref, ratio, bestOurs, bestRef, bestRatio, ratio <= 2.0 ? "within" : "OUTSIDE",
           bestRatio <= 2.0 ? "within" : "OUTSIDE", c.Ours.size());
  }
  return 0;
}
