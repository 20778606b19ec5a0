#pragma once
#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "_conn/dev.h"
#include "delivery/auth/AuthWire.h"

class TConn1TCPfun;

// Status event: the new status, the command of the exchange and the server's
// answer code (0 where there is none).
using TSCEvent = std::function<void(TSCStatus AStatus, const QString& Cmd, int32_t Reason)>;
// Traffic trace: bytes as received or as sent. The password is masked, and
// of the answer only its head (code and echo) is shown: the payload is the
// whole directory scrambled with the password.
using TSCTrafficEvent = std::function<void(const QByteArray& AData, bool AIncoming)>;

// The client of the authentication server. One exchange: connect, check the
// identification line, send the command with the password, read one answer
// line, decode its payload into Data, close. Every step is reported through
// OnStatus. Its handlers run on the main thread (the device hands its status
// and packet events over), so OnStatus runs there too.
class TServerConnect {
public:
  TServerConnect();
  ~TServerConnect();
  TServerConnect(const TServerConnect&) = delete;
  TServerConnect& operator=(const TServerConnect&) = delete;

  // The record stream of the last successful answer (position 0).
  QBuffer& Data() { return FData; }
  const QByteArray& DataBytes() const { return FData.data(); }

  QString Host() const { return FHost; }
  void SetHost(const QString& v) { FHost = v; }
  int32_t Port() const { return FPort; }
  void SetPort(int32_t v) { FPort = v; }
  QString Pass() const { return FPass; }
  void SetPass(const QString& v) { FPass = v; }
  TSCStatus Status() const { return FStatus; }
  QString Command() const { return FCommand; }
  // Why the last answer was refused as broken (empty when it was not).
  QString LastError() const { return FLastError; }
  bool Connected() const;
  // Bytes of an answer shown in the traffic trace; the rest is summed up.
  static constexpr qsizetype AnswerTraceBytes = 64;

  void SetOnStatus(TSCEvent h) { FOnStatus = std::move(h); }
  void SetOnTraffic(TSCTrafficEvent h) { FOnTraffic = std::move(h); }

  // Starts an exchange with Cmd; everything else follows from the device's events.
  void Request(const QString& Cmd);
  void Disconnect();

  // The device and its connection (tests tune time-outs and retries).
  TCustomDevice& Device() { return *FDev; }
  TConn1TCPfun& Connection() { return *FConn; }

private:
  void DevStatus(TCustomDevice* Dev, TConnStatus AStatus);
  void DevPacket(TCustomDevice* Dev, TCustomAutomata* Automata);
  void DevData(TCustomDevice* Dev, const char* AData, int32_t ASize, TDataDirection DD,
               bool& Proceed);
  void Line(const QByteArray& ALine);
  void SetStatus(TSCStatus AStatus, int32_t Reason);

  QBuffer FData;
  std::unique_ptr<TCustomDevice> FDev;
  TConn1TCPfun* FConn = nullptr;  // owned by FDev
  QString FHost;
  int32_t FPort = 0;
  QString FPass;
  TSCStatus FStatus = scsUnknown;
  QString FCommand;
  QString FLastError;
  qsizetype FAnswerTraced = 0;  // bytes of the current answer shown in the trace
  TSCEvent FOnStatus;
  TSCTrafficEvent FOnTraffic;
};
