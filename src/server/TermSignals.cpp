#include "server/TermSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

namespace {
int gPipe[2] = {-1, -1};
struct sigaction gOldTerm;
struct sigaction gOldInt;

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);  // async-signal-safe
  errno = saved;
}
}  // namespace

TTermSignals::TTermSignals(std::function<void(int)> handler) : FHandler(std::move(handler)) {
  if (gPipe[0] >= 0) throw std::logic_error("Only one signal watcher may exist");
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  FNotifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(), [this] {
    unsigned char buf[16];
    ssize_t n;
    while ((n = ::read(gPipe[0], buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (FHandler) FHandler(buf[i]);
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  ::sigaction(SIGINT, &sa, &gOldInt);
}

TTermSignals::~TTermSignals() {
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  ::sigaction(SIGINT, &gOldInt, nullptr);
  FNotifier.reset();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}
