/*
 * A TCP client connection over non-blocking IPv4 sockets, with optional TLS through OpenSSL. A
 * connect spans several DoConnect passes: the first resolves the host and starts it, DoLinkEvent
 * records the outcome when poll reports the socket writable, and a later pass reports it. FSockCS
 * guards the socket and TLS state, FSendBufferCS the send buffer, and FTlsCfgCS the options and
 * last error; the flush paths take FSendBufferCS before FSockCS. Once TLS is wanted, either from
 * socket creation in implicit mode or through StartTls, the handshake and all encrypted I/O run
 * inside the read and flush steps.
 */
#include "_conn/ConnTCPfun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "_conn/FdWrite.h"
#include "server/util/AnsiCodec.h"

namespace {
// Applied to both directions of every socket, whether created here or adopted.
constexpr int SocketBufferSize = 16384;

void SetBuffers(int fd) {
  int size = SocketBufferSize;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Errors of a connect that has definitely failed (as opposed to one that is
// still under way or a call that was wrong).
bool IsConnectFailure(int err) {
  // Only these errors end the attempt through ConnectFailed. Any other errno from connect gives
  // stSocketError at once.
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
  // An adopted socket needs no dialling: the link is reported connected at once and the thread is
  // woken to watch it.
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
  // Without an adopted socket, an empty host or port 0 ends the request with
  // stInvalidConnectionParams.
  if (Host().isEmpty() || Port() == 0) {
    EndConnectRequest();
    PostStatus(stInvalidConnectionParams);
    return false;
  }
  return true;
}

void TConn1TCPfun::Disconnect(TConnStatus) {
  // As on the serial link, the argument is ignored, and stNotConnected is posted first when the
  // link was not up.
  if (Connected() != stConnected) PostStatus(stNotConnected);
  TAConnTCP::Disconnect(stDisconnecting);
}

void TConn1TCPfun::AdoptSocket(int ASocket) {
  if (ASocket < 0) return;
  int type = 0;
  socklen_t len = sizeof type;
  // Only a stream socket is taken; a bad descriptor or a datagram socket leaves the current socket
  // in place and is not closed.
  if (getsockopt(ASocket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return;
  std::lock_guard<std::mutex> g(FSockCS);
  // The previous socket and any TLS on it are dropped before the new one is stored.
  DestroySocket();
  fcntl(ASocket, F_SETFL, fcntl(ASocket, F_GETFL) | O_NONBLOCK);
  // F_SETFD replaces the descriptor flags with FD_CLOEXEC alone.
  fcntl(ASocket, F_SETFD, FD_CLOEXEC);
  SetBuffers(ASocket);
  FSocket.store(ASocket);
  FSocketAdopted = true;
  // Marks the connect as done, so the link steps treat the socket as established.
  FAsyncConnected.store(true);
}

bool TConn1TCPfun::SameSocketAddress(const sockaddr_in& ASocketAddr) const {
  std::lock_guard<std::mutex> g(FSockCS);
  // Compares in network byte order. No socket, a getpeername failure or a non-IPv4 peer gives
  // false.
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
  // Gives the local IPv4 address as dotted decimal text, or an empty string when there is no
  // socket or the name cannot be read.
  if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return {};
  return QString::fromLatin1(text);
}

// --- socket ----------------------------------------------------------------

bool TConn1TCPfun::EnsureSocket() {
  // Callers hold FSockCS. An existing socket is kept along with its connect state.
  if (FSocket.load() >= 0) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SetBuffers(fd);
  FSocket.store(fd);
  // A new socket starts with no connect attempt and no pending events, so DoConnect dials it
  // afresh.
  FConnectStarted = false;
  FConnectFailed = false;
  FAsyncConnected.store(false);
  FAsyncDisConnected.store(false);
  FWriteBlocked.store(false);
  {
    std::lock_guard<std::mutex> t(FTlsCfgCS);
    // In implicit mode TLS is wanted from the first byte, so DoRead and DoFlush go straight to the
    // handshake.
    FTlsWanted.store(FTlsOptions.Mode == tlsImplicit);
  }
  return true;
}

void TConn1TCPfun::DestroySocket() {
  // TLS is freed before the close, because the SSL object is bound to this descriptor.
  FreeTls();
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
  // stUnableToConnect is posted only when the connect never succeeded.
  if (!FAsyncConnected.load()) PostStatus(stUnableToConnect);
  FConnectFailed = true;
  // FConnectFailed makes the next DoConnect return stSocketError; FAsyncDisConnected marks the
  // link closed.
  FAsyncDisConnected.store(true);
  FAsyncConnected.store(false);
}

// --- link steps -------------------------------------------------------------

TConnStatus TConn1TCPfun::DoConnect() {
  // preset is the base step's result, which adopted sockets and EISCONN pass on.
  const TConnStatus preset = TAConnTCP::DoConnect();
  std::lock_guard<std::mutex> g(FSockCS);
  if (!EnsureSocket()) return stSocketError;
  if (FSocketAdopted) return preset;
  // A connect that finished, through DoLinkEvent or at once, is reported on a pass after the one
  // that started it.
  if (FAsyncConnected.load()) return stConnected;
  // Repeating the connect on a socket whose connect failed is an error.
  if (FConnectFailed) return stSocketError;
  // Still under way: the socket has not become writable yet.
  if (FConnectStarted) return stConnecting;

  // Resolution is IPv4 only, and only the first address returned is dialled.
  const QByteArray host = Ansi::Encode(Host());
  const QByteArray port = QByteArray::number(Port());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.constData(), port.constData(), &hints, &res) != 0 || !res)
    return stSocketError;
  sockaddr_in addr{};
  // At most a sockaddr_in is copied, which is what an AF_INET result holds.
  std::memcpy(&addr, res->ai_addr, std::min<size_t>(sizeof addr, res->ai_addrlen));
  freeaddrinfo(res);

  FConnectStarted = true;
  if (::connect(FSocket.load(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Done at once (loopback): reported like any other connect, on the next attempt.
    FAsyncConnected.store(true);
    return stConnecting;
  }
  const int err = errno;
  // EINPROGRESS is the usual answer on a non-blocking socket; the outcome arrives through poll and
  // DoLinkEvent.
  if (err == EINPROGRESS || err == EALREADY || err == EINTR) return stConnecting;
  if (err == EISCONN) {
    FAsyncConnected.store(true);
    return preset;
  }
  if (IsConnectFailure(err)) {
    // A refused or unreachable connect still returns stConnecting here. ConnectFailed has already
    // posted stUnableToConnect, and the next pass returns stSocketError.
    ConnectFailed();
    return stConnecting;
  }
  // Clearing FConnectStarted lets a later pass try the connect again.
  FConnectStarted = false;
  return stSocketError;
}

void TConn1TCPfun::GetWaitHandle(int& fd, short& events) const {
  fd = FSocket.load();
  events = 0;
  if (fd < 0) return;
  if (Connected() == stConnected) {
    // POLLOUT is asked for only while a write is pending or TLS must write; otherwise a writable
    // socket would wake the thread on every pass.
    events = POLLIN | (FWriteBlocked.load() || FTlsWantWrite.load() ? POLLOUT : 0);
  } else if (FConnectStarted && !FAsyncConnected.load() && !FConnectFailed) {
    events = POLLOUT;  // the connect finishing, either way
  }
}

void TConn1TCPfun::DoLinkEvent(short revents) {
  std::lock_guard<std::mutex> g(FSockCS);
  const int fd = FSocket.load();
  // Events only settle a pending connect; once it is settled they are ignored here.
  if (fd < 0 || !FConnectStarted || FAsyncConnected.load() || FConnectFailed) return;
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the connect's result, and reading it also clears it.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  // Success needs POLLOUT with no error and no hang-up. An error value, or an error or hang-up
  // event, is a failure, and anything else leaves the connect pending.
  if (err == 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLHUP)))
    FAsyncConnected.store(true);
  else if (err != 0 || (revents & (POLLERR | POLLHUP)))
    ConnectFailed();
}

TConnStatus TConn1TCPfun::DoRead(QByteArray& AData) {
  AData.clear();
  // With TLS wanted, every read goes through OpenSSL, the handshake included.
  if (FTlsWanted.load()) return TlsRead(AData);
  const int fd = FSocket.load();
  if (fd < 0) return stConnected;
  TConnStatus result = stConnected;
  int waiting = 0;
  // An ioctl failure counts as nothing waiting, which falls through to the probe below.
  if (ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
  if (waiting > 0) {
    AData.resize(std::min(waiting, ReadChunkLimit));
    const ssize_t got = ::recv(fd, AData.data(), AData.size(), MSG_DONTWAIT);
    if (got > 0) {
      AData.resize(static_cast<int>(got));
    } else {
      AData.clear();
      // recv returning 0 means the peer closed the link in order.
      if (got == 0)
        FAsyncDisConnected.store(true);
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        result = stSocketError;
    }
  } else {
    // Nothing waiting: find out whether the peer has closed (or reset) the link.
    char probe;
    // MSG_PEEK leaves any byte that just arrived in the socket for the next pass.
    const ssize_t got = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got == 0) {
      FAsyncDisConnected.store(true);
    } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // A reset or lost connection counts as a peer close rather than a socket error.
      if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)
        FAsyncDisConnected.store(true);
      else
        result = stSocketError;
    }
  }
  // The close is reported only on a pass that returns no data, so bytes read together with it are
  // delivered first. exchange clears the flag, so the close is reported once.
  if (result == stConnected && AData.isEmpty() && FAsyncDisConnected.exchange(false))
    return stDisconnectedFromDevice;
  return result;
}

TConnStatus TConn1TCPfun::DoFlush() {
  // Encrypted links flush through TlsFlush.
  if (FTlsWanted.load()) return TlsFlush();
  std::lock_guard<std::mutex> g(FSendBufferCS);
  if (FSendIdx >= FSendLength) {
    FWriteBlocked.store(false);
    return stConnected;
  }
  std::lock_guard<std::mutex> s(FSockCS);
  if (!EnsureSocket()) {
    // When no socket can be made, the rest of the buffer is dropped.
    FSendIdx = FSendLength;
    return stSocketError;
  }
  const ssize_t sent = ::send(FSocket.load(), FSendBuffer.constData() + FSendIdx,
                              FSendLength - FSendIdx, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    FSendIdx += static_cast<int32_t>(sent);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // On a hard error the unsent remainder is discarded.
    FSendIdx = FSendLength;
    FWriteBlocked.store(false);
    return stSocketError;
  }
  // Leftover bytes keep FWriteBlocked set, which adds POLLOUT to the wait. For example, with 10000
  // bytes pending and 6000 taken, 4000 remain and the next flush runs once the socket drains.
  FWriteBlocked.store(FSendIdx < FSendLength);
  return stConnected;
}

bool TConn1TCPfun::DoSend(const char* AData, int32_t ASize) {
  // An encrypted link is written by the connection thread only.
  if (FTlsWanted.load()) return QueueSend(AData, ASize);
  if (!TAConnTCP::DoSend(AData, ASize)) return false;
  if (BufferedSend()) return true;
  // Direct mode: all the bytes go out on the calling thread. A socket that is
  // full is waited for (bounded), so that a long command is never cut short.
  std::lock_guard<std::mutex> g(FSockCS);
  const int fd = FSocket.load();
  // With no socket the link is asked to close, and the send still counts as accepted.
  if (fd < 0) {
    RequestClose();
    return true;
  }
  // Waits up to DirectSendLimitMs for the whole command; a short write closes the link instead of
  // leaving part of a command on the wire.
  const int32_t done = WriteAllWithin(fd, AData, ASize, DirectSendLimitMs, true);
  if (done < ASize) RequestClose();
  return true;
}

TConnStatus TConn1TCPfun::DoDisconnect() {
  const TConnStatus r = TAConnTCP::DoDisconnect();
  std::lock_guard<std::mutex> g(FSockCS);
  // A polite end of the encryption, never waited for.
  if (FSsl && FTlsReady.load()) SSL_shutdown(FSsl);
  // FTlsBroken means TlsFailed already stored the reason, so only an unfinished handshake that has
  // not failed gets this message.
  if (FSsl && !FTlsReady.load() && !FTlsBroken) {
    // Closed in the middle of the handshake (a silent server): said so,
    // unless the handshake's own failure was recorded.
    ERR_clear_error();
    std::lock_guard<std::mutex> t(FTlsCfgCS);
    if (FTlsError.isEmpty())
      FTlsError = QStringLiteral("TLS with %1:%2 failed: the handshake did not finish")
                      .arg(Host())
                      .arg(Port());
  }
  // DestroySocket frees TLS and closes the socket after the notice.
  DestroySocket();
  return r;
}

// --- TLS ------------------------------------------------------------------------

namespace {
// The first queued OpenSSL error as text (and the queue emptied).
QString SslErrorText() {
  QString text;
  // The loop goes past the first error to empty the queue, but only the first error's text is
  // kept.
  while (const unsigned long e = ERR_get_error()) {
    if (text.isEmpty()) {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = QString::fromLatin1(buf);
    }
  }
  return text;
}
}  // namespace

bool TConn1TCPfun::SetTls(const TTlsOptions& AOptions) {
  std::lock_guard<std::mutex> g(FTlsCfgCS);
  // The options apply to the next socket (implicit mode) or the next BeginTls; a running session
  // keeps its settings.
  FTlsOptions = AOptions;
  return true;
}

TTlsOptions TConn1TCPfun::Tls() const {
  std::lock_guard<std::mutex> g(FTlsCfgCS);
  return FTlsOptions;
}

bool TConn1TCPfun::StartTls() {
  // Works only on an established link. exchange makes a second call, or a call on a link already
  // using TLS, return false.
  if (Connected() != stConnected || FSocket.load() < 0) return false;
  if (FTlsWanted.exchange(true)) return false;
  // The connection thread is woken so that its next read step starts the handshake.
  WakeConnThread();
  return true;
}

QString TConn1TCPfun::TakeTlsError() {
  std::lock_guard<std::mutex> g(FTlsCfgCS);
  // The stored error is returned and cleared, so each failure is read once.
  return std::exchange(FTlsError, QString());
}

void TConn1TCPfun::FreeTls() {
  // The session is freed before its context.
  if (FSsl) SSL_free(FSsl);
  if (FSslCtx) SSL_CTX_free(FSslCtx);
  FSsl = nullptr;
  FSslCtx = nullptr;
  FTlsWanted.store(false);
  FTlsReady.store(false);
  FTlsWantWrite.store(false);
  // Clearing FTlsBroken lets a later socket attempt TLS again.
  FTlsBroken = false;
}

void TConn1TCPfun::TlsFailed(const QString& AWhat, int ASslResult) {
  QString why = AWhat;
  if (FSsl) {
    // A certificate verification failure replaces the given text.
    const long v = SSL_get_verify_result(FSsl);
    if (v != X509_V_OK)
      why = QStringLiteral("certificate not accepted: %1")
                .arg(QString::fromLatin1(X509_verify_cert_error_string(v)));
  }
  if (why.isEmpty()) why = SslErrorText();
  ERR_clear_error();
  // As a last fallback, result 0 reads as the server closing the link, and for example -1 with
  // nothing queued gives "error -1".
  if (why.isEmpty())
    why = ASslResult == 0 ? QStringLiteral("the server closed the link")
                          : QStringLiteral("error %1").arg(ASslResult);
  std::lock_guard<std::mutex> g(FTlsCfgCS);
  FTlsError = QStringLiteral("TLS with %1:%2 failed: %3").arg(Host()).arg(Port()).arg(why);
}

bool TConn1TCPfun::BeginTls() {
  const TTlsOptions o = Tls();
  const QByteArray host = Host().toUtf8();
  ERR_clear_error();
  FSslCtx = SSL_CTX_new(TLS_client_method());
  if (!FSslCtx) {
    // Each failure here is recorded through TlsFailed, and whatever was already made is left in
    // FSslCtx or FSsl for FreeTls to release.
    TlsFailed(SslErrorText(), -1);
    return false;
  }
  // Versions below TLS 1.2 are refused.
  SSL_CTX_set_min_proto_version(FSslCtx, TLS1_2_VERSION);
  // A peer that drops the link without a close notice ends the session as
  // any closed link does.
  SSL_CTX_set_options(FSslCtx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (o.Verify) {
    // An empty CaFile means the system's default trust store.
    const bool loaded = o.CaFile.isEmpty()
                            ? SSL_CTX_set_default_verify_paths(FSslCtx) == 1
                            : SSL_CTX_load_verify_locations(
                                  FSslCtx, QFile::encodeName(o.CaFile).constData(), nullptr) == 1;
    if (!loaded) {
      TlsFailed(QStringLiteral("the trusted certificates (%1) could not be read: %2")
                    .arg(o.CaFile.isEmpty() ? QStringLiteral("system store") : o.CaFile)
                    .arg(SslErrorText()),
                -1);
      return false;
    }
    SSL_CTX_set_verify(FSslCtx, SSL_VERIFY_PEER, nullptr);
  } else {
    // Without Verify, any certificate is accepted.
    SSL_CTX_set_verify(FSslCtx, SSL_VERIFY_NONE, nullptr);
  }
  FSsl = SSL_new(FSslCtx);
  if (!FSsl || SSL_set_fd(FSsl, FSocket.load()) != 1) {
    TlsFailed(SslErrorText(), -1);
    return false;
  }
  // Partial writes let SSL_write report part of the buffer as sent so that FSendIdx can advance. A
  // moving buffer lets a retry after WANT_WRITE pass a different address for the same bytes.
  SSL_set_mode(FSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records go out whole: the last handshake message and the first command
  // that follows it must not wait for each other's acknowledgement.
  int on = 1;
  setsockopt(FSocket.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  in_addr v4{};
  // A literal IPv4 address gets no SNI and, with Verify, is checked against the certificate's IP
  // entries. A name gets SNI and, with Verify, a hostname check.
  const bool isAddress = inet_pton(AF_INET, host.constData(), &v4) == 1;
  if (isAddress) {
    if (o.Verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), host.constData());
  } else {
    SSL_set_tlsext_host_name(FSsl, host.constData());
    if (o.Verify) SSL_set1_host(FSsl, host.constData());
  }
  // Only marks the session as the client side; the handshake itself runs in TlsHandshake.
  SSL_set_connect_state(FSsl);
  return true;
}

TConnStatus TConn1TCPfun::TlsHandshake() {
  // Costs little on every pass once the handshake is done. FTlsBroken keeps a failed session
  // failing until FreeTls.
  if (FTlsReady.load()) return stConnected;
  if (FTlsBroken) return stSocketError;
  // The session is created on the first pass that needs it.
  if (!FSsl && !BeginTls()) {
    FTlsBroken = true;
    return stSocketError;
  }
  ERR_clear_error();
  const int r = SSL_do_handshake(FSsl);
  if (r == 1) {
    FTlsReady.store(true);
    FTlsWantWrite.store(false);
    // What was queued during the handshake goes out on the next pass.
    WakeConnThread();
    return stConnected;
  }
  const int e = SSL_get_error(FSsl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // A handshake in progress returns stConnected with FTlsReady still false, so callers check
    // both. WANT_WRITE adds POLLOUT to the wait.
    FTlsWantWrite.store(e == SSL_ERROR_WANT_WRITE);
    return stConnected;
  }
  TlsFailed(QString(), r);
  FTlsBroken = true;
  return stSocketError;
}

TConnStatus TConn1TCPfun::TlsRead(QByteArray& AData) {
  std::lock_guard<std::mutex> g(FSockCS);
  if (FSocket.load() < 0) return stConnected;
  const TConnStatus h = TlsHandshake();
  if (h != stConnected || !FTlsReady.load()) return h;
  // Reads are gathered up to ReadChunkLimit in one pass, since OpenSSL can hold decrypted data
  // that the socket no longer shows.
  AData.resize(ReadChunkLimit);
  int have = 0;
  TConnStatus result = stConnected;
  while (have < ReadChunkLimit) {
    ERR_clear_error();
    const int got = SSL_read(FSsl, AData.data() + have, ReadChunkLimit - have);
    if (got > 0) {
      have += got;
      continue;
    }
    const int e = SSL_get_error(FSsl, got);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Room in the socket is waited for only while TLS needs it.
      FTlsWantWrite.store(e == SSL_ERROR_WANT_WRITE);
      break;
    }
    // A close notice, or an EOF with no OpenSSL error queued, ends the session like a plain peer
    // close.
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      FAsyncDisConnected.store(true);
      break;
    }
    TlsFailed(QString(), got);
    result = stSocketError;
    break;
  }
  // Bytes read before a close are kept, and the close is reported on a later pass that reads
  // nothing.
  AData.resize(have);
  if (result == stConnected && AData.isEmpty() && FAsyncDisConnected.exchange(false))
    return stDisconnectedFromDevice;
  return result;
}

TConnStatus TConn1TCPfun::TlsFlush() {
  std::lock_guard<std::mutex> g(FSendBufferCS);
  std::lock_guard<std::mutex> s(FSockCS);
  if (FSocket.load() < 0) {
    // Without a socket, the queued bytes are dropped.
    FSendIdx = FSendLength;
    return stConnected;
  }
  const TConnStatus h = TlsHandshake();
  if (h != stConnected) {
    // A failed handshake drops the queue as well.
    FSendIdx = FSendLength;
    return h;
  }
  // Bytes queued during the handshake stay in the buffer until it completes.
  if (!FTlsReady.load() || FSendIdx >= FSendLength) {
    FWriteBlocked.store(false);
    return stConnected;
  }
  while (FSendIdx < FSendLength) {
    ERR_clear_error();
    const int sent = SSL_write(FSsl, FSendBuffer.constData() + FSendIdx, FSendLength - FSendIdx);
    if (sent > 0) {
      FSendIdx += sent;
      continue;
    }
    const int e = SSL_get_error(FSsl, sent);
    // Would-block leaves the rest for the next flush, and FWriteBlocked then asks for POLLOUT.
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
    TlsFailed(QString(), sent);
    FSendIdx = FSendLength;
    FWriteBlocked.store(false);
    return stSocketError;
  }
  FWriteBlocked.store(FSendIdx < FSendLength);
  return stConnected;
}
