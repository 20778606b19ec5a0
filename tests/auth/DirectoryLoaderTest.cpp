/*
 * Tests the record-stream parser and the directory loader on streams built with TRecords.
 * ParseDBRecords must yield each record's name, data and numeric views. LoadDirectory turns runs
 * of ID, D*, G*, GR* and R* records into users, devices, groups, links and rules, and keeps the
 * stream's NOW as the server time. Users whose expiry falls before the current day are dropped.
 * EAuthFormat is thrown for cut-off streams, malformed numbers or dates, and fields that come
 * before an item they could fill.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <cmath>
#include <limits>

#include "AuthRig.h"
#include "delivery/auth/DirectoryLoader.h"

using AuthWire::EAuthFormat;

namespace {
// TDateTime counts days, so kToday is kNow's date at midnight. For example, kToday + 30 is thirty
// days later, and kToday - 1 + 0.999 is shortly before midnight of the previous day.
const TDateTime kNow = EncodeDateTime(2026, 3, 10, 14, 30, 0, 0);
const TDateTime kToday = EncodeDateTime(2026, 3, 10, 0, 0, 0, 0);
}  // namespace

TEST(DBRecordsTest, ParseGivesNameDataAndTheNumberViews) {
  TRecords r;
  const double d = 46000.25;
  // An empty name with empty data is a legal record. "abc" gives a three-byte body for the
  // short-data checks below.
  r.Date("NOW", d).Add("UNAME", "Anna").Add("", "").Add("X", "abc");
  QByteArray stream = r.Bytes();
  QBuffer buf(&stream);
  buf.open(QIODevice::ReadOnly);
  const auto recs = ParseDBRecords(buf);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]->Name, "NOW");
  EXPECT_EQ(recs[0]->DataSize, 8);
  EXPECT_EQ(recs[0]->DataF, d);
  EXPECT_EQ(recs[1]->DataS(), "Anna");
  EXPECT_EQ(recs[1]->DataI, 0x616E6E41);  // "Anna" little-endian
  EXPECT_EQ(recs[1]->DataF, 0);           // fewer than eight bytes
  EXPECT_TRUE(recs[2]->Name.isEmpty());
  EXPECT_EQ(recs[3]->DataI, 0);  // fewer than four bytes

  // At least one record; a header or body cut off is refused.
  const QByteArray broken[] = {QByteArray(), stream.left(2), stream.left(stream.size() - 1),
                               QByteArray("\x03\x00\xFF\xFF"
                                          "ABC",
                                          7)};
  // Each broken stream is copied, because QBuffer needs a non-const array. The cases are: empty,
  // only two bytes, the full stream minus its last byte, and a hand-made header followed by three
  // bytes.
  for (QByteArray b : broken) {
    QBuffer in(&b);
    in.open(QIODevice::ReadOnly);
    EXPECT_THROW(ParseDBRecords(in), EAuthFormat) << b.toHex().toStdString();
  }
}

TEST(DirectoryLoaderTest, EveryRecordKindFillsItsItem) {
  TRecords r;
  r.Date("NOW", kNow);
  r.Num("ID", 7)
      .Add("UNAME", "Anna Berg")
      .Add("UID", "aberg")
      .Add("UGSM", "+4915112345")
      .Add("UEMAIL", "anna@example.org")
      .Date("UDTEXPIRE", kToday + 30);
  r.Num("DID", 3)
      .Add("DNAME", "North")
      .Add("DSERIAL", "NV5200-0001")
      .Add("DGSM", "+4915200001")
      .Add("DCONFIG", "whatever");
  r.Num("GID", 11).Add("GNAME", "NORTH");
  r.Num("GRID", 21).Num("GRGID", 11).Num("GRDID", 3);
  r.Num("RID", 31).Num("RUID", 7).Num("RGID", 11).Add("RVALUE", "9850\tM\xFCnchen").Num("RTYPE", 0);
  // A negative RID is accepted as an item number, and an empty RVALUE is allowed. RTYPE comes
  // before RVALUE here and after it in the rule above, so field order within an item does not
  // matter.
  r.Num("RID", -4).Num("RUID", 7).Num("RGID", 11).Num("RTYPE", 5).Add("RVALUE", "");
  // Names the loader does not use are counted in Ignored rather than refused. Matching is
  // case-sensitive, so "uname" is one of them.
  r.Add("SOMETHING", "else").Add("uname", "lower case is another name");

  TLoadedDirectory d;
  LoadDirectory(r.Bytes(), d);
  EXPECT_EQ(d.ServerTime, kNow);
  EXPECT_EQ(d.Ignored, 3);
  EXPECT_TRUE(d.Expired.isEmpty());
  ASSERT_EQ(d.Users.Count(), 1);
  const TUser* u = d.Users.GetUser(0);
  EXPECT_EQ(u->ID, 7);
  EXPECT_EQ(u->Name, "Anna Berg");
  EXPECT_EQ(u->UID, "aberg");
  EXPECT_EQ(u->GSM, "+4915112345");
  EXPECT_EQ(u->Email, "anna@example.org");
  EXPECT_EQ(u->DTEXPIRE, kToday + 30);
  ASSERT_EQ(d.Devices.Count(), 1);
  const TDev* dev = d.Devices.GetDevice(0);
  EXPECT_EQ(dev->ID, 3);
  EXPECT_EQ(dev->Name, "North");
  EXPECT_EQ(dev->SERIAL, "NV5200-0001");
  EXPECT_EQ(dev->GSM, "+4915200001");
  ASSERT_EQ(d.Groups.Count(), 1);
  const TGroup* g = d.Groups.GetGroup(0);
  EXPECT_EQ(g->Name, "NORTH");
  ASSERT_EQ(g->Count(), 1);
  EXPECT_EQ(g->GetGroupRule(0)->ID, 21);
  EXPECT_EQ(g->GetGroupRule(0)->GID, 11);
  EXPECT_EQ(g->GetGroupRule(0)->DID, 3);
  ASSERT_EQ(d.Rules.Count(), 2);
  const TRule* x = d.Rules.GetRule(0);
  EXPECT_EQ(x->ID, 31);
  EXPECT_EQ(x->UID, 7);
  EXPECT_EQ(x->GID, 11);
  EXPECT_EQ(x->RTYPE, rtFreq);
  EXPECT_EQ(x->VALUE, QByteArray("9850\tM\xFCnchen"));  // kept as code-page bytes
  EXPECT_EQ(d.Rules.GetRule(1)->ID, -4);
  EXPECT_EQ(d.Rules.GetRule(1)->RTYPE, rtAlarmGSM);
}

TEST(DirectoryLoaderTest, ExpiryBeforeTodayDropsTheUserAndTodayKeepsIt) {
  TRecords r;
  r.Date("NOW", kNow);
  r.Num("ID", 1)
      .Add("UNAME", "Yesterday")
      .Date("UDTEXPIRE", kToday - 1 + 0.999)
      .Add("UEMAIL", "ignored@example.org");  // a record of the dropped user changes nothing
  r.Num("ID", 2).Add("UNAME", "Today").Date("UDTEXPIRE", kToday);
  r.Num("ID", 3).Add("UNAME", "Later").Date("UDTEXPIRE", kToday + 400);
  TLoadedDirectory d;
  LoadDirectory(r.Bytes(), d);
  // Expired holds the dropped users by name. FindUserByDBID shows the dropped user left no entry
  // behind.
  EXPECT_EQ(d.Expired, QStringList{"Yesterday"});
  ASSERT_EQ(d.Users.Count(), 2);
  EXPECT_EQ(d.Users.GetUser(0)->Name, "Today");
  EXPECT_EQ(d.Users.GetUser(1)->Name, "Later");
  EXPECT_EQ(d.Users.FindUserByDBID(1), nullptr);
}

TEST(DirectoryLoaderTest, LinksNeedTheirGroupAndADistinctNumber) {
  TRecords r;
  r.Num("GID", 1).Add("GNAME", "A");
  r.Num("GRID", 10).Num("GRGID", 1).Num("GRDID", 100);
  r.Num("GRID", 10).Num("GRGID", 1).Num("GRDID", 200);  // same number again: discarded
  r.Num("GRID", 11).Num("GRGID", 2).Num("GRDID", 100);  // group 2 comes later: discarded
  r.Num("GID", 2).Add("GNAME", "B");
  r.Num("GRID", 10).Num("GRGID", 2).Num("GRDID", 300);  // number 10 is free in group 2
  r.Num("GRDID", 999);  // the link is attached: a further record for it changes nothing
  TLoadedDirectory d;
  LoadDirectory(r.Bytes(), d);
  // Group A keeps only its first link numbered 10, yet group B may also use 10. Link numbers
  // therefore need only be distinct within a group.
  const TGroup* a = d.Groups.FindGroupByDBID(1);
  const TGroup* b = d.Groups.FindGroupByDBID(2);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Count(), 1);
  EXPECT_EQ(a->GetGroupRule(0)->DID, 100);
  ASSERT_EQ(b->Count(), 1);
  EXPECT_EQ(b->GetGroupRule(0)->ID, 10);
  EXPECT_EQ(b->GetGroupRule(0)->DID, 300);
}

TEST(DirectoryLoaderTest, ARepeatedNumberFillsTheSameItem) {
  TRecords r;
  // A second ID record with an already-seen number makes that user current again instead of adding
  // a duplicate, even after a device record came between. Later fields add to those set earlier.
  r.Num("ID", 5).Add("UNAME", "First").Num("DID", 1).Num("ID", 5).Add("UGSM", "+491");
  TLoadedDirectory d;
  LoadDirectory(r.Bytes(), d);
  ASSERT_EQ(d.Users.Count(), 1);
  EXPECT_EQ(d.Users.GetUser(0)->Name, "First");
  EXPECT_EQ(d.Users.GetUser(0)->GSM, "+491");
}

struct TBrokenStream {
  const char* Name;
  TRecords Records;
};

class BrokenStream : public ::testing::TestWithParam<TBrokenStream> {};

TEST_P(BrokenStream, IsRefused) {
  TLoadedDirectory d;
  EXPECT_THROW(LoadDirectory(GetParam().Records.Bytes(), d), EAuthFormat);
}

namespace {
TRecords R() { return TRecords(); }
}  // namespace

// Each case is named by its Name field. Numbers must be plain decimal within 32-bit signed range:
// 1LL << 31 is 2147483648, one past the largest. RTYPE must fit a byte, so 256 is one too many. A
// date needs eight bytes that form a finite value. A field needs an open item of its own kind.
INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenStream,
    ::testing::Values(
        TBrokenStream{"empty", R()},
        TBrokenStream{"record_cut_off", R().Num("ID", 1).Add("UNAME", "Anna").Chop(1)},
        TBrokenStream{"header_cut_off", R().Num("ID", 1).Add("UNAME", "Anna").Chop(11)},
        TBrokenStream{"number_with_letters", R().Add("ID", "12a")},
        TBrokenStream{"number_empty", R().Add("DID", "")},
        TBrokenStream{"number_with_space", R().Add("RID", " 1")},
        TBrokenStream{"number_fraction", R().Num("RID", 1).Add("RUID", "1.5")},
        TBrokenStream{"number_too_large", R().Num("GID", 1LL << 31)},
        TBrokenStream{"rule_type_beyond_a_byte", R().Num("RID", 1).Num("RTYPE", 256)},
        TBrokenStream{"date_too_short", R().Add("NOW", "1234")},
        TBrokenStream{"date_not_finite", R().Date("NOW", std::numeric_limits<double>::quiet_NaN())},
        TBrokenStream{"user_field_before_any_user", R().Add("UNAME", "Anna")},
        TBrokenStream{"rule_field_before_any_rule", R().Num("ID", 1).Num("RUID", 1)},
        TBrokenStream{"group_name_before_any_group", R().Add("GNAME", "A")},
        TBrokenStream{"device_field_before_any_device", R().Add("DSERIAL", "X")},
        TBrokenStream{"link_end_before_any_link", R().Num("GID", 1).Num("GRDID", 1)}),
    [](const auto& info) { return std::string(info.param.Name); });
