/*
 * Keeps one process-wide queue of work that other threads hand to the main thread. Invoke and Post
 * queue a task under the lock and wake the main thread two ways: a queued Qt call that drains the
 * queue from the event loop, and a condition variable for a main thread blocked in WaitUntil.
 * ServePending pops the tasks one at a time, runs each outside the lock, keeps any exception, and
 * marks the task done so that a waiting Invoke can return or rethrow. Init must run on the main
 * thread first, since IsMainThread compares against the id it stores.
 */
#include "server/util/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QtGlobal>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Shared between the waiting worker and the main thread; done is written and read under the
// state's lock.
struct Task {
  std::function<void()> fn;
  std::exception_ptr error;
  bool done = false;
  bool posted = false;  // nobody waits for it
};

// Every field is read and written only under lock.
struct State {
  std::mutex lock;
  std::condition_variable mainWake;    // the main thread waits here in WaitUntil
  std::condition_variable workerWake;  // workers wait here for their task
  std::deque<std::shared_ptr<Task>> queue;
  std::thread::id mainId;
  bool postScheduled = false;  // one queued event loop call drains everything
  // Grows on each queued task and each Wake, so WaitUntil sees a wake-up even when the queue is
  // already empty again.
  uint64_t wakeCount = 0;
};

State& S() {
  static State s;
  return s;
}

void ScheduleEventLoopDrain() {
  // Called with the lock held. The event loop drains the whole queue at once.
  State& s = S();
  if (s.postScheduled) return;
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application no event-loop call is made; queued tasks then run only through
  // ServePending or WaitUntil.
  if (!app) return;
  s.postScheduled = true;
  QMetaObject::invokeMethod(
      app,
      [] {
        {
          std::lock_guard<std::mutex> g(S().lock);
          // Cleared before draining, so a task queued during the drain schedules a new call
          // instead of being missed.
          S().postScheduled = false;
        }
        MainThread::ServePending();
      },
      Qt::QueuedConnection);
}

// Queues a task and wakes the main thread, so that its event loop or a
// WaitUntil serves it; the caller holds s.lock.
void QueueLocked(State& s, std::shared_ptr<Task> task) {
  s.queue.push_back(std::move(task));
  ++s.wakeCount;
  ScheduleEventLoopDrain();
  s.mainWake.notify_all();
}

}  // namespace

namespace MainThread {

void Init() {
  std::lock_guard<std::mutex> g(S().lock);
  S().mainId = std::this_thread::get_id();
  S().postScheduled = false;
}

bool IsMainThread() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  return s.mainId == std::this_thread::get_id();
}

void Invoke(std::function<void()> fn) {
  if (!fn) return;
  if (IsMainThread()) {
    fn();
    return;
  }
  State& s = S();
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  std::unique_lock<std::mutex> g(s.lock);
  QueueLocked(s, task);
  // The wait releases the lock; the shared pointer keeps the task alive until this caller has read
  // done and error.
  s.workerWake.wait(g, [&] { return task->done; });
  if (task->error) std::rethrow_exception(task->error);
}

void Post(std::function<void()> fn) {
  if (!fn) return;
  if (IsMainThread()) {
    fn();
    return;
  }
  State& s = S();
  auto task = std::make_shared<Task>();
  task->fn = std::move(fn);
  task->posted = true;
  std::lock_guard<std::mutex> g(s.lock);
  QueueLocked(s, std::move(task));
}

int ServePending() {
  State& s = S();
  int n = 0;
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.queue.empty()) break;
      task = s.queue.front();
      s.queue.pop_front();
    }
    try {
      // Runs outside the lock, so fn may itself hand over work or take the lock; tasks queued
      // meanwhile run in this same drain.
      task->fn();
    } catch (const std::exception& e) {
      if (task->posted) qWarning("a posted main-thread call failed: %s", e.what());
      task->error = std::current_exception();
    } catch (...) {
      if (task->posted) qWarning("a posted main-thread call failed");
      task->error = std::current_exception();
    }
    // Cleared before done is set, so the captures are destroyed on the main thread and not in the
    // worker.
    task->fn = nullptr;  // release captures on the main thread
    {
      std::lock_guard<std::mutex> g(s.lock);
      task->done = true;
    }
    s.workerWake.notify_all();
    ++n;
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  State& s = S();
  const bool waitForever = timeout.count() < 0;
  const auto deadline = clock::now() + (waitForever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    ServePending();
    if (pred()) return true;
    std::unique_lock<std::mutex> g(s.lock);
    // Tasks that arrived after the last drain are served at once, without waiting.
    if (!s.queue.empty()) continue;
    auto now = clock::now();
    if (!waitForever && now >= deadline) break;
    auto slice = std::chrono::milliseconds(50);
    // Waits in slices of at most 50 ms: a 120 ms time-out waits 50, 50 and 20 ms if nothing
    // arrives.
    auto until = waitForever ? now + slice : std::min(deadline, now + slice);
    uint64_t seen = s.wakeCount;
    s.mainWake.wait_until(g, until, [&] { return s.wakeCount != seen || !s.queue.empty(); });
  }
  ServePending();
  return pred();
}

void Wake() {
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    ++s.wakeCount;
  }
  s.mainWake.notify_all();
}

int PendingCount() {
  std::lock_guard<std::mutex> g(S().lock);
  return static_cast<int>(S().queue.size());
}

}  // namespace MainThread
