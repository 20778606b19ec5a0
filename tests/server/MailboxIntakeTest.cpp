// E-mail intake through the server's own mailbox client against a real
// POP3 server: what is deleted from the mailbox is exactly what is kept.
#include <mutex>

#include "ServerRig.h"
#include "server/util/MainThread.h"
#include "support/Dovecot.h"

using namespace std::chrono_literals;

namespace {

const QByteArray kAlarm =
    "From: rx100@station.test\nSubject: Alarm\n\nSN100\nDate:12.02.15; Time:07:40:00\n"
    "Receiver reports LOW alarm on, frequency: 98.50 MHz!\n\nLevel 12\n";

class MailboxIntake : public ServerRig {
protected:
  void SetUp() override {
    if (!TDovecot::Available()) GTEST_SKIP() << "dovecot-core/dovecot-pop3d not installed";
    ServerRig::SetUp();
    Mailbox.AddUser("alarms", "pop-pw");
    QString err;
    ASSERT_TRUE(Mailbox.Start(&err)) << err.toStdString();
    TDevPop3* box = S->POP31.get();
    box->Conn()->SetProperties({Mailbox.Host(), QString::number(Mailbox.Port())});
    box->Conn()->SetReconnectTimeout(10);
    box->Conn()->SetDisconnectInactive(true);
    box->SetUser("alarms");
    box->SetPass("pop-pw");
    box->SetSessionMessagesLimit(10);
    box->SetOnDeviceStatus(TDeviceStatusEvent::Keyed(this, [this](TCustomDevice*, TConnStatus s) {
      std::lock_guard<std::mutex> g(FLock);
      FStatuses.push_back(s);
    }));
    box->SetSilent(false);
  }

  // One mailbox check; true once the session has ended.
  bool Check() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStatuses.clear();
    }
    S->POP31->Connect();
    return MainThread::WaitUntil(
        [&] {
          // The pause before an attempt runs on the held clock.
          if (!S->POP31->Connected()) FClock.Advance(20);
          std::lock_guard<std::mutex> g(FLock);
          const auto up = std::find(FStatuses.begin(), FStatuses.end(), stConnected);
          return up != FStatuses.end() &&
                 std::find(up, FStatuses.end(), stDisconnected) != FStatuses.end();
        },
        10000ms);
  }

  TDovecot Mailbox;
  std::mutex FLock;
  std::vector<TConnStatus> FStatuses;
};

TEST_F(MailboxIntake, MailsLeaveTheMailboxOnlyOnceStoredAndADuplicateOnlyOnce) {
  Mailbox.Deliver("alarms", kAlarm);
  Mailbox.Deliver("alarms", kAlarm);  // the same alarm delivered twice

  // The store fails: both stay in the mailbox, each reported.
  Store->FailAdd = true;
  ASSERT_TRUE(Check());
  EXPECT_EQ(Mailbox.MessageCount("alarms"), 2);
  EXPECT_EQ(LogLines("Warnings").size(), 2);
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(FView.F_lbpop31List.Text().startsWith("2 ["));

  // The next check keeps one and removes both.
  Store->FailAdd = false;
  ASSERT_TRUE(Check());
  EXPECT_EQ(Mailbox.MessageCount("alarms"), 0);
  const auto rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MHEADERS, "From: rx100@station.test\r\nSubject: Alarm");
  EXPECT_EQ(SavedFiles().size(), 1);
  EXPECT_EQ(LogLines("POP3 Pri").filter("New Email").size(), 4);
}

}  // namespace
