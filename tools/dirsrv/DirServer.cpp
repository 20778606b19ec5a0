/*
 * Implements the TCP directory server. The constructor binds the listening socket, Start runs Run
 * on a thread of its own, and Run accepts one connection at a time and hands it to Serve. Serve
 * sends the greeting, reads one command line through ReadLine and splits it with SplitCommandLine.
 * It then compares the password without an early exit and answers with one line chosen by the
 * mode. An eventfd that Stop writes to is polled beside every socket, so a stop wakes both the
 * accept loop and any pending read.
 */
#include "DirServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "delivery/auth/AuthWire.h"
#include "server/util/Clock.h"

namespace dirsrv {

namespace {
// ReadLine gives up once more than this many bytes are buffered without a CR LF.
constexpr qsizetype kMaxCommandLine = 4096;
// A client that sends no command, or keeps the link after the answer, is
// dropped after this long so that the next one is served.
constexpr int kCommandWaitMs = 60000;
// The limit on each wait for the client to close after a 200 answer.
constexpr int kCloseWaitMs = 10000;

// Compares without an early exit, so the time taken tells nothing of the password.
bool SameSecret(const QByteArray& a, const QByteArray& b) {
  // Starting from the size difference makes texts of unequal length differ even where zero padding
  // would match, e.g. "ab" against "ab\0" gives 2^3 = 1.
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
  const qsizetype n = std::max(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    const char x = i < a.size() ? a[i] : 0;
    const char y = i < b.size() ? b[i] : 0;
    diff |= static_cast<unsigned>(static_cast<uint8_t>(x ^ y));
  }
  return diff == 0;
}

// Command text for the log: printable bytes only.
std::string Printable(const QByteArray& b) {
  // Only the first 64 bytes are kept; bytes below 0x20 and 0x7F become dots.
  std::string s;
  for (char c : b.left(64)) s += (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F) ? c : '.';
  return s;
}
}  // namespace

// at is the first password byte and the four bytes before it are the separator. With at = 11 and a
// 7-byte command, the command is the first 7 bytes and the password is the rest of the line.
bool SplitCommandLine(const QByteArray& ALine, QByteArray& ACommand, QByteArray& APassword) {
  const qsizetype at = AuthWire::PasswordOffset(ALine);
  if (at < 0) return false;
  ACommand = ALine.left(at - 4);
  APassword = ALine.mid(at);
  return true;
}

TDirServer::TDirServer(TOptions AOptions, TDirectoryData& ADir)
    : FOpt(std::move(AOptions)), FDir(ADir) {
  // Both descriptors are close-on-exec; FStop is the eventfd that Stop writes to.
  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FListen < 0 || FStop < 0) throw std::runtime_error("cannot create a socket");
  int one = 1;
  // SO_REUSEADDR lets the port be bound again right after an earlier run.
  setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(FOpt.Port);
  if (inet_pton(AF_INET, FOpt.Address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + FOpt.Address);
  if (bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FListen, 8) != 0)
    throw std::runtime_error("cannot listen on " + FOpt.Address + ":" + std::to_string(FOpt.Port) +
                             ": " + strerror(errno));
  socklen_t len = sizeof a;
  // With Port 0 the kernel picks a port; getsockname reads it back for Port().
  getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
  FPort = ntohs(a.sin_port);
}

TDirServer::~TDirServer() {
  // The thread is ended before the descriptors it polls are closed.
  Stop();
  if (FListen >= 0) close(FListen);
  if (FStop >= 0) close(FStop);
}

void TDirServer::Start() {
  // A second Start while the thread runs does nothing.
  if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
}

void TDirServer::Stop() {
  if (!FThread.joinable()) return;
  const uint64_t one = 1;
  (void)!write(FStop, &one, sizeof one);
  FThread.join();
}

void TDirServer::Log(const std::string& text) {
  if (FLog) FLog(text);
}

void TDirServer::Run() {
  for (;;) {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FStop, POLLIN, 0}};
    // Blocks until a connection or a stop arrives; an error other than EINTR ends the thread.
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop takes effect before accepting, even when a client is waiting.
    if (p[1].revents) return;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int fd = accept4(FListen, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop waits again.
    if (fd < 0) continue;
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    // Serve returns before the next accept, so clients are served one after another, and the
    // descriptor is closed here.
    Serve(fd, std::string(host) + ":" + std::to_string(ntohs(a.sin_port)));
    close(fd);
  }
}

bool TDirServer::SendLine(int fd, const QByteArray& line) {
  const QByteArray bytes = line + "\r\n";
  qsizetype sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Partial sends loop
    // until all bytes, CR LF included, are out.
    const ssize_t n = send(fd, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

bool TDirServer::ReadLine(int fd, QByteArray& buf, QByteArray& line, int timeoutMs) {
  for (;;) {
    // Bytes left over from an earlier call are searched first, so a second line already received
    // is returned without polling.
    const qsizetype end = buf.indexOf("\r\n");
    if (end >= 0) {
      line = buf.left(end);
      buf.remove(0, end + 2);
      return true;
    }
    // The size is checked before each recv, so the buffer may reach about 8 KiB (4096 + 4096)
    // before the line is refused.
    if (buf.size() > kMaxCommandLine) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {FStop, POLLIN, 0}};
    // timeoutMs applies to each wait, not to the whole line.
    const int ready = poll(p, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents) return false;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, n);
  }
}

void TDirServer::Serve(int fd, const std::string& peer) {
  const QByteArray banner =
      FOpt.Mode == TMode::Banner ? FOpt.Banner : QByteArray(AuthWire::ServerIdent);
  if (!SendLine(fd, banner)) return;
  QByteArray buf, line;
  if (!ReadLine(fd, buf, line, kCommandWaitMs)) {
    Log(peer + " closed (or went silent) without a request");
    return;
  }
  // The request is counted as soon as a line arrives, even if it is malformed or never answered.
  ++FRequests;
  QByteArray cmd, pass;
  if (!SplitCommandLine(line, cmd, pass)) {
    Log(peer + " malformed request -> 602");
    SendLine(fd, AuthWire::AnswerLine(AuthWire::CodeRestricted));
    return;
  }
  const bool passOK = SameSecret(pass, FOpt.Password);
  const std::string what =
      peer + " command " + Printable(cmd) + ", password " + (passOK ? "accepted" : "refused");
  // Hang and Code are checked before the password, so they answer the same way for any password.
  if (FOpt.Mode == TMode::Hang) {
    Log(what + " -> no answer (hang)");
    QByteArray rest;
    while (ReadLine(fd, buf, rest, -1)) {
    }
    return;
  }
  if (FOpt.Mode == TMode::Code) {
    Log(what + " -> " + std::to_string(FOpt.Code));
    SendLine(fd, AuthWire::AnswerLine(FOpt.Code));
    return;
  }
  // Banner and Echo modes reach this point just as Normal does.
  if (!passOK) {
    Log(what + " -> 601");
    SendLine(fd, AuthWire::AnswerLine(AuthWire::CodeWrongPassword));
    return;
  }
  if (cmd != AuthWire::CmdDirectory) {
    Log(what + " -> 602");
    SendLine(fd, AuthWire::AnswerLine(AuthWire::CodeRestricted));
    return;
  }
  // The directory is encoded afresh for each request with the current time, and the payload is
  // encoded with the server's password.
  const QByteArray payload = AuthWire::EncodePayload(EncodeDirectory(FDir, Now()), FOpt.Password);
  const QByteArray echo = FOpt.Mode == TMode::Echo ? FOpt.Echo : cmd;
  Log(what + " -> 200, " + std::to_string(FDir.Users.Count()) + " users, " +
      std::to_string(FDir.Devices.Count()) + " devices, " + std::to_string(FDir.Groups.Count()) +
      " groups, " + std::to_string(FDir.Rules.Count()) + " rules, " +
      std::to_string(payload.size()) + " payload bytes");
  SendLine(fd, AuthWire::AnswerLine(AuthWire::CodeOK, echo, payload));
  // Lets the client read the answer and close first.
  QByteArray rest;
  // The loop ends when the client closes, a stop comes or nothing arrives for kCloseWaitMs; any
  // lines read here are discarded.
  while (ReadLine(fd, buf, rest, kCloseWaitMs)) {
  }
}

}  // namespace dirsrv
