#pragma once
#include <atomic>
#include <mutex>

#include "_conn/Conn.h"

struct ssl_st;
struct ssl_ctx_st;

// A TCP client link on a non-blocking IPv4 socket. A connect in progress
// reads as stConnecting; a later attempt reports stConnected once the socket
// has become writable without error. A refused connect is announced with
// stUnableToConnect as soon as it is known and ends the request on the next
// attempt with stSocketError. A peer close is reported as
// stDisconnectedFromDevice after whatever was read before it. Every connect
// uses a fresh socket; the socket is closed at every close.
//
// With TLS (SetTls), the link is encrypted from the first byte (implicit) or
// from the moment the protocol asks for it (StartTls). Handshake, reads and
// writes of an encrypted link all run on the connection thread, in its poll
// loop: sends are buffered whatever BufferedSend says, so no sending thread
// ever waits for the handshake. Listeners see the plain bytes. A handshake
// or certificate that fails closes the link with stSocketError; the reason
// is kept for TakeTlsError.
class TConn1TCPfun : public TAConnTCP {
public:
  explicit TConn1TCPfun(bool ASilent);
  ~TConn1TCPfun() override;

  bool Connect() override;
  // Posts stNotConnected when not connected, then asks for the close
  // (always announced as stDisconnecting).
  void Disconnect(TConnStatus DisconnectMessage = stDisconnecting) override;

  void AdoptSocket(int ASocket) override;
  bool SameSocketAddress(const sockaddr_in& ASocketAddr) const override;
  // The socket's local IPv4 address as text (empty without a socket).
  QString LocalName() const;

  // How long a direct send may wait for room in the socket before it gives
  // up and closes the link.
  static constexpr int DirectSendLimitMs = 5000;
  // The largest chunk handed on by one read.
  static constexpr int ReadChunkLimit = 64 * 1024;

  bool SetTls(const TTlsOptions& AOptions) override;
  TTlsOptions Tls() const;
  bool StartTls() override;
  QString TakeTlsError() override;
  // The link is encrypted and its handshake is done.
  bool TlsEstablished() const { return FTlsReady.load(); }

protected:
  TConnStatus DoConnect() override;
  TConnStatus DoDisconnect() override;
  TConnStatus DoRead(QByteArray& AData) override;
  TConnStatus DoFlush() override;
  bool DoSend(const char* AData, int32_t ASize) override;
  QString GetName() const override;
  uint32_t GetVer() const override;
  void GetWaitHandle(int& fd, short& events) const override;
  void DoLinkEvent(short revents) override;

private:
  bool EnsureSocket();
  void DestroySocket();
  void ConnectFailed();
  // TLS steps (connection thread, FSockCS held).
  bool BeginTls();
  // Drives the handshake: stConnected while it succeeds or goes on.
  TConnStatus TlsHandshake();
  void TlsFailed(const QString& AWhat, int ASslResult);
  void FreeTls();
  TConnStatus TlsRead(QByteArray& AData);
  TConnStatus TlsFlush();

  // Guards the descriptor between the connection thread (connect, flush,
  // close) and threads that send directly.
  mutable std::mutex FSockCS;
  std::atomic<int> FSocket{-1};
  bool FSocketAdopted = false;
  std::atomic<bool> FAsyncConnected{false};
  std::atomic<bool> FAsyncDisConnected{false};
  bool FConnectStarted = false;            // connect() issued on this socket
  bool FConnectFailed = false;             // ... and it failed
  std::atomic<bool> FWriteBlocked{false};  // buffered bytes wait for room

  mutable std::mutex FTlsCfgCS;  // FTlsOptions, FTlsError
  TTlsOptions FTlsOptions;
  QString FTlsError;
  ssl_ctx_st* FSslCtx = nullptr;  // connection thread (and the close), under FSockCS
  ssl_st* FSsl = nullptr;
  std::atomic<bool> FTlsWanted{false};     // this socket is (to be) encrypted
  std::atomic<bool> FTlsReady{false};      // ... and its handshake is done
  std::atomic<bool> FTlsWantWrite{false};  // TLS waits for room in the socket
  bool FTlsBroken = false;                 // the handshake failed (under FSockCS)
};
