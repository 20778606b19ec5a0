#pragma once
// A TCP server on 127.0.0.1 (ephemeral port, own thread) for device tests:
// it accepts any number of clients, greets each with a burst of lines and
// echoes every byte it receives. With no greeting and no echo it is the
// silent peer that only accepts and keeps the connection open.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class TLoopServer {
public:
  TLoopServer(int greetLines, bool echo);
  ~TLoopServer();
  TLoopServer(const TLoopServer&) = delete;
  TLoopServer& operator=(const TLoopServer&) = delete;

  uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  int Open() const { return FOpen.load(); }

private:
  void Run();

  int FGreetLines;
  bool FEcho;
  int FListen = -1;
  int FStop = -1;
  uint16_t FPort = 0;
  std::atomic<int> FAccepted{0};
  std::atomic<int> FOpen{0};
  std::thread FThread;
};
