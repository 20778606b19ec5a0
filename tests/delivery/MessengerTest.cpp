// The messenger's delivery decisions against a real embedded store, driven
// turn by turn on the main thread with a manual clock; and its thread, woken
// by Wake and Reset, with a directory load during the notification step.
#include <gtest/gtest.h>

#include <QStringList>
#include <optional>
#include <ostream>

#include "delivery/Messenger.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"
#include "store/DBMFB.h"
#include "support/TempDir.h"

namespace {

const TDateTime kStart = EncodeDateTime(2026, 12, 13, 10, 0, 0);
constexpr auto kBound = std::chrono::seconds(10);  // real-time bound for the thread tests

const QString kAlice = QStringLiteral("+4915100000100");
const QString kBob = QStringLiteral("+4915100000200");
const QString kCarol = QStringLiteral("+4915100000300");
const QString kDave = QStringLiteral("+4915100000400");
const QString kNorthGSM = QStringLiteral("+4917000001");

std::unique_ptr<TCustomMessage> NewMessage(TAMessageType type, const QString& headers,
                                           const QString& content) {
  auto m = std::make_unique<TCustomMessage>(type);
  m->LoadFromString(headers + "\r\n\r\n" + content);
  m->Status = msNew;
  return m;
}

QString AlarmEmail(const QString& serial, const QString& freq) {
  return serial +
         "\r\nDate:13.12.26; Time:09:59:00\r\nDevice reports Carrier alarm on, frequency: " + freq +
         " MHz!\r\nLevel low";
}

QString AlarmSMS(const QString& number, const QString& freqLine) {
  return number + "\r\nCarrier:\n13.12.26 09:59:00\n" + freqLine + "\nLvl 12 Left: 3 Right: 4";
}

// The directory of every decision case:
//   devices 1 North (SN0001), 2 South (SN0002), 3 Quiet (no GSM), 4 Odd
//   group 10 "North": Quiet, North; 20 "South": North, South; 30 "East":
//   South; 40 "Odd": Odd.
//   Alice: e-mail and GSM in North with 98.50, 87.00, 108.00; e-mail in South
//     with 98.50 (and a note) - entitled twice for North's alarms.
//   Bob: 98.50 in South without any alarm right there; e-mail, GSM and 98.50
//     in East, which does not hold North.
//   Carol: GSM and 98.50 in South.
//   Dave: two GSM rules and 98.50 in North.
//   Eve: e-mail in South with "98,50", and e-mail in Odd with "98.50": values
//     that are not whole numbers.
struct TDirectoryFixture {
  TUserManager Users;
  TRuleManager Rules;
  TGroupManager Groups;
  TDevManager Devices;

  TDirectoryFixture() {
    Device(1, "Rx North", "SN0001", kNorthGSM);
    Device(2, "Rx South", "SN0002", "+4917000002");
    Device(3, "Rx Quiet", "SN0003", "");
    Device(4, "Rx Odd", "SN0004", "+4917000004");
    Link(10, "North", 101, 3);
    Link(10, "North", 102, 1);
    Link(20, "South", 201, 1);
    Link(20, "South", 202, 2);
    Link(30, "East", 301, 2);
    Link(40, "Odd", 401, 4);
    User(100, "Alice", kAlice, "alice@example.org");
    User(200, "Bob", kBob, "bob@example.org");
    User(300, "Carol", kCarol, "carol@example.org");
    User(400, "Dave", kDave, "dave@example.org");
    User(500, "Eve", "+4915100000500", "eve@example.org");
    Rule(100, 10, rtAlarmEmail);
    Rule(100, 10, rtFreq, "9850");
    Rule(100, 10, rtAlarmGSM);
    Rule(100, 10, rtFreq, "8700");
    Rule(100, 10, rtFreq, "10800");
    Rule(400, 10, rtAlarmGSM);
    Rule(400, 10, rtAlarmGSM);
    Rule(400, 10, rtFreq, "9850");
    Rule(200, 20, rtFreq, "9850");
    Rule(500, 20, rtAlarmEmail);
    Rule(500, 20, rtFreq, "98,50");
    Rule(100, 20, rtAlarmEmail);
    Rule(100, 20, rtFreq, "9850\tmain");
    Rule(300, 20, rtAlarmGSM);
    Rule(300, 20, rtFreq, "9850");
    Rule(200, 30, rtAlarmEmail);
    Rule(200, 30, rtAlarmGSM);
    Rule(200, 30, rtFreq, "9850");
    Rule(500, 40, rtAlarmEmail);
    Rule(500, 40, rtFreq, "98.50");
  }
  void Device(int32_t id, const char* name, const char* serial, const QString& gsm) {
    TDev* d = Devices.AddDevice(id);
    d->Name = name;
    d->SERIAL = serial;
    d->GSM = gsm;
  }
  void Link(int32_t gid, const char* name, int32_t id, int32_t did) {
    TGroup* g = Groups.AddGroup(gid);
    g->Name = name;
    TGroupRule* r = g->AddGroupRule(id);
    r->GID = gid;
    r->DID = did;
  }
  void User(int32_t id, const char* name, const QString& gsm, const char* email) {
    TUser* u = Users.AddUser(id);
    u->UID = QStringLiteral("uid-%1").arg(id);
    u->Name = name;
    u->GSM = gsm;
    u->Email = email;
  }
  void Rule(int32_t uid, int32_t gid, TRuleType type, const char* value = "") {
    TRule* r = Rules.AddRule(Rules.Count() + 1);
    r->UID = uid;
    r->GID = gid;
    r->RTYPE = type;
    r->VALUE = value;
  }
};

// What the notification step was handed.
struct TNotified {
  QStringList Users;
  QString Device;  // empty: none
  TAMessageType Type = mtUnknown;
  TAMessageStatus Status = msUnknown;
  QString Content;
};

class MessengerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    FStore = std::make_unique<TDBMFB>(FDir.Path());
    FStore->OpenDB();
    FMessenger = std::make_unique<TMessenger>();
    FMessenger->SetOnGetMessages([this](TMessageList& list) {
      ++FQueries;
      FStore->GetMessages(&list);
    });
    FMessenger->SetOnAlterMessage([this](TCustomMessage& m) { FStore->AlterMessage(&m); });
    FMessenger->SetOnResetStatus(
        [this](TAMessageStatus o, TAMessageStatus n) { FStore->ResetStatus(o, n); });
    FMessenger->SetOnError([this](const QString& text) { FErrors << text; });
    FMessenger->SetOnMessageSend([this](const std::vector<TUser>& users, const TDev* dev,
                                        TCustomMessage& msg, TAMessageStatus& status) {
      TNotified n;
      for (const TUser& u : users) n.Users << u.Name;
      if (dev) n.Device = dev->Name;
      n.Type = msg.MType();
      n.Status = status;
      n.Content = msg.Content();
      FNotified.push_back(n);
      // As the notification step does when it could queue something.
      if (status == msNew && !users.empty()) status = msSent;
      if (FOnNotify) FOnNotify(users, dev);
    });
    FMessenger->Load(FDirectory.Users, FDirectory.Rules, FDirectory.Groups, FDirectory.Devices);
    FMessenger->SetActive(true);
  }
  void TearDown() override { FMessenger.reset(); }

  int32_t Store(TAMessageType type, const QString& content, const QString& headers = "h") {
    auto m = NewMessage(type, headers, content);
    FStore->AddMessage(m.get());
    return m->ID;
  }
  // Runs turns until the messenger would wait.
  void Drain() {
    FMessenger->Wake();
    for (int i = 0; i < 1000 && FMessenger->Step() == 0; ++i) {
    }
  }
  TAMessageStatus StoredStatus(int32_t id) {
    TMessageFilter f;
    f.ID = id;
    const auto rows = FStore->QueryMessages(f);
    return rows.size() == 1 ? static_cast<TAMessageStatus>(rows[0].MSTATUS) : msUnknown;
  }
  size_t Waiting() {
    TMessageList list;
    FStore->GetMessages(&list);
    return list.size();
  }

  TTempDir FDir;
  TManualClock FClock{kStart};
  TScopedClock FScoped{FClock};
  TDirectoryFixture FDirectory;
  std::unique_ptr<TDBMFB> FStore;
  std::unique_ptr<TMessenger> FMessenger;  // stopped before the store closes
  std::vector<TNotified> FNotified;
  std::function<void(const std::vector<TUser>&, const TDev*)> FOnNotify;
  QStringList FErrors;
  int FQueries = 0;
};

// ---- decisions

struct TDecisionCase {
  const char* Name;
  TAMessageType Type;
  QString Content;
  TAMessageStatus Stored;  // after the cycle (msSent: the notification step queued)
  QStringList Users;
  QString Device;
  TAMessageType Handed = mtUnknown;  // type the notification step saw; mtUnknown: as stored
  QString Rewritten;                 // content the notification step saw; empty: unchanged
};

void PrintTo(const TDecisionCase& c, std::ostream* os) { *os << c.Name; }

QString Request(const QString& from, const QString& text) { return from + "\r\n" + text; }

TDecisionCase Alarm(const char* name, TAMessageType type, const QString& content,
                    TAMessageStatus stored, const QStringList& users, const QString& device) {
  return {name, type, content, stored, users, device, mtUnknown, {}};
}
// A valid request from a user: sent on as mtSMSRequest to North's first link
// with a number (its first link is a device without one), rewritten.
TDecisionCase Redirected(const char* name, const QString& from, const char* user,
                         const QString& text, const QString& rewritten) {
  return {name, mtSMS, Request(from, text), msSent, {user}, "Rx North", mtSMSRequest, rewritten};
}
// A request that fails is recorded like a message from a stranger.
TDecisionCase Refused(const char* name, const QString& from, const QString& text) {
  return Alarm(name, mtSMS, Request(from, text), msUnknownSender, {}, "");
}

const TDecisionCase kDecisions[] = {
    // Alice is entitled through North and South: one notification. Bob holds
    // 98.50 with an e-mail right only in East, which does not hold the device;
    // Eve's unreadable rule in South does not keep Alice from being told.
    Alarm("EmailEntitledUsersOnlyAndOnce", mtEmail, AlarmEmail("SN0001", "98.50"), msSent,
          {"Alice"}, "Rx North"),
    // Dave's two GSM rules list him once; South's grants follow North's.
    Alarm("SMSInGroupAndRuleOrder", mtSMS, AlarmSMS(kNorthGSM, "FREQ:98.50MHz"), msSent,
          {"Alice", "Dave", "Carol"}, "Rx North"),
    Alarm("SMSNobodyHoldsTheFrequency", mtSMS, AlarmSMS(kNorthGSM, "FREQ:99.00MHz"), msNoRecipients,
          {}, "Rx North"),
    // Nobody matches, but Eve's e-mail right in South comes with a rule that
    // cannot be read: that may be the one meant.
    Alarm("EmailNobodyMatchesButARuleIsUnreadable", mtEmail, AlarmEmail("SN0001", "99.00"),
          msUnknownFreq, {}, "Rx North"),
    // The only rule that could entitle anyone cannot be read.
    Alarm("RuleValueNotAWholeNumber", mtEmail, AlarmEmail("SN0004", "98.50"), msUnknownFreq, {},
          "Rx Odd"),
    Alarm("SMSWithoutFrequency", mtSMS, AlarmSMS(kNorthGSM, "no reading"), msUnknownFreq, {},
          "Rx North"),
    Alarm("SMSFrequencyWithComma", mtSMS, AlarmSMS(kNorthGSM, "FREQ:98,50MHz"), msUnknownFreq, {},
          "Rx North"),
    Alarm("EmailFrequencyNotANumber", mtEmail, AlarmEmail("SN0001", "98.5x"), msUnknownFreq, {},
          "Rx North"),
    Alarm("EmailFrequencyZero", mtEmail, AlarmEmail("SN0001", "0.00"), msUnknownFreq, {},
          "Rx North"),
    Alarm("SMSFromUnknownNumber", mtSMS, AlarmSMS("+4999", "FREQ:98.50MHz"), msUnknownSender, {},
          ""),
    Alarm("EmailFromUnknownSerial", mtEmail, AlarmEmail("SN9999", "98.50"), msUnknownSender, {},
          ""),
    // Rx Quiet has no number: a message without one is still nobody's.
    Alarm("SMSWithEmptySenderLine", mtSMS, AlarmSMS("", "FREQ:98.50MHz"), msUnknownSender, {}, ""),
    Alarm("EmailWithEmptySenderLine", mtEmail, AlarmEmail("", "98.50"), msUnknownSender, {}, ""),
    Refused("SMSFromUserThatIsNoRequest", kAlice, "hello"),
    Redirected("RequestCommaAndOneDecimal", kAlice, "Alice", "listen 98,5 north",
               "LISTEN 98.50 " + kAlice),
    Redirected("RequestStatusLowestFrequency", kAlice, "Alice", "Please STATUS 87.00  North ",
               "STATUS 87.00 " + kAlice),
    Redirected("RequestHighestFrequency", kAlice, "Alice", "LISTEN 108.00 North",
               "LISTEN 108.00 " + kAlice),
    Redirected("RequestInSecondGroup", kCarol, "Carol", "LISTEN 98.50 South",
               "LISTEN 98.50 " + kCarol),
    Refused("RequestAboveBand", kAlice, "LISTEN 108.01 North"),
    Refused("RequestBelowBand", kAlice, "LISTEN 86.99 North"),
    Refused("RequestFourWholeDigits", kAlice, "LISTEN 0098.50 North"),
    Refused("RequestThreeFractionDigits", kAlice, "LISTEN 98.500 North"),
    Refused("RequestWithoutDecimalPoint", kAlice, "LISTEN 9850 North"),
    Refused("RequestEmptyFraction", kAlice, "LISTEN 98. North"),
    Refused("RequestSignedFraction", kAlice, "LISTEN 98.-5 North"),
    Refused("RequestWithoutGroup", kAlice, "LISTEN 98.50"),
    Refused("RequestUnknownGroup", kAlice, "LISTEN 98.50 West"),
    Refused("RequestFrequencyNotAllowed", kAlice, "LISTEN 99.00 North"),
    Refused("RequestTwoGSMRules", kDave, "LISTEN 98.50 North"),
    Refused("RequestWithoutGSMRule", kBob, "LISTEN 98.50 South"),
};

class MessengerDecision : public MessengerTest,
                          public ::testing::WithParamInterface<TDecisionCase> {};

TEST_P(MessengerDecision, StoresTheOutcomeAndHandsTheNotificationStepItsFindings) {
  const TDecisionCase& c = GetParam();
  const int32_t id = Store(c.Type, c.Content);
  ASSERT_GT(id, 0);
  Drain();

  ASSERT_EQ(FNotified.size(), 1u);
  const TNotified& n = FNotified[0];
  EXPECT_EQ(n.Users, c.Users);
  EXPECT_EQ(n.Device, c.Device);
  EXPECT_EQ(n.Type, c.Handed == mtUnknown ? c.Type : c.Handed);
  EXPECT_EQ(n.Content, c.Rewritten.isEmpty() ? c.Content : c.Rewritten);
  EXPECT_EQ(StoredStatus(id), c.Stored);
  // Decided for good: the store holds nothing more to fetch.
  EXPECT_EQ(Waiting(), 0u);
  EXPECT_TRUE(FErrors.isEmpty()) << FErrors.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, MessengerDecision, ::testing::ValuesIn(kDecisions),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(MessengerTest, FailedDecisionsReachTheNotificationStepWithTheirStatus) {
  Store(mtSMS, AlarmSMS(kNorthGSM, "no reading"));
  Store(mtSMS, AlarmSMS("+4999", "FREQ:98.50MHz"));
  Drain();
  ASSERT_EQ(FNotified.size(), 2u);
  EXPECT_EQ(FNotified[0].Status, msUnknownFreq);
  EXPECT_EQ(FNotified[1].Status, msUnknownSender);
}

// ---- the cycle's pacing (turn by turn, manual clock)

TEST_F(MessengerTest, StoreQueriesAreSpacedUnlessWoken) {
  const struct {
    const char* what;
    uint64_t advance;
    bool wake;
    bool storeOne;
    int queries;    // total after the turn
    int64_t until;  // what the turn returns
  } steps[] = {
      {"first turn asks at once", 0, false, false, 1, 5001},
      {"nothing found: not again within 5 s", 4999, false, false, 1, 2},
      {"exactly 5 s is not more than 5 s", 1, false, false, 1, 1},
      {"after more than 5 s", 1, false, false, 2, 5001},
      {"a wake (a message was stored) asks at once", 0, true, true, 3, 0},
      {"the message found was handled: queue empty, not asked", 0, false, false, 3, 5001},
      {"another wake asks at once, though the last answer was empty", 10, true, false, 4, 5001},
      {"woken or not, an answer restarts the 5 s", 5000, false, false, 4, 1},
  };
  for (const auto& s : steps) {
    FClock.Advance(s.advance);
    if (s.storeOne) Store(mtEmail, AlarmEmail("SN0001", "98.50"));
    if (s.wake) FMessenger->Wake();
    const int64_t until = FMessenger->Step();
    EXPECT_EQ(FQueries, s.queries) << s.what;
    EXPECT_EQ(until, s.until) << s.what;
  }
  // The found message was handled in the turn after the query.
  EXPECT_EQ(FNotified.size(), 1u);
}

TEST_F(MessengerTest, BacklogDrainsOneMessagePerTurnFromOneQuery) {
  for (int i = 0; i < 5; ++i) Store(mtEmail, AlarmEmail("SN0001", "98.50") + QString::number(i));
  FMessenger->Wake();
  std::vector<int> counts;
  while (FMessenger->Step() == 0) counts.push_back(FMessenger->MessageQueueCount());
  EXPECT_EQ(FQueries, 1);  // the drained queue asks again only when woken or after 5 s
  EXPECT_EQ(counts, (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(FNotified.size(), 5u);
}

TEST_F(MessengerTest, InactiveMessengerNeverAsksAndStatusFiresOnChangeOnly) {
  int statusCalls = 0;
  bool shownActive = true;
  FMessenger->SetOnStatus([&](TMessenger& m) {
    ++statusCalls;
    shownActive = m.Active();
  });
  FMessenger->SetActive(false);
  for (int i = 0; i < 3; ++i) {
    FMessenger->Wake();
    EXPECT_LT(FMessenger->Step(), 0);  // until woken
  }
  EXPECT_EQ(FQueries, 0);
  EXPECT_EQ(statusCalls, 1);
  EXPECT_FALSE(shownActive);

  FMessenger->SetActive(true);
  FMessenger->Step();
  FClock.Advance(10000);
  FMessenger->Step();
  EXPECT_EQ(statusCalls, 2);
  EXPECT_TRUE(shownActive);
}

// A store failure leaves the message where it was: it is tried again by a
// later query, never dropped, and the messenger goes on.
TEST_F(MessengerTest, FailedStatusWriteIsReportedAndTheMessageTriedAgain) {
  int failures = 1;
  FMessenger->SetOnAlterMessage([&](TCustomMessage& m) {
    if (failures-- > 0) throw EStoreError("disk full");
    FStore->AlterMessage(&m);
  });
  const int32_t id = Store(mtEmail, AlarmEmail("SN0001", "98.50"));
  Drain();
  ASSERT_EQ(FErrors.size(), 1);
  EXPECT_TRUE(FErrors[0].contains(QStringLiteral("Msg ID:%1").arg(id))) << FErrors[0].toStdString();
  EXPECT_TRUE(FErrors[0].contains("disk full"));
  EXPECT_EQ(StoredStatus(id), msNew);

  FClock.Advance(TMessenger::QueryInterval + 1);
  Drain();
  EXPECT_EQ(StoredStatus(id), msSent);
  EXPECT_EQ(FNotified.size(), 2u);
}

// A notification step that fails may have queued part of its work: the
// message is held back until the next reset instead of being sent again at
// every query.
TEST_F(MessengerTest, FailedNotificationStepHoldsTheMessageBackUntilTheNextReset) {
  bool fail = true;
  FOnNotify = [&](const std::vector<TUser>&, const TDev*) {
    if (fail) throw std::runtime_error("modem gone");
  };
  const int32_t id = Store(mtEmail, AlarmEmail("SN0001", "98.50"));
  Drain();
  ASSERT_EQ(FErrors.size(), 1);
  EXPECT_TRUE(FErrors[0].contains("modem gone"));
  EXPECT_EQ(StoredStatus(id), msNoService);

  FClock.Advance(TMessenger::QueryInterval + 1);
  Drain();
  EXPECT_EQ(FNotified.size(), 1u);

  fail = false;
  FMessenger->Reset();
  Drain();
  EXPECT_EQ(FNotified.size(), 2u);
  EXPECT_EQ(StoredStatus(id), msSent);
}

// The service a message lacked comes up (and resets) after the notification
// step held the message back but before that decision was stored: the reset
// found nothing to release, so the message must not be stored as held back.
TEST_F(MessengerTest, AResetBetweenAHoldBackAndItsWriteDecidesTheMessageAgain) {
  int steps = 0;
  FMessenger->SetOnMessageSend(
      [&](const std::vector<TUser>&, const TDev*, TCustomMessage&, TAMessageStatus& status) {
        if (++steps == 1) {
          status = msNoService;
          FMessenger->Reset();  // the modem reports itself initialised
        } else {
          status = msSent;
        }
      });
  const int32_t id = Store(mtSMS, AlarmSMS(kNorthGSM, "FREQ:98.50MHz"));
  Drain();
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(StoredStatus(id), msSent);
  EXPECT_TRUE(FErrors.isEmpty());
}

// ---- the thread

TEST_F(MessengerTest, WakeAndResetFetchAtOnceWhileTheClockStands) {
  FMessenger->Start();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return FQueries >= 1; }, kBound));

  // The manual clock never moves: only a wake can make the messenger ask again.
  const int32_t a = Store(mtEmail, AlarmEmail("SN0001", "98.50"));
  FMessenger->Wake();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return StoredStatus(a) == msSent; }, kBound));

  const int32_t b = Store(mtEmail, AlarmEmail("SN0001", "98.50") + " again");
  FStore->AlterMessage(b, msNoService);
  FMessenger->Reset();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return StoredStatus(b) == msSent; }, kBound));
  FMessenger->Stop();
  EXPECT_EQ(FNotified.size(), 2u);
  EXPECT_TRUE(FErrors.isEmpty());
}

// The notification step gets copies: a load that replaces (here: empties) the
// directory during the step changes neither the users nor the device it holds,
// and the next message is judged by the new directory.
TEST_F(MessengerTest, LoadDuringTheNotificationStepLeavesItsCopiesIntact) {
  QString seenAfterLoad;
  FOnNotify = [&](const std::vector<TUser>& users, const TDev* dev) {
    if (!seenAfterLoad.isEmpty()) return;
    TUserManager u;
    TRuleManager r;
    TGroupManager g;
    TDevManager d;
    FMessenger->Load(u, r, g, d);
    QStringList names;
    for (const TUser& x : users) names << x.Name + " " + x.GSM;
    seenAfterLoad = names.join(',') + " / " + (dev ? dev->Name + " " + dev->GSM : QString());
  };
  const int32_t first = Store(mtSMS, AlarmSMS(kNorthGSM, "FREQ:98.50MHz"));
  const int32_t second = Store(mtSMS, AlarmSMS(kNorthGSM, "FREQ:98.50MHz") + " again");
  FMessenger->Start();
  ASSERT_TRUE(MainThread::WaitUntil([&] { return StoredStatus(second) != msNew; }, kBound));
  FMessenger->Stop();
  EXPECT_EQ(seenAfterLoad,
            "Alice " + kAlice + ",Dave " + kDave + ",Carol " + kCarol + " / Rx North " + kNorthGSM);
  EXPECT_EQ(StoredStatus(first), msSent);
  EXPECT_EQ(StoredStatus(second), msUnknownSender);
}

}  // namespace
