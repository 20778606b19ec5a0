#include "_conn/ConnTCPfun.h"

#include "_conn/FdWrite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/util/AnsiCodec.h"

namespace {
constexpr int SocketBufferSize = 16384;

void SetBuffers(int fd) {
  int size = SocketBufferSize;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Errors of a connect that has definitely failed (as opposed to one that is
// still under way or a call that was wrong).
bool IsConnectFailure(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}
}  // namespace

TConn1TCPfun::TConn1TCPfun(bool ASilent) : TAConnTCP(ASilent) {
  CheckConnAncestorVersion(GetVer());
}

TConn1TCPfun::~TConn1TCPfun() {
  // The thread runs our link steps: it ends before the socket goes.
  Stop();
  std::lock_guard<std::mutex> g(FSockCS);
  DestroySocket();
}

QString TConn1TCPfun::GetName() const {
  return TAConnTCP::GetName() + QStringLiteral("TCP_Client_Socket_");
}

uint32_t TConn1TCPfun::GetVer() const { return TAConnTCP::GetVer() | 0x600; }

bool TConn1TCPfun::Connect() {
  std::lock_guard<std::recursive_mutex> g(ConnectLock());
  if (!TAConnTCP::Connect()) return false;
  bool adopted;
  {
    std::lock_guard<std::mutex> s(FSockCS);
    adopted = FSocketAdopted && FSocket.load() >= 0;
  }
  if (adopted) {
    PostStatus(stConnected);
    EndConnectRequest();
    SetConnectedStatus(stConnected);
    WakeConnThread();
    return true;
  }
  if (Host().isEmpty() || Port() == 0) {
    EndConnectRequest();
    PostStatus(stInvalidConnectionParams);
    return false;
  }
  return true;
}

void TConn1TCPfun::Disconnect(TConnStatus) {
  if (Connected() != stConnected) PostStatus(stNotConnected);
  TAConnTCP::Disconnect(stDisconnecting);
}

void TConn1TCPfun::AdoptSocket(int ASocket) {
  if (ASocket < 0) return;
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(ASocket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
  std::lock_guard<std::mutex> g(FSockCS);
  DestroySocket();
  fcntl(ASocket, F_SETFL, fcntl(ASocket, F_GETFL) | O_NONBLOCK);
  fcntl(ASocket, F_SETFD, FD_CLOEXEC);
  SetBuffers(ASocket);
  FSocket.store(ASocket);
  FSocketAdopted = true;
  FAsyncConnected.store(true);
}

bool TConn1TCPfun::SameSocketAddress(const sockaddr_in& ASocketAddr) const {
  std::lock_guard<std::mutex> g(FSockCS);
  if (FSocket.load() < 0) return false;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(FSocket.load(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  return peer.sin_family == AF_INET && peer.sin_port == ASocketAddr.sin_port &&
         peer.sin_addr.s_addr == ASocketAddr.sin_addr.s_addr;
}

QString TConn1TCPfun::LocalName() const {
  std::lock_guard<std::mutex> g(FSockCS);
  if (FSocket.load() < 0) return {};
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(FSocket.load(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
  return QString::fromLatin1(text);
}

// --- socket ----------------------------------------------------------------

bool TConn1TCPfun::EnsureSocket() {
  if (FSocket.load() >= 0) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SetBuffers(fd);
  FSocket.store(fd);
  FConnectStarted = false;
  FConnectFailed = false;
  FAsyncConnected.store(false);
  FAsyncDisConnected.store(false);
  FWriteBlocked.store(false);
  return true;
}

void TConn1TCPfun::DestroySocket() {
  const int fd = FSocket.exchange(-1);
  if (fd >= 0) ::close(fd);
  FSocketAdopted = false;
  FConnectStarted = false;
  FConnectFailed = false;
  FAsyncConnected.store(false);
  FAsyncDisConnected.store(false);
  FWriteBlocked.store(false);
}

// The connect is known to have failed: announce it at once, as the close
// notification of a failed connect does.
void TConn1TCPfun::ConnectFailed() {
  if (!FAsyncConnected.load()) PostStatus(stUnableToConnect);
  FConnectFailed = true;
  FAsyncDisConnected.store(true);
  FAsyncConnected.store(false);
}

// --- link steps -------------------------------------------------------------

TConnStatus TConn1TCPfun::DoConnect() {
  const TConnStatus preset = TAConnTCP::DoConnect();
  std::lock_guard<std::mutex> g(FSockCS);
  if (!EnsureSocket()) return stSocketError;
  if (FSocketAdopted) return preset;
  if (FAsyncConnected.load()) return stConnected;
  // Repeating the connect on a socket whose connect failed is an error.
  if (FConnectFailed) return stSocketError;
  // Still under way: the socket has not become writable yet.
  if (FConnectStarted) return stConnecting;

  const QByteArray host = Ansi::Encode(Host());
  const QByteArray port = QByteArray::number(Port());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.constData(), port.constData(), &hints, &res) != 0 || !res)
    return stSocketError;
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, std::min<size_t>(sizeof addr, res->ai_addrlen));
  freeaddrinfo(res);

  FConnectStarted = true;
  if (::connect(FSocket.load(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Done at once (loopback): reported like any other connect, on the next attempt.
    FAsyncConnected.store(true);
    return stConnecting;
  }
  const int err = errno;
  if (err == EINPROGRESS || err == EALREADY || err == EINTR) return stConnecting;
  if (err == EISCONN) {
    FAsyncConnected.store(true);
    return preset;
  }
  if (IsConnectFailure(err)) {
    ConnectFailed();
    return stConnecting;
  }
  FConnectStarted = false;
  return stSocketError;
}

void TConn1TCPfun::GetWaitHandle(int& fd, short& events) const {
  fd = FSocket.load();
  events = 0;
  if (fd < 0) return;
  if (Connected() == stConnected) {
    events = POLLIN | (FWriteBlocked.load() ? POLLOUT : 0);
  } else if (FConnectStarted && !FAsyncConnected.load() && !FConnectFailed) {
    events = POLLOUT;  // the connect finishing, either way
  }
}

void TConn1TCPfun::DoLinkEvent(short revents) {
  std::lock_guard<std::mutex> g(FSockCS);
  const int fd = FSocket.load();
  if (fd < 0 || !FConnectStarted || FAsyncConnected.load() || FConnectFailed) return;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLHUP)))
    FAsyncConnected.store(true);
  else if (err != 0 || (revents & (POLLERR | POLLHUP)))
    ConnectFailed();
}

TConnStatus TConn1TCPfun::DoRead(QByteArray& AData) {
  AData.clear();
  const int fd = FSocket.load();
  if (fd < 0) return stConnected;
  TConnStatus result = stConnected;
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting > 0) {
    AData.resize(std::min(waiting, ReadChunkLimit));
    const ssize_t got = ::recv(fd, AData.data(), AData.size(), MSG_DONTWAIT);
    if (got > 0) {
      AData.resize(static_cast<int>(got));
    } else {
      AData.clear();
      if (got == 0)
        FAsyncDisConnected.store(true);
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        result = stSocketError;
    }
  } else {
    // Nothing waiting: find out whether the peer has closed (or reset) the link.
    char probe;
    const ssize_t got = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got == 0) {
      FAsyncDisConnected.store(true);
    } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)
        FAsyncDisConnected.store(true);
      else
        result = stSocketError;
    }
  }
  if (result == stConnected && AData.isEmpty() && FAsyncDisConnected.exchange(false))
    return stDisconnectedFromDevice;
  return result;
}

TConnStatus TConn1TCPfun::DoFlush() {
  std::lock_guard<std::mutex> g(FSendBufferCS);
  if (FSendIdx >= FSendLength) {
    FWriteBlocked.store(false);
    return stConnected;
  }
  std::lock_guard<std::mutex> s(FSockCS);
  if (!EnsureSocket()) {
    FSendIdx = FSendLength;
    return stSocketError;
  }
  const ssize_t sent = ::send(FSocket.load(), FSendBuffer.constData() + FSendIdx,
                              FSendLength - FSendIdx, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    FSendIdx += static_cast<int32_t>(sent);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    FSendIdx = FSendLength;
    FWriteBlocked.store(false);
    return stSocketError;
  }
  FWriteBlocked.store(FSendIdx < FSendLength);
  return stConnected;
}

bool TConn1TCPfun::DoSend(const char* AData, int32_t ASize) {
  if (!TAConnTCP::DoSend(AData, ASize)) return false;
  if (BufferedSend()) return true;
  // Direct mode: all the bytes go out on the calling thread. A socket that is
  // full is waited for (bounded), so that a long command is never cut short.
  std::lock_guard<std::mutex> g(FSockCS);
  const int fd = FSocket.load();
  if (fd < 0) {
    RequestClose();
    return true;
  }
  const int32_t done = WriteAllWithin(fd, AData, ASize, DirectSendLimitMs, true);
  if (done < ASize) RequestClose();
  return true;
}

TConnStatus TConn1TCPfun::DoDisconnect() {
  const TConnStatus r = TAConnTCP::DoDisconnect();
  std::lock_guard<std::mutex> g(FSockCS);
  DestroySocket();
  return r;
}
