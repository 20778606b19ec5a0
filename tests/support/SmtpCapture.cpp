#include "SmtpCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include "ChildProcess.h"
#include "server/util/MainThread.h"

namespace {

const char* kPython = "/usr/bin/python3";

// The script sits beside this file (also when a benchmark compiles it in).
QString ScriptPath() {
#ifdef NV5200_SOURCE_DIR
  return QString(NV5200_SOURCE_DIR) + "/tests/support/smtp_capture.py";
#else
  return QFileInfo(QString::fromUtf8(__FILE__)).absolutePath() + "/smtp_capture.py";
#endif
}

QByteArray Latin1(const QJsonValue& v) { return v.toString().toLatin1(); }

}  // namespace

bool TSmtpCapture::Available() {
  static const bool available = [] {
    if (!QFileInfo(kPython).isExecutable() || !QFileInfo::exists(ScriptPath())) return false;
    TChildProcess p;
    return p.Start(kPython, {"-c", "import aiosmtpd.controller"}, {}) &&
           p.WaitFinished(std::chrono::seconds(10)) && p.ExitCode() == 0;
  }();
  return available;
}

TSmtpCapture::TSmtpCapture(const QString& user, const QString& password)
    : FDir(QDir::tempPath() + "/nv5200-smtp-XXXXXX"), FUser(user), FPassword(password) {}

TSmtpCapture::~TSmtpCapture() { Stop(); }

bool TSmtpCapture::Start(QString* error) {
  if (FProc) return true;
  FProc = std::make_unique<TChildProcess>();
  // The script runs until its standard input closes, so it cannot outlive us.
  TChildProcess::TOptions options;
  options.StdinPipe = true;
  options.StderrFile = FDir.filePath("stderr.txt");
  QString why;
  if (!FProc->Start(kPython, {ScriptPath(), FDir.path(), FUser, FPassword}, options, &why)) {
    why = "python did not start: " + why;
  } else {
    QByteArray out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!out.contains('\n') && std::chrono::steady_clock::now() < deadline && FProc->Running())
      if (FProc->WaitReadyRead(std::chrono::milliseconds(200))) out += FProc->ReadAll();
    out += FProc->ReadAll();
    if (out.startsWith("READY ")) {
      FPort = static_cast<uint16_t>(out.mid(6).trimmed().toUInt());
      if (FPort != 0) return true;
    }
    QFile err(options.StderrFile);
    why = "capture server not ready: " + QString::fromLocal8Bit(out) +
          (err.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(err.readAll()) : QString());
  }
  if (error) *error = why;
  Stop();
  return false;
}

void TSmtpCapture::Stop() {
  if (!FProc) return;
  if (FProc->Running()) {
    FProc->CloseStdin();
    if (!FProc->WaitFinished(std::chrono::milliseconds(5000)))
      FProc->Stop(std::chrono::milliseconds(0));
  }
  FProc.reset();
  FPort = 0;
}

int64_t TSmtpCapture::Pid() const { return FProc ? FProc->Pid() : 0; }

QList<TSmtpCapture::TCaptured> TSmtpCapture::Messages() const {
  QList<TCaptured> out;
  QDir d(FDir.path());
  // The envelope file is written last, so it marks a complete message.
  for (const QString& env : d.entryList({"*.json"}, QDir::Files, QDir::Name)) {
    QFile ef(d.filePath(env));
    QFile cf(d.filePath(QFileInfo(env).completeBaseName() + ".eml"));
    if (!ef.open(QIODevice::ReadOnly) || !cf.open(QIODevice::ReadOnly)) continue;
    QJsonObject o = QJsonDocument::fromJson(ef.readAll()).object();
    TCaptured c;
    c.MailFrom = Latin1(o["mail_from"]);
    for (const QJsonValue& r : o["rcpt_tos"].toArray()) c.RcptTos << Latin1(r);
    c.Login = Latin1(o["login"]);
    c.Content = cf.readAll();
    out << c;
  }
  return out;
}

int TSmtpCapture::MessageCount() const {
  return static_cast<int>(QDir(FDir.path()).entryList({"*.json"}, QDir::Files).size());
}

bool TSmtpCapture::WaitMessages(int n, std::chrono::milliseconds timeout) {
  auto enough = [this, n] { return MessageCount() >= n; };
  if (MainThread::IsMainThread()) {
    // The folder is polled; WaitUntil re-checks at least every 50 ms.
    return MainThread::WaitUntil(enough, timeout);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!enough() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return enough();
}

QStringList TSmtpCapture::AuthLog() const {
  QFile f(FDir.filePath("auth.log"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
}
