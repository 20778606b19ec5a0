#pragma once
#include <cstdint>

// Writes all `size` bytes to a non-blocking descriptor, waiting for room at
// most `timeoutMs` in total. A socket is written with send() and no SIGPIPE.
// Returns how many bytes went out (fewer on error or time-out).
int32_t WriteAllWithin(int fd, const char* buf, int32_t size, int timeoutMs, bool isSocket);
