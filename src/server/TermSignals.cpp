#include "server/TermSignals.h"

#include <fcntl.h>
#include <ibase.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "store/FbApi.h"

namespace {
int gPipe[2] = {-1, -1};
struct sigaction gOldTerm;
struct sigaction gOldInt;
std::atomic<bool> gWatching{false};

// The database client catches SIGTERM and SIGINT as well, from the first
// attach on, ahead of our handler (which it still calls), and shuts the engine
// down from a thread of its own: under the feet of the ordered shutdown, so
// the settings were lost or the process crashed. While the signals are ours,
// that shutdown is refused (the client asks before it begins).
int RefuseSignalShutdown(const int reason, const int, void*) {
  return reason == fb_shutrsn_signal && gWatching.load() ? 1 : 0;
}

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
  // The client keeps its callbacks for the life of the process: one will do.
  static std::once_flag registered;
  std::call_once(registered, [] {
    FbEnsurePrivateLockDir();  // before the first call into the client, as always
    ISC_STATUS_ARRAY status{};
    fb_shutdown_callback(status, RefuseSignalShutdown, fb_shut_confirmation, nullptr);
  });
  gWatching = true;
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
  gWatching = false;
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  ::sigaction(SIGINT, &gOldInt, nullptr);
  FNotifier.reset();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}
