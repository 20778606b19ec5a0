// The mail clients over TLS against real servers on loopback: Dovecot (POP3
// with STLS and POP3 over TLS from the first byte) and aiosmtpd (SMTP with
// STARTTLS and SMTP over TLS from the first byte), with certificates made at
// run time. The same batches as in clear must arrive byte for byte; a
// server that does not offer encryption, and a certificate for another
// host, must end the session before any login.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "MailRig.h"
#include "_conn/devPop3.h"
#include "_conn/devSMTP.h"
#include "server/util/AnsiCodec.h"
#include "support/Dovecot.h"
#include "support/ScriptedPeer.h"
#include "support/SmtpCapture.h"
#include "support/TestCert.h"

namespace {

// Certificates shared by every test of the program: one for 127.0.0.1 (the
// address the clients connect to) and one for another host name.
struct TCerts {
  // Holds the two certificate pairs on disk; as a function-local static (see Certs) it lives until
  // the program exits, so every suite can use the files.
  QTemporaryDir Dir;
  TTestCert Local;
  TTestCert Other;
  QString Error;
  bool Ok = false;
  // The calls short-circuit: if the first fails, the second never runs and Error keeps the first
  // failure. A false Ok fails every TLS test in SetUp rather than skipping it.
  TCerts() {
    Ok = TTestCert::Make(Dir.path(), "local", "IP:127.0.0.1", &Local, &Error) &&
         TTestCert::Make(Dir.path(), "other", "DNS:other.test", &Other, &Error);
  }
};

// Built on the first call only, so the certificates are made once and shared by the POP3 and SMTP
// suites.
const TCerts& Certs() {
  static TCerts certs;
  return certs;
}

// Fills the three fields the tests vary; the other TTlsOptions fields keep their defaults.
TTlsOptions Options(TTlsMode mode, bool verify, const QString& caFile) {
  TTlsOptions o;
  o.Mode = mode;
  o.Verify = verify;
  o.CaFile = caFile;
  return o;
}

// Collects the device's warnings.
template <class TDev>
QStringList* CollectWarnings(TMailRig<TDev>& rig, QStringList* into) {
  // The lambda captures the list's pointer, so the list has to stay alive as long as the device
  // can still raise a warning.
  rig.Dev->SetOnDeviceWarning(
      TDeviceWarningEvent::Keyed(into, [into](TCustomDevice*, const QString& w) { *into << w; }));
  return into;
}

// ---- POP3 against Dovecot ------------------------------------------------------

class DovecotTlsTest : public ::testing::Test {
protected:
  // Runs once per suite. When Dovecot or the certificates are missing, it returns with both
  // pointers null and Started false, and SetUp then skips or fails each test before any of them
  // touches the null servers. Start short-circuits: if Server fails, Plain is not started and
  // Error holds Server's reason.
  static void SetUpTestSuite() {
    if (!TDovecot::Available() || !Certs().Ok) return;
    Server = new TDovecot();
    Plain = new TDovecot();
    for (const char* u : {"stls", "pop3s", "noenc"}) {
      Server->AddUser(u, "pop-pw");
      Plain->AddUser(u, "pop-pw");
    }
    Server->EnableTls(Certs().Local.Cert, Certs().Local.Key);
    Started = Server->Start(&Error) && Plain->Start(&Error);
  }
  // Also reached when SetUpTestSuite returned early; deleting the null pointers then does nothing.
  static void TearDownTestSuite() {
    delete Server;
    delete Plain;
    Server = Plain = nullptr;
  }
  // The skip comes first, so a machine without Dovecot skips these tests, while certificate or
  // start failures are reported as failures.
  void SetUp() override {
    if (!TDovecot::Available()) GTEST_SKIP() << "dovecot-core/dovecot-pop3d not installed";
    ASSERT_TRUE(Certs().Ok) << Certs().Error.toStdString();
    ASSERT_TRUE(Started) << Error.toStdString();
  }

  // Shared by all tests of the suite. Each test uses its own user (stls, pop3s, noenc), so message
  // counts from one test do not leak into another.
  static TDovecot* Server;  // TLS: STLS on Port, TLS from the first byte on TlsPort
  static TDovecot* Plain;   // no TLS at all
  static bool Started;
  static QString Error;
};

TDovecot* DovecotTlsTest::Server = nullptr;
TDovecot* DovecotTlsTest::Plain = nullptr;
bool DovecotTlsTest::Started = false;
QString DovecotTlsTest::Error;

// Turns a mail as stored (LF lines) into the text the client is expected to hand over: CR LF lines
// decoded with Ansi::Decode. The third mail's 8-bit byte checks that decoding.
QString AsReceived(const QByteArray& stored) {
  QByteArray b = stored;
  b.replace("\n", "\r\n");
  return Ansi::Decode(b);
}

// Each case delivers the same three mails to its own user, then fetches and deletes them in one
// session.
TEST_F(DovecotTlsTest, FetchesTheSameMessagesOverStlsAndFromTheFirstByte) {
  const QList<QByteArray> mails = {
      "From: rx1@site.test\nSubject: RDS alarm\n\nCarrier lost 98.50\n",
      "From: rx2@site.test\nSubject: dots\n\n.\n..two\n.leading\nend\n",
      "From: rx3@site.test\nSubject: 8 bit\n\nStation M\xfcnchen, level = low\n",
  };
  struct Case {
    const char* user;
    TTlsMode mode;
  };
  // STLS upgrades on the plain Port, while implicit TLS needs TlsPort from the first byte.
  for (const Case& c : {Case{"stls", tlsStartTls}, Case{"pop3s", tlsImplicit}}) {
    SCOPED_TRACE(c.user);
    for (const QByteArray& m : mails) Server->Deliver(c.user, m);
    TMailRig<TDevPop3> rig(c.mode == tlsImplicit ? Server->TlsPort() : Server->Port());
    QStringList warnings;
    CollectWarnings(rig, &warnings);
    // Verification is on, and the CA file is the local certificate itself, so the chain is trusted
    // and the name matches 127.0.0.1.
    rig.Dev->SetTls(Options(c.mode, true, Certs().Local.Cert));
    std::vector<TPop3MSG> got;
    rig.Dev->SetOnNewMessage(
        TPOP3NewMessageEvent::Keyed(&got, [&](TDevPop3*, PPop3MSG m, bool& canDelete) {
          got.push_back(*m);
          // Allowing deletion is what empties the mailbox, as checked below with a count of 0.
          canDelete = true;
        }));
    rig.Dev->SetUser(c.user);
    rig.Dev->SetPass("pop-pw");
    rig.Connect();
    ASSERT_TRUE(rig.WaitSessionEnd(10000));
    ASSERT_EQ(got.size(), 3u) << warnings.join("; ").toStdString();
    // The comparison is against the stored bytes with only the line ends changed. The second
    // mail's lines ".", "..two" and ".leading" must therefore come back exactly as delivered, with
    // any dot stuffing on the wire undone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].msg, AsReceived(mails[i])) << i;
    EXPECT_EQ(Server->MessageCount(c.user), 0);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("; ").toStdString();
    // The server saw the login over TLS.
    const QString log = Server->LogText();
    EXPECT_TRUE(
        QRegularExpression(QString("Login: user=<%1>.*TLS").arg(c.user)).match(log).hasMatch())
        << log.toStdString();
    // The trace shows the protocol in clear, the password masked.
    const QByteArray out = rig.Outgoing();
    EXPECT_TRUE(out.contains(QByteArray("USER ") + c.user + "\r\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("PASS ********\r\n"));
    EXPECT_FALSE(out.contains("pop-pw"));
    // STLS is sent only in the StartTLS mode; with implicit TLS the session is encrypted before
    // any command.
    EXPECT_EQ(out.contains("STLS\r\n"), c.mode == tlsStartTls);
    QByteArray in;
    // The incoming trace events are joined, which shows the server's decrypted greeting and mail
    // text rather than ciphertext.
    for (const TTraceEvent& e : rig.Trace())
      if (e.Dir == ddIncoming) in += e.Bytes;
    EXPECT_TRUE(in.startsWith("+OK")) << in.left(40).toStdString();
    EXPECT_TRUE(in.contains("Carrier lost 98.50\r\n"));
  }
}

// Plain offers no STLS. Verification is on but no CA file is given, because the session must end
// before any handshake.
TEST_F(DovecotTlsTest, AServerWithoutStlsIsLeftBeforeTheLogin) {
  Plain->Deliver("noenc", "Subject: a\n\nx\n");
  TMailRig<TDevPop3> rig(Plain->Port());
  QStringList warnings;
  CollectWarnings(rig, &warnings);
  rig.Dev->SetTls(Options(tlsStartTls, true, QString()));
  int handed = 0;
  rig.Dev->SetOnNewMessage(
      TPOP3NewMessageEvent::Keyed(&handed, [&](TDevPop3*, PPop3MSG, bool&) { ++handed; }));
  rig.Dev->SetUser("noenc");
  rig.Dev->SetPass("pop-pw");
  rig.Connect();
  ASSERT_TRUE(rig.WaitSessionEnd(10000));
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(Plain->MessageCount("noenc"), 1);
  const QByteArray out = rig.Outgoing();
  // The only bytes sent are the upgrade request: no USER, no PASS.
  EXPECT_EQ(out, "STLS\r\n");
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].contains("does not offer encryption")) << warnings[0].toStdString();
  EXPECT_FALSE(Plain->LogText().contains("user=<noenc>")) << Plain->LogText().toStdString();
}

// ---- SMTP against aiosmtpd -------------------------------------------------------

class SmtpTlsTest : public ::testing::Test {
protected:
  // Only the aiosmtpd implementation is checked, since these tests configure TLS on the capture
  // server.
  void SetUp() override {
    QString why;
    if (!TSmtpCapture::Available(TSmtpImpl::Aiosmtpd, &why)) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(Certs().Ok) << Certs().Error.toStdString();
  }

  // A capture server: mode "" (no TLS), "starttls" or "implicit".
  std::unique_ptr<TSmtpCapture> Server(const QString& mode, const TTestCert& cert) {
    // The checks use EXPECT, since gtest ASSERT macros only work in functions returning void; a
    // server that failed to start is still returned, and the caller's later waits fail.
    auto s = std::make_unique<TSmtpCapture>("mailer", "smtp-pw");
    if (!mode.isEmpty()) s->SetTls(mode, cert.Cert, cert.Key);
    QString err;
    EXPECT_TRUE(s->Start(&err)) << err.toStdString();
    return s;
  }

  // Every rig sends its warnings to the fixture's single Warnings list, so a test that builds
  // several rigs clears it or expects it empty.
  std::unique_ptr<TMailRig<TDevSMTP>> Rig(uint16_t port, const TTlsOptions& tls) {
    auto rig = std::make_unique<TMailRig<TDevSMTP>>(port);
    CollectWarnings(*rig, &Warnings);
    rig->Dev->SetTls(tls);
    rig->Dev->SetUser("mailer");
    rig->Dev->SetPass("smtp-pw");
    rig->Dev->SetHeloName("nv5200.test");
    rig->Dev->SetMailAgent("NV5200 Alarm Server");
    rig->Dev->SetSessionMessagesLimit(10);
    return rig;
  }

  // The batch covers dot handling: a line of just ".", a leading-dot line, "..", an 8-bit
  // character and a 100-character run of x. The first message goes to two ';'-separated
  // recipients. Ids are 10, 11 and 12.
  static void PushBatch(TDevSMTP* dev) {
    const QStringList bodies = {
        QStringLiteral("Alarm on 98.50\r\n.\r\n.leading dot\r\nStation München, level = low\r\n") +
            QString(100, QChar('x')),
        QStringLiteral("Second alarm"),
        QStringLiteral("Third alarm\r\n..\r\nend"),
    };
    for (int i = 0; i < 3; ++i) {
      auto m = std::make_unique<TsmtpMSG>();
      m->mID = 10 + i;
      m->hFrom = "alarm@station.test";
      m->hTo = i == 0 ? "ops@x.test;boss@y.test" : QString("user%1@x.test").arg(i);
      m->hSubject = QString("RDS alarm %1").arg(i);
      m->Body = bodies[i];
      m->hID = QString("%1@nv5200.test").arg(i);
      dev->PushMessage(std::move(m));
    }
  }

  // A session's messages as captured, the Date lines (the only part that
  // depends on when it ran) left out.
  static QList<QByteArray> Captured(const TSmtpCapture& s) {
    // Each message becomes "from\nrecipients joined by ,\nlogin\n" followed by its content lines.
    // Splitting at '\n' keeps each line's '\r', so byte-level differences still show.
    QList<QByteArray> out;
    for (const TSmtpCapture::TCaptured& c : s.Messages()) {
      QByteArray text = c.MailFrom + "\n" + c.RcptTos.join(",") + "\n" + c.Login + "\n";
      for (const QByteArray& line : c.Content.split('\n'))
        if (!line.startsWith("Date: ")) text += line + "\n";
      out << text;
    }
    return out;
  }

  QStringList Warnings;
};

// The clear session is the reference; the STARTTLS and implicit sessions must produce captures
// equal to it.
TEST_F(SmtpTlsTest, SendsTheSameBatchOverStartTlsAndFromTheFirstByteAsInClear) {
  auto clear = Server("", Certs().Local);
  {
    auto rig = Rig(clear->Port(), TTlsOptions{});
    PushBatch(rig->Dev.get());
    rig->Connect();
    ASSERT_TRUE(rig->WaitSessionEnd(10000));
    ASSERT_TRUE(clear->WaitMessages(3));
  }
  const QList<QByteArray> expected = Captured(*clear);
  ASSERT_EQ(expected.size(), 3);
  for (const auto& [mode, tlsMode] :
       {std::pair{"starttls", tlsStartTls}, std::pair{"implicit", tlsImplicit}}) {
    SCOPED_TRACE(mode);
    auto server = Server(mode, Certs().Local);
    auto rig = Rig(server->Port(), Options(tlsMode, true, Certs().Local.Cert));
    PushBatch(rig->Dev.get());
    rig->Connect();
    ASSERT_TRUE(rig->WaitSessionEnd(10000));
    ASSERT_TRUE(server->WaitMessages(3)) << Warnings.join("; ").toStdString();
    EXPECT_EQ(Captured(*server), expected);
    // A count of 0 means every pushed message left the queue in the one session.
    EXPECT_EQ(rig->Dev->Count(), 0);
    EXPECT_EQ(server->AuthLog(), QStringList{"LOGIN mailer ok"});
    EXPECT_TRUE(Warnings.isEmpty()) << Warnings.join("; ").toStdString();
    // The trace: plain commands, the login masked, no ciphertext.
    const QByteArray out = rig->Outgoing();
    EXPECT_TRUE(out.startsWith("EHLO nv5200.test\r\n")) << out.left(60).toStdString();
    // With STARTTLS, EHLO is sent twice, before and after the upgrade; with implicit TLS it is
    // sent once.
    EXPECT_EQ(out.count("EHLO nv5200.test\r\n"), tlsMode == tlsStartTls ? 2 : 1);
    // AUTH LOGIN is followed by the two masked base64 lines for the user and the password.
    EXPECT_TRUE(out.contains("AUTH LOGIN\r\n********\r\n********\r\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("Subject: RDS alarm 2\r\n"));
    EXPECT_TRUE(out.endsWith("QUIT\r\n"));
  }
}

TEST_F(SmtpTlsTest, AServerWithoutStartTlsGetsNoLoginAndTheMessagesStay) {
  auto server = Server("", Certs().Local);
  auto rig = Rig(server->Port(), Options(tlsStartTls, true, Certs().Local.Cert));
  PushBatch(rig->Dev.get());
  rig->Connect();
  ASSERT_TRUE(rig->WaitSessionEnd(10000));
  EXPECT_EQ(server->MessageCount(), 0);
  EXPECT_TRUE(server->AuthLog().isEmpty());
  EXPECT_EQ(rig->Dev->Count(), 3);
  const QByteArray out = rig->Outgoing();
  EXPECT_FALSE(out.contains("AUTH")) << out.toStdString();
  EXPECT_FALSE(out.contains("STARTTLS"));
  // The base64 form is what AUTH LOGIN would put on the wire, so its absence shows the password
  // was never sent.
  EXPECT_FALSE(out.contains(QByteArray("smtp-pw").toBase64()));
  ASSERT_EQ(Warnings.size(), 1);
  EXPECT_TRUE(Warnings[0].contains("does not offer encryption")) << Warnings[0].toStdString();
}

TEST_F(SmtpTlsTest, ACertificateForAnotherHostIsRefusedUnlessVerificationIsOff) {
  struct Case {
    const char* name;
    TTlsMode mode;
    bool verify;
  };
  for (const Case& c : {Case{"implicit, verified", tlsImplicit, true},
                        Case{"starttls, verified", tlsStartTls, true},
                        Case{"implicit, not verified", tlsImplicit, false}}) {
    SCOPED_TRACE(c.name);
    // The fixture persists across loop iterations, so the previous case's warnings are dropped
    // here.
    Warnings.clear();
    // Other's certificate names other.test while the client connects to 127.0.0.1.
    auto server = Server(c.mode == tlsImplicit ? "implicit" : "starttls", Certs().Other);
    // The other host's certificate is even trusted: only the name is wrong.
    auto rig = Rig(server->Port(), Options(c.mode, c.verify, Certs().Other.Cert));
    PushBatch(rig->Dev.get());
    rig->Connect();
    ASSERT_TRUE(rig->WaitSessionEnd(10000));
    // When verified, the handshake is refused: a socket-error status is seen, no login is made and
    // the three messages stay queued. When not verified, all three are delivered, and one "not
    // checked" warning is raised.
    if (c.verify) {
      EXPECT_EQ(server->MessageCount(), 0);
      EXPECT_TRUE(server->AuthLog().isEmpty());
      EXPECT_EQ(rig->Dev->Count(), 3);
      ASSERT_EQ(Warnings.size(), 1);
      EXPECT_TRUE(Warnings[0].contains("certificate not accepted")) << Warnings[0].toStdString();
      EXPECT_TRUE(rig->SawStatus(stSocketError));
    } else {
      EXPECT_TRUE(server->WaitMessages(3));
      EXPECT_EQ(rig->Dev->Count(), 0);
      ASSERT_EQ(Warnings.size(), 1);
      EXPECT_TRUE(Warnings[0].contains("not checked")) << Warnings[0].toStdString();
    }
  }
}

// ---- injection before the encryption -------------------------------------------------

// Lines that arrive in clear right behind the yes to STLS / STARTTLS were put
// there by someone on the way, not the server: the session ends before the
// encryption and the login.
TEST(TlsInjectionTest, LinesBehindTheYesToTheUpgradeEndTheSession) {
  {
    // The "B:" step sends the answer and the injected line as one raw piece, so both arrive
    // together ahead of any handshake.
    TScriptedPeer peer(TScript{"S: +OK ready", "C: STLS", "B: +OK begin TLS\r\n+OK injected\r\n"});
    TMailRig<TDevPop3> rig(peer.Port());
    QStringList warnings;
    CollectWarnings(rig, &warnings);
    rig.Dev->SetTls(Options(tlsStartTls, true, QString()));
    rig.Dev->SetUser("u");
    rig.Dev->SetPass("pw");
    rig.Connect();
    ASSERT_TRUE(peer.WaitDone()) << peer.Report();
    ASSERT_TRUE(rig.WaitSessionEnd());
    EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
    EXPECT_EQ(rig.Outgoing(), "STLS\r\n");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("more than its answer to STLS")) << warnings[0].toStdString();
  }
  {
    // After the injected line, the script expects NOOP and QUIT in clear. No mismatches means the
    // client sent exactly these, and neither AUTH nor mail.
    TScriptedPeer peer(TScript{"S: 220 ready", "C: EHLO t.test", "S: 250-x", "S: 250 STARTTLS",
                               "C: STARTTLS", "B: 220 go ahead\r\n250 AUTH LOGIN\r\n", "C: NOOP",
                               "S: 250 ok", "C: QUIT", "S: 221 bye", "CLOSE"});
    TMailRig<TDevSMTP> rig(peer.Port());
    QStringList warnings;
    CollectWarnings(rig, &warnings);
    rig.Dev->SetTls(Options(tlsStartTls, true, QString()));
    rig.Dev->SetUser("u");
    rig.Dev->SetPass("pw");
    rig.Dev->SetHeloName("t.test");
    rig.Dev->SetSessionMessagesLimit(5);
    auto m = std::make_unique<TsmtpMSG>();
    m->hFrom = "a@b.test";
    m->hTo = "c@d.test";
    rig.Dev->PushMessage(std::move(m));
    rig.Connect();
    ASSERT_TRUE(peer.WaitDone()) << peer.Report();
    ASSERT_TRUE(rig.WaitSessionEnd());
    EXPECT_TRUE(peer.Mismatches().empty()) << peer.Report();
    // The one message stays queued, because the session ended before MAIL.
    EXPECT_EQ(rig.Dev->Count(), 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("more than its answer to STARTTLS"))
        << warnings[0].toStdString();
  }
}

}  // namespace
