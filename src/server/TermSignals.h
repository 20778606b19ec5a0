#pragma once
#include <functional>
#include <memory>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a call on the main thread, so that a stop by
// the service manager (or Ctrl+C) shuts the server down in the usual order.
// The signal handler only writes a byte into a pipe; the event loop reads it.
// One instance at a time; the previous handlers come back when it goes. While
// it exists the database engine does not shut itself down on these signals.
class TTermSignals {
public:
  explicit TTermSignals(std::function<void(int signal)> handler);
  ~TTermSignals();
  TTermSignals(const TTermSignals&) = delete;
  TTermSignals& operator=(const TTermSignals&) = delete;

private:
  std::function<void(int)> FHandler;
  std::unique_ptr<QSocketNotifier> FNotifier;
};
