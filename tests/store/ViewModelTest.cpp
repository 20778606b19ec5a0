// The browsing models of the message view and the user statistics, headless,
// against a real store.
#include <gtest/gtest.h>

#include "StoreHelpers.h"
#include "server/util/Clock.h"
#include "store/DBMFB.h"
#include "store/MessageViewModel.h"
#include "store/UserStatsModel.h"
#include "support/TempDir.h"

namespace {

// Fixed test day; the fixture clock starts on it at 07:47:41.123, and every message time below is
// built from it.
const QDate kDay(2015, 2, 12);

// Joins a calendar date with hour, minute, second and millisecond into one TDateTime, so each test
// can place a message exactly on a day's edges.
TDateTime At(const QDate& d, int h, int n, int s, int ms) {
  return EncodeDateTime(d.year(), d.month(), d.day(), h, n, s, ms);
}

class ViewModelTest : public ::testing::Test {
protected:
  // FClock is declared before FScoped, so it is built first and is ready when FScoped takes it;
  // members are built in declaration order, not in the order of this list.
  ViewModelTest() : FClock(At(kDay, 7, 47, 41, 123)), FScoped(FClock) {}
  // An ASSERT here stops the test before its body runs, so no test works on a store that failed to
  // open or is not compatible.
  void SetUp() override {
    ASSERT_TRUE(FDir.Valid());
    FStore = std::make_unique<TDBMFB>(FDir.Path());
    FStore->OpenDB();
    ASSERT_TRUE(FStore->Compatible());
  }
  // Stores one message and returns the ID the store gave it. Without a content, it writes
  // "SN<n>\r\nalarm" with FSeq counting up, so each default message has its own sender line. DCR
  // is set after MakeMessage and before AddMessage, so the given time is the one stored.
  int32_t Add(TDateTime dcr, TAMessageType type = mtEmail, TAMessageStatus status = msNew,
              const QString& content = QString(), const QString& headers = "Subject: x") {
    auto m = MakeMessage(
        type, headers, content.isEmpty() ? QString("SN%1\r\nalarm").arg(++FSeq) : content, status);
    m->DCR = dcr;
    FStore->AddMessage(m.get());
    EXPECT_GT(m->ID, 0);
    return m->ID;
  }
  // Reads every row through Row, so calling it makes the model read all of its pages.
  std::vector<int32_t> ModelIds(TMessageViewModel& m) {
    std::vector<int32_t> ids;
    for (int64_t i = 0; i < m.Count(); ++i) ids.push_back(m.Row(i).ID);
    return ids;
  }

  TTempDir FDir;
  TManualClock FClock;
  TScopedClock FScoped;
  std::unique_ptr<TDBMFB> FStore;
  // Count behind the default contents; it only grows within one test.
  int FSeq = 0;
};

// The date rules of the filter, at the edges of one day.
TEST_F(ViewModelTest, DateFilterTakesWholeDays) {
  // The times sit on both sides of midnight. halfPast differs from lastSecond only by 500 ms,
  // which shows whether the end of a To day keeps partial seconds.
  const QDate before = kDay.addDays(-1), after = kDay.addDays(1);
  const int32_t lastBefore = Add(At(before, 23, 59, 59, 999));
  const int32_t midnight = Add(At(kDay, 0, 0, 0, 0));
  const int32_t noon = Add(At(kDay, 12, 0, 0, 0));
  const int32_t lastSecond = Add(At(kDay, 23, 59, 59, 0));
  const int32_t halfPast = Add(At(kDay, 23, 59, 59, 500));
  const int32_t next = Add(At(after, 0, 0, 0, 0));
  const int32_t later = Add(At(kDay.addDays(30), 8, 0, 0, 0));

  struct TCase {
    const char* name;
    bool fromChecked;
    QDate from;
    bool toChecked;
    QDate to;
    std::vector<int32_t> ids;
  };
  // Unchecked dates are ignored. With From and To on the same day, 23:59:59.000 is kept and
  // 23:59:59.500 is dropped. Reversed bounds give the same rows as the swapped ones, so the two
  // dates are put in order. later, 30 days on, is inside only the open-ended cases.
  const TCase cases[] = {
      {"none",
       false,
       kDay,
       false,
       kDay,
       {lastBefore, midnight, noon, lastSecond, halfPast, next, later}},
      {"from alone",
       true,
       kDay,
       false,
       before,
       {midnight, noon, lastSecond, halfPast, next, later}},
      {"both on one day", true, kDay, true, kDay, {midnight, noon, lastSecond}},
      {"to alone takes its day",
       false,
       after,
       true,
       kDay,
       {lastBefore, midnight, noon, lastSecond}},
      {"reversed",
       true,
       after,
       true,
       before,
       {lastBefore, midnight, noon, lastSecond, halfPast, next}},
      {"swapped",
       true,
       before,
       true,
       after,
       {lastBefore, midnight, noon, lastSecond, halfPast, next}},
  };
  // One model serves all cases; each SetFilter replaces the previous filter rather than narrowing
  // it.
  TMessageViewModel model(*FStore);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMessageFilterControls ctl;
    ctl.FromChecked = c.fromChecked;
    ctl.From = c.from;
    ctl.ToChecked = c.toChecked;
    ctl.To = c.to;
    // BuildMessageFilter turns the control state into the filter; only this path is tested here,
    // not hand-built date filters.
    model.SetFilter(BuildMessageFilter(ctl));
    EXPECT_EQ(model.Count(), static_cast<int64_t>(c.ids.size()));
    EXPECT_EQ(ModelIds(model), c.ids);
  }
}

// A value of -1 for type or status leaves that field open. mtUnknown yields no rows because none
// of the three stored messages has that type.
TEST_F(ViewModelTest, TypeAndStatusFilterByValue) {
  const int32_t sms = Add(At(kDay, 1, 0, 0, 0), mtSMS, msNew);
  const int32_t sent = Add(At(kDay, 2, 0, 0, 0), mtEmail, msSent);
  const int32_t fresh = Add(At(kDay, 3, 0, 0, 0), mtEmail, msNew);
  TMessageViewModel model(*FStore);
  const struct {
    int type, status;
    std::vector<int32_t> ids;
  } cases[] = {{-1, -1, {sms, sent, fresh}},
               {mtEmail, -1, {sent, fresh}},
               {-1, msNew, {sms, fresh}},
               {mtEmail, msNew, {fresh}},
               {mtUnknown, -1, {}}};
  for (const auto& c : cases) {
    TMessageFilterControls ctl;
    ctl.TypeValue = c.type;
    ctl.StatusValue = c.status;
    model.SetFilter(BuildMessageFilter(ctl));
    EXPECT_EQ(ModelIds(model), c.ids) << c.type << "/" << c.status;
  }
}

// Opening reads only the count; rows come a page at a time and in the same
// order as the whole list, read from either end, ties on the time broken by
// ID.
TEST_F(ViewModelTest, RowsArePagedInListOrder) {
  // Two full pages plus 37 rows, so the last page is only partly filled.
  const int n = 2 * TMessageViewModel::kPageRows + 37;
  // Written in one statement: a stored message at a time costs a disk flush.
  // Three per second, so that equal times must be ordered by ID.
  const int64_t base = DateTimeToDBStamp(At(kDay, 8, 0, 0, 0));
  TRawDb(FStore->DatabasePath())
      .Exec("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(n) +
            ") DO BEGIN INSERT INTO MSGS (MDTC, MUID, MTYPE, MSTATUS, MSENDER_SID) VALUES (" +
            std::to_string(base) + " + (:I / 3) * 1000, 'uid' || :I, 2, 1, 0); I = I + 1; END END");
  TMessageViewModel model(*FStore);
  int resets = 0;
  // Counts model resets, to check that SetFilter causes exactly one.
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  model.SetFilter(TMessageFilter());
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(model.rowCount(), n);
  // After SetFilter only the row count is known; no page has been read yet.
  EXPECT_EQ(model.PagesRead(), 0);
  // The view opens on the newest row: one page.
  EXPECT_EQ(model.Row(n - 1).ID, n);
  // Reading the last row loads just the page that holds it.
  EXPECT_EQ(model.PagesRead(), 1);
  std::vector<int32_t> all;
  // The order the store itself returns for the same empty filter is the reference; ModelIds then
  // pulls every remaining page.
  for (const auto& r : FStore->QueryMessages(TMessageFilter())) all.push_back(r.ID);
  EXPECT_EQ(ModelIds(model), all);
  EXPECT_EQ(model.data(model.index(5, TMessageViewModel::colID)).toInt(), all[5]);
  EXPECT_EQ(model.data(model.index(5, TMessageViewModel::colType)).toString(), "Email");
  EXPECT_EQ(model.headerData(5, Qt::Horizontal).toString(), "Date Received");
  // A row past the end comes back with ID 0 instead of failing.
  EXPECT_EQ(model.Row(n).ID, 0);  // past the end: no row
}

// The content mixes CR LF, a lone LF and a trailing lone CR. The expected text shows each lone LF
// turned into CR LF while the final CR stays as it is.
TEST_F(ViewModelTest, DetailsOfOneMessage) {
  const int32_t id =
      Add(At(kDay, 9, 0, 0, 0), mtEmail, msNew, "SN0042\r\nline two\nline three\r\nend\r",
          "From: rx@example.org\r\nSubject: Alarm");
  // Two history entries: sentTo lists their names in the order they were added, joined by CR LF.
  FStore->AddHistory("u-1", "Anna", id);
  FStore->AddHistory("u-2", "Bert", id);
  TMessageViewModel model(*FStore);
  TMessageFilter one;
  one.ID = id;
  model.SetFilter(one);
  ASSERT_EQ(model.Count(), 1);
  QString contents, sentTo;
  model.Details(0, contents, sentTo);
  const TMessageRow row = model.Row(0);
  // The text has the ID, the UID and SENDER, which here is the first content line, then a blank
  // line, the headers, another blank line and the content.
  EXPECT_EQ(contents, "ID:" + QString::number(id) + "\r\nUID:" + row.MUID +
                          "\r\nSENDER:SN0042\r\n\r\nFrom: rx@example.org\r\nSubject: Alarm\r\n\r\n"
                          "SN0042\r\nline two\r\nline three\r\nend\r");
  EXPECT_EQ(sentTo, "Anna\r\nBert");

  // A number that is not stored: no rows, empty texts.
  one.ID = id + 100;
  model.SetFilter(one);
  EXPECT_EQ(model.Count(), 0);
  // Row 0 does not exist now, and both texts still filled from before come back empty, so Details
  // overwrites its outputs.
  model.Details(0, contents, sentTo);
  EXPECT_TRUE(contents.isEmpty());
  EXPECT_TRUE(sentTo.isEmpty());
}

TEST_F(ViewModelTest, ArchivedMessageShowsItsNoteAndNoContent) {
  const int32_t id = Add(At(kDay, 9, 0, 0, 0));
  // What archiving leaves: the note in place of the headers, no content.
  const QString note = "Archived to backup/archive.zip";
  // The note is written as an upper-case hex blob literal, x'...', in the same byte form that
  // TextToBlobBytes produces.
  QByteArray hex = TextToBlobBytes(note).toHex().toUpper();
  TRawDb(FStore->DatabasePath())
      .Exec("UPDATE MSGS SET MHEADERS = x'" + hex.toStdString() +
            "', MCONTENT = NULL WHERE ID = " + std::to_string(id));
  TMessageViewModel model(*FStore);
  model.SetFilter(TMessageFilter());
  QString contents, sentTo;
  model.Details(0, contents, sentTo);
  // With no content, the note stands between blank lines at the end of the details.
  EXPECT_TRUE(contents.endsWith("\r\n\r\n" + note + "\r\n\r\n")) << contents.toStdString();
}

// ------------------------------------------------------------ statistics

TEST_F(ViewModelTest, HistoryUsersListedOncePerIdentifier) {
  const int32_t m1 = Add(At(kDay, 1, 0, 0, 0));
  const int32_t m2 = Add(At(kDay, 2, 0, 0, 0));
  FStore->AddHistory("uid-a", "A", m1);
  FStore->AddHistory("uid-b", "Other", m1);
  FStore->AddHistory("uid-a", "B", m2);
  TUserManager uh;
  // Entries are merged by UID. uid-a has the names A and B, joined by "; ". IDs are numbered from
  // 1 in the order each UID is first seen.
  for (const auto& u : FStore->GetHistoryUsers(0)) NoteHistoryUser(uh, u->UID, u->Name);
  ASSERT_EQ(uh.Count(), 2);
  EXPECT_EQ(uh.GetUser(0)->Name, "A; B");
  EXPECT_EQ(uh.GetUser(0)->ID, 1);
  EXPECT_EQ(uh.GetUser(1)->Name, "Other");
  EXPECT_EQ(uh.GetUser(1)->ID, 2);
  // A name already carried is not added again; a new identifier is added.
  TUser* added = nullptr;
  // For a known UID and a name it already carries, the existing user comes back and added stays
  // null.
  EXPECT_EQ(NoteHistoryUser(uh, "uid-a", "B", &added), uh.GetUser(0));
  EXPECT_EQ(added, nullptr);
  EXPECT_EQ(uh.GetUser(0)->Name, "A; B");
  NoteHistoryUser(uh, "uid-c", "C", &added);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->ID, 3);
  // With an empty directory and no expiry formatter, the first line still lists the merged names.
  EXPECT_EQ(UserInfoLines(*uh.GetUser(0), TUserManager(), nullptr).first(), "Name(s): A; B");
}

TEST_F(ViewModelTest, UserInfoForTheThreeDirectoryCases) {
  TUser hist;
  hist.UID = "uid-a";
  hist.Name = "A; B";
  // The directory is empty, or holds only another UID, or holds the same UID with its details.
  TUserManager empty, without, with;
  without.AddUser(7)->UID = "uid-z";
  TUser* d = with.AddUser(9);
  d->UID = "uid-a";
  d->Info = "night shift";
  d->GSM = "+4915112345678";
  d->Email = "a@example.org";
  d->DTEXPIRE = EncodeDateTime(2016, 3, 1, 0, 0, 0);
  auto expire = [](TDateTime dt) { return DateTimeToQDateTime(dt).toString("dd.MM.yyyy"); };
  const struct {
    const TUserManager* dir;
    QStringList tail;
  } cases[] = {
      {&empty, {"Authentication Server not connected or no defined users."}},
      {&without, {"User no longer registered on Authentication Server."}},
      {&with,
       {"SERVER DATA FOLLOWS:", "Info: night shift", "GSM: +4915112345678", "Email: a@example.org",
        "Expire: 01.03.2016"}},
  };
  // Each result is the two fixed lines for the history user followed by the tail for that
  // directory case.
  for (const auto& c : cases)
    EXPECT_EQ(UserInfoLines(hist, *c.dir, expire),
              QStringList({"Name(s): A; B", "UID: uid-a"}) + c.tail);
}

TEST_F(ViewModelTest, NewIdentifierEntersTheCacheAndHasNoRows) {
  TRawDb raw(FStore->DatabasePath());
  // Row count of STRCACHE before the model sees the new identifier.
  const int64_t before = raw.Scalar("SELECT COUNT(*) FROM STRCACHE");
  TUserStatsModel model(*FStore);
  model.SetUser("never-seen");
  EXPECT_EQ(model.Count(), 0);
  EXPECT_EQ(model.rowCount(), 0);
  // Setting an unknown identifier adds exactly one STRCACHE row and yields no statistics rows.
  EXPECT_EQ(TRawDb(FStore->DatabasePath()).Scalar("SELECT COUNT(*) FROM STRCACHE"), before + 1);
  model.SetUser("never-seen");  // now known: nothing more is added
  EXPECT_EQ(TRawDb(FStore->DatabasePath()).Scalar("SELECT COUNT(*) FROM STRCACHE"), before + 1);
}

// A user's rows newest first over several pages, the totals per type, and
// the report built from them.
TEST_F(ViewModelTest, UserRowsTotalsAndReport) {
  const int32_t sms = Add(At(kDay, 1, 0, 0, 0), mtSMS);
  const int32_t mail = Add(At(kDay, 2, 0, 0, 0), mtEmail);
  const int32_t req = Add(At(kDay, 3, 0, 0, 0), mtSMSRequest);
  const int32_t unknown = Add(At(kDay, 4, 0, 0, 0), mtUnknown);
  // One page plus 30 history entries for uid-a, so the rows span a page boundary.
  const int n = TUserStatsModel::kPageRows + 30;
  for (int i = 0; i < n; ++i) {
    // A TDateTime counts in days, so adding i/86400 places entry i exactly i seconds after 10:00
    // and keeps every time distinct.
    FClock.SetNow(At(kDay, 10, 0, 0, 0) + i / 86400.0);
    // Remainders 0, 1 and 2 go to sms, req and unknown, the rest to mail. With n = 130, each of
    // the three occurs 13 times (i = 0..120, 1..121, 2..122), leaving 91 for mail.
    const int32_t mid = i % 10 == 0 ? sms : i % 10 == 1 ? req : i % 10 == 2 ? unknown : mail;
    FStore->AddHistory("uid-a", "A", mid);
  }
  // An entry for another user, which must not appear in uid-a's rows or totals.
  FStore->AddHistory("uid-other", "O", sms);
  TUserStatsModel model(*FStore);
  model.SetUser("uid-a");
  ASSERT_EQ(model.Count(), n);
  EXPECT_EQ(model.Counts().ByType[mtSMS], 13);
  EXPECT_EQ(model.Counts().ByType[mtSMSRequest], 13);
  EXPECT_EQ(model.Counts().ByType[mtUnknown], 13);
  EXPECT_EQ(model.Counts().ByType[mtEmail], n - 39);
  // The totals line leaves out the Unknown count, even though it is 13.
  EXPECT_EQ(TotalsText(model.Counts()),
            QString("Totals: SMS:13, Email:%1, SMS Request:13").arg(n - 39));
  // Times drop strictly from each row to the next, across the page boundary too, so the newest
  // entry is row 0.
  for (int64_t i = 1; i < n; ++i) EXPECT_GT(model.Row(i - 1).HDTC, model.Row(i).HDTC) << i;
  // 129 % 10 is 9, which the pattern above maps to mail.
  EXPECT_EQ(model.Row(0).HM_ID, mail);  // the last one recorded: i = n-1 = 129
  EXPECT_EQ(model.data(model.index(0, TUserStatsModel::colType)).toString(), "Email");

  TUser u;
  u.UID = "uid-a";
  u.Name = "A";
  const QString text = UserReportText(u, "12.02.2015 07:47:41", {"Directory line"}, model);
  const QStringList lines = text.split("\r\n");
  // Seven heading lines, n data lines and the totals line; the final CR LF leaves an empty last
  // item after the split.
  ASSERT_EQ(lines.size(), 7 + n + 2);
  EXPECT_EQ(lines.mid(0, 7),
            QStringList(
                {"Statistic Exported at: 12.02.2015 07:47:41", "", "Name(s): A", "UID: uid-a",
                 "Directory line", "",
                 "         Type;        ID;                                      UID; Date Sent"}));
  const TUserMessageRow first = model.Row(0);
  // Each data line right-aligns the message ID in a field of width 9.
  EXPECT_EQ(lines[7], QString("        Email; %1; ").arg(mail, 9) + first.MUID + "; " + first.cDTC);
  EXPECT_EQ(lines[7 + n], TotalsText(model.Counts()));
  EXPECT_EQ(lines.last(), "");  // every line ends in CR LF
  Q_UNUSED(req);
  Q_UNUSED(unknown);
}

}  // namespace
