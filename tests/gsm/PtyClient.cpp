/*
 * Gives a test a nonblocking raw terminal on a device path, with a private receive buffer that
 * outlives single reads. Open sets raw mode and empties the buffer. Fill moves one chunk from the
 * descriptor into the buffer. ReadUntil and ReadFor loop on Fill against a deadline and then hand
 * buffered bytes back. Bytes after a ReadUntil match stay for the next read, and WaitHangup also
 * keeps data that arrives before the hang-up.
 */
#include "PtyClient.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

TPtyClient::~TPtyClient() { Close(); }

bool TPtyClient::Open(const std::string& devicePath) {
  // Reopening releases the previous descriptor first and never leaves two open.
  Close();
  // O_NONBLOCK makes read and write return at once, so all waiting is done by poll with explicit
  // time-outs.
  FFd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (FFd < 0) return false;
  struct termios tio;
  // If the settings cannot be read, the port is used as it is, and a failing tcsetattr is not
  // reported either.
  if (tcgetattr(FFd, &tio) == 0) {
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // With VMIN and VTIME both zero, a read returns whatever is available without waiting.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(FFd, TCSANOW, &tio);
  }
  // Bytes from an earlier line must not be matched against answers on the new one.
  FBuf.clear();
  return true;
}

void TPtyClient::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

bool TPtyClient::Write(const std::string& bytes) {
  size_t done = 0;
  // The two-second limit is checked only when a write makes no progress, so a slow but moving peer
  // is never cut off.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (done < bytes.size()) {
    ssize_t w = write(FFd, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd p = {FFd, POLLOUT, 0};
      // The poll result is ignored, and at most 20 ms later the write is simply tried again.
      poll(&p, 1, 20);
    }
  }
  return true;
}

bool TPtyClient::Fill(std::chrono::milliseconds timeout) {
  struct pollfd p = {FFd, POLLIN, 0};
  // A time-out or poll error adds nothing, and callers recompute the time left and call again.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = read(FFd, buf, sizeof buf);
  if (n <= 0) return false;
  FBuf.append(buf, static_cast<size_t>(n));
  return true;
}

std::string TPtyClient::ReadUntil(const std::string& expected, bool& ok, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole buffer is searched each round, so a match split across chunks is still found. For
    // example, with "\r\nOK\r\nX" and "OK\r\n", the call returns "\r\nOK\r\n" and "X" stays
    // buffered.
    size_t pos = FBuf.find(expected);
    if (pos != std::string::npos) {
      std::string r = FBuf.substr(0, pos + expected.size());
      FBuf.erase(0, pos + expected.size());
      ok = true;
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time left is rounded down to whole milliseconds, so a sub-millisecond remainder already ends
    // the wait.
    if (left.count() <= 0) break;
    Fill(left);
  }
  ok = false;
  std::string r;
  r.swap(FBuf);
  return r;
}

std::string TPtyClient::ReadFor(std::chrono::milliseconds period) {
  auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Fill is retried until the full period has passed, even when data arrives early.
    if (left.count() <= 0) break;
    Fill(left);
  }
  std::string r;
  r.swap(FBuf);
  return r;
}

bool TPtyClient::WaitHangup(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {FFd, POLLIN, 0};
    int r = poll(&p, 1, 20);
    if (r > 0) {
      // POLLHUP and POLLERR are reported even though only POLLIN was requested.
      if (p.revents & (POLLHUP | POLLERR)) return true;
      char buf[256];
      ssize_t n = read(FFd, buf, sizeof buf);
      // A read of zero bytes does not count as a hang-up, and polling goes on.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
      if (n > 0) FBuf.append(buf, static_cast<size_t>(n));
    }
  }
  return false;
}
