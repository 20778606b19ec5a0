#pragma once
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Blocking hand-over of work from worker threads to the main thread (the
// thread that runs the Qt event loop). A worker calls Invoke and waits until
// the main thread has run the function; results and exceptions come back.
// The main thread serves pending hand-overs from its event loop and from
// WaitUntil, which it uses whenever it waits for a worker (so shutdown never
// deadlocks on a worker that is itself waiting for the main thread).
namespace MainThread {

// Records the calling thread as the main thread. Call once, after the
// QCoreApplication exists. Calling it again moves the role (tests).
void Init();
bool IsMainThread();

// Runs fn on the main thread and waits for it. On the main thread it runs
// directly. An exception thrown by fn is rethrown in the caller.
void Invoke(std::function<void()> fn);

// Queues fn for the main thread and returns at once (on the main thread it
// runs directly). Hand-overs from one thread, posted or invoked, run in the
// order they were made. An exception thrown by fn is logged and dropped. For
// work that needs no answer and must not hold the worker up while it holds
// its own locks (a trace line). fn must check that what it uses still exists.
void Post(std::function<void()> fn);

template <class F>
auto Call(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    Invoke(std::forward<F>(f));
  } else {
    std::optional<R> result;
    Invoke([&] { result.emplace(f()); });
    return std::move(*result);
  }
}

// Main thread only: runs every hand-over queued so far. Returns how many ran.
int ServePending();

// Main thread only: waits until pred() is true, serving hand-overs meanwhile.
// Returns the last value of pred() (false on time-out). A negative time-out
// waits for ever. pred is re-checked whenever Wake() is called or a hand-over
// arrives, and at least every 50 ms.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

// Wakes a main thread blocked in WaitUntil so that it re-checks its predicate.
void Wake();

// Number of hand-overs waiting (diagnostics and tests).
int PendingCount();

}  // namespace MainThread
