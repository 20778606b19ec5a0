#include "Dovecot.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <string>

#include "ChildProcess.h"

namespace {

const char* kDovecot = "/usr/sbin/dovecot";
const char* kPop3 = "/usr/lib/dovecot/pop3";
const char* kPop3Login = "/usr/lib/dovecot/pop3-login";

// A port that was free a moment ago (bound to port 0 and released).
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Connects to the port and checks that the first bytes start with `prefix`.
bool ProbeGreeting(uint16_t port, const char* prefix, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[64] = {};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 0 && std::string(buf, static_cast<size_t>(n)).rfind(prefix, 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool TDovecot::Available() {
  return QFileInfo(kDovecot).isExecutable() && QFileInfo(kPop3).isExecutable() &&
         QFileInfo(kPop3Login).isExecutable();
}

TDovecot::TDovecot() : FDir(QDir::tempPath() + "/nv5200-dovecot-XXXXXX") {
  FAsRoot = ::geteuid() == 0;
  if (FAsRoot) {
    // Dovecot refuses to run mail processes as root: mail belongs to nobody.
    const passwd* pw = ::getpwnam("nobody");
    FMailUid = pw ? pw->pw_uid : 65534;
    FMailGid = pw ? pw->pw_gid : 65534;
    // The mail processes (as nobody) must reach the homes inside the folder.
    QFile::setPermissions(FDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                           QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther);
  } else {
    FMailUid = ::getuid();
    FMailGid = ::getgid();
  }
}

TDovecot::~TDovecot() { Stop(); }

QString TDovecot::Home(const QString& user) const { return FDir.filePath("home/" + user); }

QString TDovecot::MailDir(const QString& user) const { return Home(user) + "/Maildir"; }

void TDovecot::OwnToMailUser(const QString& path) const {
  if (FAsRoot) {
    [[maybe_unused]] int rc = ::chown(QFile::encodeName(path).constData(), FMailUid, FMailGid);
  }
}

void TDovecot::AddUser(const QString& user, const QString& password) {
  FUsers << user;
  FPasswords << password;
  QStringList parts = {Home(user), Home(user) + "/Maildir", MailDir(user) + "/new",
                       MailDir(user) + "/cur", MailDir(user) + "/tmp"};
  for (const QString& p : parts) {
    QDir().mkpath(p);
    OwnToMailUser(p);
  }
  OwnToMailUser(FDir.filePath("home"));
}

bool TDovecot::WriteConfig(QString* error) {
  QFile pw(FDir.filePath("passwd"));
  if (!pw.open(QIODevice::WriteOnly)) {
    if (error) *error = "cannot write the passwd file";
    return false;
  }
  for (int i = 0; i < FUsers.size(); ++i)
    pw.write(QString("%1:{PLAIN}%2:%3:%4::%5\n")
                 .arg(FUsers[i], FPasswords[i])
                 .arg(FMailUid)
                 .arg(FMailGid)
                 .arg(Home(FUsers[i]))
                 .toUtf8());
  pw.close();

  QDir().mkpath(FDir.filePath("run"));
  QDir().mkpath(FDir.filePath("state"));
  QString d = FDir.path();
  QString conf =
      QString(
          "protocols = pop3\n"
          "listen = 127.0.0.1\n"
          "%3"
          "disable_plaintext_auth = no\n"
          "auth_failure_delay = 0\n"
          "base_dir = %1/run\n"
          "state_dir = %1/state\n"
          "log_path = %1/dovecot.log\n"
          "mail_location = maildir:~/Maildir\n"
          "first_valid_uid = 1\n"
          // Sessions follow each other faster than the per-user
          // connection count (10 by default) is brought down.
          "protocol pop3 {\n  mail_max_userip_connections = 1000\n}\n"
          "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN %1/passwd\n}\n"
          "userdb {\n  driver = passwd-file\n  args = %1/passwd\n}\n"
          "service pop3-login {\n"
          "  inet_listener pop3 {\n    address = 127.0.0.1\n    port = %2\n  }\n"
          "%4")
          .arg(d)
          .arg(FPort)
          .arg(FCert.isEmpty() ? QStringLiteral("ssl = no\n")
                               : QStringLiteral("ssl = yes\nssl_cert = <%1\n"
                                                "ssl_key = <%2\n")
                                     .arg(FCert, FKey))
          .arg(FCert.isEmpty() ? QString()
                               : QStringLiteral("  inet_listener pop3s {\n    address = "
                                                "127.0.0.1\n    port = %1\n    ssl = yes\n  }\n")
                                     .arg(FTlsPort));
  if (!FAsRoot) {
    // A plain user cannot switch users or chroot: run everything as that user.
    const passwd* me = ::getpwuid(::getuid());
    const group* gr = ::getgrgid(::getgid());
    QString name = me ? QString::fromLocal8Bit(me->pw_name) : QString::number(::getuid());
    QString groupName = gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(::getgid());
    conf += "  chroot =\n}\n";
    conf += "service anvil {\n  chroot =\n}\n";
    conf += QString("default_internal_user = %1\ndefault_login_user = %1\n").arg(name);
    conf += QString("default_internal_group = %1\n").arg(groupName);
  } else {
    conf += "}\n";
  }
  QFile f(FDir.filePath("dovecot.conf"));
  if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0) {
    if (error) *error = "cannot write dovecot.conf";
    return false;
  }
  return true;
}

bool TDovecot::Start(QString* error) {
  if (Running()) return true;
  QString why;
  // The free port can be taken by someone else before Dovecot binds it; a
  // second try with a new port settles that.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FPort = FreeLoopbackPort();
    FTlsPort = FCert.isEmpty() ? 0 : FreeLoopbackPort();
    if (FPort == 0 || (!FCert.isEmpty() && (FTlsPort == 0 || FTlsPort == FPort)) ||
        !WriteConfig(&why))
      break;
    FProc = std::make_unique<TChildProcess>();
    // A test program that dies without its destructors (a crash, a time-out
    // kill) must not leave the server running: the kernel tells the master
    // to stop when the thread that started it ends, and the harness lives
    // on the main thread.
    TChildProcess::TOptions options;
    options.StopWithParent = true;
    if (!FProc->Start(kDovecot, {"-F", "-c", FDir.filePath("dovecot.conf")}, options, &why)) {
      why = "dovecot did not start: " + why;
      FProc.reset();
      break;
    }
    if (WaitGreeting(std::chrono::milliseconds(5000))) return true;
    why = "dovecot did not greet on port " + QString::number(FPort) + ": " +
          QString::fromLocal8Bit(FProc->ReadAll()) + LogText();
    Stop();
  }
  if (error) *error = why;
  return false;
}

bool TDovecot::WaitGreeting(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ProbeGreeting(FPort, "+OK", std::chrono::milliseconds(500))) return true;
    // Also notices a server that gave up (bad configuration, port taken).
    if (FProc->WaitFinished(std::chrono::milliseconds(20))) return false;
  }
  return false;
}

void TDovecot::Stop() {
  if (!FProc) return;
  FProc->Stop(std::chrono::milliseconds(5000));
  FProc.reset();
}

bool TDovecot::Running() const { return FProc && FProc->Running(); }

int64_t TDovecot::Pid() const { return FProc ? FProc->Pid() : 0; }

QString TDovecot::Deliver(const QString& user, const QByteArray& text) {
  // Dovecot orders new mail by the time stamp in the file name: seconds, then
  // microseconds; a running count in the microseconds keeps delivery order.
  ++FDelivered;
  QString name = QString("1700000000.M%1P%2.nv5200")
                     .arg(FDelivered, 6, 10, QChar('0'))
                     .arg(QCoreApplication::applicationPid());
  QString tmp = MailDir(user) + "/tmp/" + name;
  QFile f(tmp);
  if (!f.open(QIODevice::WriteOnly)) return QString();
  f.write(text);
  f.close();
  OwnToMailUser(tmp);
  QFile::rename(tmp, MailDir(user) + "/new/" + name);
  return name;
}

QList<QByteArray> TDovecot::Messages(const QString& user) const {
  QStringList files;
  for (const char* sub : {"/new", "/cur"}) {
    QDir d(MailDir(user) + sub);
    for (const QFileInfo& fi : d.entryInfoList(QDir::Files)) files << fi.absoluteFilePath();
  }
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    return QFileInfo(a).fileName() < QFileInfo(b).fileName();
  });
  QList<QByteArray> out;
  for (const QString& p : files) {
    QFile f(p);
    if (f.open(QIODevice::ReadOnly)) out << f.readAll();
  }
  return out;
}

QString TDovecot::LogText() const {
  QFile f(FDir.filePath("dovecot.log"));
  return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}
