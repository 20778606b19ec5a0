#pragma once
#include <QByteArray>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "DirFile.h"

namespace dirsrv {

// How the server answers; everything but Normal exists for tests and demos.
enum class TMode {
  Normal,  // 200 with the directory for the right password, else 601
  Code,    // always answers the code in TOptions::Code (602, 603, ...)
  Banner,  // greets with TOptions::Banner instead of the identification
  Echo,    // answers 200 but echoes TOptions::Echo instead of the command
  Hang     // reads the command and never answers
};

struct TOptions {
  std::string Address = "127.0.0.1";
  uint16_t Port = 0;    // 0: any free port (see TDirServer::Port)
  QByteArray Password;  // code-page bytes
  TMode Mode = TMode::Normal;
  int Code = 602;
  QByteArray Banner;
  QByteArray Echo;
};

// The directory server: listens on one TCP port and serves one connection
// after another on a thread of its own: greets with the identification line,
// reads one command line, checks the password and answers with one line:
// 200 and the encoded directory for "ADMINGA", 601 for a wrong password, 602
// for any other command. Each request is logged without its password.
class TDirServer {
public:
  // Throws std::runtime_error when the address cannot be bound.
  TDirServer(TOptions AOptions, TDirectoryData& ADir);
  ~TDirServer();
  TDirServer(const TDirServer&) = delete;
  TDirServer& operator=(const TDirServer&) = delete;

  uint16_t Port() const { return FPort; }
  // One line per request (and per fault), from the server's thread.
  void SetLog(std::function<void(const std::string&)> ALog) { FLog = std::move(ALog); }
  void Start();
  // Ends the thread (an open connection is closed).
  void Stop();
  // Requests served so far (answered or not).
  int Requests() const { return FRequests.load(); }

private:
  void Run();
  void Serve(int fd, const std::string& peer);
  bool SendLine(int fd, const QByteArray& line);
  // The next CR LF line (at most 4 KiB); false when the client closed, the
  // line grew too long, nothing came for timeoutMs (-1: no limit) or the
  // server is stopping.
  bool ReadLine(int fd, QByteArray& buf, QByteArray& line, int timeoutMs);
  void Log(const std::string& text);

  TOptions FOpt;
  TDirectoryData& FDir;
  int FListen = -1;
  int FStop = -1;
  uint16_t FPort = 0;
  std::thread FThread;
  std::function<void(const std::string&)> FLog;
  std::atomic<int> FRequests{0};
};

// The parts of a command line: the command before the separator (space, one
// byte, 0x12, 0x14) and the password after it. False when there is none.
bool SplitCommandLine(const QByteArray& ALine, QByteArray& ACommand, QByteArray& APassword);

}  // namespace dirsrv
