// The test peers themselves: a scripted peer that misjudged a dialogue, or a
// real server that silently did not start, would make every mail test lie.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/util/MainThread.h"
#include "support/ChildProcess.h"
#include "support/Dovecot.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpCapture.h"
#include "support/TempDir.h"

namespace {

// A blocking line client with bounded waits, standing in for a device.
class TLineClient {
public:
  explicit TLineClient(uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TLineClient() { Close(); }
  bool Connected() const { return FConnected; }
  void Send(const std::string& line) {
    std::string b = line + "\r\n";
    [[maybe_unused]] ssize_t n = ::send(FFd, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // Next CR LF line; "<closed>" or "<timeout>" otherwise.
  std::string Line(int timeoutMs = 5000) {
    for (;;) {
      size_t pos = FBuf.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = FBuf.substr(0, pos);
        FBuf.erase(0, pos + 2);
        return l;
      }
      pollfd p{FFd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return "<timeout>";
      char c[4096];
      ssize_t n = ::recv(FFd, c, sizeof c, 0);
      if (n <= 0) return "<closed>";
      FBuf.append(c, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

private:
  int FFd = -1;
  bool FConnected = false;
  std::string FBuf;
};

TEST(ScriptedPeerTest, PlaysAndJudgesAScenario) {
  struct TCase {
    const char* name;
    std::string clientLine;
    bool expectMismatch;
  };
  const TCase cases[] = {
      {"exact line", "USER bob", false},
      {"other line", "USER eve", true},
      {"regex line", "PASS 123", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool regex = std::string(c.name) == "regex line";
    TScriptedPeer peer(
        {"S: +OK hi", regex ? "C~ PASS \\d+" : "C: USER bob", "B: +O", "B: K\\r\\n", "CLOSE"});
    TLineClient client(peer.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Line(), "+OK hi");
    client.Send(c.clientLine);
    EXPECT_EQ(client.Line(), "+OK");  // two raw pieces make one line
    EXPECT_EQ(client.Line(), "<closed>");
    ASSERT_TRUE(peer.WaitDone());
    EXPECT_EQ(!peer.Mismatches().empty(), c.expectMismatch) << peer.Report();
    EXPECT_FALSE(peer.ClosedByClient(0));
  }
}

TEST(ScriptedPeerTest, ReportsExtraLinesAndMissingOnes) {
  // A client that sends one line too many, then one that stops too early.
  TScriptedPeer peer(std::vector<TScript>{{"S: 220 hi", "C: EHLO x"}, {"S: 220 hi", "C: EHLO x"}});
  {
    TLineClient c1(peer.Port());
    EXPECT_EQ(c1.Line(), "220 hi");
    c1.Send("EHLO x");
    c1.Send("NOOP");
    ASSERT_TRUE(peer.WaitReceived(0, 2));
  }
  {
    TLineClient c2(peer.Port());
    EXPECT_EQ(c2.Line(), "220 hi");
  }
  ASSERT_TRUE(peer.WaitDone());
  auto m = peer.Mismatches();
  ASSERT_EQ(m.size(), 2u) << peer.Report();
  EXPECT_NE(m[0].find("unexpected line 'NOOP'"), std::string::npos) << m[0];
  EXPECT_NE(m[1].find("expected 'EHLO x', the client closed"), std::string::npos) << m[1];
  EXPECT_TRUE(peer.ClosedByClient(0));
  EXPECT_TRUE(peer.ClosedByClient(1));
}

TEST(ScriptedPeerTest, StallRecordsWithoutAnswering) {
  TScriptedPeer peer({"S: +OK", "C: USER a", "STALL"});
  TLineClient c(peer.Port());
  EXPECT_EQ(c.Line(), "+OK");
  c.Send("USER a");
  c.Send("PASS b");
  EXPECT_EQ(c.Line(100), "<timeout>");
  ASSERT_TRUE(peer.WaitReceived(0, 2));
  c.Close();
  ASSERT_TRUE(peer.WaitDone());
  EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
  EXPECT_EQ(peer.Received(0), (std::vector<std::string>{"USER a", "PASS b"}));
}

TEST(DovecotHarnessTest, ServesAndDeletesSeededMail) {
  if (!TDovecot::Available()) GTEST_SKIP() << "dovecot with POP3 is not installed";
  TDovecot dc;
  dc.AddUser("alarm", "s3cret");
  dc.Deliver("alarm", "Subject: one\n\nfirst\n");
  dc.Deliver("alarm", "Subject: two\n\n.dot\n");
  QString err;
  ASSERT_TRUE(dc.Start(&err)) << err.toStdString();
  TLineClient c(dc.Port());
  EXPECT_EQ(c.Line().substr(0, 3), "+OK");
  c.Send("USER alarm");
  EXPECT_EQ(c.Line().substr(0, 3), "+OK");
  c.Send("PASS s3cret");
  EXPECT_EQ(c.Line().substr(0, 3), "+OK");
  c.Send("RETR 2");
  EXPECT_EQ(c.Line().substr(0, 3), "+OK");
  EXPECT_EQ(c.Line(), "Subject: two");
  EXPECT_EQ(c.Line(), "");
  EXPECT_EQ(c.Line(), "..dot");  // the server stuffs the dot
  EXPECT_EQ(c.Line(), ".");
  c.Send("DELE 1");
  EXPECT_EQ(c.Line().substr(0, 3), "+OK");
  c.Send("QUIT");
  EXPECT_EQ(c.Line().substr(0, 3), "+OK");
  EXPECT_EQ(c.Line(), "<closed>");
  ASSERT_EQ(dc.MessageCount("alarm"), 1);
  EXPECT_TRUE(dc.Messages("alarm")[0].startsWith("Subject: two"));
}

TEST(SmtpCaptureHarnessTest, DemandsLoginAndCapturesEnvelopeAndData) {
  if (!TSmtpCapture::Available()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  TSmtpCapture cap("mailer", "pw");
  QString err;
  ASSERT_TRUE(cap.Start(&err)) << err.toStdString();
  TLineClient c(cap.Port());
  EXPECT_EQ(c.Line().substr(0, 4), "220 ");
  c.Send("EHLO tester");
  std::string l;
  bool loginAnnounced = false;
  do {
    l = c.Line();
    loginAnnounced |= l.find("AUTH") != std::string::npos && l.find("LOGIN") != std::string::npos;
  } while (l.size() > 3 && l[3] == '-');
  EXPECT_TRUE(loginAnnounced);
  c.Send("MAIL FROM:<a@x>");
  EXPECT_EQ(c.Line().substr(0, 3), "530");  // no mail before login
  c.Send("AUTH LOGIN");
  EXPECT_EQ(c.Line().substr(0, 3), "334");
  c.Send("bWFpbGVy");  // "mailer"
  EXPECT_EQ(c.Line().substr(0, 3), "334");
  c.Send("cHc=");  // "pw"
  EXPECT_EQ(c.Line().substr(0, 3), "235");
  c.Send("MAIL FROM:<a@x>");
  EXPECT_EQ(c.Line().substr(0, 3), "250");
  c.Send("RCPT TO:<b@y>");
  EXPECT_EQ(c.Line().substr(0, 3), "250");
  c.Send("DATA");
  EXPECT_EQ(c.Line().substr(0, 3), "354");
  c.Send("Subject: s");
  c.Send("");
  c.Send("..lead");
  c.Send(".");
  EXPECT_EQ(c.Line().substr(0, 3), "250");
  c.Send("QUIT");
  EXPECT_EQ(c.Line().substr(0, 3), "221");
  ASSERT_TRUE(cap.WaitMessages(1));
  auto m = cap.Messages();
  ASSERT_EQ(m.size(), 1);
  EXPECT_EQ(m[0].MailFrom, "a@x");
  EXPECT_EQ(m[0].RcptTos, QList<QByteArray>{"b@y"});
  EXPECT_EQ(m[0].Login, "mailer");
  EXPECT_EQ(m[0].Content, "Subject: s\r\n\r\n.lead\r\n");
  EXPECT_EQ(cap.AuthLog(), QStringList{"LOGIN mailer ok"});
}

// What the end-to-end tests lean on, the same in both implementations: a
// server that hangs after the data of its first message to a "hold"
// address, and one that is down for a while and comes back on its port.
class SmtpCaptureBehaviour : public ::testing::TestWithParam<TSmtpImpl> {};

TEST_P(SmtpCaptureBehaviour, HoldsItsFirstMessageToAHoldAddressAndComesBackOnItsPort) {
  QString why;
  if (!TSmtpCapture::Available(GetParam(), &why)) GTEST_SKIP() << why.toStdString();
  TSmtpCapture cap("mailer", "pw", GetParam());
  ASSERT_TRUE(cap.Start(&why)) << why.toStdString();
  // One message; the answer to its end of data.
  const auto send = [&](const std::string& rcpt) {
    TLineClient c(cap.Port());
    for (std::string l = c.Line(); l.size() > 3 && l[3] == '-';) l = c.Line();
    c.Send("EHLO tester");
    for (std::string l = c.Line(); l.size() > 3 && l[3] == '-';) l = c.Line();
    for (const char* line : {"AUTH LOGIN", "bWFpbGVy", "cHc=", "MAIL FROM:<a@x>"}) {
      c.Send(line);
      c.Line();
    }
    c.Send("RCPT TO:<" + rcpt + ">");
    c.Line();
    c.Send("DATA");
    c.Line();
    for (const char* line : {"Subject: s", "", "text", "."}) c.Send(line);
    return c.Line(500).substr(0, 3);
  };
  EXPECT_EQ(send("hold-a@y"), "<ti");
  EXPECT_EQ(cap.HeldCount(), 1);
  EXPECT_EQ(send("hold-a@y"), "250");  // only the first one is held
  const uint16_t port = cap.Port();
  cap.Stop();
  ASSERT_TRUE(cap.Restart(&why)) << why.toStdString();
  EXPECT_EQ(cap.Port(), port);
  EXPECT_EQ(send("b@y"), "250");
  ASSERT_TRUE(cap.WaitMessages(2));
  const auto got = cap.Messages();
  ASSERT_EQ(got.size(), 2);  // the earlier message is still listed, the new one after it
  EXPECT_EQ(got[0].RcptTos, QList<QByteArray>{"hold-a@y"});
  EXPECT_EQ(got[1].RcptTos, QList<QByteArray>{"b@y"});
}

INSTANTIATE_TEST_SUITE_P(Impl, SmtpCaptureBehaviour,
                         ::testing::Values(TSmtpImpl::Aiosmtpd, TSmtpImpl::NodeSmtpServer),
                         [](const auto& info) {
                           return info.param == TSmtpImpl::Aiosmtpd ? "aiosmtpd" : "node";
                         });

const char kHolderEnv[] = "NV5200_MAIL_SERVERS_HOLDER";

// Gone, or a zombie its new parent has not reaped yet.
bool ProcessGone(int64_t pid) {
  QFile f(QString("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return true;
  QByteArray stat = f.readAll();
  qsizetype paren = stat.lastIndexOf(')');
  return paren < 0 || stat.mid(paren + 2, 1) == "Z";
}

bool PortRefuses(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

// The child: starts both servers, says which they are, and waits to be
// killed (or for its input to end).
TEST(MailServersHolder, StartsBothServersAndWaits) {
  if (!getenv(kHolderEnv)) GTEST_SKIP() << "runs only as the child of MailServersStop";
  TDovecot dc;
  dc.AddUser("alarm", "pw");
  QString err;
  ASSERT_TRUE(dc.Start(&err)) << err.toStdString();
  TSmtpCapture cap("mailer", "pw");
  ASSERT_TRUE(cap.Start(&err)) << err.toStdString();
  printf("\nREADY %lld %u %lld %u\n", static_cast<long long>(dc.Pid()), dc.Port(),
         static_cast<long long>(cap.Pid()), cap.Port());
  fflush(stdout);
  char buf[16];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

TEST(MailServersStop, NoServerOutlivesAKilledTestProgram) {
  // A test program cut off by a time-out or a crash runs no destructor; its
  // servers must still go, or they pile up on the machine with their ports.
  if (!TDovecot::Available() || !TSmtpCapture::Available())
    GTEST_SKIP() << "dovecot or python3-aiosmtpd is not installed";
  TTempDir tmp;
  // The child's server folders go in here, so that they go with the test; as
  // root the mail processes (nobody) must be able to pass through.
  QFile::setPermissions(tmp.Path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                        QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                        QFileDevice::ExeOther);
  TChildProcess child;
  TChildProcess::TOptions options;
  options.StdinPipe = true;  // held open: the child waits for its end
  options.Environment = {QString(kHolderEnv) + "=1", "TMPDIR=" + tmp.Path()};
  QString error;
  ASSERT_TRUE(child.Start(QCoreApplication::applicationFilePath(),
                          {"--gtest_filter=MailServersHolder.StartsBothServersAndWaits"}, options,
                          &error))
      << error.toStdString();
  QByteArray out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!out.contains("READY") && std::chrono::steady_clock::now() < deadline) {
    const bool ready = child.WaitReadyRead(std::chrono::milliseconds(100));
    out += child.ReadAll();
    if (!ready && child.WaitFinished(std::chrono::milliseconds(100))) break;
  }
  out += child.ReadAll();
  qsizetype at = out.indexOf("\nREADY ");
  ASSERT_GE(at, 0) << out.toStdString();
  QList<QByteArray> f = out.mid(at + 7).split('\n').first().trimmed().split(' ');
  ASSERT_EQ(f.size(), 4) << out.toStdString();
  const int64_t dovecotPid = f[0].toLongLong(), capturePid = f[2].toLongLong();
  const uint16_t dovecotPort = static_cast<uint16_t>(f[1].toUInt());
  const uint16_t capturePort = static_cast<uint16_t>(f[3].toUInt());
  ASSERT_GT(dovecotPid, 0);
  ASSERT_GT(capturePid, 0);
  // (No probe of the ports here: a login process still starting when the
  // master stops holds Dovecot up for seconds. Start has seen both serve.)

  const int64_t childPid = child.Pid();
  ASSERT_GT(childPid, 0) << "the child ended by itself";
  ::kill(static_cast<pid_t>(childPid), SIGKILL);
  ASSERT_TRUE(child.WaitFinished(std::chrono::seconds(10)));
  const bool stopped = MainThread::WaitUntil(
      [&] {
        return ProcessGone(dovecotPid) && ProcessGone(capturePid) && PortRefuses(dovecotPort) &&
               PortRefuses(capturePort);
      },
      std::chrono::milliseconds(15000));
  EXPECT_TRUE(stopped) << "dovecot " << (ProcessGone(dovecotPid) ? "gone" : "still running")
                       << ", capture server "
                       << (ProcessGone(capturePid) ? "gone" : "still running");
  // Whatever this test finds left over it ends itself, so that not even a
  // failing run leaves a server behind.
  for (int64_t pid : {dovecotPid, capturePid})
    if (!ProcessGone(pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  MainThread::WaitUntil([&] { return ProcessGone(dovecotPid) && ProcessGone(capturePid); },
                        std::chrono::milliseconds(5000));
}

}  // namespace
