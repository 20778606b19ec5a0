#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class TChildProcess;

// The programs of the build tree as the tests run them from outside: the
// server, headless with a data folder of its own (as a service manager
// starts it), and its command-line tools. Main thread only.

// A file of the build tree ("NV5200ALM", "tools/config/nv5200-config").
QString BuiltFile(const QString& relative);
// Every day's log file of the channel under root/logs, oldest first, as one
// text (a run may cross midnight).
QString ChannelLogs(const QString& root, const QString& channel = "General");
// Polls in short steps until pred holds or `limit` of real time has passed.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// What a short run of a program left behind.
struct TProgramRun {
  int Code = -1;  // -1: killed by a signal or did not end in time
  QByteArray Out;
  QByteArray Err;
};

// NV5200ALM --headless --data <scratch>/data, with a session of its own:
// no display, its own runtime folder (the single-instance name space) and
// configuration home, started from the scratch folder (not the program's).
class THeadlessServer {
public:
  explicit THeadlessServer(const QString& scratch);
  ~THeadlessServer();
  THeadlessServer(const THeadlessServer&) = delete;
  THeadlessServer& operator=(const THeadlessServer&) = delete;

  static QString Program() { return BuiltFile("NV5200ALM"); }
  static QString ConfigTool() { return BuiltFile("tools/config/nv5200-config"); }
  QString Data() const { return FData; }

  // Runs a program to its end (at most 30 s) in the server's session.
  // asNobody: as the user nobody, from "/" (root may write anywhere).
  TProgramRun Run(const QString& program, const QStringList& args, bool asNobody = false) const;
  // nv5200-config --data DATA set NAME=value...
  TProgramRun Configure(const QStringList& settings) const;
  // NV5200ALM --status --data DATA [extra]
  TProgramRun Status(const QStringList& extra = {}) const;

  // Starts the server and waits until it has logged one more "Program
  // Started" and answers status queries; false with the reason otherwise.
  bool Start(const QStringList& extra = {}, QString* why = nullptr);
  bool Running() const;
  int64_t Pid() const;
  // SIGTERM, then waits (bounded) for the end: the exit code, or -1 when it
  // died of a signal or did not end.
  int Terminate();
  // SIGKILL, as a crash or an impatient operator would end it.
  void Kill();
  // What the server wrote on its standard error so far (all runs).
  QByteArray Stderr() const;
  QString Logs(const QString& channel = "General") const { return ChannelLogs(FData, channel); }

private:
  QStringList Wrapped(const QString& program, const QStringList& args, bool asNobody) const;

  QString FScratch;
  QString FData;
  std::unique_ptr<TChildProcess> FServer;
  int FRuns = 0;
};
