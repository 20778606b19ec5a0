#include <gtest/gtest.h>
#include <ibase.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstring>

#include "server/SingleInstance.h"
#include "server/TermSignals.h"
#include "store/DBM.h"
#include "support/TempDir.h"

namespace {

// Runs the event loop until pred holds or the bounded wait ends.
bool Pump(const std::function<bool()>& pred, int ms = 2000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return pred();
}

using R = TSingleInstance::TResult;

TEST(SingleInstance, LaterStartsAskTheFirstToComeForward) {
  TTempDir tmp;
  TSingleInstance first("inst", tmp.Path());
  int calls = 0;
  first.SetOnComeForward([&] { ++calls; });
  ASSERT_EQ(first.Acquire(), R::First);
  for (int i = 1; i <= 4; ++i) {
    TSingleInstance later("inst", tmp.Path());
    EXPECT_EQ(later.Acquire(), R::Other);
    EXPECT_TRUE(Pump([&] { return calls == i; })) << i;
  }
}

TEST(SingleInstance, EndingFirstFreesTheName) {
  TTempDir tmp;
  {
    TSingleInstance first("inst", tmp.Path());
    ASSERT_EQ(first.Acquire(), R::First);
  }
  TSingleInstance next("inst", tmp.Path());
  EXPECT_EQ(next.Acquire(), R::First);
}

TEST(SingleInstance, StaleSocketNeverBlocks) {
  TTempDir tmp;
  TSingleInstance probe("inst", tmp.Path());
  // A socket file bound by a process that died: nobody listens on it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(probe.SocketPath());
  ASSERT_LT(path.size(), static_cast<int>(sizeof addr.sun_path));
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(probe.SocketPath()));

  TSingleInstance first("inst", tmp.Path());
  int calls = 0;
  first.SetOnComeForward([&] { ++calls; });
  ASSERT_EQ(first.Acquire(), R::First);
  TSingleInstance later("inst", tmp.Path());
  EXPECT_EQ(later.Acquire(), R::Other);
  EXPECT_TRUE(Pump([&] { return calls == 1; }));
}

TEST(SingleInstance, UnusableFolderFails) {
  TTempDir tmp;
  QFile blocker(tmp.File("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  TSingleInstance s("inst", tmp.File("file"));  // a file where the folder should be
  EXPECT_EQ(s.Acquire(), R::Failed);
}

TEST(TermSignals, TermAndIntArriveOnTheEventLoop) {
  QList<int> got;
  {
    TTermSignals watcher([&](int sig) { got << sig; });
    ::raise(SIGTERM);
    ::raise(SIGINT);
    EXPECT_TRUE(Pump([&] { return got.size() == 2; }));
  }
  EXPECT_EQ(got, (QList<int>{SIGTERM, SIGINT}));
  // The watcher is gone: a new one can take over.
  TTermSignals again([&](int sig) { got << sig; });
  ::raise(SIGTERM);
  EXPECT_TRUE(Pump([&] { return got.size() == 3; }));
}

// The database client catches the same signals and, on a thread of its own,
// shuts the engine down with this very call. While the watcher exists that is
// refused, so the ordered shutdown still finds its database open.
TEST(TermSignals, DatabaseStaysOpenForTheOrderedShutdown) {
  TTempDir tmp;
  TTermSignals watcher([](int) {});
  TDBM dbm(tmp.Path());
  ASSERT_TRUE(dbm.Compatible());
  EXPECT_NE(fb_shutdown(0, fb_shutrsn_signal), 0);

  TDBConfig written(cfgSettings);
  written.VBlob = QByteArray(1819, 'x');
  dbm.WriteConfig(&written);
  TDBConfig read(cfgSettings);
  dbm.ReadConfig(&read);
  EXPECT_EQ(read.VBlob, written.VBlob);
}

}  // namespace
