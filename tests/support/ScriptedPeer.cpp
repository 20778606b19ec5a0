/*
 * Runs a fake line server on its own thread. The constructor binds a loopback listener on an
 * ephemeral port and starts Run. Run accepts connections one at a time and hands each to
 * PlaySession with the next scenario. PlaySession sends with SendAll and reads with ReadLine,
 * which logs each client line through Record; deviations go to Mismatch. Logs, mismatches and
 * FDone are guarded by FLock, and each change notifies FCond and wakes the main thread so both
 * Wait paths see it. The destructor signals the FStop eventfd, which ends any poll in the peer
 * thread, then joins it.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "server/util/MainThread.h"

namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end is kept as is.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out += '\r';
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's ++i then moves past the last.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Wraps in single quotes and writes control bytes and DEL as \xHH, so a report stays on one line;
// e.g. "a" plus CR gives 'a\x0D'. Bytes of 128 and above pass unchanged.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c < 32 || c == 127) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

}  // namespace

TScriptedPeer::TScriptedPeer(TScript script)
    : TScriptedPeer(std::vector<TScript>{std::move(script)}) {}

TScriptedPeer::TScriptedPeer(std::vector<TScript> sessions) : FSessions(std::move(sessions)) {
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListen < 0) throw std::runtime_error("scripted peer: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the chosen port back into a.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(FListen, 8) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(FListen);
    throw std::runtime_error("scripted peer: cannot listen on 127.0.0.1");
  }
  FPort = ntohs(a.sin_port);
  FStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // With no scenarios the peer is done at once, and any connection counts as unexpected.
  FDone = FSessions.empty();
  // The thread starts last because Run reads every field set above.
  FThread = std::thread([this] { Run(); });
}

// The eventfd write makes FStop readable, which ends the poll in Run and in ReadLine; the join
// must come before the descriptors close.
TScriptedPeer::~TScriptedPeer() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(FStop, &one, sizeof one);
  if (FThread.joinable()) FThread.join();
  ::close(FListen);
  ::close(FStop);
}

void TScriptedPeer::Run() {
  // Counts every accepted connection, including ones beyond the last scenario.
  size_t index = 0;
  for (;;) {
    pollfd p[2] = {{FListen, POLLIN, 0}, {FStop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop request wins over a pending connection.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm so short replies are not held back waiting for an
    // acknowledgement.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard<std::mutex> g(FLock);
      // Each connection gets a log entry before it plays, so FLogs[index] exists for Record and
      // ReadLine.
      FLogs.emplace_back();
    }
    if (index < FSessions.size()) {
      PlaySession(fd, index);
    } else {
      Mismatch("connection " + std::to_string(index + 1) + " was not expected");
    }
    ::close(fd);
    ++index;
    // FDone is set only when the count reaches the scenario count exactly; extra connections later
    // leave it true.
    if (index == FSessions.size()) {
      std::lock_guard<std::mutex> g(FLock);
      FDone = true;
    }
    FCond.notify_all();
    MainThread::Wake();
  }
  // Also wakes waiters when the loop ends on stop or a poll failure, so they recheck now instead
  // of at their time-out.
  FCond.notify_all();
  MainThread::Wake();
}

void TScriptedPeer::PlaySession(int fd, size_t index) {
  const TScript& script = FSessions[index];
  std::string buf, line;
  // Steps are numbered from 1, e.g. "session 2, step 3 ".
  std::string where = "session " + std::to_string(index + 1) + ", step ";
  for (size_t step = 0; step < script.size(); ++step) {
    const std::string& s = script[step];
    std::string at = where + std::to_string(step + 1) + " ";
    if (s.rfind("S: ", 0) == 0) {
      if (!SendAll(fd, s.substr(3) + "\r\n")) {
        Mismatch(at + Quote(s) + ": client gone before the peer could send");
        return;
      }
    } else if (s.rfind("B: ", 0) == 0) {
      if (!SendAll(fd, Unescape(s.substr(3)))) {
        Mismatch(at + Quote(s) + ": client gone before the peer could send");
        return;
      }
    } else if (s.rfind("C: ", 0) == 0 || s.rfind("C~ ", 0) == 0) {
      // buf carries bytes read past the last line end from step to step, so two lines in one
      // packet feed two C steps.
      if (!ReadLine(fd, buf, line, index)) {
        Mismatch(at + "expected " + Quote(s.substr(3)) + ", the client closed");
        return;
      }
      bool ok;
      if (s[1] == ':') {
        ok = line == s.substr(3);
      } else {
        // anchoredPattern makes the regex cover the whole line. Latin-1 maps each byte to one
        // char, so 8-bit lines match byte for byte.
        QRegularExpression re(
            QRegularExpression::anchoredPattern(QString::fromStdString(s.substr(3))),
            QRegularExpression::DotMatchesEverythingOption);
        ok = re.match(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())))
                 .hasMatch();
      }
      // A wrong line is recorded but the scenario goes on.
      if (!ok) Mismatch(at + "expected " + Quote(s.substr(3)) + ", got " + Quote(line));
    } else if (s == "STALL") {
      while (ReadLine(fd, buf, line, index)) {
      }
      return;
    } else if (s == "CLOSE") {
      return;
    } else {
      Mismatch(at + "unknown scenario line " + Quote(s));
      return;
    }
  }
  // The scenario is over: the client should close now and send nothing more.
  while (ReadLine(fd, buf, line, index)) Mismatch(where + "end: unexpected line " + Quote(line));
}

// Complete lines already in buf are returned before any read. A line ends only at CR LF, which is
// stripped; e.g. buf "USER a\r\nPA" gives "USER a" and keeps "PA".
bool TScriptedPeer::ReadLine(int fd, std::string& buf, std::string& line, size_t index) {
  for (;;) {
    size_t pos = buf.find("\r\n");
    if (pos != std::string::npos) {
      line = buf.substr(0, pos);
      buf.erase(0, pos + 2);
      Record(index, line);
      return true;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {FStop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A stop request returns false without marking the session closed by the client.
    if (p[1].revents) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // On end of stream or an error, a partial line is logged with a marker and the session counts
    // as closed by the client.
    if (n <= 0) {
      if (!buf.empty()) Record(index, buf + " (no line end)");
      std::lock_guard<std::mutex> g(FLock);
      FLogs[index].ClosedByClient = true;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

// Loops over partial sends. MSG_NOSIGNAL makes a send to a closed socket fail instead of raising
// SIGPIPE. Returns false on error or when nothing was sent.
bool TScriptedPeer::SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void TScriptedPeer::Mismatch(const std::string& text) {
  std::lock_guard<std::mutex> g(FLock);
  FMismatches.push_back(text);
}

void TScriptedPeer::Record(size_t index, const std::string& line) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FLogs[index].Lines.push_back(line);
  }
  // Notifies after the lock is released.
  FCond.notify_all();
  MainThread::Wake();
}

bool TScriptedPeer::WaitDone(std::chrono::milliseconds timeout) {
  // On the main thread it waits through MainThread::WaitUntil. Elsewhere it waits on FCond,
  // checking FDone under FLock.
  if (MainThread::IsMainThread()) return MainThread::WaitUntil([this] { return Done(); }, timeout);
  std::unique_lock<std::mutex> g(FLock);
  return FCond.wait_for(g, timeout, [this] { return FDone; });
}

bool TScriptedPeer::WaitReceived(size_t session, size_t n, std::chrono::milliseconds timeout) {
  auto enough = [this, session, n] {
    // Reads FLogs without locking, so both callers hold FLock: the main-thread lambda takes it,
    // and wait_for holds it while checking.
    return session < FLogs.size() && FLogs[session].Lines.size() >= n;
  };
  if (MainThread::IsMainThread()) {
    return MainThread::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(FLock);
          return enough();
        },
        timeout);
  }
  std::unique_lock<std::mutex> g(FLock);
  return FCond.wait_for(g, timeout, enough);
}

bool TScriptedPeer::Done() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDone;
}

std::vector<std::string> TScriptedPeer::Mismatches() const {
  std::lock_guard<std::mutex> g(FLock);
  return FMismatches;
}

// Mismatches come first, then each session's client lines, quoted and indented.
std::string TScriptedPeer::Report() const {
  std::lock_guard<std::mutex> g(FLock);
  std::string out;
  for (const auto& m : FMismatches) out += m + "\n";
  for (size_t i = 0; i < FLogs.size(); ++i) {
    out += "client lines of session " + std::to_string(i + 1) + ":\n";
    for (const auto& l : FLogs[i].Lines) out += "  " + Quote(l) + "\n";
  }
  return out;
}

std::vector<std::string> TScriptedPeer::Received(size_t session) const {
  std::lock_guard<std::mutex> g(FLock);
  // An unknown session gives an empty list.
  return session < FLogs.size() ? FLogs[session].Lines : std::vector<std::string>{};
}

size_t TScriptedPeer::Sessions() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLogs.size();
}

bool TScriptedPeer::ClosedByClient(size_t session) const {
  std::lock_guard<std::mutex> g(FLock);
  return session < FLogs.size() && FLogs[session].ClosedByClient;
}
