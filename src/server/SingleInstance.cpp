#include "server/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>

#include "server/util/Clock.h"

namespace {
const QByteArray kComeForward = "COME FORWARD\n";
}

TSingleInstance::TSingleInstance(const QString& name, const QString& folder) : FName(name) {
  FFolder = folder;
  if (FFolder.isEmpty()) FFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (FFolder.isEmpty()) FFolder = QDir::tempPath();
}

TSingleInstance::~TSingleInstance() {
  if (FServer) {
    FServer->close();
    FServer.reset();
  }
  if (FLockFd >= 0) ::close(FLockFd);  // releases the lock
}

QString TSingleInstance::LockPath() const { return FFolder + "/" + FName + ".lock"; }
QString TSingleInstance::SocketPath() const { return FFolder + "/" + FName; }

TSingleInstance::TResult TSingleInstance::Acquire() {
  if (FLockFd >= 0) return TResult::First;
  QDir().mkpath(FFolder);
  const QByteArray lockPath = QFile::encodeName(LockPath());
  const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return TResult::Failed;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return TResult::Failed;
    TellFirst();
    return TResult::Other;
  }
  FLockFd = fd;
  // Holding the lock we are the only owner of the name: whatever socket file
  // is left there belongs to a copy that died.
  QLocalServer::removeServer(SocketPath());
  FServer = std::make_unique<QLocalServer>();
  FServer->setSocketOptions(QLocalServer::UserAccessOption);
  if (!FServer->listen(SocketPath())) {
    FServer.reset();
    ::close(FLockFd);
    FLockFd = -1;
    return TResult::Failed;
  }
  QObject::connect(FServer.get(), &QLocalServer::newConnection, FServer.get(), [this] {
    while (QLocalSocket* peer = FServer->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (!peer->readAll().contains('\n')) return;
        peer->disconnectFromServer();
        if (FOnComeForward) FOnComeForward();
      });
    }
  });
  return TResult::First;
}

void TSingleInstance::TellFirst() {
  // The first copy may hold the lock a moment before it listens: a few short
  // tries, then give up (the new process ends either way).
  for (int attempt = 0; attempt < 40; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (socket.waitForConnected(100)) {
      socket.write(kComeForward);
      socket.waitForBytesWritten(500);
      socket.disconnectFromServer();
      return;
    }
    ::usleep(50000);
  }
}
