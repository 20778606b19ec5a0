#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "server/util/DateTime.h"
#include "server/util/Thread.h"
#include "server/util/WaitQueue.h"

struct sockaddr_in;

// Status of a connection: the vocabulary of every status message.
// Values 10..17 together mean "the link is down".
enum TConnStatus : uint8_t {
  stUnknown = 0,
  stStrobe = 1,
  stIdle = 2,
  stBufferOverrun = 3,
  stClearBuffer = 4,
  stConnecting = 5,
  stResolving = 6,
  stConnected = 7,
  stAlreadyConnected = 8,
  stDisconnecting = 9,
  stDisconnected = 10,
  stNotConnected = 11,
  stSocketError = 12,
  stConnectTimeout = 13,
  stConnectionRefused = 14,
  stDisconnectedFromDevice = 15,
  stUnableToConnect = 16,
  stInvalidConnectionParams = 17
};
constexpr int ConnStatusCount = 18;

// Display texts, indexed by the status.
extern const char* const ConnStatusNames[ConnStatusCount];
// Display text of any value; out-of-range values read as "Unknown".
QString ConnStatusText(int status);
// True for stDisconnected .. stInvalidConnectionParams.
inline bool ConnStatusIsDown(TConnStatus s) {
  return s >= stDisconnected && s <= stInvalidConnectionParams;
}

enum TMessageType : uint8_t { mtData = 0, mtStatus = 1 };

// Message numbers between the threads of a connection and its listeners.
constexpr uint32_t ConnMsgBuffer = 0x100D;  // connection -> its buffer thread
constexpr uint32_t ConnMsgStatus = 0x100E;  // buffer thread -> every listener
constexpr uint32_t ConnMsgData = 0x100F;    // buffer thread -> every listener

// One thing a connection reports: a status or a chunk of received bytes.
// Shared ownership: the buffer thread keeps it until every listener has said
// it is done (Used reaches 0) or it is 60 s old; a listener that still holds
// its reference then keeps a valid message, never a dangling one.
struct TInnerMessage {
  TMessageType MT = mtStatus;
  int32_t DataSize = 0;            // received bytes; 0 for a status
  QByteArray Data;                 // the received bytes (empty for a status)
  TConnStatus Status = stUnknown;  // the status of a status message
  uint32_t PID = 0;              // sequence number within the connection (ClearBuffer's strobe: 0)
  TDateTime TimeStamp = 0;       // creation time (Clock())
  std::atomic<int32_t> Used{0};  // listeners not yet done with it

  // A listener calls this exactly once when it has finished with the message.
  void Done() { Used.fetch_sub(1, std::memory_order_acq_rel); }
};
using PInnerMessage = std::shared_ptr<TInnerMessage>;

class TCustomConnection;

// What a listener thread receives: ConnMsgStatus or ConnMsgData, the
// connection that produced it, the message.
struct TConnMsg {
  uint32_t MsgID = 0;
  TCustomConnection* Conn = nullptr;
  PInnerMessage Msg;
};
using TConnMsgQueue = TWaitQueue<TConnMsg>;

// A listener thread (a device). The buffer thread calls PostConnMessage for
// every message, in the order the connection produced them, while holding the
// connection's listener lock: the call must only queue the message for the
// listener's own thread (e.g. into a TConnMsgQueue, which also wakes it) and
// return; it must not block or call back into the connection. Once
// AddThreadListener has removed a listener, no further call reaches it.
// The listener calls Msg->Done() once it has handled the message (also when
// it ignores it).
class IConnListener {
public:
  virtual ~IConnListener() = default;
  virtual void PostConnMessage(uint32_t MsgID, TCustomConnection* Conn,
                               const PInnerMessage& Msg) = 0;
};

// A ready-made listener: queues everything in order for one thread.
class TConnListenerQueue : public IConnListener {
public:
  void PostConnMessage(uint32_t MsgID, TCustomConnection* Conn, const PInnerMessage& Msg) override {
    Queue.Post(TConnMsg{MsgID, Conn, Msg});
  }
  TConnMsgQueue Queue;
};

// Encryption of a link: none, an upgrade asked for by the protocol in the
// middle of a session (STARTTLS), or from the first byte on.
enum TTlsMode : uint8_t { tlsNone = 0, tlsStartTls = 1, tlsImplicit = 2 };

struct TTlsOptions {
  TTlsMode Mode = tlsNone;
  // The peer's certificate is checked against the trusted store and the
  // host name; off only for a host the operator trusts as it is.
  bool Verify = true;
  // Trusted certificates (PEM) used instead of the system's store; empty: the system's.
  QString CaFile;
  bool operator==(const TTlsOptions&) const = default;
};

enum TPropValueType : uint8_t { pvtUnknown = 0, pvtString = 1, pvtInteger = 2 };

// One entry of a connection's property list.
struct TConnProp {
  QString Name;                           // upper case
  TPropValueType ValueType = pvtUnknown;  // fixed when the entry is created
  int32_t ValueSize = 0;                  // size of ValueData in bytes
  QByteArray ValueData;                   // pvtString: UTF-16 text + zero char; pvtInteger: 4 bytes

  // The value read as a string (up to the terminating zero) / a 32-bit integer
  // (0 when the block is shorter than 4 bytes).
  QString AsString() const;
  int32_t AsInteger() const;
};
using PConnProp = TConnProp*;

// A text that should have been a number (SetProperties).
class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Decimal text to integer; throws EConvertError "'x' is not a valid integer value".
int32_t StrToIntOrThrow(const QString& text);

// Layer checks of the connection framework fail with std::logic_error
// carrying the assertion text: a programming error, not a run-time condition.
void ConnAssert(bool condition, const char* message);
// Subclass constructors: the low byte of their Ver must be the base layer's 4.
constexpr uint32_t ConnBaseVer = 4;
void CheckConnAncestorVersion(uint32_t ver);  // "Conn Ancestor Version Differs"

class TCustomConnection;

// Receives every message of its connection, keeps it until all listeners are
// done with it (or it is 60 s old) and fans it out to the listeners.
class TCustomBuffer : public TThread {
public:
  explicit TCustomBuffer(TCustomConnection* AOwner);
  ~TCustomBuffer() override;

  // Connection side: hands a message over (ConnMsgBuffer).
  void Post(const PInnerMessage& msg);
  // ClearBuffer: drop everything on the next pass.
  void RequestClear();
  // Messages dispatched and not yet released (diagnostics and tests).
  size_t HeldCount() const;

  // Messages older than this are released whatever their Used says.
  static constexpr int64_t AgeLimitMs = 60000;

protected:
  void Execute() override;
  void WakeUp() override;

private:
  void Handle(const PInnerMessage& msg);
  // Discards what is queued (first: a message already taken off the queue).
  void Drain(const PInnerMessage* first = nullptr);
  void Cleanup(bool ageing);
  int64_t NextAgeingWaitMs() const;

  TCustomConnection* FOwner;
  std::atomic<bool> FWantToClear{false};
  TWaitQueue<PInnerMessage> FQueue;
  mutable std::mutex FDataCS;
  std::vector<PInnerMessage> FData;
};

// A link to the outside world (socket, serial port) driven by a thread of its
// own: opens the link on request with bounded retries, reads what arrives,
// watches for silence, closes on request or on error, and reports every
// change of status and every received chunk as inner messages through its
// buffer thread to the registered listeners. Failures never raise to the
// owner: they become statuses.
//
// The thread waits in one place (poll on the link's descriptor and a wake-up
// descriptor) and is woken by Connect, Disconnect, buffered sends and
// Terminate; the retry pause and the silence limit are measured with Clock().
//
// Shutdown by the owner: detach as listener, Disconnect, Terminate, WaitFor,
// delete. A subclass calls Stop() first thing in its destructor, then closes
// its link.
class TCustomConnection : public TThread {
public:
  explicit TCustomConnection(bool ASilent);
  ~TCustomConnection() override;

  // Layer identity.
  QString Name() const { return GetName(); }
  uint32_t Ver() const { return GetVer(); }

  // Asks for the link to be opened; false (after stAlreadyConnected) when it
  // is connected or a connect is under way.
  virtual bool Connect();
  // Posts DisconnectMessage and asks for the link to be closed.
  virtual void Disconnect(TConnStatus DisconnectMessage = stDisconnecting);
  // Asks the buffer thread to discard everything it holds or has queued.
  void ClearBuffer();

  // Sends bytes (dropped unless connected). Direct mode writes on the
  // calling thread; buffered mode collects them for the connection thread.
  void PushCommand(const void* Data, int32_t DataSize);
  void PushCommand(const QByteArray& ACommand);
  void PushCommand(const std::vector<uint8_t>& AData);

  // Property list. Names compare case-insensitively and are stored in upper case.
  virtual void SetProp(const QString& PropName, TPropValueType PropType, const void* PropValue,
                       int32_t PropSize);
  void SetProp(const QString& PropName, const QString& PropValue);  // pvtString
  void SetProp(const QString& PropName, int32_t PropValue);         // pvtInteger
  // Link parameters by position (the base takes none). A text that should be
  // a number throws EConvertError.
  virtual void SetProperties(const QStringList& AProps);
  // Entry by index, nullptr outside 0..PropCount-1; entry by name or nullptr.
  PConnProp GetProp(int Index) const;
  PConnProp GetPropS(const QString& PropName) const;
  int PropCount() const;

  // Listener registry: a listener not registered is added, a registered one removed.
  void AddThreadListener(IConnListener* Listener);
  int ListenerCount() const;

  // Properties.
  bool Silent() const { return FSilent.load(); }
  void SetSilent(bool v) { FSilent.store(v); }
  int32_t ReconnectTimeout() const { return FReconnectTimeout.load(); }
  void SetReconnectTimeout(int32_t v) { FReconnectTimeout.store(v); }
  int32_t ConnectAttempts() const { return FConnectAttempts.load(); }
  void SetConnectAttempts(int32_t v) { FConnectAttempts.store(v); }
  int32_t NoDataTimeout() const { return FNoDataTimeout.load(); }
  void SetNoDataTimeout(int32_t v);
  bool DisconnectInactive() const { return FDisconnectInactive.load(); }
  void SetDisconnectInactive(bool v);
  bool BufferedSend() const { return FBufferedSend.load(); }
  void SetBufferedSend(bool v) { FBufferedSend.store(v); }
  TConnStatus Connected() const { return GetConnected(); }
  uint32_t UserData = 0;  // free for the owner

  // Messages held by the buffer thread (diagnostics and tests).
  size_t BufferedMessageCount() const;

  // Encryption of the next sessions. False when this kind of link cannot
  // encrypt as asked (then nothing is sent in clear: a session must not start).
  virtual bool SetTls(const TTlsOptions& AOptions) { return AOptions.Mode == tlsNone; }
  // Asks for the link to be encrypted from the next byte on (after the
  // peer's yes to STARTTLS): what is sent from now on waits for the
  // handshake. False when the link cannot (not connected, already encrypted).
  virtual bool StartTls() { return false; }
  // Why the encryption of the link failed, once (empty when it did not).
  virtual QString TakeTlsError() { return {}; }

protected:
  // Link steps, all on the connection thread except DoSend.
  virtual TConnStatus DoConnect();
  virtual TConnStatus DoDisconnect();
  // Reads what is waiting into AData (left empty when nothing is).
  virtual TConnStatus DoRead(QByteArray& AData);
  virtual TConnStatus DoFlush();
  virtual void DoReceived(QByteArray AData);
  virtual TConnStatus GetConnected() const { return FConnected.load(); }
  virtual QString GetName() const;
  virtual uint32_t GetVer() const;
  // Base step of every send: false when nothing may be sent (size 0, not
  // connected); in buffered mode appends to the send buffer and wakes the thread.
  virtual bool DoSend(const char* AData, int32_t ASize);
  // Appends to the send buffer and wakes the thread (false: nothing may be sent).
  bool QueueSend(const char* AData, int32_t ASize);

  // What the connection thread waits for besides its wake-up: the link's
  // descriptor (-1: none) and poll events. The base has no descriptor.
  virtual void GetWaitHandle(int& fd, short& events) const;
  // The link's descriptor fired while the link is not connected (e.g. a
  // non-blocking connect finished). Base: nothing.
  virtual void DoLinkEvent(short revents);

  void PostStatus(TConnStatus AStatus);
  void PostData(QByteArray AData);
  // Wakes the connection thread (from any thread).
  void WakeConnThread();
  // Close requested by a link step on any thread.
  void RequestClose() {
    FWantDisconnect.store(true);
    WakeConnThread();
  }
  void EndConnectRequest() { FWaitForConnect.store(false); }
  void SetConnectedStatus(TConnStatus s) { FConnected.store(s); }
  bool WaitingForConnect() const { return FWaitForConnect.load(); }
  // Held by Connect (also a subclass's whole Connect) so that the connection
  // thread never acts on a connect request that Connect is about to withdraw.
  std::recursive_mutex& ConnectLock() { return FConnectCS; }

  void Execute() override;
  void WakeUp() override;

  // Send buffer (buffered mode), guarded by FSendBufferCS.
  std::mutex FSendBufferCS;
  QByteArray FSendBuffer;
  int32_t FSendLength = 0;
  int32_t FSendIdx = 0;

  // Property list, guarded by FPropCS.
  mutable std::recursive_mutex FPropCS;
  std::vector<std::unique_ptr<TConnProp>> FProps;

private:
  friend class TCustomBuffer;
  void EnsureThread();
  void DispatchMessage(uint32_t MsgID, const PInnerMessage& Msg);
  void ConnectPhase(int& attempts);
  bool ConnectedPhase();
  void ClosePhase();
  // One pass of the connection thread's loop.
  void RunPass(int& attempts);
  // A link step threw: log, close and report the link failed.
  void LinkStepFailed(const char* what);
  short WaitPass(int64_t timeoutMs, bool watchLink);
  void Pause(int64_t ms);
  bool InactivityArmed() const;

  std::atomic<bool> FSilent;
  std::unique_ptr<TCustomBuffer> FBuffer;
  std::mutex FPostCS;  // keeps PID order = queue order across posting threads
  uint32_t FPID = 1;
  std::atomic<int32_t> FReconnectTimeout{1000};
  std::atomic<int32_t> FConnectAttempts{5};
  std::atomic<double> FLastConnectAnnounce{0};
  mutable std::mutex FLisCS;
  std::vector<IConnListener*> FThrdListeners;
  std::atomic<TConnStatus> FConnected{stDisconnected};
  std::atomic<bool> FWaitForConnect{false};
  std::atomic<bool> FWantDisconnect{false};
  std::atomic<bool> FDisconnectInactive{false};
  std::atomic<double> FLastReadData{0};
  std::atomic<int32_t> FNoDataTimeout{60000};
  std::atomic<bool> FBufferedSend{false};
  int FWakeFd = -1;  // eventfd
  std::recursive_mutex FConnectCS;
  int FSpin = 0;  // connection thread only
  std::mutex FStartCS;
  bool FThreadStarted = false;
};

// A TCP (or UDP) link: host and port come from the properties "HOST" and
// "PORT"; SetProperties takes host, port.
class TAConnTCP : public TCustomConnection {
public:
  explicit TAConnTCP(bool ASilent) : TCustomConnection(ASilent) {}

  QString Host() const;
  int32_t Port() const;

  void SetProp(const QString& PropName, TPropValueType PropType, const void* PropValue,
               int32_t PropSize) override;
  using TCustomConnection::SetProp;
  void SetProperties(const QStringList& AProps) override;

  // Takes over an already connected socket descriptor (a server's accepted one).
  virtual void AdoptSocket(int ASocket) = 0;
  // True when the peer is the given IPv4 address and port.
  virtual bool SameSocketAddress(const sockaddr_in& ASocketAddr) const = 0;

protected:
  QString FHost;      // guarded by FPropCS
  int32_t FPort = 0;  // guarded by FPropCS
};
