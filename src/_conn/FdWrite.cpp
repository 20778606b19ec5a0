/*
 * Writes a whole buffer to a non-blocking descriptor, resending after partial writes and waiting
 * with poll for room until one shared deadline passes.
 */
#include "_conn/FdWrite.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

int32_t WriteAllWithin(int fd, const char* buf, int32_t size, int timeoutMs, bool isSocket) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int32_t done = 0;
  while (done < size) {
    const ssize_t n = isSocket ? ::send(fd, buf + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::write(fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The deadline covers the whole call, so each poll waits only for the time left; with a
    // timeout of 0 the bytes are still tried once before giving up.
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return done;
}
