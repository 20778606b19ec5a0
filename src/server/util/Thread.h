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

protected:
  virtual void Execute() = 0;
  // Called by Terminate so that a thread waiting on a queue or a descriptor
  // can notice the request at once.
  virtual void WakeUp() {}

private:
  void Run();
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::string FName;
};
