#pragma once
#include <chrono>
#include <string>

// A bare terminal on the device side of the simulator's pseudo-terminal, for
// testing the modem without the server's serial connection.
class TPtyClient {
public:
  TPtyClient() = default;
  ~TPtyClient();
  TPtyClient(const TPtyClient&) = delete;
  TPtyClient& operator=(const TPtyClient&) = delete;

  bool Open(const std::string& devicePath);
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  int Fd() const { return FFd; }

  bool Write(const std::string& bytes);
  // Reads until the bytes received since the last take hold `expected`
  // (returns everything up to and including it) or the time-out passes
  // (returns what arrived; `ok` tells which).
  std::string ReadUntil(const std::string& expected, bool& ok,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Collects whatever arrives within the period.
  std::string ReadFor(std::chrono::milliseconds period);
  // True when the line reports a hang-up (read error or POLLHUP) in time.
  bool WaitHangup(std::chrono::milliseconds timeout);

private:
  bool Fill(std::chrono::milliseconds timeout);
  int FFd = -1;
  std::string FBuf;
};
