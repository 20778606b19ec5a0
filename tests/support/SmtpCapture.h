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

// An SMTP server on 127.0.0.1 for the mail tests: aiosmtpd (run by
// /usr/bin/python3, script smtp_capture.py beside this file) with mandatory
// login (AUTH LOGIN or PLAIN) and no TLS, writing every accepted message and
// its envelope into a private folder. Started with a plain fork (see
// TChildProcess). Main thread only.
class TSmtpCapture {
public:
  struct TCaptured {
    QByteArray MailFrom;
    QList<QByteArray> RcptTos;
    QByteArray Login;
    QByteArray Content;  // the data as received, dot-stuffing removed
  };

  // True when /usr/bin/python3 can import aiosmtpd (checked once).
  static bool Available();

  TSmtpCapture(const QString& user, const QString& password);
  ~TSmtpCapture();
  TSmtpCapture(const TSmtpCapture&) = delete;
  TSmtpCapture& operator=(const TSmtpCapture&) = delete;

  bool Start(QString* error = nullptr);
  void Stop();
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

private:
  QTemporaryDir FDir;
  QString FUser;
  QString FPassword;
  std::unique_ptr<TChildProcess> FProc;
  uint16_t FPort = 0;
};
