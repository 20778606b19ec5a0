#include "server/util/Thread.h"

#include <pthread.h>

#include <QtGlobal>
#include <cassert>
#include <exception>

#include "server/util/MainThread.h"

TThread::~TThread() {
  // A derived class must stop its thread in its own destructor, while its
  // members still exist; this is only the last safety net.
  if (FThread.joinable()) {
    Terminate();
    FThread.join();
  }
}

void TThread::Start() {
  if (FThread.joinable()) {
    if (!Finished() || FThread.get_id() == std::this_thread::get_id()) return;
    FThread.join();
  }
  FTerminated = false;
  FFinished = false;
  FThread = std::thread([this] { Run(); });
}

void TThread::Run() {
  if (!FName.empty()) pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  // A worker never takes the process down, but it never dies silently
  // either: the error is logged with the thread's name and the subclass
  // reports what it stands for as failed.
  std::string what;
  bool failed = false;
  try {
    Execute();
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
  } catch (...) {
    failed = true;
    what = "unknown error";
  }
  if (failed) {
    qWarning("thread %s ended by an error: %s", FName.empty() ? "(unnamed)" : FName.c_str(),
             what.c_str());
    try {
      Failed(what);
    } catch (...) {
    }
  }
  FFinished.store(true, std::memory_order_release);
  MainThread::Wake();
}

void TThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  WakeUp();
}

bool TThread::WaitFor(std::chrono::milliseconds timeout) {
  if (!FThread.joinable()) return true;
  if (FThread.get_id() == std::this_thread::get_id()) return false;
  bool done;
  if (MainThread::IsMainThread()) {
    done = MainThread::WaitUntil([this] { return Finished(); }, timeout);
  } else if (timeout.count() < 0) {
    done = true;
  } else {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Finished() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = Finished();
  }
  if (done) FThread.join();
  return done;
}

void TThread::Stop() {
  Terminate();
  WaitFor();
}
