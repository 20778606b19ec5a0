#pragma once
// The server with its authentication client wired the way the service wiring
// wires it (OnStatus to the server's status handler), a recording view, a
// manual clock and a scratch folder for the log files; plus helpers that
// build directory streams and answer lines.
#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "_conn/ConnTCPfun.h"
#include "delivery/auth/AuthWire.h"
#include "delivery/auth/DBRecords.h"
#include "delivery/auth/ServerConnect.h"
#include "server/RecordingView.h"
#include "server/Server.h"
#include "server/util/Clock.h"
#include "server/util/DateTime.h"
#include "server/util/FormatDT.h"
#include "server/util/MainThread.h"
#include "support/TempDir.h"

struct TSCEventRec {
  TSCStatus Status;
  QString Cmd;
  int32_t Reason;
};

// One record stream, written record by record.
class TRecords {
public:
  TRecords& Add(const QByteArray& name, const QByteArray& data) {
    AppendDBRecord(FBytes, name, data);
    return *this;
  }
  TRecords& Num(const QByteArray& name, int64_t v) { return Add(name, QByteArray::number(v)); }
  TRecords& Date(const QByteArray& name, TDateTime d) {
    QByteArray b(8, '\0');
    std::memcpy(b.data(), &d, 8);
    return Add(name, b);
  }
  // Drops the last n bytes (a stream cut off).
  TRecords& Chop(int n) {
    FBytes.chop(n);
    return *this;
  }
  const QByteArray& Bytes() const { return FBytes; }

private:
  QByteArray FBytes;
};

inline const QString kRigPass = "5820739146285730196473185290649051738246";

// A 200 answer for ADMINGA carrying these records, as a server sends it.
inline std::string AnswerFor(const QByteArray& records, const QString& pass = kRigPass) {
  return AuthWire::AnswerLine(200, "ADMINGA", AuthWire::EncodePayload(records, Ansi::Encode(pass)))
      .toStdString();
}

class TAuthRig {
public:
  explicit TAuthRig(uint16_t port, TDateTime now = EncodeDateTime(2026, 3, 10, 14, 30, 0, 0))
      : Clock(now), Scoped(Clock) {
    Server = std::make_unique<TServer>(View, Tmp.Path());
    Server->ServConn = std::make_unique<TServerConnect>();
    TServerConnect& sc = *Server->ServConn;
    sc.SetHost("127.0.0.1");
    sc.SetPort(port);
    sc.SetPass(kRigPass);
    sc.Connection().SetReconnectTimeout(10);
    sc.SetOnStatus([this](TSCStatus s, const QString& cmd, int32_t reason) {
      Events.push_back({s, cmd, reason});
      Server->ServConnStatus(s, cmd, reason);
    });
    sc.SetOnTraffic([this](const QByteArray& d, bool in) { Traffic.push_back({d, in}); });
    Server->SetOnDirectoryLoaded([this] { ++Loaded; });
  }
  ~TAuthRig() {
    Server->ServConn.reset();
    Server.reset();
  }

  TServerConnect& SC() { return *Server->ServConn; }

  // One exchange, until the link has closed again (or the connect failed).
  // Only the reconnect pause is moved on the clock, never a silence.
  bool Run(const QString& cmd = "ADMINGA", int ms = 5000) {
    const size_t start = Events.size();
    SC().Request(cmd);
    return MainThread::WaitUntil(
        [&] {
          for (size_t i = start; i < Events.size(); ++i)
            if (Events[i].Status == scsClose || Events[i].Status == scsConnectFail) return true;
          if (!SC().Connected()) Clock.Advance(11);
          return false;
        },
        std::chrono::milliseconds(ms));
  }
  // The statuses reported so far, in order.
  std::vector<TSCStatus> Statuses() const {
    std::vector<TSCStatus> out;
    for (const auto& e : Events) out.push_back(e.Status);
    return out;
  }
  // The same as names, for assertion messages.
  std::string StatusNames() const {
    std::string out;
    for (const auto& e : Events) out += SCStatusText(e.Status).toStdString() + ";";
    return out;
  }
  // The lines of a log channel's file without their time stamps.
  QStringList LogLines(const QString& channel) const {
    QFile f(Tmp.Path() + "/logs/" + FormatDateTime("dd_mm_yy", Clock.Now()) + "/" + channel +
            ".log");
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts))
      out << line.mid(line.indexOf("] ") + 2);
    return out;
  }
  // Every byte of the traffic trace, both directions.
  QByteArray AllTraffic() const {
    QByteArray all;
    for (const auto& t : Traffic) all += t.first;
    return all;
  }
  // Puts a small directory in place, as a previous load would have.
  void SeedDirectory() {
    Server->UMgr.AddUser(900)->Name = "Old User";
    Server->DMgr.AddDevice(901)->Name = "Old Receiver";
    Server->GMgr.AddGroup(902)->Name = "OLD";
    Server->RMgr.AddRule(903)->UID = 900;
  }
  bool HasSeedDirectoryOnly() const {
    return Server->UMgr.Count() == 1 && Server->UMgr.FindUserByDBID(900) &&
           Server->DMgr.Count() == 1 && Server->GMgr.Count() == 1 && Server->RMgr.Count() == 1;
  }

  TManualClock Clock;
  TScopedClock Scoped;
  TTempDir Tmp;
  TRecordingView View;
  std::unique_ptr<TServer> Server;
  std::vector<TSCEventRec> Events;
  std::vector<std::pair<QByteArray, bool>> Traffic;
  int Loaded = 0;
};
