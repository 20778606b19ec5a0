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
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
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

  // Everything the child needs is prepared here: after fork it only
  // rearranges descriptors and calls exec.
  std::vector<std::string> strings;
  strings.push_back(QFile::encodeName(program).toStdString());
  for (const QString& a : args) strings.push_back(a.toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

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
    if (options.StopWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);  // the parent was gone before the line above
    }
    ::execv(argv[0], argv.data());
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
