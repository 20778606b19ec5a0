#include "server/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>

#include "server/util/Clock.h"

namespace {
const QByteArray kComeForward = "COME FORWARD\n";
const QByteArray kStatus = "STATUS\n";
}  // namespace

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
      // One request line per connection; anything else than a status
      // request is a later start asking us to come forward.
      peer->setProperty("request", QByteArray());
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        QByteArray request = peer->property("request").toByteArray() + peer->readAll();
        if (!request.contains('\n')) {
          // A peer that never ends its line is cut off rather than buffered.
          if (request.size() > 256)
            peer->abort();
          else
            peer->setProperty("request", request);
          return;
        }
        if (request.startsWith(kStatus)) {
          peer->write(FOnStatus ? FOnStatus() : QByteArray());
          peer->disconnectFromServer();  // after the reply is written
          return;
        }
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

bool TSingleInstance::Running() const {
  if (FLockFd >= 0) return true;
  const QByteArray lockPath = QFile::encodeName(LockPath());
  const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // never started here
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

bool TSingleInstance::QueryStatus(QByteArray& reply, int timeoutMs) const {
  reply.clear();
  QLocalSocket socket;
  socket.connectToServer(SocketPath());
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(kStatus);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The first copy closes the connection once the whole reply is written.
  // A real time-out on a real socket: it bounds the wait of this process
  // only, so it uses the monotonic system clock rather than the server's.
  const QDeadlineTimer deadline(timeoutMs);
  while (socket.state() == QLocalSocket::ConnectedState) {
    if (deadline.hasExpired()) return false;
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      if (socket.state() != QLocalSocket::ConnectedState) break;
      return false;
    }
    reply += socket.readAll();
  }
  reply += socket.readAll();
  return !reply.isEmpty();
}
