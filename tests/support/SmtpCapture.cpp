/*
 * Runs an external SMTP capture server as a child process: a Python aiosmtpd script or a node
 * smtp-server script from the support folder. The server stores what it receives in a private
 * temporary folder. Available checks once per program whether each implementation can run,
 * installing the npm package on first need. Start launches the script and waits for "READY <port>"
 * on its stdout. Stop closes the child's stdin and keeps the port, so Restart can ask for it
 * again. Messages, counts and logs are read straight from the folder's files.
 */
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

// The scripts sit beside this file (also when a benchmark compiles it in).
QString SupportDir() {
#ifdef NV5200_SOURCE_DIR
  return QString(NV5200_SOURCE_DIR) + "/tests/support";
#else
  return QFileInfo(QString::fromUtf8(__FILE__)).absolutePath();
#endif
}

// Defaults to the Python script, the one Available checks for.
QString ScriptPath(TSmtpImpl impl = TSmtpImpl::Aiosmtpd) {
  return SupportDir() + (impl == TSmtpImpl::Aiosmtpd ? "/smtp_capture.py" : "/smtp_capture.js");
}

// Where scripts/npm-test-deps.sh puts the npm packages: <build>/npm, or
// NV5200_NPM_DIR when set.
QString NpmDir() {
  // An empty variable counts as unset.
  const QByteArray env = qgetenv("NV5200_NPM_DIR");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
#ifdef NV5200_BINARY_DIR
  return QString(NV5200_BINARY_DIR) + "/npm";
#else
  return SupportDir() + "/../../build/npm";
#endif
}

QString NodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (QFileInfo(p).isExecutable()) return p;
  return QString();
}

bool NodeModulePresent() {
  return QFileInfo::exists(NpmDir() + "/node_modules/smtp-server/package.json");
}

// Turns each char into one byte.
QByteArray Latin1(const QJsonValue& v) { return v.toString().toLatin1(); }

}  // namespace

const char* TSmtpCapture::ImplName(TSmtpImpl impl) {
  return impl == TSmtpImpl::Aiosmtpd ? "aiosmtpd" : "npm smtp-server";
}

bool TSmtpCapture::Available(TSmtpImpl impl, QString* why) {
  // Both statics are set on the first call, whichever impl is asked for, so that call may also run
  // the npm install; later calls reuse the stored reasons. An empty reason means available.
  static const QString aiosmtpd = [] {
    if (!QFileInfo(kPython).isExecutable() || !QFileInfo::exists(ScriptPath()))
      return QStringLiteral("python3-aiosmtpd is not installed");
    TChildProcess p;
    // Importing the module checks the package itself, not just the interpreter, within 10 seconds.
    const bool ok = p.Start(kPython, {"-c", "import aiosmtpd.controller"}, {}) &&
                    p.WaitFinished(std::chrono::seconds(10)) && p.ExitCode() == 0;
    return ok ? QString() : QStringLiteral("python3-aiosmtpd is not installed");
  }();
  static const QString node = [] {
    if (NodePath().isEmpty()) return QStringLiteral("node is not installed (package nodejs)");
    if (!NodeModulePresent()) {
      // Installed on first use, into the build folder (never the sources).
      TChildProcess p;
      QByteArray raw;
      bool finished =
          p.Start("/bin/bash", {SupportDir() + "/../../scripts/npm-test-deps.sh", NpmDir()}, {});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      // Reads output while the install runs, for at most 5 minutes. The output goes into the
      // reason text on failure.
      while (finished && p.Running() && std::chrono::steady_clock::now() < deadline)
        if (p.WaitReadyRead(std::chrono::milliseconds(200))) raw += p.ReadAll();
      raw += p.ReadAll();
      finished = finished && p.WaitFinished(std::chrono::seconds(1));
      const QString out = QString::fromLocal8Bit(raw).trimmed();
      if (!finished || !NodeModulePresent())
        return QStringLiteral("the npm package smtp-server could not be installed into %1: %2")
            .arg(NpmDir(), out);
    }
    return QString();
  }();
  // Points into one of the two statics, which outlive this call.
  const QString& reason = impl == TSmtpImpl::Aiosmtpd ? aiosmtpd : node;
  if (why) *why = reason;
  return reason.isEmpty();
}

TSmtpCapture::TSmtpCapture(const QString& user, const QString& password, TSmtpImpl impl)
    : FDir(QDir::tempPath() + "/nv5200-smtp-XXXXXX"),
      FUser(user),
      FPassword(password),
      FImpl(impl) {}

TSmtpCapture::~TSmtpCapture() { Stop(); }

bool TSmtpCapture::Start(QString* error) {
  // Returns true while a child object exists, without checking that it still runs.
  if (FProc) return true;
  FProc = std::make_unique<TChildProcess>();
  // The script runs until its standard input closes, so it cannot outlive us.
  TChildProcess::TOptions options;
  options.StdinPipe = true;
  options.StderrFile = FDir.filePath("stderr.txt");
  // node finds the package through NODE_PATH, set for the child alone.
  const QString program = FImpl == TSmtpImpl::Aiosmtpd ? kPython : QStringLiteral("/usr/bin/env");
  QStringList args{ScriptPath(FImpl), FDir.path(), FUser, FPassword};
  // The port is a positional argument, sent when a fixed port is wanted or TLS arguments follow; 0
  // asks for any port.
  if (FWantedPort != 0 || !FTlsArgs.isEmpty()) args << QString::number(FWantedPort);
  // TLS arguments are passed only to the Python script.
  if (FImpl == TSmtpImpl::Aiosmtpd && !FTlsArgs.isEmpty()) args << FTlsArgs;
  if (FImpl == TSmtpImpl::NodeSmtpServer)
    args = QStringList{"NODE_PATH=" + NpmDir() + "/node_modules", NodePath()} + args;
  QString why;
  if (!FProc->Start(program, args, options, &why)) {
    why = QString(ImplName(FImpl)) + " did not start: " + why;
  } else {
    QByteArray out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Reads until the first line end, the child's exit, or 15 seconds.
    while (!out.contains('\n') && std::chrono::steady_clock::now() < deadline && FProc->Running())
      if (FProc->WaitReadyRead(std::chrono::milliseconds(200))) out += FProc->ReadAll();
    out += FProc->ReadAll();
    if (out.startsWith("READY ")) {
      // E.g. "READY 40123\n": mid(6) gives "40123\n", trimmed to 40123. A zero or unparsable port
      // falls through to the failure text below.
      FPort = static_cast<uint16_t>(out.mid(6).trimmed().toUInt());
      if (FPort != 0) return true;
    }
    QFile err(options.StderrFile);
    why = "capture server not ready: " + QString::fromLocal8Bit(out) +
          (err.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(err.readAll()) : QString());
  }
  if (error) *error = why;
  // Clears FProc so a later Start tries afresh.
  Stop();
  return false;
}

void TSmtpCapture::Stop() {
  if (!FProc) return;
  if (FProc->Running()) {
    // Closing stdin asks the script to exit. After 5 seconds without an exit, the child is stopped
    // with no grace time.
    FProc->CloseStdin();
    if (!FProc->WaitFinished(std::chrono::milliseconds(5000)))
      FProc->Stop(std::chrono::milliseconds(0));
  }
  FProc.reset();
  // FLastPort keeps the last nonzero port, even across failed starts.
  if (FPort != 0) FLastPort = FPort;
  FPort = 0;
}

bool TSmtpCapture::Restart(QString* error) {
  Stop();
  // Clients that saved Port() can reconnect to the same number. FWantedPort stays set for later
  // Starts.
  FWantedPort = FLastPort;
  return Start(error);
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
    // Missing keys give empty byte arrays and no recipients.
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
  // Counts envelopes only, without reading them.
  return static_cast<int>(QDir(FDir.path()).entryList({"*.json"}, QDir::Files).size());
}

bool TSmtpCapture::WaitMessages(int n, std::chrono::milliseconds timeout) {
  auto enough = [this, n] { return MessageCount() >= n; };
  if (MainThread::IsMainThread()) {
    // The folder is polled; WaitUntil re-checks at least every 50 ms.
    return MainThread::WaitUntil(enough, timeout);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Off the main thread the folder is checked every 10 ms, and once more after the deadline.
  while (!enough() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return enough();
}

int TSmtpCapture::QuitCount() const {
  QFile f(FDir.filePath("quit.log"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  // Counts every "QUIT" in the file; a missing file gives 0.
  return static_cast<int>(f.readAll().count("QUIT"));
}

int TSmtpCapture::HeldCount() const {
  QFile f(FDir.filePath("held.log"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return static_cast<int>(f.readAll().count("HELD"));
}

QStringList TSmtpCapture::AuthLog() const {
  QFile f(FDir.filePath("auth.log"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  // One entry per non-empty line; Latin-1 keeps each byte as one char.
  return QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
}
