// The message store against a real embedded database in a private folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <tuple>

#include "StoreHelpers.h"
#include "server/util/Clock.h"
#include "store/DBM.h"
#include "store/DBMFB.h"
#include "store/FbSchema.h"
#include "support/TempDir.h"

namespace {

using TRows = std::vector<std::vector<QString>>;

const TDateTime kStart = EncodeDateTime(2015, 1, 1, 12, 0, 0);

// Sender serial first, then a time line whose minute is n mod 60 in two digits (n = 5 gives
// 10:05:00), so texts for n below 60 differ.
QString EmailText(const QString& serial, int n) {
  return serial + QString("\r\nDate:01.01.15; Time:10:%1:00\r\n").arg(n % 60, 2, 10, QChar('0')) +
         "Device reports Carrier alarm on, frequency: 98.50 MHz!\r\nLevel low";
}

// The subject carries n as well, so headers also differ with n.
std::unique_ptr<TCustomMessage> Email(const QString& serial, int n,
                                      TAMessageStatus status = msNew) {
  return MakeMessage(mtEmail, QString("From: rx@example.org\r\nSubject: Alarm %1").arg(n),
                     EmailText(serial, n), status);
}

std::vector<int32_t> Ids(const std::vector<TMessageRow>& rows) {
  std::vector<int32_t> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  return ids;
}

// Each test works on a fresh store in its own folder, with the clock at kStart.
class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    Open();
  }
  void Open() {
    FStore = std::make_unique<TDBMFB>(FDir.Path());
    FStore->OpenDB();
    ASSERT_TRUE(FStore->Compatible());
  }
  // The old store is destroyed first, so its attachment is gone before the new one opens the same
  // file.
  void Reopen() {
    FStore.reset();
    Open();
  }
  int32_t Add(std::unique_ptr<TCustomMessage> m) {
    FStore->AddMessage(m.get());
    return m->ID;
  }
  // A separate attachment to the store's file, to look at what the store committed.
  TRawDb Raw() { return TRawDb(FStore->DatabasePath()); }
  // Transactions the store's attachment holds open now (seen from another).
  int64_t OpenStoreTransactions() {
    // The engine's own garbage collector is a system attachment.
    return Raw().Scalar(
        "SELECT COUNT(*) FROM MON$TRANSACTIONS T JOIN MON$ATTACHMENTS A "
        "ON A.MON$ATTACHMENT_ID = T.MON$ATTACHMENT_ID "
        "WHERE A.MON$SYSTEM_FLAG = 0 AND A.MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  }

  TTempDir FDir;
  TManualClock FClock{kStart};
  TScopedClock FScoped{FClock};
  // Declared after the clock and scoped clock, so it is destroyed before them.
  std::unique_ptr<TDBMFB> FStore;
};

TEST_F(StoreTest, FreshDatabaseNumbersFirstMessageAndFirstCacheStringOne) {
  EXPECT_TRUE(QFileInfo::exists(FDir.File("conf/NV5200ALM.fdb")));
  auto m = Email("SN0001", 1);
  m->DCR = EncodeDateTime(2015, 1, 1, 0, 0, 0);
  FStore->AddMessage(m.get());
  // AddMessage fills in the message's ID.
  EXPECT_EQ(m->ID, 1);

  TRawDb raw = Raw();
  // Blob columns read as byte counts, two per character; MTYPE 2 and MSTATUS 1 are the stored
  // codes of an e-mail and of msNew, MASTATUS stays NULL and the sender is cache string 1.
  EXPECT_EQ(raw.Rows("SELECT ID, MDTC, MUID, MTYPE, MSTATUS, MASTATUS, MSENDER_SID, MHEADERS, "
                     "MCONTENT FROM MSGS"),
            (TRows{{"1", "3629145600000", m->UIDS(), "2", "1", "NULL", "1",
                    QString::number(m->Headers().size() * 2),
                    QString::number(m->Content().size() * 2)}}));
  const QString now = QString::number(DateTimeToDBStamp(kStart));
  // DTC and DTM both hold the clock time as a DB stamp; NAME is the blob copy of "SN0001", 12
  // bytes.
  EXPECT_EQ(raw.Rows("SELECT ID, DTC, DTM, NAME, NAMEANSI FROM STRCACHE"),
            (TRows{{"1", now, now, "12", "SN0001"}}));

  // A known sender adds no cache row; a new one adds the next.
  EXPECT_EQ(Add(Email("SN0001", 2)), 2);
  // IDs go on with 2 and 3; only the new serial SN0002 adds cache row 2.
  EXPECT_EQ(Add(Email("SN0002", 3)), 3);
  EXPECT_EQ(raw.Rows("SELECT ID, NAMEANSI FROM STRCACHE ORDER BY ID"),
            (TRows{{"1", "SN0001"}, {"2", "SN0002"}}));
  auto rows = FStore->QueryMessages({});
  ASSERT_EQ(rows.size(), 3u);
  // QueryMessages resolves MSENDER_SID to the cached name.
  EXPECT_EQ(rows[2].MSENDER_SID, 2);
  EXPECT_EQ(rows[2].cSender, "SN0002");
}

TEST_F(StoreTest, SameTextTwiceIsStoredOnce) {
  auto first = Email("SN0001", 1);
  FStore->AddMessage(first.get());
  ASSERT_EQ(first->ID, 1);

  // Same text, other time and status: a duplicate. One changed header
  // character: a new message.
  auto again = Email("SN0001", 1, msSent);
  // Time and status differ but the text is the same, so AddMessage reports -1 and stores nothing.
  again->DCR = kStart + 1;
  FStore->AddMessage(again.get());
  EXPECT_EQ(again->ID, -1);
  auto changed =
      MakeMessage(mtEmail, "From: rx@example.org\r\nSubject: Alarm 2", EmailText("SN0001", 1));
  // The UID follows the text, so one changed header character gives a new UID and a new row.
  ASSERT_NE(changed->UIDS(), first->UIDS());
  FStore->AddMessage(changed.get());
  EXPECT_EQ(changed->ID, 2);

  // The first row keeps status 1; the duplicate's msSent is not applied.
  EXPECT_EQ(Raw().Rows("SELECT ID, MUID, MSTATUS FROM MSGS ORDER BY ID"),
            (TRows{{"1", first->UIDS(), "1"}, {"2", changed->UIDS(), "1"}}));
  // Also after a restart.
  Reopen();
  // Duplicates are still recognised after a restart, so the check relies on what is in the file.
  auto third = Email("SN0001", 1);
  FStore->AddMessage(third.get());
  EXPECT_EQ(third->ID, -1);
}

TEST_F(StoreTest, GetMessagesHandsOutNewMessagesWithTheirTexts) {
  TMessageList list;
  // Nothing stored yet: the list stays empty.
  FStore->GetMessages(&list);
  EXPECT_TRUE(list.empty());

  // Texts beyond the code page and empty texts come back unchanged.
  auto sms = MakeMessage(mtSMS, "15/01/01,12:00:00+04,SN7",
                         "+4912345\r\nCarrier:\n01/01/15 10:00:00\nFREQ:98.50MHz \u20AC\u03A9 "
                         "\U0001F4E1");
  // The milliseconds must survive the round trip; DB stamps are compared below.
  sms->DCR = EncodeDateTime(2015, 1, 1, 10, 30, 15, 123);
  auto empty = MakeMessage(mtUnknown, "", "");
  auto sent = Email("SN0001", 1, msSent);
  // Only sms and empty are msNew; GetMessages skips sent.
  for (TCustomMessage* m : {sms.get(), sent.get(), empty.get()}) FStore->AddMessage(m);

  // The placeholder at index 0 stays, so results follow it at 1 and 2 in ID order.
  list.push_back(std::make_unique<TCustomMessage>());  // the list is appended to
  FStore->GetMessages(&list);
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const TCustomMessage& want = i == 0 ? *sms : *empty;
    const TCustomMessage& got = *list[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.MType(), want.MType());
    EXPECT_EQ(got.Status, msNew);
    EXPECT_EQ(DateTimeToDBStamp(got.DCR), DateTimeToDBStamp(want.DCR));
    EXPECT_EQ(got.Sender(), want.Sender());
    EXPECT_EQ(got.Headers(), want.Headers());
    EXPECT_EQ(got.Content(), want.Content());
    EXPECT_EQ(got.UIDS(), want.UIDS());
  }
  // The sender is the first content line; the empty message, ID 3, is stored with empty blobs that
  // read as 0 bytes rather than NULL.
  EXPECT_EQ(list[1]->Sender(), "+4912345");
  // UTF-16LE in the blob: two bytes per code unit, low byte first.
  EXPECT_EQ(Raw().Rows("SELECT MHEADERS, MCONTENT FROM MSGS WHERE ID = 3"), (TRows{{"0", "0"}}));
  TMessageFilter one;
  one.ID = sms->ID;
  one.WithTexts = true;
  auto row = FStore->QueryMessages(one);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].MCONTENT, sms->Content());
  // "A€" becomes 'A', 0, then 0xAC, 0x20: each UTF-16 code unit low byte first.
  EXPECT_EQ(TextToBlobBytes("A\u20AC"), QByteArray("A\0\xAC\x20", 4));
  // A trailing odd byte cannot form a code unit and is dropped: five bytes give two characters.
  EXPECT_EQ(BlobBytesToText(QByteArray("A\0\xAC\x20!", 5)), "A\u20AC");
}

// No call leaves a transaction behind: one kept open would pin its snapshot,
// and every record version replaced after it would stay in the file.
TEST_F(StoreTest, NoTransactionStaysOpenBetweenCalls) {
  // Calls run in order and build on each other: message 1 exists before AlterMessage, the reset
  // makes it new again for GetMessages, and u1's history exists before its queries; the first
  // query for u2 adds a cache string.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"AddMessage", [&] { EXPECT_EQ(Add(Email("SN0001", 1)), 1); }},
      {"AddMessage duplicate", [&] { EXPECT_EQ(Add(Email("SN0001", 1)), -1); }},
      {"AlterMessage status", [&] { FStore->AlterMessage(1, msSending); }},
      {"AlterMessage type", [&] { FStore->AlterMessage(1, mtSMSRequest); }},
      {"ResetStatus", [&] { FStore->ResetStatus(msSending, msNew); }},
      {"WriteConfig",
       [&] {
         TDBConfig c(cfgSettings);
         c.VBlob = QByteArray(1819, 'x');
         FStore->WriteConfig(&c);
       }},
      {"ReadConfig",
       [&] {
         TDBConfig c(cfgSettings);
         FStore->ReadConfig(&c);
         EXPECT_EQ(c.VBlob.size(), 1819);
       }},
      {"GetMessages",
       [&] {
         TMessageList l;
         FStore->GetMessages(&l);
         EXPECT_EQ(l.size(), 1u);
       }},
      {"QueryMessages", [&] { EXPECT_EQ(FStore->QueryMessages({}).size(), 1u); }},
      {"AddHistory", [&] { EXPECT_EQ(FStore->AddHistory("u1", "Alice", 1), 1); }},
      {"QueryUserMessages new user", [&] { FStore->QueryUserMessages("u2"); }},
      {"QueryUserMessages", [&] { EXPECT_EQ(FStore->QueryUserMessages("u1").size(), 1u); }},
      {"GetHistoryUsers", [&] { EXPECT_EQ(FStore->GetHistoryUsers(0).size(), 1u); }},
  };
  // Checked right after OpenDB and again after each call.
  EXPECT_EQ(OpenStoreTransactions(), 0);  // after OpenDB
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    call();
    EXPECT_EQ(OpenStoreTransactions(), 0);
  }
}

TEST_F(StoreTest, AlterMessageAndResetStatusChangeOnlyTheirRows) {
  std::vector<std::unique_ptr<TCustomMessage>> msgs;
  for (int i = 1; i <= 4; ++i) {
    msgs.push_back(Email("SN0001", i));
    // i / 24.0 days is i hours, so time order equals insertion order.
    msgs.back()->DCR = kStart + i / 24.0;
    FStore->AddMessage(msgs.back().get());
  }
  msgs[0]->Status = msSending;
  // With a message, AlterMessage writes its Status; with an ID it writes the given status or type.
  FStore->AlterMessage(msgs[0].get());
  FStore->AlterMessage(msgs[1]->ID, msSending);
  FStore->AlterMessage(msgs[2]->ID, msExpired);
  FStore->AlterMessage(msgs[3]->ID, mtSMSRequest);
  FStore->AlterMessage(99, msSent);  // no such row: nothing happens

  auto status = [&] {
    std::vector<std::pair<int, int>> s;
    for (const auto& r : FStore->QueryMessages({})) s.emplace_back(r.MTYPE, r.MSTATUS);
    return s;
  };
  using TPairs = std::vector<std::pair<int, int>>;
  // Pairs are stored (MTYPE, MSTATUS) codes: msSending is 7 and msExpired 8, and the fourth row
  // keeps msNew (1) with type 3 for mtSMSRequest.
  EXPECT_EQ(status(), (TPairs{{2, 7}, {2, 7}, {2, 8}, {3, 1}}));
  // Only rows in msSending change; the expired row stays.
  FStore->ResetStatus(msSending, msNew);
  EXPECT_EQ(status(), (TPairs{{2, 1}, {2, 1}, {2, 8}, {3, 1}}));
  FStore->ResetStatus(msNoService, msNew);  // none of that status
  EXPECT_EQ(status(), (TPairs{{2, 1}, {2, 1}, {2, 8}, {3, 1}}));
  // After a reopen the same values come from the file.
  Reopen();
  EXPECT_EQ(status(), (TPairs{{2, 1}, {2, 1}, {2, 8}, {3, 1}}));
}

TEST_F(StoreTest, HistoryRecordsAndListsUsers) {
  int32_t m1 = Add(Email("SN0001", 1));
  int32_t m2 = Add(Email("SN0001", 2));
  ASSERT_EQ(m1, 1);  // sender is cache string 1
  // Advance counts milliseconds: HDTC below is kStart plus 1000.
  FClock.Advance(1000);
  // AddHistory returns the new history row's ID.
  EXPECT_EQ(FStore->AddHistory("u1", "Alice", m1), 1);
  EXPECT_EQ(FStore->AddHistory("u2", "Bob", m1), 2);
  EXPECT_EQ(FStore->AddHistory("u1", "Alice B.", m2), 3);  // renamed later
  EXPECT_EQ(FStore->AddHistory("u1", "Alice", m2), 4);

  // The identifier is cached before the name.
  TRawDb raw = Raw();
  // A new UID is cached before its name; "Alice" used again adds nothing, so "Alice B." becomes 6.
  EXPECT_EQ(raw.Rows("SELECT ID, NAMEANSI FROM STRCACHE ORDER BY ID"), (TRows{{"1", "SN0001"},
                                                                              {"2", "u1"},
                                                                              {"3", "Alice"},
                                                                              {"4", "u2"},
                                                                              {"5", "Bob"},
                                                                              {"6", "Alice B."}}));
  // HUID_SID 2 is u1 and HUNAME_SID 3 is Alice.
  EXPECT_EQ(raw.Rows("SELECT ID, HDTC, HUID_SID, HM_ID, HUNAME_SID FROM HIST WHERE ID = 1"),
            (TRows{{"1", QString::number(DateTimeToDBStamp(kStart) + 1000), "2", "1", "3"}}));

  struct TCase {
    int32_t msgId;
    std::vector<std::array<QString, 2>> users;  // UID, Name in list order
  };
  // 0 and negative IDs list users across all messages; each UID and name pair appears once, in UID
  // and then name order, and 77 has no history.
  const TCase cases[] = {
      {0, {{"u1", "Alice"}, {"u1", "Alice B."}, {"u2", "Bob"}}},
      {-5, {{"u1", "Alice"}, {"u1", "Alice B."}, {"u2", "Bob"}}},
      {m1, {{"u1", "Alice"}, {"u2", "Bob"}}},
      {m2, {{"u1", "Alice"}, {"u1", "Alice B."}}},
      {77, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msgId);
    THistoryUserList users = FStore->GetHistoryUsers(c.msgId);
    ASSERT_EQ(users.size(), c.users.size());
    for (size_t i = 0; i < users.size(); ++i) {
      // The ID in the list is the 1-based position, not a history or cache ID.
      EXPECT_EQ(users[i]->ID, static_cast<int32_t>(i + 1));
      EXPECT_EQ(users[i]->UID, c.users[i][0]);
      EXPECT_EQ(users[i]->Name, c.users[i][1]);
    }
  }
}

TEST_F(StoreTest, QueryUserMessagesListsOneUsersHistoryNewestFirst) {
  // The sender of this SMS is "+49".
  auto sms = MakeMessage(mtSMS, "h", "+49\r\nCarrier:");
  int32_t a = Add(Email("SN0001", 1));
  FStore->AddMessage(sms.get());
  int32_t b = sms->ID;
  FStore->AddHistory("u1", "Alice", a);
  FStore->AddHistory("u1", "Alice", b);  // same moment: by type, e-mail (2) after SMS (1)
  FClock.Advance(60000);
  FStore->AddHistory("u2", "Bob", a);
  FStore->AddHistory("u1", "Alice", a);

  // Only u1's three history rows, newest HDTC first.
  auto rows = FStore->QueryUserMessages("u1");
  ASSERT_EQ(rows.size(), 3u);
  const int64_t t0 = DateTimeToDBStamp(kStart);
  EXPECT_EQ(std::make_tuple(rows[0].HM_ID, rows[0].HDTC, rows[0].MTYPE, rows[0].cType),
            std::make_tuple(a, t0 + 60000, 2, QString("Email")));
  EXPECT_EQ(std::make_tuple(rows[1].HM_ID, rows[1].MTYPE, rows[1].cType, rows[1].MUID),
            std::make_tuple(b, 1, QString("SMS"), sms->UIDS()));
  EXPECT_EQ(std::make_tuple(rows[2].HM_ID, rows[2].HDTC, rows[2].MTYPE), std::make_tuple(a, t0, 2));
  // Without a formatter, cDTC uses the default stamp text.
  EXPECT_EQ(rows[0].cDTC, DefaultStampText(t0 + 60000));
  // An empty UID selects the history of all users.
  EXPECT_EQ(FStore->QueryUserMessages("").size(), 4u);

  // An identifier never seen enters the cache and lists nothing.
  TRawDb raw = Raw();
  int64_t before = raw.Scalar("SELECT COUNT(*) FROM STRCACHE");
  // The first query for an unknown UID adds it to the cache; the second finds it there and adds
  // nothing.
  EXPECT_TRUE(FStore->QueryUserMessages("nobody").empty());
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM STRCACHE"), before + 1);
  EXPECT_TRUE(FStore->QueryUserMessages("nobody").empty());
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM STRCACHE"), before + 1);
}

TEST_F(StoreTest, QueryMessagesFiltersByTypedValues) {
  // ID, type, status, time of reception.
  struct TMsg {
    TAMessageType type;
    TAMessageStatus status;
    TDateTime dcr;
  };
  // day is midnight of 10 February; fractions of a day give times within it.
  const TDateTime day = EncodeDate(2015, 2, 10);
  const TMsg msgs[] = {
      {mtEmail, msSent, day - 1 + EncodeTime(23, 59, 59, 999)},    // 1
      {mtEmail, msNew, day},                                       // 2: midnight
      {mtSMS, msSent, day + EncodeTime(12, 0, 0, 0)},              // 3
      {mtSMSRequest, msExpired, day + EncodeTime(23, 59, 59, 0)},  // 4
      {mtSMS, msSent, day + EncodeTime(23, 59, 59, 500)},          // 5
      {mtEmail, msSent, day + 1},                                  // 6
  };
  int n = 0;
  for (const auto& m : msgs) {
    auto msg = Email("SN0001", ++n, m.status);
    // SetMType changes the type while the text stays e-mail-like; n grows so no text repeats.
    msg->SetMType(m.type);
    msg->DCR = m.dcr;
    FStore->AddMessage(msg.get());
    ASSERT_EQ(msg->ID, n);
  }
  const int64_t from = DateTimeToDBStamp(day);
  // 86399000 ms is 23:59:59.000, so message 4 at exactly that time is inside and message 5 half a
  // second later is outside.
  const int64_t to = from + 86399000;  // the whole day up to 23:59:59.000
  const auto none = std::nullopt;
  struct TCase {
    const char* name;
    std::optional<int> type, status;
    std::optional<int64_t> from, to, id;
    std::vector<int32_t> ids;
  };
  // From and To are inclusive: "from" takes message 2 at midnight, and "to" set to midnight also
  // ends with it; an ID of 4294967295 or a type of 70000, both outside their columns, give no rows
  // rather than an error.
  const TCase cases[] = {
      {"all, oldest first", none, none, none, none, none, {1, 2, 3, 4, 5, 6}},
      {"type", mtSMS, none, none, none, none, {3, 5}},
      {"status", none, msSent, none, none, none, {1, 3, 5, 6}},
      {"type and status", mtEmail, msSent, none, none, none, {1, 6}},
      {"from", none, none, from, none, none, {2, 3, 4, 5, 6}},
      {"to", none, none, none, from, none, {1, 2}},
      {"one day", none, none, from, to, none, {2, 3, 4}},
      {"one day and status", none, msSent, from, to, none, {3}},
      {"id", none, none, none, none, 4, {4}},
      {"missing id", none, none, none, none, 40, {}},
      {"id beyond the column", none, none, none, none, 4294967295LL, {}},
      {"type beyond the column", 70000, none, none, none, none, {}},
      {"status none has", none, msNoService, none, none, none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMessageFilter f;
    f.MType = c.type;
    f.MStatus = c.status;
    f.From = c.from;
    f.To = c.to;
    f.ID = c.id;
    EXPECT_EQ(Ids(FStore->QueryMessages(f)), c.ids);
  }
}

TEST_F(StoreTest, QueryMessagesCalculatesDisplayFields) {
  const QString longSender = "SERIAL-0123456789-0123456789-0123456789";
  // longSender has 39 characters; the displayed sender keeps the first 30.
  auto m = MakeMessage(mtSMSRequest, "hdr", longSender + "\r\nLISTEN 9850 G1", msInvalidHeaders);
  m->DCR = EncodeDateTime(2015, 3, 4, 5, 6, 7);
  FStore->AddMessage(m.get());
  const int64_t stamp = DateTimeToDBStamp(m->DCR);

  auto rows = FStore->QueryMessages({});
  ASSERT_EQ(rows.size(), 1u);
  const TMessageRow& r = rows[0];
  EXPECT_EQ(r.MUID, m->UIDS());
  EXPECT_EQ(r.MDTC, stamp);
  EXPECT_EQ(r.cType, "SMS Request");
  EXPECT_EQ(r.cStatus, "Invalid Headers");
  EXPECT_EQ(r.cSender, longSender.left(30));
  EXPECT_EQ(r.cDTC, DefaultStampText(stamp));
  // Without WithTexts the texts are not read.
  EXPECT_TRUE(r.MHEADERS.isEmpty() && r.MCONTENT.isEmpty());  // not asked for

  // With a formatter, it decides the text (cut to 50 characters).
  TDateTime seen = 0;
  // The formatter gets the message time with date and time wanted and asFormat false; its
  // 65-character result is cut to 50.
  FStore->SetOnDateTimeFormat([&](TDateTime dt, bool wantDate, bool wantTime, bool asFormat) {
    seen = dt;
    EXPECT_TRUE(wantDate && wantTime && !asFormat);
    return QString("when ") + QString(60, 'x');
  });
  TMessageFilter withTexts;
  withTexts.WithTexts = true;
  rows = FStore->QueryMessages(withTexts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(DateTimeToDBStamp(seen), stamp);
  EXPECT_EQ(rows[0].cDTC, ("when " + QString(60, 'x')).left(50));
  EXPECT_EQ(rows[0].MHEADERS, "hdr");
  EXPECT_EQ(rows[0].MCONTENT, m->Content());
}

TEST_F(StoreTest, ConfigRowsReadAndWrite) {
  // A role never written reads as zeros and an empty blob.
  TDBConfig c3(cfgGSMInCommands);
  // Preset values show that ReadConfig clears each field of a role with no row.
  c3.VInt = 5;
  c3.VDouble = 2.5;
  c3.VBlob = "stale";
  c3.VString = "stale";
  FStore->ReadConfig(&c3);
  EXPECT_EQ(c3.VInt, 0);
  EXPECT_EQ(c3.VDouble, 0);
  EXPECT_TRUE(c3.VBlob.isEmpty());
  EXPECT_TRUE(c3.VString.isEmpty());

  TDBConfig marker(cfgCompatibility);
  FStore->ReadConfig(&marker);
  // The compatibility row written at creation reads VInt 1.
  EXPECT_EQ(marker.VInt, 1);

  // The settings record: 1819 bytes, every byte value, byte for byte.
  TDBConfig c2(cfgSettings);
  c2.VBlob.resize(1819);
  // Since 31 is odd, i * 31 + 7 runs through all 256 byte values in any 256 steps, so the 1819
  // bytes hold every value, zero included.
  for (int i = 0; i < c2.VBlob.size(); ++i) c2.VBlob[i] = static_cast<char>(i * 31 + 7);
  c2.VInt = -7;
  c2.VDouble = 3.75;
  FStore->WriteConfig(&c2);
  // The second write must update the settings row in place.
  c2.VBlob[0] = 'X';  // a rewrite updates the same row
  FStore->WriteConfig(&c2);
  // Read after a reopen, so the values come from the file.
  Reopen();
  TDBConfig back(cfgSettings);
  FStore->ReadConfig(&back);
  EXPECT_EQ(back.VBlob, c2.VBlob);
  EXPECT_EQ(back.VInt, -7);
  EXPECT_EQ(back.VDouble, 3.75);

  // A fresh TDBConfig has an empty blob; writing it empties the stored one.
  TDBConfig emptied(cfgSettings);  // an empty blob replaces the record
  FStore->WriteConfig(&emptied);
  FStore->ReadConfig(&back);
  EXPECT_TRUE(back.VBlob.isEmpty());
  // Only the compatibility row and one settings row, despite three writes.
  EXPECT_EQ(Raw().Rows("SELECT ID, CFGROLE FROM CONFIG ORDER BY ID"),
            (TRows{{"1", "1"}, {"2", "2"}}));
}

TEST_F(StoreTest, NullColumnsAndUnknownCacheIdsReadEmpty) {
  Add(Email("SN0001", 1));
  {
    // The raw attachment is closed at the end of this block, before the store reads.
    TRawDb raw = Raw();
    // As an archived message and a row written by another program may look.
    raw.Exec("UPDATE MSGS SET MHEADERS = NULL, MCONTENT = NULL, MTYPE = NULL, MSENDER_SID = 999");
  }
  TMessageList list;
  // The row is still msNew, so GetMessages returns it.
  FStore->GetMessages(&list);
  ASSERT_EQ(list.size(), 1u);
  // A NULL MTYPE reads as mtUnknown, and sender ID 999 without a cache row reads as an empty
  // sender.
  EXPECT_EQ(list[0]->MType(), mtUnknown);
  EXPECT_TRUE(list[0]->Headers().isEmpty());
  EXPECT_TRUE(list[0]->Content().isEmpty());
  EXPECT_TRUE(list[0]->Sender().isEmpty());
  TMessageFilter withTexts;
  withTexts.WithTexts = true;
  auto rows = FStore->QueryMessages(withTexts);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].MHEADERS.isEmpty() && rows[0].MCONTENT.isEmpty() &&
              rows[0].cSender.isEmpty());
  EXPECT_EQ(rows[0].cType, "Unknown");

  // The initial compatibility row has neither a double nor a blob.
  TDBConfig marker(cfgCompatibility);
  // Preset values must give way to 0 and an empty blob for the NULL DATAD and DATAB.
  marker.VDouble = 9;
  marker.VBlob = "x";
  FStore->ReadConfig(&marker);
  EXPECT_EQ(marker.VInt, 1);
  EXPECT_EQ(marker.VDouble, 0);
  EXPECT_TRUE(marker.VBlob.isEmpty());
}

TEST_F(StoreTest, AbsentArgumentsDoNothing) {
  Add(Email("SN0001", 1));
  // Each null argument is ignored without throwing.
  FStore->AddMessage(nullptr);
  FStore->GetMessages(nullptr);
  FStore->AlterMessage(nullptr);
  FStore->ReadConfig(nullptr);
  FStore->WriteConfig(nullptr);
  TRawDb raw = Raw();
  // Still one message with status 1, and CONFIG holds only the compatibility row.
  EXPECT_EQ(raw.Rows("SELECT COUNT(*), MIN(MSTATUS) FROM MSGS"), (TRows{{"1", "1"}}));
  EXPECT_EQ(raw.Scalar("SELECT COUNT(*) FROM CONFIG"), 1);
}

TEST_F(StoreTest, LookUpIndexesFollowTheOption) {
  // The fixture's store is dropped so the file can be deleted and recreated under each option.
  FStore.reset();
  TRows none;
  for (bool withIndexes : {false, true}) {
    SCOPED_TRACE(withIndexes);
    QFile::remove(FDir.File("conf/NV5200ALM.fdb"));
    TDBMFB store(FDir.Path(), withIndexes);
    store.OpenDB();
    ASSERT_TRUE(store.Compatible());
    EXPECT_EQ(TRawDb(store.DatabasePath())
                  .Scalar("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME STARTING 'IDX_'"),
              withIndexes ? 4 : 0);
  }
  // An older database without them gets them at open.
  QFile::remove(FDir.File("conf/NV5200ALM.fdb"));
  // Created directly without look-up indexes; Open below must add them.
  FbSchema::CreateEmptyDatabase(FDir.File("conf/NV5200ALM.fdb"), false);
  Open();
  EXPECT_EQ(TRawDb(FStore->DatabasePath())
                .Scalar("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME STARTING 'IDX_'"),
            4);
}

TEST_F(StoreTest, EngineErrorsDuringAnOperationReachTheCaller) {
  Add(Email("SN0001", 1));
  // The column is dropped while the store is closed, so the store opens a file whose HIST no
  // longer matches its statements.
  FStore.reset();
  {
    TRawDb raw(FDir.File("conf/NV5200ALM.fdb"));
    raw.Exec("ALTER TABLE HIST DROP HUNAME_SID");
  }
  Open();
  try {
    FStore->AddHistory("u1", "Alice", 1);
    FAIL() << "no error";
  } catch (const EStoreError& e) {
    // The engine's message reaches the caller inside the exception text.
    EXPECT_NE(std::string(e.what()).find("Column unknown\nHUNAME_SID"), std::string::npos)
        << e.what();
  }
  // A failing read throws EFbError, and neither failure leaves a transaction open.
  EXPECT_THROW(FStore->GetHistoryUsers(0), EFbError);  // a failing read
  EXPECT_EQ(OpenStoreTransactions(), 0);
  // The store goes on working.
  EXPECT_EQ(Add(Email("SN0001", 2)), 2);
}

// A write whose commit the engine refuses leaves nothing behind in the long
// transaction: the same text is not taken for stored, later writes are made
// durable, and the string cache holds no ID of a row that was never kept.
TEST_F(StoreTest, AWriteWhoseCommitFailsLeavesNothingBehind) {
  ASSERT_EQ(Add(Email("SN0001", 1)), 1);
  FStore.reset();
  const QString path = FDir.File("conf/NV5200ALM.fdb");
  {
    // Every commit fails while the transaction holds a message from SN-REFUSED.
    TRawDb raw(path);
    // The trigger runs at each commit and raises E_REFUSED while an SN-REFUSED message is visible
    // to the committing transaction.
    raw.Exec("CREATE EXCEPTION E_REFUSED 'commit refused'");
    raw.Exec(
        "CREATE TRIGGER REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
        "IF (EXISTS (SELECT * FROM MSGS M JOIN STRCACHE S ON S.ID = M.MSENDER_SID "
        "WHERE S.NAMEANSI = 'SN-REFUSED')) THEN EXCEPTION E_REFUSED; END");
  }
  Open();
  // Two attempts: had the first left its row in the store's transaction, the second would be taken
  // for a duplicate and return -1 without an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto refused = Email("SN-REFUSED", 2);
    try {
      FStore->AddMessage(refused.get());
      FAIL() << "stored, ID " << refused->ID;
    } catch (const EStoreError& e) {
      EXPECT_NE(std::string(e.what()).find("commit refused"), std::string::npos) << e.what();
    }
    // The ID stays -1 after a refused commit.
    EXPECT_EQ(refused->ID, -1);
  }
  // Only message 1 is visible, and only it waits to be sent.
  EXPECT_EQ(Ids(FStore->QueryMessages({})), (std::vector<int32_t>{1}));
  TMessageList waiting;
  FStore->GetMessages(&waiting);
  EXPECT_EQ(waiting.size(), 1u);

  // Other writes go on being made durable.
  const int32_t next = Add(Email("SN0002", 3));
  // This commit succeeds only if the refused row is gone, since the trigger would fire again; the
  // ID need not be 2, as refused attempts may have drawn generator values.
  EXPECT_GT(next, 1);
  EXPECT_EQ(Raw().Scalar("SELECT COUNT(*) FROM MSGS"), 2);

  FStore.reset();
  TRawDb(path).Exec("DROP TRIGGER REFUSE_COMMIT");
  Open();
  auto again = Email("SN-REFUSED", 2);
  FStore->AddMessage(again.get());
  EXPECT_GT(again->ID, next);
  // The sender still resolving after a reopen shows its cache row was committed together with the
  // message.
  Reopen();
  TMessageFilter one;
  one.ID = again->ID;
  auto rows = FStore->QueryMessages(one);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cSender, "SN-REFUSED");
}

// Databases that open but are not ours: no compatibility marker.
struct TBadFile {
  const char* name;
  // Prepares conf/NV5200ALM.fdb under the folder.
  std::function<void(const QString& path)> make;
};

// Lets GoogleTest print the parameter by its name.
void PrintTo(const TBadFile& f, std::ostream* os) { *os << f.name; }

class IncompatibleTest : public ::testing::TestWithParam<TBadFile> {
protected:
  TTempDir FDir;
  // Fixed clock: the moved file's name carries 20150212074741.
  TManualClock FClock{EncodeDateTime(2015, 2, 12, 7, 47, 41)};
  TScopedClock FScoped{FClock};
};

TEST_P(IncompatibleTest, IsNotUsedAndMovedAwayAtClose) {
  const QString path = FDir.File("conf/NV5200ALM.fdb");
  ASSERT_TRUE(QDir().mkpath(FDir.File("conf")));
  GetParam().make(path);
  {
    TDBMFB store(FDir.Path());
    store.OpenDB();
    // An incompatible file is not used, and each call below throws EStoreError.
    EXPECT_FALSE(store.Compatible());
    EXPECT_FALSE(store.Connected());
    auto m = Email("SN0001", 1);
    EXPECT_THROW(store.AddMessage(m.get()), EStoreError);
    TDBConfig c(cfgSettings);
    EXPECT_THROW(store.WriteConfig(&c), EStoreError);
    EXPECT_THROW(store.GetHistoryUsers(0), EStoreError);
  }  // closed
  // At close the file is moved into backup/ with "iv" and the clock time in its name.
  EXPECT_FALSE(QFileInfo::exists(path));
  const QString moved = FDir.File("backup/NV5200ALM.fdb.iv20150212074741.bak");
  ASSERT_TRUE(QFileInfo::exists(moved));
  // The next start begins with a new empty database.
  TDBMFB store(FDir.Path());
  store.OpenDB();
  EXPECT_TRUE(store.Compatible());
}

// Five ways to fail the check: no compatibility row, a value other than 1, a NULL, a foreign empty
// database, and a foreign CONFIG table.
INSTANTIATE_TEST_SUITE_P(
    Files, IncompatibleTest,
    ::testing::Values(TBadFile{"NoRoleOneRow",
                               [](const QString& p) {
                                 FbSchema::CreateEmptyDatabase(p);
                                 TRawDb(p).Exec("DELETE FROM CONFIG");
                               }},
                      TBadFile{"RoleOneIsTwo",
                               [](const QString& p) {
                                 FbSchema::CreateEmptyDatabase(p);
                                 TRawDb(p).Exec("UPDATE CONFIG SET DATAI = 2 WHERE CFGROLE = 1");
                               }},
                      TBadFile{"RoleOneIsNull",
                               [](const QString& p) {
                                 FbSchema::CreateEmptyDatabase(p);
                                 TRawDb(p).Exec("UPDATE CONFIG SET DATAI = NULL WHERE CFGROLE = 1");
                               }},
                      TBadFile{"ForeignDatabase",
                               [](const QString& p) {
                                 TFbDatabase db;
                                 db.Create(p, false);
                                 db.Detach();
                               }},
                      TBadFile{"ForeignConfigTable",
                               [](const QString& p) {
                                 TFbDatabase db;
                                 db.Create(p, false);
                                 db.Detach();
                                 TRawDb(p).Exec("CREATE TABLE CONFIG (CFGROLE INTEGER)");
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

const char kHolderEnv[] = "NV5200_STORE_HOLDER_DIR";

// The child of OpenFailureTest: keeps the database of the folder open.
TEST(StoreHolderChild, HoldsTheDatabase) {
  // The folder comes from the parent through kHolderEnv.
  const char* dir = getenv(kHolderEnv);
  if (!dir) GTEST_SKIP() << "runs only as the child of OpenFailureTest";
  TDBMFB store(QString::fromLocal8Bit(dir));
  store.OpenDB();
  ASSERT_TRUE(store.Compatible());
  // READY is printed only once the store is open and compatible; the store stays open until the
  // parent closes the input.
  printf("\nREADY\n");
  fflush(stdout);
  WaitForInputEnd();
}

// A database file the store cannot open for a reason outside the file's
// content, or whose content the engine does not take for a database at all.
struct TOpenFailure {
  const char* name;
  // Prepares the folder (a healthy database with one message is already in
  // place); returns what keeps the failure up while the store tries.
  std::function<std::shared_ptr<void>(const QString& dir, const QString& path)> make;
  const char* engineText;  // part of the engine's message
  bool replacesFile;       // the case writes its own file instead of the database
  bool needsNonRoot;       // the superuser is not stopped by it
};

// Leaves the owner only the given permissions for as long as it lives.
class TPermissionsCut {
public:
  // Sets the permissions to Left at once; the destructor sets owner read and write.
  TPermissionsCut(const QString& Path, QFileDevice::Permissions Left) : FPath(Path) {
    QFile::setPermissions(FPath, Left);
  }
  ~TPermissionsCut() {
    QFile::setPermissions(FPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }

private:
  QString FPath;
};

void PrintTo(const TOpenFailure& f, std::ostream* os) { *os << f.name; }

class OpenFailureTest : public ::testing::TestWithParam<TOpenFailure> {
protected:
  TTempDir FDir;
  TManualClock FClock{EncodeDateTime(2015, 2, 12, 7, 47, 41)};
  TScopedClock FScoped{FClock};
};

// Such a failure says nothing against the file: it stays where it is, as it
// was, and nothing is moved to backup/ when the store closes.
TEST_P(OpenFailureTest, LeavesTheFileInPlace) {
  // Permission cases do not stop the superuser, so they are skipped for it.
  if (GetParam().needsNonRoot && geteuid() == 0) GTEST_SKIP() << "the superuser reads any file";
  const QString path = FDir.File("conf/NV5200ALM.fdb");
  {
    TDBMFB store(FDir.Path());
    store.OpenDB();
    auto m = Email("SN0001", 1);
    store.AddMessage(m.get());
    ASSERT_EQ(m->ID, 1);
  }
  // hold keeps the cause alive while the store tries to open; it is released below.
  std::shared_ptr<void> hold = GetParam().make(FDir.Path(), path);
  QFile f(path);
  // Bytes before the attempt, for the replaced-file case; empty if the file cannot be read now.
  const QByteArray before = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  f.close();
  {
    TDBMFB store(FDir.Path());
    try {
      // Here OpenDB itself throws the engine's error, unlike an incompatible file, which opens
      // without one.
      store.OpenDB();
      FAIL() << "opened";
    } catch (const EFbError& e) {
      EXPECT_NE(std::string(e.what()).find(GetParam().engineText), std::string::npos) << e.what();
    }
    EXPECT_FALSE(store.Compatible());
    EXPECT_FALSE(store.Connected());
    auto m = Email("SN0001", 2);
    EXPECT_THROW(store.AddMessage(m.get()), EStoreError);
  }  // closed
  // The cause is released before the file is checked and opened again.
  hold.reset();
  // No backup folder: nothing was moved.
  EXPECT_FALSE(QFileInfo::exists(FDir.File("backup")));
  ASSERT_TRUE(QFileInfo::exists(path));
  // For a file that was never a database, the only check is that its bytes are unchanged.
  if (GetParam().replacesFile) {
    QFile g(path);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    EXPECT_EQ(g.readAll(), before);
    return;
  }
  // Once the cause is gone, the same database opens with its message.
  TDBMFB store(FDir.Path());
  store.OpenDB();
  ASSERT_TRUE(store.Compatible());
  EXPECT_EQ(Ids(store.QueryMessages({})), (std::vector<int32_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, OpenFailureTest,
    ::testing::Values(
        TOpenFailure{"HeldByAnotherProcess",
                     [](const QString& dir, const QString&) -> std::shared_ptr<void> {
                       // The returned child keeps the database open; releasing it closes the
                       // child's input and waits for it.
                       auto child = std::make_shared<TChildTest>(
                           "StoreHolderChild.HoldsTheDatabase", kHolderEnv, dir);
                       const QByteArray out = child->WaitReady();
                       EXPECT_TRUE(out.contains("\nREADY\n")) << out.toStdString();
                       return child;
                     },
                     "already opened", false, false},
        TOpenFailure{"NotReadable",
                     [](const QString&, const QString& path) -> std::shared_ptr<void> {
                       // Write-only: the engine cannot read the file.
                       return std::make_shared<TPermissionsCut>(path, QFileDevice::WriteOwner);
                     },
                     "Permission denied", false, true},
        // Readable only, as a file made by another user (sudo) is.
        TOpenFailure{"NotWritable",
                     [](const QString&, const QString& path) -> std::shared_ptr<void> {
                       return std::make_shared<TPermissionsCut>(path, QFileDevice::ReadOwner);
                     },
                     "no permission for read-write access", false, true},
        TOpenFailure{"NotADatabase",
                     [](const QString&, const QString& path) -> std::shared_ptr<void> {
                       QFile f(path);
                       EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                       // 8192 bytes of 'x' replace the database; nullptr, as nothing needs to stay
                       // alive.
                       f.write(QByteArray(8192, 'x'));
                       return nullptr;
                     },
                     "not a valid database", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A store that never opens moves nothing, and a compatible file stays in place after close.
TEST(StoreCloseTest, CompatibleDatabaseStaysAndNeverOpenedStoreMovesNothing) {
  TTempDir dir;
  { TDBMFB never(dir.Path()); }
  EXPECT_FALSE(QFileInfo::exists(dir.File("backup")));
  {
    TDBMFB store(dir.Path());
    store.OpenDB();
    store.CloseDB();
    store.CloseDB();  // twice is harmless
  }
  EXPECT_TRUE(QFileInfo::exists(dir.File("conf/NV5200ALM.fdb")));
  EXPECT_FALSE(QFileInfo::exists(dir.File("backup")));
}

// The data module owns the store and is the one global way to it.
TEST(DataModuleTest, OwnsOpensAndClosesTheStore) {
  TTempDir dir;
  TManualClock clock{EncodeDateTime(2015, 2, 12, 7, 47, 41)};
  TScopedClock scoped{clock};
  // DBM() is null while no TDBM exists.
  EXPECT_EQ(DBM(), nullptr);
  {
    TDBM dbm(dir.Path());
    EXPECT_EQ(DBM(), &dbm);
    // A second TDBM throws std::logic_error and leaves the first one registered.
    EXPECT_THROW(TDBM another(dir.Path()), std::logic_error);
    EXPECT_EQ(DBM(), &dbm);
    EXPECT_TRUE(dbm.OpenError().isEmpty());
    ASSERT_TRUE(DBM()->Compatible());
    auto m = Email("SN0001", 1);
    DBM()->AddMessage(m.get());
    EXPECT_EQ(m->ID, 1);
    EXPECT_EQ(DBM()->AddHistory("u1", "Alice", 1), 1);
    EXPECT_EQ(DBM()->QueryMessages({}).size(), 1u);
  }
  // Destroying the TDBM clears DBM() again.
  EXPECT_EQ(DBM(), nullptr);

  // A file that cannot be opened: the creation goes on, the engine's message
  // is kept for the owner, and the file stays where it is.
  QFile f(dir.File("conf/NV5200ALM.fdb"));
  ASSERT_TRUE(f.remove());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(8192, 'x'));
  f.close();
  {
    // Construction does not throw for an unopenable file; OpenError names the file.
    TDBM dbm(dir.Path());
    EXPECT_FALSE(dbm.Compatible());
    EXPECT_TRUE(dbm.OpenError().contains("NV5200ALM.fdb")) << dbm.OpenError().toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(dir.File("conf/NV5200ALM.fdb")));
  EXPECT_FALSE(QFileInfo::exists(dir.File("backup")));

  // An incompatible one opens without an error and is moved away at the end.
  ASSERT_TRUE(QFile::remove(dir.File("conf/NV5200ALM.fdb")));
  FbSchema::CreateEmptyDatabase(dir.File("conf/NV5200ALM.fdb"));
  TRawDb(dir.File("conf/NV5200ALM.fdb")).Exec("DELETE FROM CONFIG");
  {
    // OpenError stays empty here, and at the end of the block the file is moved away with the
    // clock time in its name.
    TDBM dbm(dir.Path());
    EXPECT_FALSE(dbm.Compatible());
    EXPECT_TRUE(dbm.OpenError().isEmpty()) << dbm.OpenError().toStdString();
  }
  EXPECT_TRUE(QFileInfo::exists(dir.File("backup/NV5200ALM.fdb.iv20150212074741.bak")));
}

}  // namespace
