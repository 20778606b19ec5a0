#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

// A small typed message queue for one receiving thread: any thread posts,
// the owner takes in order, waiting at most a given time.
template <class T>
class TWaitQueue {
public:
  void Post(T item) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FItems.push_back(std::move(item));
    }
    FCond.notify_one();
  }
  // Wakes a waiting Take without posting anything.
  void Wake() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FWoken = true;
    }
    FCond.notify_all();
  }
  // Takes the next item, waiting up to `timeout` (negative: for ever) until
  // one arrives or Wake is called. Returns nothing on time-out or wake. A
  // zero time-out only looks at the queue: even an immediately expiring
  // timed wait is a futex call with a time-out, which costs tens of
  // microseconds, and the device threads take with zero on every busy pass.
  std::optional<T> Take(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(FLock);
    auto ready = [&] { return !FItems.empty() || FWoken; };
    if (timeout.count() < 0)
      FCond.wait(g, ready);
    else if (timeout.count() > 0)
      FCond.wait_for(g, timeout, ready);
    FWoken = false;
    if (FItems.empty()) return std::nullopt;
    T item = std::move(FItems.front());
    FItems.pop_front();
    return item;
  }
  std::optional<T> TryTake() { return Take(std::chrono::milliseconds(0)); }
  size_t Size() const {
    std::lock_guard<std::mutex> g(FLock);
    return FItems.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(FLock);
    FItems.clear();
  }

private:
  mutable std::mutex FLock;
  std::condition_variable FCond;
  std::deque<T> FItems;
  bool FWoken = false;
};
