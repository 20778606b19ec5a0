#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int Remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TChildProcess::~TChildProcess() {
  if (FPid > 0) {
    ::kill(FPid, SIGKILL);
    int status = 0;
    if (::waitpid(FPid, &status, 0) == FPid) Reap(status);
  }
  CloseFds();
}

bool TChildProcess::Start(const QString& program, const QStringList& args, const TOptions& options,
                          QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why + ": " + QString::fromLocal8Bit(::strerror(errno));
    return false;
  };
  if (FPid > 0) {
    if (error) *error = "already running";
    return false;
  }
  CloseFds();
  FExitCode = -1;
  FExitSignal = 0;

  QString path = program;
  if (!program.contains('/')) {
    path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
      if (error) *error = program + ": not found";
      return false;
    }
  }

  // Everything the child needs is prepared here: after fork it only
  // rearranges descriptors and calls exec.
  std::vector<std::string> strings;
  strings.push_back(QFile::encodeName(path).toStdString());
  for (const QString& a : args) strings.push_back(a.toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string workDir = QFile::encodeName(options.WorkingDirectory).toStdString();
  // The environment: this program's, with the given entries set on top.
  std::vector<std::string> envStrings;
  for (const QString& e : options.Environment) envStrings.push_back(e.toLocal8Bit().toStdString());
  std::vector<char*> envp;
  if (!envStrings.empty()) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(envStrings.begin(), envStrings.end(), [&](const auto& s) {
        const size_t eq = s.find('=');
        return entry.substr(0, entry.find('=')) == std::string_view(s).substr(0, eq);
      });
      if (!replaced) envp.push_back(*e);
    }
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }

  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("no pipe");
  int stdinFd = -1;
  if (options.StdinPipe) {
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return fail("no pipe");
    }
    stdinFd = in[0];
  } else {
    stdinFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int errFd = out[1];
  if (!options.StderrFile.isEmpty())
    errFd = ::open(QFile::encodeName(options.StderrFile).constData(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Closes the given descriptors, each once (stdinFd and errFd can be pipe
  // ends; a second close could hit a descriptor another thread just opened).
  auto closeOnce = [](std::initializer_list<int> fds) {
    std::vector<int> done;
    for (int fd : fds)
      if (fd >= 0 && std::find(done.begin(), done.end(), fd) == done.end()) {
        ::close(fd);
        done.push_back(fd);
      }
  };
  auto closeAll = [&] { closeOnce({out[0], out[1], in[0], in[1], stdinFd, errFd}); };
  if (stdinFd < 0 || errFd < 0) {
    const int e = errno;
    closeAll();
    errno = e;
    return fail("cannot open the standard files");
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    closeAll();
    errno = e;
    return fail("fork failed");
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies.
    if (::dup2(stdinFd, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    if (options.StopWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);  // the parent was gone before the line above
    }
    if (envp.empty())
      ::execv(argv[0], argv.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  FPid = pid;
  FOut = out[0];
  ::fcntl(FOut, F_SETFL, ::fcntl(FOut, F_GETFL) | O_NONBLOCK);
  if (options.StdinPipe) FIn = in[1];
  closeOnce({out[1], in[0], stdinFd, errFd});  // the child's ends
  return true;
}

void TChildProcess::Reap(int status) const {
  FPid = 0;
  FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FExitSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void TChildProcess::CloseFds() {
  if (FOut >= 0) ::close(FOut);
  if (FIn >= 0) ::close(FIn);
  FOut = FIn = -1;
}

bool TChildProcess::Running() const {
  if (FPid <= 0) return false;
  int status = 0;
  if (::waitpid(FPid, &status, WNOHANG) == FPid) Reap(status);
  return FPid > 0;
}

int64_t TChildProcess::Pid() const { return Running() ? FPid : 0; }

QByteArray TChildProcess::ReadAll() {
  QByteArray all;
  char buf[4096];
  while (FOut >= 0) {
    const ssize_t n = ::read(FOut, buf, sizeof buf);
    if (n > 0) {
      all.append(buf, n);
    } else if (n == 0) {
      ::close(FOut);  // every writer has gone
      FOut = -1;
    } else if (errno != EINTR) {
      break;
    }
  }
  return all;
}

bool TChildProcess::WaitReadyRead(std::chrono::milliseconds timeout) {
  if (FOut < 0) return false;
  pollfd p{FOut, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void TChildProcess::CloseStdin() {
  if (FIn >= 0) ::close(FIn);
  FIn = -1;
}

bool TChildProcess::WaitFinished(std::chrono::milliseconds timeout) {
  if (!Running()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pid descriptor becomes readable when the child ends; where the kernel
  // has none, short polls of the status do.
  // (Called directly: Debian 12's header declares the wrapper without C linkage.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, FPid, 0));
  while (Running()) {
    const int left = Remaining(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return !Running();
}

void TChildProcess::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    ::kill(FPid, SIGTERM);
    if (!WaitFinished(grace)) {
      ::kill(FPid, SIGKILL);
      int status = 0;
      if (::waitpid(FPid, &status, 0) == FPid) Reap(status);
    }
  }
  CloseFds();
}

TChildProcess::TResult TChildProcess::Run(const QString& program, const QStringList& args,
                                          std::chrono::milliseconds timeout) {
  return Run(program, args, timeout, TOptions{});
}

TChildProcess::TResult TChildProcess::Run(const QString& program, const QStringList& args,
                                          std::chrono::milliseconds timeout,
                                          const TOptions& options, const QByteArray& input) {
  TResult r;
  TOptions opt = options;
  opt.StdinPipe = !input.isEmpty();
  TChildProcess p;
  if (!p.Start(program, args, opt, &r.Error)) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // The input goes in while the output is read, so that neither pipe can
  // fill up and stall both sides. A child that closes its input early
  // must not end this program with SIGPIPE: the signal is held back on this
  // thread while writing and a pending one is taken away.
  if (p.FIn >= 0) {
    ::fcntl(p.FIn, F_SETFL, ::fcntl(p.FIn, F_GETFL) | O_NONBLOCK);
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    qsizetype written = 0;
    bool broken = false;
    while (written < input.size() && Remaining(deadline) > 0) {
      pollfd fds[2] = {{p.FIn, POLLOUT, 0}, {p.FOut, POLLIN, 0}};
      if (::poll(fds, 2, Remaining(deadline)) <= 0) continue;
      if (fds[1].revents) r.Output += p.ReadAll();
      if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the child closed its input
      if (fds[0].revents & POLLOUT) {
        const ssize_t n = ::write(p.FIn, input.constData() + written, input.size() - written);
        if (n > 0) {
          written += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          broken = errno == EPIPE;
          break;
        }
      }
    }
    p.CloseStdin();
    if (broken) {
      const timespec none{0, 0};
      ::sigtimedwait(&pipeSet, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  while (Remaining(deadline) > 0) {
    const bool ready =
        p.WaitReadyRead(std::chrono::milliseconds(std::min(Remaining(deadline), 50)));
    r.Output += p.ReadAll();
    if (p.FOut < 0) break;              // every writer has gone
    if (!ready && !p.Running()) break;  // ended; a program it left behind holds the pipe
  }
  r.Output += p.ReadAll();
  r.Finished = p.WaitFinished(std::chrono::milliseconds(Remaining(deadline)));
  if (!r.Finished) p.Stop(std::chrono::milliseconds(0));
  r.ExitCode = r.Finished ? p.ExitCode() : -1;
  return r;
}
