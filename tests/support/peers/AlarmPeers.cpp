/*
 * Provides loopback peers for whole-server tests: a fixed JSON directory, two helpers that format
 * alarm e-mails and SMS texts the way a receiver sends them, and TAlarmPeers, which starts two
 * POP3 mailboxes, an SMTP sink with login, the directory server and two modem simulators. Settings
 * reads the ports the peers got, so it only makes sense after Start has succeeded. Stop is called
 * by the destructor as well, so peers left running by a failed Start are still shut down.
 */
#include "AlarmPeers.h"

namespace Peers {

// Every rule ties a user to group 3, which links to device 7. Going by the header's own
// description, an "Allow Frequency" value of 9850 matches the default "98.50" of AlarmMail and
// AlarmSms. Ann has no e-mail and Bob no GSM number, so each can only be reached one way.
const QByteArray kDirectory = R"({
  "users": [
    {"id": 2, "name": "Jane", "uid": "uid-2", "gsm": "+4915100000001", "email": "jane@x.test"},
    {"id": 4, "name": "John", "uid": "uid-4", "gsm": "+4915100000002", "email": "john@x.test"},
    {"id": 5, "name": "Ann", "uid": "uid-5", "gsm": "+4915100000003", "email": ""},
    {"id": 6, "name": "Bob", "uid": "uid-6", "gsm": "", "email": "hold-bob@x.test"}
  ],
  "devices": [{"id": 7, "name": "Rx North", "serial": "SN100", "gsm": "+4917000001"}],
  "groups": [{"id": 3, "name": "North"}],
  "links": [{"id": 30, "group": 3, "device": 7}],
  "rules": [
    {"id": 1, "user": 2, "group": 3, "type": "Allow Alarm via Email", "value": ""},
    {"id": 2, "user": 2, "group": 3, "type": "Allow Alarm via GSM", "value": ""},
    {"id": 3, "user": 2, "group": 3, "type": "Allow Frequency", "value": "9850"},
    {"id": 4, "user": 2, "group": 3, "type": "Allow Frequency", "value": "10120"},
    {"id": 5, "user": 4, "group": 3, "type": "Allow Alarm via GSM", "value": ""},
    {"id": 6, "user": 4, "group": 3, "type": "Allow Frequency", "value": "10120"},
    {"id": 7, "user": 5, "group": 3, "type": "Allow Alarm via GSM", "value": ""},
    {"id": 8, "user": 5, "group": 3, "type": "Allow Frequency", "value": "10120"},
    {"id": 9, "user": 6, "group": 3, "type": "Allow Alarm via Email", "value": ""},
    {"id": 10, "user": 6, "group": 3, "type": "Allow Frequency", "value": "10450"}
  ]
})";

// extraHeaders goes in front of "From:", so each extra header must end in '\n'. Lines end in '\n',
// not CRLF. For 12 Feb 2015 07:47:41 with the defaults, the body reads "SN100\nDate:12.02.15;
// Time:07:47:41\nReceiver reports LOW alarm on, frequency: 98.50 MHz!\n\nLevel 12\n".
QByteArray AlarmMail(const QDateTime& at, const char* freq, const char* state, const char* serial,
                     const QByteArray& extraHeaders) {
  return extraHeaders + "From: rx100@station.test\nTo: alarms@server.test\nSubject: Alarm\n\n" +
         serial + "\nDate:" + at.toString("dd.MM.yy").toLatin1() +
         "; Time:" + at.toString("hh:mm:ss").toLatin1() + "\nReceiver reports " + state +
         " alarm on, frequency: " + freq + " MHz!\n\nLevel 12\n";
}

std::string AlarmSms(const QDateTime& at, const char* freq, const char* state) {
  return std::string(state) + ":\n" + at.toString("dd.MM.yy hh:mm:ss").toStdString() +
         "\nFREQ:" + freq + "MHz Lvl:12";
}

}  // namespace Peers

bool TAlarmPeers::Available(QString* why) {
  // Dovecot is checked first, so its reason wins; otherwise TSmtpCapture::Available fills in why.
  if (!TDovecot::Available()) {
    *why = "dovecot-core/dovecot-pop3d not installed";
    return false;
  }
  return TSmtpCapture::Available(TSmtpImpl::Aiosmtpd, why);
}

// This login and password must match SMTP_User and SMTP_Pass in Settings.
TAlarmPeers::TAlarmPeers() : Sink(Peers::kSmtpUser, "smtp-pw") {}

TAlarmPeers::~TAlarmPeers() { Stop(); }

bool TAlarmPeers::Start(QString* why) {
  // Accounts are added before Mail.Start; their passwords reappear as POP31_Pass and POP32_Pass.
  Mail.AddUser(Peers::kMailbox, "pop-pw");
  Mail.AddUser(Peers::kMailbox2, "pop-pw2");
  // Short-circuit: the sink is not started when the mailboxes fail.
  if (!Mail.Start(why) || !Sink.Start(why)) return false;
  try {
    // Parse errors throw, and they are turned into the why text instead of leaving the test.
    dirsrv::ReadDirectoryJson(Peers::kDirectory, Dir);
    dirsrv::TOptions opt;
    opt.Password = "dir-pw";
    Directory = std::make_unique<dirsrv::TDirServer>(opt, Dir);
  } catch (const std::exception& e) {
    *why = QString("directory server: ") + e.what();
    return false;
  }
  // Reached only once the server object exists, so the pointer is not null here.
  Directory->Start();
  std::string e;
  // Both simulators write into the same e; SimOut is not started when SimIn fails.
  if (!SimIn.Start(&e) || !SimOut.Start(&e)) {
    *why = QString::fromStdString("modem simulator: " + e);
    return false;
  }
  return true;
}

void TAlarmPeers::Stop() {
  // Directory stays null when Start failed before creating it.
  if (Directory) Directory->Stop();
  SimIn.Stop();
  SimOut.Stop();
  Sink.Stop();
  Mail.Stop();
}

QStringList TAlarmPeers::Settings() const {
  // Both POP3 accounts live on the one Dovecot server, so they share this port.
  const QString mailPort = QString::number(Mail.Port());
  return {"MAINT_DoClean=0",
          QString("POP31_User=") + Peers::kMailbox,
          "POP31_Pass=pop-pw",
          QString("POP31_Host=") + Mail.Host(),
          "POP31_Port=" + mailPort,
          QString("POP32_User=") + Peers::kMailbox2,
          "POP32_Pass=pop-pw2",
          QString("POP32_Host=") + Mail.Host(),
          "POP32_Port=" + mailPort,
          QString("SMTP_User=") + Peers::kSmtpUser,
          "SMTP_Pass=smtp-pw",
          QString("SMTP_Host=") + Sink.Host(),
          "SMTP_Port=" + QString::number(Sink.Port()),
          "AUTH_Host=127.0.0.1",
          "AUTH_Port=" + QString::number(Directory ? Directory->Port() : 0),
          "AUTH_Pass=dir-pw",
          "COM_IN=" + QString::fromStdString(SimIn.PortName()),
          "COM_OUT=" + QString::fromStdString(SimOut.PortName())};
}
