#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/util/MainThread.h"
#include "server/util/Thread.h"
#include "server/util/WaitQueue.h"
#include "support/WarningCapture.h"

namespace {

class TCallbackThread : public TThread {
public:
  explicit TCallbackThread(std::function<void(TCallbackThread&)> body) : FBody(std::move(body)) {}
  ~TCallbackThread() override { Stop(); }
  using TThread::Terminated;

protected:
  void Execute() override { FBody(*this); }

private:
  std::function<void(TCallbackThread&)> FBody;
};

TEST(MainThread, RunsDirectlyOnMainThread) {
  int calls = 0;
  MainThread::Invoke([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(MainThread::Call([] { return 42; }), 42);
}

TEST(MainThread, ResultsAndExceptionsComeBack) {
  std::thread::id ranOn;
  int result = 0;
  bool caught = false;
  TCallbackThread t([&](TCallbackThread&) {
    result = MainThread::Call([&] {
      ranOn = std::this_thread::get_id();
      return 7;
    });
    try {
      MainThread::Invoke([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  t.Start();
  ASSERT_TRUE(t.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(caught);
}

TEST(MainThread, ManyWorkersServedByTheEventLoop) {
  constexpr int kWorkers = 8, kCalls = 500;
  std::atomic<int> finished{0};
  int counter = 0;  // touched only on the main thread
  std::vector<std::unique_ptr<TCallbackThread>> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.push_back(std::make_unique<TCallbackThread>([&](TCallbackThread&) {
      for (int i = 0; i < kCalls; ++i) MainThread::Invoke([&] { ++counter; });
      if (++finished == kWorkers) MainThread::Invoke([] { QCoreApplication::quit(); });
    }));
  }
  for (auto& t : threads) t->Start();
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(20000);
  EXPECT_EQ(QCoreApplication::exec(), 0);
  for (auto& t : threads) EXPECT_TRUE(t->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(counter, kWorkers * kCalls);
}

TEST(MainThread, WaitForServesTheLastHandOverOfAnEndingWorker) {
  // The worker's last act is a hand-over that arrives while the main thread is
  // already waiting for it to end: WaitFor must serve it, not deadlock.
  for (int round = 0; round < 50; ++round) {
    bool served = false;
    TCallbackThread t([&](TCallbackThread& self) {
      while (!self.Terminated()) std::this_thread::yield();
      MainThread::Invoke([&] { served = true; });
    });
    t.Start();
    t.Terminate();
    ASSERT_TRUE(t.WaitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(served);
  }
}

// A worker that posts does not wait, even while the main thread is busy
// elsewhere; posts and invokes of one worker run on the main thread in the
// order they were made, and a failing post does not stop the others.
TEST(MainThread, PostsRunInOrderWithInvokesWithoutHoldingTheWorker) {
  std::vector<int> seen;  // touched only on the main thread
  std::atomic<bool> posted{false};
  TCallbackThread t([&](TCallbackThread&) {
    MainThread::Post([&] { seen.push_back(1); });
    MainThread::Post([] { throw std::runtime_error("lost line"); });
    MainThread::Post([&] { seen.push_back(2); });
    posted = true;
    MainThread::Invoke([&] { seen.push_back(3); });
    MainThread::Post([&] { seen.push_back(4); });
  });
  TWarningCapture warnings;
  t.Start();
  // The main thread serves nothing until the worker has posted.
  while (!posted) std::this_thread::yield();
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(t.WaitFor(std::chrono::seconds(10)));
  MainThread::ServePending();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(warnings.Contains("lost line"));
  // On the main thread a post runs at once.
  MainThread::Post([&] { seen.push_back(5); });
  EXPECT_EQ(seen.back(), 5);
}

TEST(MainThread, WaitUntilTimesOut) {
  EXPECT_FALSE(MainThread::WaitUntil([] { return false; }, std::chrono::milliseconds(20)));
  EXPECT_TRUE(MainThread::WaitUntil([] { return true; }, std::chrono::milliseconds(0)));
}

}  // namespace

namespace {

// A thread whose body throws on its first run and ends normally afterwards.
class TFailingThread : public TThread {
public:
  ~TFailingThread() override { Stop(); }
  std::atomic<int> Runs{0};
  std::atomic<int> FailedCalls{0};
  std::string FailedWhat;

protected:
  void Execute() override {
    if (++Runs == 1) throw std::runtime_error("disk on fire");
  }
  void Failed(const std::string& what) override {
    FailedWhat = what;
    ++FailedCalls;
  }
};

}  // namespace

TEST(WorkerThread, AnErrorIsLoggedWithTheThreadNameReportedAndTheThreadCanStartAgain) {
  TWarningCapture warnings;
  TFailingThread t;
  t.SetThreadName("POP3:worker");
  t.Start();
  ASSERT_TRUE(t.WaitFor(std::chrono::milliseconds(5000)));
  EXPECT_EQ(t.FailedCalls.load(), 1);
  EXPECT_EQ(t.FailedWhat, "disk on fire");
  EXPECT_TRUE(warnings.Contains("POP3:worker")) << warnings.Lines().join("\n").toStdString();
  EXPECT_TRUE(warnings.Contains("disk on fire"));
  // A finished thread may be started again; this run ends normally.
  t.Start();
  ASSERT_TRUE(t.WaitFor(std::chrono::milliseconds(5000)));
  EXPECT_EQ(t.Runs.load(), 2);
  EXPECT_EQ(t.FailedCalls.load(), 1);
}

TEST(WorkerThread, ZeroTimeOutTakeOnlyLooksAtTheQueue) {
  TWaitQueue<int> q;
  EXPECT_FALSE(q.Take(std::chrono::milliseconds(0)));
  q.Post(7);
  q.Post(8);
  EXPECT_EQ(q.Take(std::chrono::milliseconds(0)), 7);
  // A wake without an item answers nothing once, and is then used up.
  q.Wake();
  EXPECT_EQ(q.TryTake(), 8);
  EXPECT_FALSE(q.TryTake());
  q.Wake();
  EXPECT_FALSE(q.Take(std::chrono::milliseconds(0)));
  EXPECT_FALSE(q.Take(std::chrono::milliseconds(1)));
}
