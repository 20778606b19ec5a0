#pragma once
// Everything a whole server talks to, on loopback: the directory server with
// a small directory, two Dovecot mailboxes, an aiosmtpd sink with mandatory
// login and two simulated modems; and the alarm texts the receivers send.
// The in-process server and the built program are pointed at them by the
// same settings. Main thread only.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "DirFile.h"
#include "DirServer.h"
#include "Simulator.h"
#include "support/Dovecot.h"
#include "support/SmtpCapture.h"

namespace Peers {

// The receiver "Rx North" (serial SN100) in the group "North".
inline const char* kReceiverGSM = "+4917000001";
// Jane is told of e-mail and SMS alarms on 98.50 MHz; Jane, John and Ann of
// SMS alarms on 101.20 MHz; Bob, whose address makes the sink hold its first
// message to him, of e-mail alarms on 104.50 MHz.
inline const char* kJaneGSM = "+4915100000001";
inline const char* kJohnGSM = "+4915100000002";
inline const char* kAnnGSM = "+4915100000003";
inline const char* kJaneEmail = "jane@x.test";
inline const char* kBobEmail = "hold-bob@x.test";
// The server's own accounts.
inline const char* kMailbox = "alarms";
inline const char* kMailbox2 = "alarms2";
inline const char* kSmtpUser = "alarms@server.test";

// The directory server's data (see above).
extern const QByteArray kDirectory;

// An alarm e-mail of a receiver, dated `at` (local time).
QByteArray AlarmMail(const QDateTime& at, const char* freq = "98.50", const char* state = "LOW",
                     const char* serial = "SN100", const QByteArray& extraHeaders = {});
// An alarm SMS text of a receiver, dated `at`.
std::string AlarmSms(const QDateTime& at, const char* freq = "98.50", const char* state = "LOW");

}  // namespace Peers

class TAlarmPeers {
public:
  // Whether Dovecot and aiosmtpd are installed; otherwise why not.
  static bool Available(QString* why);

  TAlarmPeers();
  ~TAlarmPeers();
  TAlarmPeers(const TAlarmPeers&) = delete;
  TAlarmPeers& operator=(const TAlarmPeers&) = delete;

  bool Start(QString* why);
  void Stop();
  // The settings that point a server at these peers, as NAME=value (what
  // nv5200-config set takes): both mailboxes, the sink, the directory
  // server, both modems; maintenance off.
  QStringList Settings() const;

  dirsrv::TDirectoryData Dir;
  std::unique_ptr<dirsrv::TDirServer> Directory;
  TDovecot Mail;
  TSmtpCapture Sink;
  gsmsim::Simulator SimIn;
  gsmsim::Simulator SimOut;
};
