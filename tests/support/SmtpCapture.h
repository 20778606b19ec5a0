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

// Which SMTP server implementation a capture runs.
enum class TSmtpImpl {
  Aiosmtpd,       // Python's aiosmtpd, script smtp_capture.py
  NodeSmtpServer  // the npm smtp-server package under node, script smtp_capture.js
};

// An SMTP server on 127.0.0.1 for the mail tests: aiosmtpd (run by
// /usr/bin/python3, script smtp_capture.py beside this file) or the npm
// smtp-server package (node, smtp_capture.js; installed on first use by
// scripts/npm-test-deps.sh into <build>/npm) with mandatory login (AUTH LOGIN
// or PLAIN) and no TLS, writing every accepted message and its envelope into
// a private folder; started with a plain fork (see TChildProcess). Both refuse recipients starting
// with "refuse" (550), drop the link once instead of answering the end of data of a message with
// the line "X-Test: drop-once", hold the first message to a recipient starting with "hold"
// without ever answering it, and count QUIT commands. Main thread only.
class TSmtpCapture {
public:
  struct TCaptured {
    QByteArray MailFrom;
    QList<QByteArray> RcptTos;
    QByteArray Login;
    QByteArray Content;  // the data as received, dot-stuffing removed
  };

  // True when the implementation can run (checked once per kind; the npm
  // package is installed here when missing). Otherwise *why says what is missing.
  static bool Available(TSmtpImpl impl = TSmtpImpl::Aiosmtpd, QString* why = nullptr);
  static const char* ImplName(TSmtpImpl impl);

  TSmtpCapture(const QString& user, const QString& password, TSmtpImpl impl = TSmtpImpl::Aiosmtpd);
  ~TSmtpCapture();
  TSmtpCapture(const TSmtpCapture&) = delete;
  TSmtpCapture& operator=(const TSmtpCapture&) = delete;

  // Before Start (aiosmtpd only): TLS with the certificate and key files
  // given, "starttls" (required before anything else, login only after it)
  // or "implicit" (from the first byte).
  void SetTls(const QString& mode, const QString& certFile, const QString& keyFile) {
    FTlsArgs = {mode, certFile, keyFile};
  }

  bool Start(QString* error = nullptr);
  void Stop();
  // Starts the server again on the port of its last run (a server that was
  // down for a while); the messages accepted before stay listed.
  bool Restart(QString* error = nullptr);
  // The server process while it runs, else 0.
  int64_t Pid() const;

  const char* Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return FPort; }

  // Messages accepted so far, in the order received.
  QList<TCaptured> Messages() const;
  int MessageCount() const;
  // Waits (bounded real time, serving hand-overs on the main thread) until at
  // least n messages were accepted.
  bool WaitMessages(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // One line per login attempt: "<mechanism> <user> ok|fail".
  QStringList AuthLog() const;
  // QUIT commands the server received.
  int QuitCount() const;
  // Messages held without an answer (at most one per server run).
  int HeldCount() const;
  QString Folder() const { return FDir.path(); }

private:
  QTemporaryDir FDir;
  QString FUser;
  QString FPassword;
  TSmtpImpl FImpl;
  std::unique_ptr<TChildProcess> FProc;
  uint16_t FPort = 0;
  uint16_t FWantedPort = 0;  // 0: any free port
  uint16_t FLastPort = 0;    // of the last run
  QStringList FTlsArgs;
};
