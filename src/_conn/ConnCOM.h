#pragma once
#include <atomic>
#include <mutex>

#include "_conn/Conn.h"

struct termios;

// Serial line settings, as the ordinals that SetProperties takes.
enum TBaudRate : uint8_t {
  brCustom,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br14400,
  br19200,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};
enum TDataBits : uint8_t { db5BITS, db6BITS, db7BITS, db8BITS };
enum TStopBits : uint8_t { sb1BITS, sb1HALFBITS, sb2BITS };
enum TParity : uint8_t { ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE };
enum THwFlowControl : uint8_t { hfNONE, hfNONERTSON, hfRTSCTS };
enum TSwFlowControl : uint8_t { sfNONE, sfXONXOFF };

// A serial port on termios: raw, non-blocking, opened with the settings.
// Not thread-safe by itself; its owner guards it.
class TSerialPort {
public:
  TSerialPort() = default;
  ~TSerialPort() { Disconnect(); }
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  QString Port;  // "ttyUSB0", "pts/3" (under /dev) or an absolute path
  TBaudRate BaudRate = brCustom;
  int32_t BaudRateValue = 9600;  // used with brCustom
  TDataBits DataBits = db8BITS;
  TParity Parity = ptNONE;
  TStopBits StopBits = sb1BITS;
  THwFlowControl HwFlow = hfNONE;
  TSwFlowControl SwFlow = sfNONE;

  // The device path of a port name; empty when the name is not acceptable.
  static QString DevicePath(const QString& port);
  // Opens the port and applies the settings.
  bool Connect();
  bool Connected() const { return FFd.load() >= 0; }
  void Disconnect();
  // The effective numeric rate.
  int32_t Speed() const;
  int Handle() const { return FFd.load(); }
  // Bytes waiting to be read (0 when unknown).
  int InQueCount() const;
  // Reads up to size bytes; -1 on a line failure (hang-up, device gone).
  int Read(char* buf, int size);
  // Writes, waiting at most timeoutMs for the line to take the bytes; returns
  // the count written.
  int Send(const char* buf, int size, int timeoutMs);
  // True when the line reports a hang-up or an error.
  bool LineFailed() const;
  // Turns the settings into a raw terminal setup (rates with a constant of
  // their own included; others are set when the line is opened).
  void MakeTermios(termios& t) const;

private:
  bool ApplySettings(int fd) const;
  std::atomic<int> FFd{-1};
};

// A serial link (a GSM modem). The port is tried at Connect on the calling
// thread and opened by the connection thread; SetProperties takes the port
// name, NoDataTimeout, and the line settings by ordinal, then the numeric rate.
class TConnCOM : public TCustomConnection {
public:
  explicit TConnCOM(bool ASilent);
  ~TConnCOM() override;

  bool Connect() override;
  void Disconnect(TConnStatus DisconnectMessage = stDisconnecting) override;

  void SetProp(const QString& PropName, TPropValueType PropType, const void* PropValue,
               int32_t PropSize) override;
  using TCustomConnection::SetProp;
  void SetProperties(const QStringList& AProps) override;

  QString Port() const;
  void SetPort(const QString& APort);
  int32_t Speed() const;
  void SetSpeed(int32_t ASpeed);

  // The line settings in use (a copy, for display and tests).
  TBaudRate BaudRate() const;
  TDataBits DataBits() const;
  TParity Parity() const;
  TStopBits StopBits() const;
  THwFlowControl HwFlow() const;
  TSwFlowControl SwFlow() const;

  // Serial ports present, by name under /dev ("ttyS0", "ttyUSB0"), in name
  // order with numbers compared as numbers. With OnlyUseable, only ports
  // that can be opened now.
  static QStringList EnumerateDevices(bool OnlyUseable);
  // The same, reading a given sysfs tty class folder (tests).
  static QStringList EnumerateDevicesIn(const QString& sysClassTty, bool OnlyUseable);

  // How long a send may wait for the line.
  static constexpr int SendLimitMs = 500;
  static constexpr int ReadChunkLimit = 64 * 1024;

protected:
  TConnStatus DoConnect() override;
  TConnStatus DoDisconnect() override;
  TConnStatus DoRead(QByteArray& AData) override;
  TConnStatus DoFlush() override;
  bool DoSend(const char* AData, int32_t ASize) override;
  QString GetName() const override;
  uint32_t GetVer() const override;
  void GetWaitHandle(int& fd, short& events) const override;

private:
  // Guards the port between the connection thread and direct senders.
  mutable std::mutex FPortCS;
  TSerialPort FCPD;
  QString FPort;  // guarded by FPropCS
};
