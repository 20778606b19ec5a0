#pragma once
#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>

// A helper program started by the test support (a mail server, a script)
// with a plain fork and exec. QProcess starts programs with a vfork-style
// clone, in which the child runs in the test program's memory; the thread
// sanitizer cannot follow that and reports false races afterwards.
// Standard input is /dev/null or a pipe the test closes; standard output is a
// pipe read without blocking; standard error joins it or goes to a file.
// Main thread only.
class TChildProcess {
public:
  struct TOptions {
    bool StdinPipe = false;  // else /dev/null
    QString StderrFile;      // empty: merged into standard output
    // The kernel sends SIGTERM when the thread that started the child ends,
    // so that a test program killed without its destructors leaves no server.
    bool StopWithParent = false;
    // NAME=VALUE entries set for the child on top of this program's environment.
    QStringList Environment;
    QString WorkingDirectory;  // empty: this program's
  };

  // What a program run to its end left.
  struct TResult {
    bool Finished = false;  // ended by itself within the time
    int ExitCode = -1;      // -1: ended by a signal, never started or cut off
    QByteArray Output;
    QString Error;  // why it did not start
  };
  // Runs a program to its end, feeding it `input` on standard input (else
  // /dev/null) and collecting its output; a program still running after
  // `timeout` is killed.
  static TResult Run(const QString& program, const QStringList& args,
                     std::chrono::milliseconds timeout, const TOptions& options,
                     const QByteArray& input = {});
  static TResult Run(const QString& program, const QStringList& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

  TChildProcess() = default;
  // A child still running is killed and reaped.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts program (a path, or a name looked up in PATH) with args; on
  // failure gives the reason.
  bool Start(const QString& program, const QStringList& args, const TOptions& options,
             QString* error = nullptr);
  // Reaps the child when it has ended.
  bool Running() const;
  // The child's process id while it runs, else 0.
  int64_t Pid() const;
  // The exit code once ended normally; -1 when killed by a signal or running.
  int ExitCode() const { return FExitCode; }
  // The signal that ended the child; 0 when it exited by itself or runs.
  int ExitSignal() const { return FExitSignal; }

  // Output that arrived so far, without waiting.
  QByteArray ReadAll();
  // Waits (bounded) until output is there or the output pipe closes.
  bool WaitReadyRead(std::chrono::milliseconds timeout);
  void CloseStdin();

  // Waits (bounded) for the child's end and reaps it.
  bool WaitFinished(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; always reaps.
  void Stop(std::chrono::milliseconds grace);

private:
  void Reap(int status) const;
  void CloseFds();

  // These change when a look at the child finds it ended.
  mutable pid_t FPid = 0;
  mutable int FExitCode = -1;
  mutable int FExitSignal = 0;
  int FOut = -1;
  int FIn = -1;
};
