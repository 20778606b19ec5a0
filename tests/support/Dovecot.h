#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <memory>

class TChildProcess;

// A private Dovecot POP3 server on 127.0.0.1 for the mail tests: its own
// configuration, state and mailboxes in a temporary folder, a free port, a
// passwd-file with the users given, Maildir mailboxes that the test seeds.
// Started with `dovecot -F -c <conf>` (a plain fork, see TChildProcess) and
// stopped (SIGTERM, then SIGKILL) by Stop or the destructor. Main thread only.
class TDovecot {
public:
  // True when the dovecot binary with its POP3 part is installed.
  static bool Available();

  TDovecot();
  ~TDovecot();
  TDovecot(const TDovecot&) = delete;
  TDovecot& operator=(const TDovecot&) = delete;

  // Before Start: TLS with the certificate and key files given (PEM): STLS
  // offered on the plain port, and a second port (TlsPort) that speaks TLS
  // from the first byte.
  void EnableTls(const QString& certFile, const QString& keyFile) {
    FCert = certFile;
    FKey = keyFile;
  }
  uint16_t TlsPort() const { return FTlsPort; }

  // Users are declared before Start.
  void AddUser(const QString& user, const QString& password);
  // Starts the server and waits (bounded) until it greets. On failure returns
  // false and gives the reason (with the server's log) in *error.
  bool Start(QString* error = nullptr);
  void Stop();
  bool Running() const;
  // The server's master process while it runs, else 0.
  int64_t Pid() const;

  const char* Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return FPort; }

  // Delivers a message into the user's mailbox the way a mail server does
  // (written in Maildir/tmp, renamed into Maildir/new). Line ends are kept as
  // given; Dovecot hands out LF as CR LF. Messages are listed in the order
  // delivered. Returns the file name.
  QString Deliver(const QString& user, const QByteArray& text);
  // Messages still in the mailbox (new and cur), in delivery order.
  QList<QByteArray> Messages(const QString& user) const;
  int MessageCount(const QString& user) const { return static_cast<int>(Messages(user).size()); }

  QString LogText() const;
  QString Folder() const { return FDir.path(); }

private:
  QString Home(const QString& user) const;
  QString MailDir(const QString& user) const;
  bool WriteConfig(QString* error);
  bool WaitGreeting(std::chrono::milliseconds timeout);
  void OwnToMailUser(const QString& path) const;

  QTemporaryDir FDir;
  QStringList FUsers;
  QStringList FPasswords;
  std::unique_ptr<TChildProcess> FProc;
  uint16_t FPort = 0;
  uint16_t FTlsPort = 0;
  QString FCert;
  QString FKey;
  int FDelivered = 0;
  unsigned FMailUid = 0;
  unsigned FMailGid = 0;
  bool FAsRoot = false;
};
