#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A fake line server on 127.0.0.1 (ephemeral port, own thread) that plays a
// scenario against one client connection after another. Scenario lines:
//   "S: text"    the peer sends text followed by CR LF
//   "B: bytes"   the peer sends raw bytes, no line end added; \r, \n, \\ and
//                \xHH are unescaped (to split a line across chunks)
//   "C: text"    the next line from the client must be exactly text
//   "C~ regex"   the next line from the client must match regex as a whole
//   "STALL"      the peer stops answering: it records whatever the client
//                sends, without judging it, until the client closes
//   "CLOSE"      the peer closes the connection (ends the session)
// A scenario that runs out waits for the client to close; a line arriving
// then is a mismatch. Each accepted connection plays the next scenario; a
// connection beyond the last scenario is a mismatch and is closed at once.
// Lines are bytes, as on the wire (8-bit text).
using TScript = std::vector<std::string>;

class TScriptedPeer {
public:
  explicit TScriptedPeer(TScript script);
  explicit TScriptedPeer(std::vector<TScript> sessions);
  ~TScriptedPeer();
  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;

  const char* Host() const { return "127.0.0.1"; }
  uint16_t Port() const { return FPort; }

  // Waits until every scenario has ended (its connection closed), at most
  // `timeout` of real time. On the main thread it serves hand-overs while it
  // waits, so a client whose thread waits for the main thread can go on.
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Waits until the client has sent at least n lines in session `session`.
  bool WaitReceived(size_t session, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool Done() const;

  // Everything that did not go as the scenarios said, one line per fault.
  std::vector<std::string> Mismatches() const;
  // One text of all mismatches, for assertion messages.
  std::string Report() const;
  // Lines the client sent in session `session` (0-based), in order.
  std::vector<std::string> Received(size_t session) const;
  // Number of connections accepted so far.
  size_t Sessions() const;
  // True when the client (not the peer) closed session `session`.
  bool ClosedByClient(size_t session) const;

private:
  struct TSessionLog {
    std::vector<std::string> Lines;
    bool ClosedByClient = false;
  };
  void Run();
  void PlaySession(int fd, size_t index);
  // Reads the next CR LF line; false when the client closed or the peer stops.
  bool ReadLine(int fd, std::string& buf, std::string& line, size_t index);
  bool SendAll(int fd, const std::string& bytes);
  void Mismatch(const std::string& text);
  void Record(size_t index, const std::string& line);

  std::vector<TScript> FSessions;
  int FListen = -1;
  int FStop = -1;  // eventfd that ends every wait of the peer thread
  uint16_t FPort = 0;
  std::thread FThread;

  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::vector<std::string> FMismatches;
  std::vector<TSessionLog> FLogs;
  bool FDone = false;
};
