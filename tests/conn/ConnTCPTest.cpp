// The TCP link against small peers on 127.0.0.1 (ephemeral ports).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "_conn/ConnTCPfun.h"
#include "conn/ConnSupport.h"

namespace {

// Short alias for stConnecting, so that the expected status lists stay readable.
constexpr TConnStatus C = stConnecting;

// A listening socket on 127.0.0.1 with one accepted client at a time.
class TTcpPeer {
public:
  explicit TTcpPeer(int backlog = 8) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, backlog);
    // getsockname treats len as in/out, so it must start at the size of FAddr.
    socklen_t len = sizeof FAddr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&FAddr), &len);
  }
  // The accepted client is closed before the listener.
  ~TTcpPeer() {
    CloseClient();
    if (FListen >= 0) ::close(FListen);
  }
  // sin_port is kept in network byte order, so ntohs turns it into a host number.
  int Port() const { return ntohs(FAddr.sin_port); }

  // Polling first keeps the call bounded: on a timeout or a poll error it returns false without
  // calling accept4. A client accepted earlier is closed first, so at most one is held.
  bool Accept(int timeoutMs = 3000) {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    CloseClient();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    FClient = ::accept4(FListen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    FPeer = peer;
    return FClient >= 0;
  }
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. The
  // count is ignored because the tests check what arrives.
  void Send(const QByteArray& d) const {
    ssize_t n = ::send(FClient, d.constData(), d.size(), MSG_NOSIGNAL);
    (void)n;
  }
  // Reads until `size` bytes came or the time is up.
  QByteArray Read(int size, int timeoutMs = 3000) const {
    // The remaining time is recomputed on each pass, so timeoutMs bounds the whole call rather
    // than each poll. For example, with size 8 and bytes arriving as 3 and then 5, two passes fill
    // got. A single recv may bring more than size bytes, and all of them are kept. A recv of 0
    // (peer closed) or an error ends the loop with what came so far.
    QByteArray got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (got.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd p{FClient, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(FClient, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<int>(n));
    }
    return got;
  }
  // True when the client closed its side.
  bool SeesEof(int timeoutMs = 3000) const {
    // poll reports readable both for data and for an orderly close. Only a recv that returns 0
    // counts as EOF; pending data returns 1 and gives false.
    pollfd p{FClient, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return ::recv(FClient, &c, 1, MSG_DONTWAIT) == 0;
  }
  // Resetting to -1 makes later calls and the destructor skip the close.
  void CloseClient() {
    if (FClient >= 0) ::close(FClient);
    FClient = -1;
  }
  const sockaddr_in& ClientAddr() const { return FPeer; }

  // A port on 127.0.0.1 where nobody listens.
  static int ClosedPort() {
    // The socket is bound to port 0 so the kernel picks a free port, which is read back. The
    // socket is then closed without ever listening, so a connect to that port is refused unless
    // something else takes it in between.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

private:
  // Listening socket.
  int FListen = -1;
  // Currently accepted client, or -1.
  int FClient = -1;
  // The listener's own address, used for Port.
  sockaddr_in FAddr{};
  // Address of the last accepted client.
  sockaddr_in FPeer{};
};

// Each test gets a fresh TCP connection with Rec registered and a 20 ms pause between retries.
class ConnTCP : public ::testing::Test {
protected:
  void SetUp() override {
    Conn = std::make_unique<TConn1TCPfun>(false);
    Conn->SetReconnectTimeout(20);
    Conn->AddThreadListener(&Rec);
  }
  void TearDown() override {
    // Registering a listener that is already present removes it (see
    // ConnBuffer.ListenerCountAndRelease), so this call detaches Rec before the connection is torn
    // down.
    Conn->AddThreadListener(&Rec);
    Conn->Disconnect();
    // Terminate is followed by a wait of at most 3 s, so the connection's threads have ended
    // before reset destroys the object.
    Conn->Terminate();
    EXPECT_TRUE(Conn->WaitFor(std::chrono::milliseconds(3000)));
    Conn.reset();
  }
  // SetProperties takes the host and then the port, both as strings.
  void Target(int port) { Conn->SetProperties({"127.0.0.1", QString::number(port)}); }

  TRecorder Rec;
  std::unique_ptr<TConn1TCPfun> Conn;
};

TEST_F(ConnTCP, SuccessfulConnectExchangeAndClose) {
  TTcpPeer peer;
  Target(peer.Port());
  // The test expects a command pushed before any connect to be dropped: the peer later reads only
  // the 8 bytes of "USER a\r\n".
  Conn->PushCommand(QByteArray("too early"));  // not connected: dropped
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(Rec.WaitForStatus(stConnected));
  // The TCP link reports three stConnecting before stConnected on a first-attempt success, one
  // more than the scripted connection in ConnTest.
  EXPECT_EQ(Rec.Statuses(), (std::vector<TConnStatus>{C, C, C, stConnected}));
  // Accept comes after stConnected, since the kernel completes the handshake into the listen queue
  // before the server accepts.
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(Conn->LocalName(), "127.0.0.1");
  EXPECT_TRUE(Conn->SameSocketAddress([&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer.Port());
    return a;
  }()));

  peer.Send("+OK ready\r\n");
  ASSERT_TRUE(Rec.WaitForData("+OK ready\r\n"));
  Conn->PushCommand(QByteArray("USER a\r\n"));
  // The read asks for exactly 8 bytes; had "too early" been sent, it would arrive first and the
  // comparison would fail.
  EXPECT_EQ(peer.Read(8), "USER a\r\n");  // and nothing of "too early"

  Conn->Disconnect();
  ASSERT_TRUE(Rec.WaitForStatus(stDisconnected));
  EXPECT_TRUE(peer.SeesEof());
  const auto s = Rec.Statuses();
  // The tail of a close initiated by Disconnect is two stDisconnecting followed by stDisconnected.
  EXPECT_EQ(std::vector<TConnStatus>(s.end() - 3, s.end()),
            (std::vector<TConnStatus>{stDisconnecting, stDisconnecting, stDisconnected}));

  // Again, on a fresh socket.
  ASSERT_TRUE(Conn->Connect());
  // n=2 waits for a second stConnected, because the one from the first connect is still recorded
  // in Rec.
  ASSERT_TRUE(Rec.WaitForStatus(stConnected, 3000, 2));
  // Accept closes the old client socket and takes the new connection.
  ASSERT_TRUE(peer.Accept());
  peer.Send("+OK again\r\n");
  ASSERT_TRUE(Rec.WaitForData("+OK again\r\n"));
}

TEST_F(ConnTCP, RefusedConnect) {
  Target(TTcpPeer::ClosedPort());
  ASSERT_TRUE(Conn->Connect());
  // Against a port with nothing listening, the expected list shows two attempts that each end in
  // stUnableToConnect, then stSocketError, stNotConnected and the close.
  ASSERT_TRUE(Rec.WaitForStatus(stDisconnected)) << StatusList(Rec.Statuses());
  EXPECT_EQ(Rec.Statuses(),
            (std::vector<TConnStatus>{C, C, stUnableToConnect, C, stUnableToConnect, stSocketError,
                                      stNotConnected, stDisconnecting, stDisconnected}))
      << StatusList(Rec.Statuses());
  EXPECT_EQ(Conn->Connected(), stDisconnected);
}

// A backlog of 0 plus one blocker connection fills the accept queue, so the connection under test
// stays in progress. SetConnectAttempts(2) then bounds how long it waits before stConnectTimeout.
TEST_F(ConnTCP, ConnectThatNeverCompletesGivesUp) {
  // A full accept queue: the next connect stays in progress.
  TTcpPeer peer(0);
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer.Port());
  ASSERT_EQ(::connect(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Target(peer.Port());
  Conn->SetConnectAttempts(2);
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(Rec.WaitForStatus(stDisconnected)) << StatusList(Rec.Statuses());
  ::close(blocker);
  const auto s = Rec.Statuses();
  // Some kernels accept beyond the backlog; when the third status is stConnected the scenario did
  // not arise, so the test is skipped instead of failed.
  if (s.size() > 2 && s[2] == stConnected) GTEST_SKIP() << "the kernel accepted over the backlog";
  EXPECT_EQ(s, (std::vector<TConnStatus>{C, C, C, C, stUnableToConnect, stConnectTimeout,
                                         stNotConnected, stDisconnecting, stDisconnected}))
      << StatusList(s);
}

TEST_F(ConnTCP, ServerThatAcceptsLate) {
  TTcpPeer peer;
  Target(peer.Port());
  ASSERT_TRUE(Conn->Connect());
  // The handshake is the kernel's: the link is up before the server accepts.
  ASSERT_TRUE(Rec.WaitForStatus(stConnected));
  // 60 ms with a live link but no accepted server shows that no data is invented before the peer
  // sends.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(Rec.Data().isEmpty());
  ASSERT_TRUE(peer.Accept());
  peer.Send("220 late\r\n");
  ASSERT_TRUE(Rec.WaitForData("220 late\r\n"));
  EXPECT_EQ(Rec.Statuses(), (std::vector<TConnStatus>{C, C, C, stConnected}));
}

// A peer that sends and closes at once must have its bytes delivered before
// stDisconnectedFromDevice.
TEST_F(ConnTCP, PeerClosingRightAfterSendingDeliversTheDataFirst) {
  TTcpPeer peer;
  Target(peer.Port());
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(peer.Accept());
  peer.Send("* BYE\r\n");
  peer.CloseClient();
  ASSERT_TRUE(Rec.WaitForStatus(stDisconnected)) << StatusList(Rec.Statuses());
  const auto e = Rec.Entries();
  // These hold the index of the first data entry and of the stDisconnectedFromDevice status; -1
  // means not seen.
  int dataAt = -1, closedAt = -1;
  for (int i = 0; i < static_cast<int>(e.size()); ++i) {
    if (e[i].MsgID == ConnMsgData && dataAt < 0) dataAt = i;
    if (e[i].MsgID == ConnMsgStatus && e[i].Status == stDisconnectedFromDevice) closedAt = i;
  }
  EXPECT_EQ(Rec.Data(), "* BYE\r\n");
  ASSERT_GE(dataAt, 0);
  ASSERT_GE(closedAt, 0);
  EXPECT_LT(dataAt, closedAt);
  EXPECT_EQ(Rec.Statuses(),
            (std::vector<TConnStatus>{C, C, C, stConnected, stDisconnectedFromDevice,
                                      stDisconnecting, stDisconnected}));
}

TEST_F(ConnTCP, InvalidParametersMakeNoAttempt) {
  // The three cases are port "0", an empty host, and no properties at all. Each must make Connect
  // return false with exactly {stConnecting, stInvalidConnectionParams}.
  const std::vector<QStringList> cases = {{"127.0.0.1", "0"}, {"", "110"}, {}};
  for (const auto& props : cases) {
    TRecorder rec;
    TConn1TCPfun conn(false);
    conn.AddThreadListener(&rec);
    conn.SetProperties(props);
    EXPECT_FALSE(conn.Connect());
    ASSERT_TRUE(rec.WaitStatusCount(2));
    // The 40 ms pause lets any extra status show up after the two expected ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(rec.Statuses(), (std::vector<TConnStatus>{C, stInvalidConnectionParams}))
        << props.join(',').toStdString();
    EXPECT_EQ(conn.Connected(), stDisconnected);
    // The second registration removes rec before it goes out of scope.
    conn.AddThreadListener(&rec);
  }
}

TEST_F(ConnTCP, LargeSendsArriveWholeInBothModes) {
  // The same round trip runs once with direct sends and once with buffered sends.
  for (bool buffered : {false, true}) {
    TTcpPeer peer;
    TRecorder rec;
    TConn1TCPfun conn(false);
    conn.SetReconnectTimeout(20);
    conn.SetBufferedSend(buffered);
    conn.AddThreadListener(&rec);
    conn.SetProperties({"127.0.0.1", QString::number(peer.Port())});
    ASSERT_TRUE(conn.Connect());
    ASSERT_TRUE(rec.WaitForStatus(stConnected));
    ASSERT_TRUE(peer.Accept());
    QByteArray all;
    // The data is 600000 bytes cycling A..Z, so a lost, duplicated or reordered slice changes the
    // content.
    for (int i = 0; i < 600000; ++i) all += char('A' + i % 26);
    QByteArray got;
    // The peer drains on its own thread while the three commands are pushed, and expects all
    // 600000 bytes plus the 4 of "END." within 5 s.
    std::thread reader([&] { got = peer.Read(all.size() + 4, 5000); });
    conn.PushCommand(all.left(300000));
    conn.PushCommand(all.mid(300000));
    conn.PushCommand(QByteArray("END."));
    reader.join();
    EXPECT_EQ(got.size(), all.size() + 4) << (buffered ? "buffered" : "direct");
    EXPECT_TRUE(got == all + "END.") << (buffered ? "buffered" : "direct");
    // And the other way, in chunks of bounded size.
    peer.Send(all);
    // The reverse direction must arrive whole, with no single data entry larger than
    // ReadChunkLimit.
    ASSERT_TRUE(WaitUntilTrue([&] { return rec.Data().size() == all.size(); }));
    EXPECT_TRUE(rec.Data() == all);
    for (const auto& e : rec.Entries()) EXPECT_LE(e.Data.size(), TConn1TCPfun::ReadChunkLimit);
    conn.AddThreadListener(&rec);
  }
}

}  // namespace
