#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

// A worker thread in the style the whole server uses: Start, Terminate (a
// request), WaitFor. WaitFor on the main thread keeps serving hand-overs
// (MainThread::Invoke) while it waits, so a worker blocked in a hand-over can
// still finish.
class TThread {
public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread; also starts it again once an earlier run has ended
  // (after a failure). A running thread is left alone.
  void Start();
  // Asks the thread to end; the thread sees Terminated() and leaves Execute.
  void Terminate();
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  bool Started() const { return FThread.joinable() || FFinished.load(); }
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  // Waits for the thread to end. Returns false on time-out (the thread goes on).
  bool WaitFor(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // Terminate + WaitFor.
  void Stop();

  void SetThreadName(const std::string& name) { FName = name; }
  const std::string& ThreadName() const { return FName; }

protected:
  virtual void Execute() = 0;
  // Called by Terminate so that a thread waiting on a queue or a descriptor
  // can notice the request at once.
  virtual void WakeUp() {}
  // Called on the thread itself when Execute ended with an error (already
  // logged with the thread's name), before the thread counts as finished. A
  // thread that owns a link reports it failed here so that its owner's
  // reconnect logic takes over. Must not throw.
  virtual void Failed(const std::string& /*what*/) {}

private:
  void Run();
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::string FName;
};
