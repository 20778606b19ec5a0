/*
 * End-to-end tests of the authentication client. A server wired by TAuthRig requests the directory
 * from one of three peers: the dirsrv directory server on its own thread and a free port, a
 * scripted peer replaying fixed bytes, or a separate Python implementation. Each exchange runs
 * through TAuthRig::Run until the link closes. The tests then check the status sequence, the
 * view's labels, the AUTH and Warnings log channels, the traffic trace, and whether the server's
 * lists were replaced. A refused or broken answer must leave the seeded directory in place with
 * Loaded at zero.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <functional>

#include "AuthRig.h"
#include "DirServer.h"
#include "support/ChildProcess.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"

using namespace AuthWire;

namespace {

// The rig's password as code-page bytes. It is the directory server's password by default, and the
// byte pattern the traffic trace must not contain.
const QByteArray kPassBytes = Ansi::Encode(kRigPass);

// A directory server on a free port, with the rig's password.
struct TDirsrvRig {
  // The JSON is read first, then fill may add items in code, and only then is the server built
  // from Dir. An empty password in the options becomes the rig's password, so a test sets another
  // one only to force a mismatch.
  explicit TDirsrvRig(const QByteArray& json, dirsrv::TOptions opt = {},
                      std::function<void(dirsrv::TDirectoryData&)> fill = {}) {
    dirsrv::ReadDirectoryJson(json, Dir);
    if (fill) fill(Dir);
    if (opt.Password.isEmpty()) opt.Password = kPassBytes;
    Server = std::make_unique<dirsrv::TDirServer>(opt, Dir);
    // The log callback runs on the server's thread, so every append, and the copy made in Lines,
    // takes Lock.
    Server->SetLog([this](const std::string& l) {
      std::lock_guard<std::mutex> g(Lock);
      Log.push_back(l);
    });
    Server->Start();
  }
  // The server's thread appends to the log until it has stopped: it stops
  // before the log (a later member) goes.
  ~TDirsrvRig() { Server->Stop(); }
  TDirsrvRig(const TDirsrvRig&) = delete;
  TDirsrvRig& operator=(const TDirsrvRig&) = delete;
  // Returns a copy taken under the lock, so the caller can go through it while the server may
  // still be appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(Lock);
    return Log;
  }
  // Dir is declared before Server, so it is constructed before, and destroyed after, the server
  // built from it.
  dirsrv::TDirectoryData Dir;
  std::unique_ptr<dirsrv::TDirServer> Server;
  std::mutex Lock;
  std::vector<std::string> Log;
};

// Dates relative to the rig's clock (2026-03-10 14:30).
const QByteArray kDirectoryJson = R"({
  "users": [
    {"id": 1, "name": "Anna Berg", "uid": "aberg", "gsm": "+4915112345678",
     "email": "anna@example.org", "expires": "2027-01-31"},
    {"id": 2, "name": "Ben Expired", "uid": "bexp", "gsm": "+4915100000002",
     "email": "ben@example.org", "expires": "2026-03-09"},
    {"id": 3, "name": "Cleo Today", "uid": "ctoday", "gsm": "+4915100000003",
     "email": "cleo@example.org", "expires": "2026-03-10"},
    {"id": 4, "name": "D\u00f6rte Never", "uid": "dnever", "gsm": "", "email": "d@example.org"}
  ],
  "devices": [
    {"id": 10, "name": "North", "serial": "NV5200-0001", "gsm": "+4915200000010"},
    {"id": 11, "name": "South", "serial": "NV5200-0002", "gsm": "+4915200000011"}
  ],
  "groups": [ {"id": 20, "name": "NORTH"}, {"id": 21, "name": "ALL"} ],
  "links": [
    {"id": 30, "group": 20, "device": 10},
    {"id": 31, "group": 21, "device": 10},
    {"id": 32, "group": 21, "device": 11},
    {"id": 32, "group": 21, "device": 10},
    {"id": 33, "group": 99, "device": 11}
  ],
  "rules": [
    {"id": 40, "user": 1, "group": 20, "type": "Allow Alarm via GSM", "value": ""},
    {"id": 41, "user": 1, "group": 20, "type": "rtFreq", "value": "9850\tRadio Nord"},
    {"id": 42, "user": 3, "group": 21, "type": 1, "value": "8750-10800"}
  ]
})";

}  // namespace

// The directory in the file, through the tool's encoder, over the wire and
// through the client, ends up in the server's lists; expired users dropped.
TEST(ServerConnectTest, RoundTripThroughTheDirectoryServer) {
  TDirsrvRig srv(kDirectoryJson);
  TAuthRig rig(srv.Server->Port());
  // The seeded items (user 900 and the rest) let the test show that the load replaced the
  // directory rather than merging into it.
  rig.SeedDirectory();
  ASSERT_TRUE(rig.Run());

  // Connect, banner accepted, a 200 answer ready, then close; Events[2] is the Ready event.
  EXPECT_EQ(rig.Statuses(),
            (std::vector<TSCStatus>{scsConnected, scsBannerOK, scsReady, scsClose}));
  EXPECT_EQ(rig.Events[2].Reason, 200);
  EXPECT_EQ(rig.Events[2].Cmd, "ADMINGA");
  EXPECT_EQ(rig.Loaded, 1);
  EXPECT_TRUE(rig.View.F_diSC.IsOn());
  // Three of the four users in the JSON remain. User 2 expired on 2026-03-09, the day before the
  // rig's clock. User 3 expires on the clock's own day and user 4 has no expiry, so both stay.
  EXPECT_EQ(rig.View.F_lbUsers.Text(), "3");
  EXPECT_EQ(rig.View.F_lbGroups.Text(), "2");
  EXPECT_EQ(rig.View.F_lbdevices.Text(), "2");
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), "Server OK : 0");
  EXPECT_NEAR(rig.Server->AuthServerTime(), rig.Clock.Now(), 1.0 / 86400);  // the server's NOW

  TServer& s = *rig.Server;
  ASSERT_EQ(s.UMgr.Count(), 3);
  EXPECT_EQ(s.UMgr.FindUserByDBID(900), nullptr);  // the old directory is gone
  const TUser* anna = s.UMgr.FindUserByUID("aberg");
  ASSERT_NE(anna, nullptr);
  EXPECT_EQ(anna->Name, "Anna Berg");
  EXPECT_EQ(anna->GSM, "+4915112345678");
  EXPECT_EQ(anna->Email, "anna@example.org");
  EXPECT_EQ(anna->DTEXPIRE, EncodeDateTime(2027, 1, 31, 0, 0, 0));
  EXPECT_EQ(s.UMgr.FindUserByUID("bexp"), nullptr);
  ASSERT_NE(s.UMgr.FindUserByUID("ctoday"), nullptr);
  ASSERT_NE(s.UMgr.FindUserByUID("dnever"), nullptr);
  EXPECT_EQ(s.UMgr.FindUserByUID("dnever")->Name, QString::fromUtf8("D\u00f6rte Never"));
  EXPECT_EQ(s.DMgr.FindDeviceByDBID(11)->SERIAL, "NV5200-0002");
  const TGroup* all = s.GMgr.FindGroupByDBID(21);
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->Count(), 2);  // link 32 once, the link to group 99 nowhere
  // Link 32 appears twice in the JSON, and its first entry (device 11) is kept. So group 21's
  // second link leads to device 11.
  EXPECT_EQ(all->GetGroupRule(1)->DID, 11);
  EXPECT_EQ(s.GMgr.FindGroupByDBID(20)->Count(), 1);
  ASSERT_EQ(s.RMgr.Count(), 3);
  // The value 9850 followed by a tab and a label is shown as 98.50 MHz, with the label in
  // brackets.
  EXPECT_EQ(s.RMgr.FindRuleByDBID(41)->ValueFmt(), " 98.50 MHz [ Radio Nord ]");
  // Rule 42's type is given as the number 1 and arrives as rtFreqRange. The other rules use type
  // names.
  EXPECT_EQ(s.RMgr.FindRuleByDBID(42)->RTYPE, rtFreqRange);

  // Each status goes to the AUTH channel as status text, command and reason, joined by colons.
  const QStringList auth = rig.LogLines("AUTH");
  EXPECT_TRUE(auth.contains("Connected:ADMINGA:0"));
  EXPECT_TRUE(auth.contains("Server OK:ADMINGA:0"));
  EXPECT_TRUE(auth.contains("Ready:ADMINGA:200"));
  EXPECT_TRUE(auth.contains("Close:ADMINGA:0"));
  EXPECT_TRUE(auth.contains("User Licence Expired: Ben Expired"));
  // The expired user is reported both on AUTH and on Warnings, and Warnings carries nothing else.
  EXPECT_EQ(rig.LogLines("Warnings"), QStringList{"User Licence Expired: Ben Expired"});

  // The server saw the right password; the trace never did.
  const auto lines = srv.Lines();
  // The directory server writes one log line for the single request. It names the command and the
  // outcome, and must not contain the password.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("command ADMINGA, password accepted -> 200"), std::string::npos);
  EXPECT_EQ(lines[0].find(kPassBytes.toStdString()), std::string::npos);
  const QByteArray traffic = rig.AllTraffic();
  EXPECT_FALSE(traffic.contains(kPassBytes));
  // The first eight password bytes are searched for as well, so a password that shows up only
  // partly in the trace is still found.
  EXPECT_FALSE(traffic.contains(kPassBytes.left(8)));
  // The command line is traced with the password replaced by asterisks.
  EXPECT_TRUE(traffic.contains(QByteArray("ADMINGA ?\x12\x14********\r\n")));
  EXPECT_TRUE(traffic.contains("NV5200SRV5\r\n"));
  // Of the answer only the head is traced, not the scrambled directory.
  QByteArray incoming;
  for (const auto& t : rig.Traffic)
    if (t.second) incoming += t.first;
  EXPECT_TRUE(
      incoming.startsWith(QByteArray("NV5200SRV5\r\n200 ?\x12\x14"
                                     "ADMINGA\x12")));
  // The incoming trace may hold the 12-byte banner line, at most AnswerTraceBytes of the answer,
  // and some room for the note about untraced bytes.
  EXPECT_LT(incoming.size(), 12 + TServerConnect::AnswerTraceBytes + 40);
  EXPECT_TRUE(incoming.endsWith(" bytes not traced]"));
  for (const QString& l : auth) EXPECT_FALSE(l.contains(kRigPass.left(8)));
}

// Mode, Code and Echo configure the directory server. Status and Reason are the expected third
// event, and Shown is the expected status label.
struct TRefusal {
  const char* Name;
  dirsrv::TMode Mode;
  int Code;
  const char* Echo;
  TSCStatus Status;
  int Reason;
  const char* Shown;
};

class ServerRefusal : public ::testing::TestWithParam<TRefusal> {};

// Every refusal by the server shows its text and leaves the old directory.
TEST_P(ServerRefusal, ShowsItsTextAndKeepsTheDirectory) {
  const TRefusal& c = GetParam();
  dirsrv::TOptions opt;
  opt.Mode = c.Mode;
  opt.Code = c.Code;
  opt.Echo = c.Echo;
  if (c.Code == 601) {  // a wrong password in the client
    opt.Mode = dirsrv::TMode::Normal;
    opt.Password = "another secret";
  }
  TDirsrvRig srv(kDirectoryJson, opt);
  TAuthRig rig(srv.Server->Port());
  rig.SeedDirectory();
  rig.View.F_diSC.SetOn(true);  // lit by an earlier load
  ASSERT_TRUE(rig.Run());
  // The refusal is the third status, between the accepted banner and the close. StatusNames makes
  // a mismatch readable.
  EXPECT_EQ(rig.Statuses(), (std::vector<TSCStatus>{scsConnected, scsBannerOK, c.Status, scsClose}))
      << rig.StatusNames();
  EXPECT_EQ(rig.Events[2].Reason, c.Reason);
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), c.Shown);
  // The indicator lit by an earlier load goes out on a refusal.
  EXPECT_FALSE(rig.View.F_diSC.IsOn());
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
  EXPECT_EQ(rig.Loaded, 0);
}

// A code without a text of its own is shown as "Fail : <code>". An echo of another command counts
// as scsFail with reason 200, like a broken answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServerRefusal,
    ::testing::Values(
        TRefusal{"wrong_password", dirsrv::TMode::Normal, 601, "", scsRequestFail, 601,
                 "Fail: Wrong Password!"},
        TRefusal{"restricted", dirsrv::TMode::Code, 602, "", scsRequestFail, 602,
                 "Fail: Restricted!"},
        TRefusal{"session_underway", dirsrv::TMode::Code, 603, "", scsRequestFail, 603,
                 "Fail: Another Session Underway!"},
        TRefusal{"other_code", dirsrv::TMode::Code, 500, "", scsRequestFail, 500, "Fail : 500"},
        TRefusal{"echo_mismatch", dirsrv::TMode::Echo, 0, "ADMINGB", scsFail, 200, "Fail : 200"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ServerConnectTest, WrongBannerIsRefusedBeforeAnythingIsSent) {
  // The peer sends only an older banner. The client must close without writing anything, so the
  // peer's first connection receives no bytes and is closed by the client.
  TScriptedPeer peer({"S: NV5200SRV4"});
  TAuthRig rig(peer.Port());
  rig.SeedDirectory();
  ASSERT_TRUE(rig.Run());
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  EXPECT_TRUE(peer.Received(0).empty());
  EXPECT_TRUE(peer.ClosedByClient(0));
  // No scsBannerOK: the wrong-server status follows the connect directly.
  EXPECT_EQ(rig.Statuses(), (std::vector<TSCStatus>{scsConnected, scsWrongServer, scsClose}));
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), "Wrong Server Identification");
  EXPECT_TRUE(rig.LogLines("AUTH").contains("Wrong Server Identification"));
  EXPECT_FALSE(rig.AllTraffic().contains(kPassBytes));
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
}

// Broken answers from a peer that knows the password: each ends as a
// failure the operator sees, and the old directory stays.
struct TBrokenAnswer {
  const char* Name;
  std::string Line;
};

class BrokenAnswer : public ::testing::TestWithParam<TBrokenAnswer> {};

TEST_P(BrokenAnswer, FailsAndKeepsTheDirectory) {
  // The peer sends the banner, waits for a client line matching ADMINGA followed by anything,
  // sends the case's answer and a line end, then closes.
  TScriptedPeer peer(
      {"S: NV5200SRV5", "C~ ADMINGA .*", "B: " + GetParam().Line + "\\r\\n", "CLOSE"});
  TAuthRig rig(peer.Port());
  rig.SeedDirectory();
  ASSERT_TRUE(rig.Run());
  ASSERT_TRUE(peer.WaitDone()) << peer.Report();
  // Whatever broke, the operator sees the 200 failure label. Exactly one warning is written, from
  // either the answer check or the directory load.
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), "Fail : 200");
  EXPECT_FALSE(rig.View.F_diSC.IsOn());
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
  EXPECT_EQ(rig.Loaded, 0);
  const QStringList warnings = rig.LogLines("Warnings");
  ASSERT_EQ(warnings.size(), 1);
  EXPECT_TRUE(warnings[0].startsWith("Broken Answer: ") ||
              warnings[0].startsWith("Directory Load Failed: "))
      << warnings[0].toStdString();
}

namespace {
// Raw bytes as a "B:" scenario line (every byte as \xHH).
std::string Hex(const QByteArray& bytes) {
  // Each byte becomes four characters: a backslash, x, and two upper-case hex digits. buf holds
  // those four and the terminating zero.
  std::string out;
  for (char c : bytes) {
    char buf[5];
    snprintf(buf, sizeof buf, "\\x%02X", static_cast<uint8_t>(c));
    out += buf;
  }
  return out;
}
// A well-formed answer around a possibly faulty record stream, so the fault passes decoding and
// reaches the record reader or the loader.
std::string Answer(const TRecords& r) {
  return Hex(QByteArray::fromStdString(AnswerFor(r.Bytes())));
}
// The payload is placed in the answer as given, without escaping, compression or scrambling, so
// its bytes reach the client's decoding steps unchanged.
std::string AnswerPayload(const QByteArray& payload) {
  return Hex(AnswerLine(200, "ADMINGA", payload));
}
}  // namespace

// The first two cases break the answer head. The escape and inflate cases break the payload. The
// wrong key breaks decoding or loading. The last three decode correctly and fail in the record
// reader or the loader.
INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenAnswer,
    ::testing::Values(
        TBrokenAnswer{"line_ends_in_the_skipped_bytes", "200 ?"},
        TBrokenAnswer{"no_0x12_after_the_echo", "200 ?\\x12\\x14ADMINGA"},
        TBrokenAnswer{"escape_pair_cut_at_the_end", AnswerPayload("x\x7F")},
        TBrokenAnswer{"payload_does_not_inflate", AnswerPayload("this is not zlib")},
        TBrokenAnswer{"wrong_key_in_a_200_answer",
                      Hex(AnswerLine(200, "ADMINGA",
                                     EncodePayload(TRecords().Num("ID", 1).Bytes(), "other key")))},
        TBrokenAnswer{"record_longer_than_the_stream", Answer(TRecords().Num("ID", 1).Chop(1))},
        TBrokenAnswer{"number_not_whole", Answer(TRecords().Add("ID", "7x"))},
        TBrokenAnswer{"fill_before_any_item", Answer(TRecords().Add("UNAME", "Nobody"))}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ServerConnectTest, ADecompressionBombIsRefused) {
  // 64 MiB and one byte of zeros compress to about 64 KiB: a short line.
  const QByteArray records(MaxDirectorySize + 1, '\0');
  const QByteArray payload = EncodePayload(records, kPassBytes);
  // The answer line stays under 1 MiB, so what turns it away is the limit on decoded size.
  ASSERT_LT(payload.size(), 1024 * 1024);
  TScriptedPeer peer({"S: NV5200SRV5", "C~ ADMINGA .*",
                      "B: " + Hex(AnswerLine(200, "ADMINGA", payload)) + "\\r\\n", "CLOSE"});
  TAuthRig rig(peer.Port());
  rig.SeedDirectory();
  // A bound, not a pace: inflating 64 MiB takes many seconds in the
  // sanitizer trees on a loaded machine.
  ASSERT_TRUE(rig.Run("ADMINGA", 60000));
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), "Fail : 200");
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
  // No part of the partly inflated directory is kept in DataBytes.
  EXPECT_TRUE(rig.SC().DataBytes().isEmpty());
}

TEST(ServerConnectTest, AServerThatHangsIsDroppedAndReported) {
  dirsrv::TOptions opt;
  opt.Mode = dirsrv::TMode::Hang;
  TDirsrvRig srv(kDirectoryJson, opt);
  TAuthRig rig(srv.Server->Port());
  rig.SeedDirectory();
  // Request is called directly instead of Run, because Run waits for a close that, with a hanging
  // server, only the inactivity limit brings.
  rig.SC().Request("ADMINGA");
  ASSERT_TRUE(MainThread::WaitUntil(
      [&] {
        // Waiting until the server has counted the request ensures it was sent before the clock is
        // moved. While the client is not connected, advancing by 11 passes the rig's reconnect
        // timeout of 10.
        if (srv.Server->Requests() == 1) return true;
        if (!rig.SC().Connected()) rig.Clock.Advance(11);
        return false;
      },
      std::chrono::milliseconds(5000)));
  // The connection's inactivity limit ends the wait.
  rig.Clock.Advance(rig.SC().Connection().NoDataTimeout() + 1000);
  ASSERT_TRUE(MainThread::WaitUntil(
      [&] { return !rig.Statuses().empty() && rig.Statuses().back() == scsClose; },
      std::chrono::milliseconds(5000)));
  // A close with no answer has a label of its own.
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), "Connection Closed Before the Answer!");
  EXPECT_FALSE(rig.View.F_diSC.IsOn());
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
}

TEST(ServerConnectTest, NobodyListeningIsAConnectFailure) {
  uint16_t port;
  {
    // An empty script only obtains a port that was free.
    TScriptedPeer closed(TScript{});
    port = closed.Port();
  }  // the port is free again and nobody listens there
  TAuthRig rig(port);
  rig.SeedDirectory();
  ASSERT_TRUE(rig.Run());
  // The connect failure is the first status reported, and the old directory stays.
  EXPECT_EQ(rig.Statuses().front(), scsConnectFail);
  EXPECT_EQ(rig.View.F_lbSCStatus.Text(), "Unable to Connect to Server!");
  EXPECT_TRUE(rig.LogLines("AUTH").contains("Unable to Connect to Server!"));
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
}

TEST(ServerConnectTest, OnlyTheDirectoryCommandReplacesTheDirectory) {
  // A 200 answer to another command is taken as such but loads nothing.
  TScriptedPeer peer(
      {"S: NV5200SRV5", "C~ LISTA .*",
       "B: " +
           Hex(AnswerLine(200, "LISTA",
                          EncodePayload(TRecords().Num("ID", 1).Bytes(), kPassBytes))) +
           "\\r\\n",
       "CLOSE"});
  TAuthRig rig(peer.Port());
  rig.SeedDirectory();
  // Run sends LISTA instead of the default ADMINGA. scsReady still follows, but Loaded stays 0 and
  // the seeded lists stay.
  ASSERT_TRUE(rig.Run("LISTA"));
  EXPECT_EQ(rig.Statuses(),
            (std::vector<TSCStatus>{scsConnected, scsBannerOK, scsReady, scsClose}));
  EXPECT_TRUE(rig.HasSeedDirectoryOnly());
  EXPECT_EQ(rig.Loaded, 0);
}

// The directory of a large site compresses to more than the usual line limit
// of 1 MiB; it still arrives whole.
TEST(ServerConnectTest, ADirectoryLargerThanAUsualLineArrivesWhole) {
  // Starting from an empty JSON, 10000 users and 50000 rules are added in code. The
  // multiplications vary names, numbers and frequencies so that the stream does not compress to
  // almost nothing. The rule values run from 8750 to 8750 + 2050 = 10800.
  TDirsrvRig srv("{}", {}, [](dirsrv::TDirectoryData& d) {
    for (int i = 1; i <= 10000; ++i) {
      TUser* u = d.Users.AppendNew(std::make_unique<TUser>());
      u->ID = i;
      u->Name = QString("User %1 %2")
                    .arg(i)
                    .arg(QString::number(uint64_t(i) * 2654435761u % 1000003, 36));
      u->UID = QString("u%1").arg(i);
      u->GSM = QString("+49151%1").arg(uint64_t(i) * 40503u % 10000019);
      u->Email = QString("u%1@example.org").arg(i);
      u->DTEXPIRE = EncodeDateTime(2027, 1, 1, 0, 0, 0);
    }
    for (int i = 1; i <= 50000; ++i) {
      TRule* r = d.Rules.AppendNew(std::make_unique<TRule>());
      r->ID = i;
      r->UID = 1 + i % 10000;
      r->GID = 1;
      r->VALUE = QByteArray::number(8750 + (uint64_t(i) * 7919u) % 2051);
    }
  });
  TAuthRig rig(srv.Server->Port());
  ASSERT_TRUE(rig.Run("ADMINGA", 60000));  // a bound, as above
  ASSERT_EQ(rig.Events.size(), 4u) << rig.StatusNames();
  EXPECT_EQ(rig.Events[2].Status, scsReady) << rig.SC().LastError().toStdString();
  // The line on the wire was longer than 1 MiB.
  const std::string log = srv.Lines().at(0);
  // The byte count stands just before " payload bytes" in the server's log line. rfind from the
  // character before it finds the space that opens the number; in "... 1234567 payload bytes",
  // begin points at the 1.
  const size_t end = log.find(" payload bytes");
  ASSERT_NE(end, std::string::npos);
  const size_t begin = log.rfind(' ', end - 1) + 1;
  EXPECT_GT(std::stol(log.substr(begin, end - begin)), 1024 * 1024);
  // DataBytes holds the decoded record stream, here more than 2 MiB.
  EXPECT_GT(rig.SC().DataBytes().size(), 2 * 1024 * 1024);
  EXPECT_EQ(rig.Server->UMgr.Count(), 10000);
  EXPECT_EQ(rig.Server->RMgr.Count(), 50000);
}

// An implementation of the protocol on Python's own zlib, written from the
// protocol alone, decodes what our server sends and serves our client.
namespace {
const char* kPython = "/usr/bin/python3";
QString PeerScript() { return QString(NV5200_SOURCE_DIR) + "/tests/auth/authpeer.py"; }
// Gives an empty string when the file cannot be opened, so a missing stderr file only shortens the
// failure message.
std::string ReadText(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}
// One line per record: the name as Latin-1, a tab, and the data as lower-case hex. Both the Python
// peer's output and its input file are compared in this form.
QStringList RecordLines(const QByteArray& stream) {
  QStringList out;
  TDBRecordReader reader(stream);
  TDBRecord r;
  while (!reader.AtEnd()) {
    reader.Next(r);
    out << QString::fromLatin1(r.Name) + "\t" + QString::fromLatin1(r.Data.toHex());
  }
  return out;
}
}  // namespace

TEST(IndependentPeerTest, ItDecodesWhatOurServerSends) {
  // The manual clock is fixed, so the directory the server sends and the one encoded again below
  // for comparison carry the same NOW.
  TManualClock clock(EncodeDateTime(2026, 3, 10, 14, 30, 0, 0));
  TScopedClock scoped(clock);
  TDirsrvRig srv(kDirectoryJson);
  TTempDir tmp;
  TChildProcess::TOptions options;
  options.StderrFile = tmp.File("stderr.txt");
  // In client mode the script talks to our directory server with the rig's password. Its standard
  // output must equal, line for line, the records the server encodes.
  const TChildProcess::TResult py = TChildProcess::Run(
      kPython, {PeerScript(), "client", QString::number(srv.Server->Port()), kRigPass},
      std::chrono::seconds(20), options);
  ASSERT_TRUE(py.Finished) << py.Error.toStdString();
  ASSERT_EQ(py.ExitCode, 0) << ReadText(options.StderrFile);
  const QStringList got = QString::fromLatin1(py.Output).split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(got, RecordLines(dirsrv::EncodeDirectory(srv.Dir, clock.Now())));
}

TEST(IndependentPeerTest, OurClientLoadsWhatItSends) {
  TRecords r;
  r.Date("NOW", EncodeDateTime(2026, 3, 10, 9, 0, 0));
  r.Num("ID", 1)
      .Add("UNAME", "Anna")
      .Add("UID", "anna")
      .Date("UDTEXPIRE", EncodeDateTime(2026, 3, 10, 0, 0, 0));
  // User 2 expires at 23:00 on the previous day and is dropped, though less than a day has passed.
  // User 1 expires at the start of the current day and stays.
  r.Num("ID", 2)
      .Add("UNAME", "Bert")
      .Add("UID", "bert")
      .Date("UDTEXPIRE", EncodeDateTime(2026, 3, 9, 23, 0, 0));
  r.Num("DID", 5).Add("DSERIAL", QByteArray("NV\r\n\x12\x14\x7F\0-5", 10));  // every escaped byte
  r.Num("GID", 7).Add("GNAME", "G").Num("GRID", 1).Num("GRGID", 7).Num("GRDID", 5);
  // RTYPE 6 is checked below to arrive as rtAlarmEmail.
  r.Num("RID", 9).Num("RUID", 1).Num("RGID", 7).Num("RTYPE", 6).Add("RVALUE", "");
  TTempDir tmp;
  QFile f(tmp.File("records.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // In server mode the script serves the records in this file as its directory.
  f.write(RecordLines(r.Bytes()).join('\n').toLatin1() + "\n");
  f.close();
  TChildProcess py;
  TChildProcess::TOptions options;
  options.StderrFile = tmp.File("stderr.txt");
  QString error;
  ASSERT_TRUE(py.Start(kPython, {PeerScript(), "server", kRigPass, f.fileName()}, options, &error))
      << error.toStdString();
  // The first line is the port it listens on.
  QByteArray out;
  // Reading stops once the first line is complete, the deadline has passed, or the process has
  // stopped with nothing left to read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!out.contains('\n') && std::chrono::steady_clock::now() < deadline &&
         (py.WaitReadyRead(std::chrono::milliseconds(100)) || py.Running()))
    out += py.ReadAll();
  // A missing or non-numeric first line gives port 0, which the next assertion reports along with
  // the script's stderr.
  const uint16_t port = static_cast<uint16_t>(out.split('\n').first().trimmed().toUInt());
  ASSERT_NE(port, 0) << out.toStdString() << ReadText(options.StderrFile);
  {
    // The rig is destroyed at the end of this block, before the script's exit is awaited.
    TAuthRig rig(port);
    ASSERT_TRUE(rig.Run());
    EXPECT_EQ(rig.Statuses(),
              (std::vector<TSCStatus>{scsConnected, scsBannerOK, scsReady, scsClose}))
        << rig.StatusNames();
    TServer& s = *rig.Server;
    ASSERT_EQ(s.UMgr.Count(), 1);
    EXPECT_EQ(s.UMgr.GetUser(0)->UID, "anna");
    EXPECT_EQ(rig.LogLines("Warnings"), QStringList{"User Licence Expired: Bert"});
    ASSERT_EQ(s.DMgr.Count(), 1);
    // The serial holds the escaped bytes. Encoding the stored text back into the code page must
    // give exactly the ten bytes sent.
    EXPECT_EQ(Ansi::Encode(s.DMgr.GetDevice(0)->SERIAL), QByteArray("NV\r\n\x12\x14\x7F\0-5", 10));
    ASSERT_EQ(s.GMgr.Count(), 1);
    EXPECT_EQ(s.GMgr.GetGroup(0)->Count(), 1);
    ASSERT_EQ(s.RMgr.Count(), 1);
    EXPECT_EQ(s.RMgr.GetRule(0)->RTYPE, rtAlarmEmail);
  }
  EXPECT_TRUE(py.WaitFinished(std::chrono::seconds(10)));
  EXPECT_EQ(py.ExitCode(), 0) << ReadText(options.StderrFile);
}
