// The serial link on pseudo-terminals, the line settings and the port list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "_conn/ConnCOM.h"
#include "conn/ConnSupport.h"
#include "support/TempDir.h"

namespace {

// Short name for the connecting status that the expected status lists repeat.
constexpr TConnStatus C = stConnecting;

// The far end of a pseudo-terminal: a small modem stand-in.
class TPtyPeer {
public:
  // If openpty fails, FMaster stays -1, Ok returns false, and SetUp fails.
  TPtyPeer() {
    int slave = -1;
    char name[128] = {};
    if (::openpty(&FMaster, &slave, name, nullptr, nullptr) != 0) return;
    // The link opens the line by name; our copy of the slave is not needed.
    ::close(slave);
    // The master is non-blocking, so a read in Read's loop never waits past the deadline.
    fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
    FPath = QString::fromLocal8Bit(name);
  }
  ~TPtyPeer() { Close(); }
  bool Ok() const { return FMaster >= 0; }
  // "pts/N": the name under /dev.
  QString PortName() const { return FPath.mid(5); }
  QString Path() const { return FPath; }
  void Send(const QByteArray& d) const {
    ssize_t n = ::write(FMaster, d.constData(), d.size());
    (void)n;
  }
  // Polls in 20 ms steps until size bytes arrive or the time runs out. On timeout it returns what
  // it has, which then fails the tests' comparisons.
  QByteArray Read(int size, int timeoutMs = 3000) const {
    QByteArray got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(FMaster, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<int>(n));
    }
    return got;
  }
  // Closing the master is the peer hanging up, which PeerHangingUpClosesTheLink relies on.
  void Close() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }

private:
  int FMaster = -1;
  QString FPath;
};

// The settings the modems use: NoDataTimeout 30000, custom rate, 8N1, no flow control.
QStringList ModemProps(const QString& port, const QString& rate = "115200") {
  // Order after the port: NoDataTimeout, rate selector (0 means use the last, numeric rate), data
  // bits, parity, stop bits, hardware flow, software flow, rate.
  return {port, "30000", "0", "3", "0", "0", "0", "0", rate};
}

class ConnCOM : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Peer.Ok());
    Conn = std::make_unique<TConnCOM>(false);
    Conn->SetReconnectTimeout(20);
    Conn->AddThreadListener(&Rec);
  }
  // Stops the link's thread and waits up to 3 seconds for it to end before the object is
  // destroyed.
  void TearDown() override {
    Conn->AddThreadListener(&Rec);
    Conn->Terminate();
    EXPECT_TRUE(Conn->WaitFor(std::chrono::milliseconds(3000)));
    Conn.reset();
  }

  TPtyPeer Peer;
  TRecorder Rec;
  std::unique_ptr<TConnCOM> Conn;
};

TEST_F(ConnCOM, ExchangesBytesWithAPeer) {
  Conn->SetProperties(ModemProps(Peer.PortName()));
  EXPECT_EQ(Conn->Port(), Peer.PortName());
  EXPECT_EQ(Conn->NoDataTimeout(), 30000);
  EXPECT_EQ(Conn->Speed(), 115200);
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(Rec.WaitForStatus(stConnected));
  // Two connecting notifications come before connected.
  EXPECT_EQ(Rec.Statuses(), (std::vector<TConnStatus>{C, C, stConnected}));

  Conn->PushCommand(QByteArray("AT+CSQ\r"));
  EXPECT_EQ(Peer.Read(7), "AT+CSQ\r");
  Peer.Send("\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
  ASSERT_TRUE(Rec.WaitForData("\r\n+CSQ: 17,99\r\n\r\nOK\r\n"));

  // Binary bytes pass untouched (raw line).
  const QByteArray bin("\x00\x11\x13\x7f\xff\r\n\x03\x1a", 10);
  Peer.Send(bin);
  ASSERT_TRUE(Rec.WaitForData(bin));
  // Buffered sending must also deliver the bytes intact.
  Conn->SetBufferedSend(true);
  Conn->PushCommand(bin);
  EXPECT_EQ(Peer.Read(bin.size()), bin);

  Conn->Disconnect();
  ASSERT_TRUE(Rec.WaitForStatus(stDisconnected));
  const auto s = Rec.Statuses();
  // After the three connect statuses, Disconnect reports disconnecting twice, then disconnected.
  EXPECT_EQ(std::vector<TConnStatus>(s.begin() + 3, s.end()),
            (std::vector<TConnStatus>{stDisconnecting, stDisconnecting, stDisconnected}));
  // The line can be taken again.
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(Rec.WaitForStatus(stConnected, 3000, 2));
}

// Checks how the SetProperties ordinals become termios flags through MakeTermios, without opening
// any device.
TEST(ConnCOMSettings, OrdinalsBecomeTerminalFlags) {
  struct TCase {
    const char* what;
    QStringList props;  // as SetProperties takes them, without the port
    tcflag_t csize;
    tcflag_t cflagSet;
    tcflag_t cflagClear;
    tcflag_t iflagSet;
    speed_t speed;
    int32_t rate;
  };
  // From these cases: data bits 0..3 give CS5..CS8 and parity 0..4 give none, odd, even, mark,
  // space. Stop bits 1 and 2 both set CSTOPB. Hardware flow 1 holds RTS without CRTSCTS, while 2
  // sets CRTSCTS. Selectors 1, 7, 9 and 12 give 110, 9600, 19200 and 57600. Out-of-range values
  // fall back to 9600 8N1 with no flow control.
  const std::vector<TCase> cases = {
      {"modem defaults: 8N1 at the numeric rate",
       {"30000", "0", "3", "0", "0", "0", "0", "115200"},
       CS8,
       CLOCAL | CREAD,
       PARENB | CSTOPB | CRTSCTS | CMSPAR,
       0,
       B115200,
       115200},
      {"7E2, RTS/CTS, XON/XOFF, 9600 by selector",
       {"1000", "7", "2", "2", "2", "2", "1"},
       CS7,
       PARENB | CSTOPB | CRTSCTS,
       PARODD | CMSPAR,
       IXON | IXOFF,
       B9600,
       9600},
      {"5 bits, odd, 1.5 stop bits (two on this line)",
       {"1000", "9", "0", "1", "1"},
       CS5,
       PARENB | PARODD | CSTOPB,
       CRTSCTS | CMSPAR,
       0,
       B19200,
       19200},
      {"6 bits, mark parity, RTS held on",
       {"1000", "1", "1", "3", "0", "1"},
       CS6,
       PARENB | PARODD | CMSPAR,
       CSTOPB | CRTSCTS,
       0,
       B110,
       110},
      {"space parity at 57600",
       {"1000", "12", "3", "4"},
       CS8,
       PARENB | CMSPAR,
       PARODD,
       0,
       B57600,
       57600},
      {"out-of-range ordinals keep the defaults",
       {"1000", "99", "9", "9", "9", "9", "9"},
       CS8,
       0,
       PARENB | CSTOPB | CRTSCTS,
       0,
       B9600,
       9600},
  };
  for (const auto& k : cases) {
    TConnCOM conn(true);
    conn.SetProperties(QStringList{"ttyS0"} + k.props);
    TSerialPort port;
    port.BaudRate = conn.BaudRate();
    port.BaudRateValue = conn.Speed();
    port.DataBits = conn.DataBits();
    port.Parity = conn.Parity();
    port.StopBits = conn.StopBits();
    port.HwFlow = conn.HwFlow();
    port.SwFlow = conn.SwFlow();
    termios t{};
    // Canonical mode, echo, signals, CR translation and IXANY start set, so the checks show that
    // MakeTermios clears them.
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_iflag = ICRNL | IXANY;
    port.MakeTermios(t);
    EXPECT_EQ(t.c_cflag & CSIZE, k.csize) << k.what;
    EXPECT_EQ(t.c_cflag & k.cflagSet, k.cflagSet) << k.what;
    EXPECT_EQ(t.c_cflag & k.cflagClear, 0u) << k.what;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), k.iflagSet) << k.what;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << k.what;
    // VMIN and VTIME of 0 make a read return at once with whatever is there.
    EXPECT_EQ(t.c_cc[VMIN], 0) << k.what;
    EXPECT_EQ(t.c_cc[VTIME], 0) << k.what;
    EXPECT_EQ(cfgetospeed(&t), k.speed) << k.what;
    EXPECT_EQ(conn.Speed(), k.rate) << k.what;
    EXPECT_EQ(conn.NoDataTimeout(), k.props[0].toInt()) << k.what;
  }
  TConnCOM conn(true);
  // A non-number ordinal throws EConvertError, yet the port given first is already taken.
  EXPECT_THROW(conn.SetProperties({"ttyS0", "30000", "zero"}), EConvertError);
  EXPECT_EQ(conn.Port(), "ttyS0");
}

// The kernel's view of a free rate.
struct termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

TEST_F(ConnCOM, LineSettingsReachTheTerminal) {
  // A pseudo-terminal always reads as 8 bits without parity; the rest sticks.
  struct TCase {
    const char* what;
    QStringList props;
    tcflag_t cflagSet;
    tcflag_t iflagSet;
    // A pseudo-terminal does not keep data size or parity, so only these flags and the speed are
    // checked.
    speed_t ospeed;  // as the kernel keeps it
  };
  const std::vector<TCase> cases = {
      {"modem defaults", ModemProps(Peer.PortName()), CLOCAL | CREAD, 0, 115200},
      {"two stop bits, RTS/CTS, XON/XOFF at 9600",
       {Peer.PortName(), "1000", "7", "2", "2", "2", "2", "1"},
       CSTOPB | CRTSCTS,
       IXON | IXOFF,
       9600},
      {"a rate without a constant of its own", ModemProps(Peer.PortName(), "14400"), 0, 0, 14400},
  };
  for (const auto& k : cases) {
    TRecorder rec;
    TConnCOM conn(false);
    conn.SetReconnectTimeout(20);
    conn.AddThreadListener(&rec);
    conn.SetProperties(k.props);
    ASSERT_TRUE(conn.Connect()) << k.what;
    ASSERT_TRUE(rec.WaitForStatus(stConnected)) << k.what;
    // The line is opened a second time by path to read back the settings the link applied.
    const int fd = ::open(Peer.Path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios2 t{};
    ASSERT_EQ(ioctl(fd, TCGETS2, &t), 0);
    EXPECT_EQ(t.c_cflag & k.cflagSet, k.cflagSet) << k.what;
    EXPECT_EQ(t.c_iflag & k.iflagSet, k.iflagSet) << k.what;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << k.what;
    EXPECT_EQ(t.c_ospeed, k.ospeed) << k.what;
    ::close(fd);
    conn.AddThreadListener(&rec);
  }
}

// Every unusable port gives the same status sequence except for the refusal. An empty name is
// invalid parameters; a missing device, a non-terminal, or a path leaving /dev is refused.
TEST_F(ConnCOM, PortsThatCannotBeUsed) {
  struct TCase {
    const char* what;
    QString port;
    TConnStatus refusal;
  };
  const std::vector<TCase> cases = {
      {"missing port", "ttyNOPE42", stConnectionRefused},
      {"no name", "", stInvalidConnectionParams},
      {"not a terminal", "null", stConnectionRefused},
      {"climbing out of /dev", "../etc/hostname", stConnectionRefused},
  };
  for (const auto& k : cases) {
    TRecorder rec;
    TConnCOM conn(false);
    conn.AddThreadListener(&rec);
    conn.SetPort(k.port);
    EXPECT_FALSE(conn.Connect()) << k.what;
    ASSERT_TRUE(rec.WaitForStatus(stDisconnected)) << k.what;
    EXPECT_EQ(rec.Statuses(), (std::vector<TConnStatus>{C, k.refusal, stNotConnected,
                                                        stDisconnecting, stDisconnected}))
        << k.what << ": " << StatusList(rec.Statuses());
    conn.AddThreadListener(&rec);
  }
}

// A second link to a line that is already open is refused.
TEST_F(ConnCOM, ALineHeldByAnotherLinkIsRefused) {
  Conn->SetPort(Peer.PortName());
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(Rec.WaitForStatus(stConnected));
  TRecorder rec;
  TConnCOM other(false);
  other.AddThreadListener(&rec);
  other.SetPort(Peer.PortName());
  EXPECT_FALSE(other.Connect());
  ASSERT_TRUE(rec.WaitForStatus(stConnectionRefused));
  other.AddThreadListener(&rec);
}

TEST_F(ConnCOM, PeerHangingUpClosesTheLink) {
  Conn->SetPort(Peer.PortName());
  ASSERT_TRUE(Conn->Connect());
  ASSERT_TRUE(Rec.WaitForStatus(stConnected));
  Peer.Send("last words\r\n");
  ASSERT_TRUE(Rec.WaitForData("last words\r\n"));
  Peer.Close();
  ASSERT_TRUE(Rec.WaitForStatus(stDisconnected)) << StatusList(Rec.Statuses());
  // A hang-up reports a socket error, then the usual disconnect statuses.
  EXPECT_EQ(Rec.Statuses(), (std::vector<TConnStatus>{C, C, stConnected, stSocketError,
                                                      stDisconnecting, stDisconnected}));
}

// Adds /dev/ to a bare name, keeps a path already under /dev, and trims spaces. It gives an empty
// path for an empty name or for any name with "..".
TEST(ConnCOMNames, DevicePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"ttyUSB0", "/dev/ttyUSB0"},
      {"pts/3", "/dev/pts/3"},
      {"/dev/ttyS1", "/dev/ttyS1"},
      {" ttyS1 ", "/dev/ttyS1"},
      {"", ""},
      {"../etc/x", ""},
      {"pts/../../x", ""},
  };
  for (const auto& [port, path] : cases)
    EXPECT_EQ(TSerialPort::DevicePath(port), QString(path)) << port;
}

// Only entries with a device subfolder are listed, and ttyS1 with type 0 is dropped while ttyS0
// with type 4 stays. The order is natural, so ttyUSB2 comes before ttyUSB10.
TEST(ConnCOMNames, EnumerationListsDeviceBackedLinesInNaturalOrder) {
  TTempDir tmp;
  const QString root = tmp.Path() + "/tty";
  struct TEntry {
    const char* name;
    bool device;
    const char* type;
  };
  const TEntry entries[] = {
      {"ttyUSB10", true, nullptr}, {"ttyS1", true, "0"},     {"ttyUSB2", true, nullptr},
      {"ttyS0", true, "4"},        {"tty1", false, nullptr}, {"ttyACM0", true, nullptr},
      {"console", false, nullptr},
  };
  for (const auto& e : entries) {
    QDir().mkpath(root + '/' + e.name);
    if (e.device) QDir().mkpath(root + '/' + e.name + "/device");
    if (e.type) {
      QFile f(root + '/' + e.name + "/type");
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(e.type) + "\n");
    }
  }
  EXPECT_EQ(TConnCOM::EnumerateDevicesIn(root, false),
            (QStringList{"ttyACM0", "ttyS0", "ttyUSB2", "ttyUSB10"}));
  // Only lines that open now; none of the invented USB ones does.
  for (const QString& p : TConnCOM::EnumerateDevicesIn(root, true))
    EXPECT_TRUE(p == "ttyS0" || p == "ttyACM0") << p.toStdString();
  // The machine's own list is stable.
  EXPECT_EQ(TConnCOM::EnumerateDevices(false), TConnCOM::EnumerateDevices(false));
}

}  // namespace
