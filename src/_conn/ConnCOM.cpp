/*
 * Drives a serial line through POSIX termios for a connection class. TSerialPort owns one
 * non-blocking descriptor and turns the enumerated line settings into a raw termios setup, using
 * the kernel's termios2 call for rates that have no B constant. It also reads, writes and watches
 * the line for hang-ups. TConnCOM wraps it as a connection: Connect on the calling thread only
 * checks that the line can be opened exclusively, while DoConnect, DoRead, DoFlush and
 * DoDisconnect open, use and close it under FPortCS. A static listing walks the sysfs tty class to
 * find ports backed by a device.
 */
#include "_conn/ConnCOM.h"

#include "_conn/FdWrite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>

// The kernel's termios with free baud rates; glibc's termios.h does not
// declare it and the kernel header clashes with it.
struct termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
#ifndef BOTHER
#define BOTHER 0010000
#endif

namespace {

// Indexed by the TBaudRate ordinal: br9600 is 7 and BaudRates[7] is 9600. Slot 0 (brCustom) is
// never read, since Speed uses BaudRateValue for it.
constexpr int32_t BaudRates[] = {0,     110,   300,   600,   1200,  2400,   4800,   9600,
                                 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};

// Maps a numeric rate to its termios constant, with B0 meaning no constant exists, which
// ApplySettings takes as the cue to set the rate through termios2. For example 57600 gives B57600,
// while 14400 and 56000 give B0.
speed_t StandardSpeed(int32_t rate) {
  switch (rate) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

// Names compare piece by piece, runs of digits by value: ttyS2 < ttyS10.
bool NaturalLess(const QString& a, const QString& b) {
  // i and j move separately because a digit run is skipped in one step, and the runs may differ in
  // length.
  int i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      int si = i, sj = j;
      while (i < a.size() && a[i].isDigit()) ++i;
      while (j < b.size() && b[j].isDigit()) ++j;
      // Runs compare by value, so leading zeros do not count: "07" and "7" are equal here and the
      // scan goes on.
      const qulonglong x = a.mid(si, i - si).toULongLong();
      const qulonglong y = b.mid(sj, j - sj).toULongLong();
      if (x != y) return x < y;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // With all pieces equal, the name with less left over sorts first. Equal leftovers fall back to
  // a plain comparison, so "ttyS01" and "ttyS1" still get a fixed order ("ttyS01" first, as '0' is
  // less than '1').
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

int OpenLine(const QString& path) {
  // O_NONBLOCK lets the open return without waiting for modem carrier and keeps later reads
  // non-blocking. O_NOCTTY keeps the line from becoming the process's controlling terminal.
  return ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Opens the line the way the link holds it: a terminal, and not held by
// another link of ours (advisory lock, gone with the descriptor).
int OpenExclusive(const QString& path) {
  if (path.isEmpty()) return -1;
  const int fd = OpenLine(path);
  if (fd < 0) return -1;
  // With LOCK_NB, opening a line that another descriptor has locked fails at once instead of
  // waiting. A non-terminal is turned away as well, and its descriptor is closed.
  if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSerialPort

QString TSerialPort::DevicePath(const QString& port) {
  const QString p = port.trimmed();
  if (p.isEmpty()) return {};
  // Any ".." path component makes the name unacceptable, so "../x" or "/dev/../x" yields an empty
  // path, which OpenExclusive refuses.
  if (p.split('/').contains(QStringLiteral(".."))) return {};
  // Relative names are taken under /dev: " pts/3 " becomes "/dev/pts/3", while "/dev/ttyS0" is
  // used as given.
  return p.startsWith('/') ? p : QStringLiteral("/dev/") + p;
}

int32_t TSerialPort::Speed() const {
  // brCustom and any ordinal past the table use the explicit value. For example br14400 (8) gives
  // 14400 from the table, and brCustom with BaudRateValue 250000 gives 250000.
  if (BaudRate == brCustom || BaudRate > br256000) return BaudRateValue;
  return BaudRates[BaudRate];
}

void TSerialPort::MakeTermios(termios& t) const {
  // cfmakeraw turns off echo, canonical mode and byte translation so data passes through
  // unchanged; the flags below then fill in the framing.
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  // The data-bit ordinal picks the size flag directly (db5BITS is 0 and maps to CS5); anything
  // past db8BITS is clamped to CS8.
  t.c_cflag |= sizes[std::min<int>(DataBits, db8BITS)];
  switch (Parity) {
    case ptODD:
      t.c_cflag |= PARENB | PARODD;
      break;
    case ptEVEN:
      t.c_cflag |= PARENB;
      break;
    case ptMARK:
      // CMSPAR selects stick parity: with PARODD the parity bit is always 1 (mark), without it
      // always 0 (space).
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case ptSPACE:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // 1.5 stop bits exist only with 5 data bits on real UARTs; two is the
  // closest the line discipline offers.
  if (StopBits != sb1BITS) t.c_cflag |= CSTOPB;
  if (HwFlow == hfRTSCTS) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (SwFlow == sfXONXOFF) t.c_iflag |= IXON | IXOFF;
  // With both zero, a read returns at once with whatever is buffered, matching the non-blocking
  // descriptor.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const speed_t std = StandardSpeed(Speed());
  // For rates without a constant, the speed fields keep the values read from the line, and
  // ApplySettings then replaces them through termios2.
  if (std != B0) cfsetspeed(&t, std);
}

bool TSerialPort::ApplySettings(int fd) const {
  termios t{};
  // Starting from the current attributes keeps fields that MakeTermios does not touch, such as
  // c_line.
  if (tcgetattr(fd, &t) != 0) return false;
  MakeTermios(t);
  const int32_t rate = Speed();
  const speed_t std = StandardSpeed(rate);
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // The custom rate is set after tcsetattr, because the speed that tcsetattr writes would
  // otherwise replace it.
  if (std == B0) {
    // A rate without a constant of its own (14400, 56000, 128000, ...).
    termios2 t2{};
    if (rate <= 0 || ioctl(fd, TCGETS2, &t2) != 0) return false;
    // Clearing CBAUD and setting BOTHER makes the kernel take the numeric speeds from c_ispeed and
    // c_ospeed; e.g. 56000 is written there as it is.
    t2.c_cflag &= ~CBAUD;
    t2.c_cflag |= BOTHER;
    t2.c_ispeed = t2.c_ospeed = static_cast<speed_t>(rate);
    if (ioctl(fd, TCSETS2, &t2) != 0) return false;
  }
  // Raise DTR (and RTS where asked); a pseudo-terminal refuses these, which
  // does not matter.
  int bits = TIOCM_DTR;
  if (HwFlow == hfNONERTSON || HwFlow == hfRTSCTS) bits |= TIOCM_RTS;
  // A failure here does not change the result, so the line still counts as opened where these bits
  // cannot be set.
  ioctl(fd, TIOCMBIS, &bits);
  return true;
}

bool TSerialPort::Connect() {
  // Any descriptor already held is closed first, so a reconnect never keeps two descriptors, and
  // two locks, on the line.
  Disconnect();
  const int fd = OpenExclusive(DevicePath(Port));
  if (fd < 0) return false;
  if (!ApplySettings(fd)) {
    ::close(fd);
    return false;
  }
  // The descriptor is published only after the settings are applied, so Connected() never reports
  // a line still in its old setup.
  FFd.store(fd);
  return true;
}

void TSerialPort::Disconnect() {
  // exchange makes the close happen once, though both TConnCOM and this class's destructor call
  // Disconnect.
  const int fd = FFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

int TSerialPort::InQueCount() const {
  const int fd = FFd.load();
  int n = 0;
  // No line, or a FIONREAD failure, counts as nothing waiting.
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

bool TSerialPort::LineFailed() const {
  const int fd = FFd.load();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A zero timeout only samples the state. No events, a poll error or plain POLLIN all read as a
  // healthy line.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int TSerialPort::Read(char* buf, int size) {
  const int fd = FFd.load();
  if (fd < 0) return -1;
  const ssize_t got = ::read(fd, buf, size);
  if (got >= 0) return static_cast<int>(got);
  // Interrupted and would-block reads count as zero bytes, so only real device errors become -1.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int TSerialPort::Send(const char* buf, int size, int timeoutMs) {
  const int fd = FFd.load();
  if (fd < 0) return 0;
  // Returns the count written within timeoutMs; with no line, no bytes are taken.
  return WriteAllWithin(fd, buf, size, timeoutMs, false);
}

// ---------------------------------------------------------------------------
// TConnCOM

TConnCOM::TConnCOM(bool ASilent) : TCustomConnection(ASilent) {
  CheckConnAncestorVersion(GetVer());
}

TConnCOM::~TConnCOM() {
  // Stop comes before the close, and the close takes FPortCS like every other access to the port.
  Stop();
  std::lock_guard<std::mutex> g(FPortCS);
  FCPD.Disconnect();
}

QString TConnCOM::GetName() const {
  return TCustomConnection::GetName() + QStringLiteral("COM_Client_Serial_");
}

uint32_t TConnCOM::GetVer() const { return TCustomConnection::GetVer() | 0x100; }

QString TConnCOM::Port() const {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  return FPort;
}

void TConnCOM::SetPort(const QString& APort) {
  // Equal names skip the property write; the FPort copy is refreshed inside SetProp.
  if (APort != Port()) SetProp(QStringLiteral("PORT"), APort);
}

void TConnCOM::SetProp(const QString& PropName, TPropValueType PropType, const void* PropValue,
                       int32_t PropSize) {
  std::lock_guard<std::recursive_mutex> g(FPropCS);
  TCustomConnection::SetProp(PropName, PropType, PropValue, PropSize);
  // FPort is re-read from the stored PORT property after any property change, under FPropCS. A
  // PORT that is not a string leaves FPort as it was.
  if (const TConnProp* p = GetPropS(QStringLiteral("PORT")); p && p->ValueType == pvtString)
    FPort = p->AsString();
}

void TConnCOM::SetProperties(const QStringList& AProps) {
  const int n = static_cast<int>(AProps.size());
  // Index 0 is the port name and index 1 is NoDataTimeout; both are set before FPortCS is taken.
  if (n > 0) SetProp(QStringLiteral("PORT"), AProps[0]);
  if (n > 1) SetNoDataTimeout(StrToIntOrThrow(AProps[1]));
  // Ordinals outside an enumeration leave that setting as it was.
  auto ordinal = [&](int i, int count, auto apply) {
    // Missing trailing entries leave their settings unchanged.
    if (n <= i) return;
    const int v = StrToIntOrThrow(AProps[i]);
    if (v >= 0 && v < count) apply(v);
  };
  std::lock_guard<std::mutex> g(FPortCS);
  // Indexes 2 to 7 are baud rate, data bits, parity, stop bits, hardware flow and software flow,
  // each bounded by its enumeration's size. For example {"ttyUSB0", "30", "7", "3", "2"} sets
  // br9600, db8BITS and ptEVEN, while a baud ordinal of 16 is ignored.
  ordinal(2, 16, [&](int v) { FCPD.BaudRate = static_cast<TBaudRate>(v); });
  ordinal(3, 4, [&](int v) { FCPD.DataBits = static_cast<TDataBits>(v); });
  ordinal(4, 5, [&](int v) { FCPD.Parity = static_cast<TParity>(v); });
  ordinal(5, 3, [&](int v) { FCPD.StopBits = static_cast<TStopBits>(v); });
  ordinal(6, 3, [&](int v) { FCPD.HwFlow = static_cast<THwFlowControl>(v); });
  ordinal(7, 2, [&](int v) { FCPD.SwFlow = static_cast<TSwFlowControl>(v); });
  // Index 8 is the numeric rate, used only while BaudRate is brCustom or past the table.
  if (n > 8) FCPD.BaudRateValue = StrToIntOrThrow(AProps[8]);
}

int32_t TConnCOM::Speed() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.Speed();
}

void TConnCOM::SetSpeed(int32_t ASpeed) {
  std::lock_guard<std::mutex> g(FPortCS);
  // The comparison is on the effective rate, so asking for 9600 while br9600 is set changes
  // nothing.
  if (ASpeed == FCPD.Speed()) return;
  // Reopens the line at the new rate without a close sequence.
  SetConnectedStatus(stDisconnected);
  FCPD.Disconnect();
  FCPD.BaudRate = brCustom;
  FCPD.BaudRateValue = ASpeed;
  if (FCPD.Connect()) SetConnectedStatus(stConnected);
  // The connection thread is woken after the change, since GetWaitHandle now reports a different
  // descriptor or none.
  WakeConnThread();
}

TBaudRate TConnCOM::BaudRate() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.BaudRate;
}
TDataBits TConnCOM::DataBits() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.DataBits;
}
TParity TConnCOM::Parity() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.Parity;
}
TStopBits TConnCOM::StopBits() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.StopBits;
}
THwFlowControl TConnCOM::HwFlow() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.HwFlow;
}
TSwFlowControl TConnCOM::SwFlow() const {
  std::lock_guard<std::mutex> g(FPortCS);
  return FCPD.SwFlow;
}

bool TConnCOM::Connect() {
  std::lock_guard<std::recursive_mutex> g(ConnectLock());
  if (!TCustomConnection::Connect()) return false;
  const QString port = Port();
  // An empty port name ends the request at once with stInvalidConnectionParams.
  if (port.isEmpty()) {
    EndConnectRequest();
    RequestClose();
    PostStatus(stInvalidConnectionParams);
    return false;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> p(FPortCS);
    // The name is stored in FCPD here, so DoConnect opens the same line that was probed.
    FCPD.Port = port;
    // The probe: the line must open now (and is let go at once).
    const int fd = OpenExclusive(TSerialPort::DevicePath(port));
    ok = fd >= 0;
    if (ok) ::close(fd);
  }
  if (!ok) {
    EndConnectRequest();
    RequestClose();
    // A line that is missing, is not a terminal or is held elsewhere is refused with
    // stConnectionRefused.
    PostStatus(stConnectionRefused);
    return false;
  }
  return true;
}

void TConnCOM::Disconnect(TConnStatus) {
  // The argument is not used: the base always gets stDisconnecting, and stNotConnected is posted
  // first when the link was not up.
  if (Connected() != stConnected) PostStatus(stNotConnected);
  TCustomConnection::Disconnect(stDisconnecting);
}

TConnStatus TConnCOM::DoConnect() {
  // The base result is discarded; only whether the line opened decides the status.
  TCustomConnection::DoConnect();
  std::lock_guard<std::mutex> g(FPortCS);
  // A line that does not open reads as "still opening", so that the attempts
  // are repeated up to ConnectAttempts.
  return FCPD.Connect() ? stConnected : stConnecting;
}

TConnStatus TConnCOM::DoDisconnect() {
  const TConnStatus r = TCustomConnection::DoDisconnect();
  std::lock_guard<std::mutex> g(FPortCS);
  if (FCPD.Connected()) FCPD.Disconnect();
  return r;
}

TConnStatus TConnCOM::DoRead(QByteArray& AData) {
  AData.clear();
  std::lock_guard<std::mutex> g(FPortCS);
  // A closed line gives connected with no data rather than an error, so a read between a close and
  // a reopen (as in SetSpeed) passes quietly.
  if (!FCPD.Connected()) return stConnected;
  const int waiting = FCPD.InQueCount();
  if (waiting > 0) {
    // At most ReadChunkLimit bytes are read per pass: with 100000 bytes waiting, 65536 are read
    // now and the rest on a later pass.
    AData.resize(std::min(waiting, ReadChunkLimit));
    const int got = FCPD.Read(AData.data(), static_cast<int>(AData.size()));
    if (got < 0) {
      AData.clear();
      return stSocketError;
    }
    // The buffer shrinks to what was actually read, which can be zero when the read would block.
    AData.resize(got);
    return stConnected;
  }
  // A line that hangs up (USB adapter pulled, peer of a pseudo-terminal gone)
  // would otherwise wake the thread for ever with nothing to read.
  if (FCPD.LineFailed()) return stSocketError;
  return stConnected;
}

TConnStatus TConnCOM::DoFlush() {
  std::lock_guard<std::mutex> g(FSendBufferCS);
  // FSendIdx to FSendLength is the unsent part of the buffer; an empty remainder needs no port
  // access.
  if (FSendIdx >= FSendLength) return stConnected;
  std::lock_guard<std::mutex> p(FPortCS);
  // Whatever the line took within SendLimitMs is consumed, and the rest waits for a later flush.
  FSendIdx += FCPD.Send(FSendBuffer.constData() + FSendIdx, FSendLength - FSendIdx, SendLimitMs);
  return stConnected;
}

bool TConnCOM::DoSend(const char* AData, int32_t ASize) {
  if (!TCustomConnection::DoSend(AData, ASize)) return false;
  // In buffered mode the base has queued the bytes and DoFlush writes them; only direct mode
  // writes here.
  if (BufferedSend()) return true;
  std::lock_guard<std::mutex> g(FPortCS);
  // Direct sends share FPortCS with the connection thread, so they never interleave with a flush
  // on the same descriptor.
  FCPD.Send(AData, ASize, SendLimitMs);
  return true;
}

void TConnCOM::GetWaitHandle(int& fd, short& events) const {
  fd = FCPD.Handle();
  // The handle is an atomic read, taken without FPortCS. POLLIN is asked for only while the status
  // is connected.
  events = (fd >= 0 && Connected() == stConnected) ? POLLIN : 0;
}

// --- listing ------------------------------------------------------------------

QStringList TConnCOM::EnumerateDevicesIn(const QString& sysClassTty, bool OnlyUseable) {
  QStringList ports;
  const QDir dir(sysClassTty);
  const QStringList names =
      dir.entryList(QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    const QString base = sysClassTty + '/' + name;
    // Only lines backed by a device; virtual consoles and pseudo-terminals have none.
    if (!QFileInfo::exists(base + QStringLiteral("/device"))) continue;
    // A serial core port of unknown type is a placeholder without a UART.
    QFile type(base + QStringLiteral("/type"));
    // A missing or unreadable type file keeps the port.
    if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0") continue;
    if (OnlyUseable) {
      // The probe opens the /dev name, so a port listed in sysfs without a device node there is
      // dropped.
      const int fd = OpenExclusive(TSerialPort::DevicePath(name));
      if (fd < 0) continue;
      ::close(fd);
    }
    ports << name;
  }
  // Natural order puts ttyS2 before ttyS10, and ttyS ports before ttyUSB ones.
  std::sort(ports.begin(), ports.end(), NaturalLess);
  return ports;
}

QStringList TConnCOM::EnumerateDevices(bool OnlyUseable) {
  return EnumerateDevicesIn(QStringLiteral("/sys/class/tty"), OnlyUseable);
}
