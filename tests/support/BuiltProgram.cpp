/*
 * Drives the built server and its tools as outside processes for the tests, each launched through
 * env so that the display variables are removed, the runtime and configuration folders are set,
 * and the user is optionally dropped. Run carries a program to its end within 30 s, gathering
 * standard output from the pipe and standard error from a file. Configure and Status are Run with
 * fixed arguments. Start launches the long-lived server and waits for one more start-up line in
 * its logs and a status answer. Terminate and Kill end it, and each Start gets its own numbered
 * stderr file, which Stderr joins in order.
 */
#include "BuiltProgram.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <thread>

#include "ChildProcess.h"

using namespace std::chrono_literals;

namespace {

const char* kEnv = "/usr/bin/env";

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // A missing or unreadable file gives an empty array, so the caller simply lacks that text.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

QString BuiltFile(const QString& relative) {
  // The test programs live in <build>/tests.
  return QDir(QCoreApplication::applicationDirPath() + "/..").absoluteFilePath(relative);
}

QString ChannelLogs(const QString& root, const QString& channel) {
  QStringList files;
  // Finds every file named <channel>.log in any folder below logs, at any depth.
  QDirIterator it(root + "/logs", {channel + ".log"}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  // Day folders are dd_mm_yy: sorted by their date, not by name.
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    auto key = [](const QString& f) {
      const QString day = QFileInfo(f).dir().dirName();
      // Example: "05_11_24" gives "24" + "11" + "05" = "241105", so comparing the strings orders
      // the files by year, then month, then day.
      return day.mid(6, 2) + day.mid(3, 2) + day.left(2);
    };
    return key(a) < key(b);
  });
  QString all;
  for (const QString& f : files) all += QString::fromUtf8(ReadFile(f));
  return all;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // pred is evaluated before the clock is checked, so it runs at least once even with a zero
    // limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

THeadlessServer::THeadlessServer(const QString& scratch)
    : FScratch(scratch), FData(scratch + "/data") {
  QDir().mkpath(FData);
  QDir().mkpath(FScratch + "/session");
  // Owner-only access for the folder given as XDG_RUNTIME_DIR, as that variable expects.
  QFile::setPermissions(FScratch + "/session",
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

THeadlessServer::~THeadlessServer() {
  if (Running()) Kill();
}

QStringList THeadlessServer::Wrapped(const QString& program, const QStringList& args,
                                     bool asNobody) const {
  // No display and no session of ours: the headless program needs neither.
  QStringList w{"-C",
                asNobody ? QString("/") : FScratch,
                "-u",
                "DISPLAY",
                "-u",
                "WAYLAND_DISPLAY",
                "-u",
                "QT_QPA_PLATFORM",
                "XDG_RUNTIME_DIR=" + FScratch + "/session",
                "XDG_CONFIG_HOME=" + FScratch + "/config"};
  // setpriv switches to uid and gid 65534 and drops supplementary groups before it executes the
  // program.
  if (asNobody)
    w << "setpriv"
      << "--reuid=65534"
      << "--regid=65534"
      << "--clear-groups";
  return w << program << args;
}

TProgramRun THeadlessServer::Run(const QString& program, const QStringList& args,
                                 bool asNobody) const {
  TProgramRun r;
  TChildProcess p;
  TChildProcess::TOptions options;
  options.StderrFile = FScratch + "/run-stderr.txt";
  QString why;
  // On a failed start, Code stays -1 and Err holds the reason.
  if (!p.Start(kEnv, Wrapped(program, args, asNobody), options, &why)) {
    r.Err = why.toLocal8Bit();
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reading while waiting keeps the output pipe from filling and blocking the child.
  while (p.Running() && std::chrono::steady_clock::now() < deadline)
    if (p.WaitReadyRead(50ms)) r.Out += p.ReadAll();
  // A zero grace means SIGKILL follows SIGTERM at once, and Code then comes out as -1.
  if (p.Running()) p.Stop(0ms);
  r.Out += p.ReadAll();
  r.Code = p.ExitCode();
  r.Err = ReadFile(options.StderrFile);
  return r;
}

TProgramRun THeadlessServer::Configure(const QStringList& settings) const {
  return Run(ConfigTool(), QStringList{"--data", FData, "set"} + settings);
}

TProgramRun THeadlessServer::Status(const QStringList& extra) const {
  return Run(Program(), QStringList{"--status", "--data", FData} + extra);
}

bool THeadlessServer::Start(const QStringList& extra, QString* why) {
  auto fail = [&](const QString& text) {
    if (why) *why = text + "\n" + QString::fromLocal8Bit(Stderr());
    return false;
  };
  if (Running()) return fail("already running");
  // Earlier runs' start-up lines stay in the logs, so only a count above this baseline shows a new
  // start.
  const int before = Logs().count("] Program Started\r\n");
  FServer = std::make_unique<TChildProcess>();
  TChildProcess::TOptions options;
  // FRuns is raised first, so the first run writes server-stderr-1.txt, matching the loop in
  // Stderr that starts at 1.
  options.StderrFile = FScratch + QString("/server-stderr-%1.txt").arg(++FRuns);
  options.StopWithParent = true;
  QString error;
  if (!FServer->Start(kEnv,
                      Wrapped(Program(), QStringList{"--headless", "--data", FData} + extra, false),
                      options, &error))
    return fail("not started: " + error);
  const bool started = WaitFor(
      [&] {
        FServer->ReadAll();  // nobody else reads it; a full pipe would stop the server
        return !FServer->Running() || Logs().count("] Program Started\r\n") > before;
      },
      30s);
  // Also rejects a server that logged its start and then exited before the wait ended.
  if (!started || !FServer->Running()) return fail("the server did not start up");
  // The status socket listens before start-up begins; one answer shows it is served.
  if (!WaitFor([&] { return Status().Code != 2; }, 10s)) return fail("no status answer");
  return true;
}

bool THeadlessServer::Running() const { return FServer && FServer->Running(); }

int64_t THeadlessServer::Pid() const { return FServer ? FServer->Pid() : 0; }

int THeadlessServer::Terminate() {
  // When no server is running, this returns the last run's exit code, or -1 if the server was
  // never started.
  if (!Running()) return FServer ? FServer->ExitCode() : -1;
  ::kill(static_cast<pid_t>(FServer->Pid()), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (FServer->Running() && std::chrono::steady_clock::now() < deadline)
    if (FServer->WaitReadyRead(50ms)) FServer->ReadAll();
  if (FServer->Running()) {
    Kill();
    return -1;
  }
  return FServer->ExitCode();
}

void THeadlessServer::Kill() {
  if (!Running()) return;
  ::kill(static_cast<pid_t>(FServer->Pid()), SIGKILL);
  // WaitFinished reaps the child, so Running reports false afterwards.
  FServer->WaitFinished(10s);
}

QByteArray THeadlessServer::Stderr() const {
  QByteArray all;
  for (int i = 1; i <= FRuns; ++i)
    all += ReadFile(FScratch + QString("/server-stderr-%1.txt").arg(i));
  return all;
}
