/*
 * Tests the directory managers for users, devices, groups, rules and group links, along with
 * record clones, display texts and rule-value formatting. Each manager keeps its items in a list
 * in the order they were added. Add returns the item already held under an ID. Register takes a
 * unique_ptr only when its ID is new. Look-ups return raw pointers into the list and read fields
 * at call time, so later edits, additions and removals show in the next query. Fixtures fill a
 * manager in SetUp. Tests that format frequencies set the default QLocale first, because the
 * decimal separator follows it.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include "QtPrint.h"
#include "delivery/model/Directory.h"

namespace {

// Seconds are always zero here, since GetParam prints timestamps to the minute as ten digits: two
// each for year, month, day, hour and minute.
TDateTime Stamp(int y, int mo, int d, int h, int mi) { return EncodeDateTime(y, mo, d, h, mi, 0); }

TEST(Directory, AddAndRegisterKeepTheFirstItemOfAnID) {
  TUserManager users;
  TUser* a = users.AddUser(7);
  a->Name = QStringLiteral("Anna");
  TUser* b = users.AddUser(3);
  EXPECT_EQ(users.Count(), 2);
  // Adding an ID that is already held returns the existing item unchanged: the name set earlier
  // survives and the count stays 2.
  EXPECT_EQ(users.AddUser(7), a);
  EXPECT_EQ(a->Name, QStringLiteral("Anna"));
  EXPECT_EQ(users.Count(), 2);

  // A second item with a present ID is refused and stays with the caller.
  auto dup = std::make_unique<TUser>();
  dup->ID = 3;
  // A refused Register leaves ownership with the caller, so dup is still non-null and can be
  // reused or freed by its owner.
  EXPECT_FALSE(users.RegisterUser(dup));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(users.Count(), 2);
  EXPECT_EQ(users.FindUserByDBID(3), b);

  auto fresh = std::make_unique<TUser>();
  fresh->ID = 11;
  TUser* raw = fresh.get();
  // On success the pointer is moved into the manager and the caller's unique_ptr is null, which is
  // why raw keeps the address for the order checks below.
  EXPECT_TRUE(users.RegisterUser(fresh));
  EXPECT_EQ(fresh, nullptr);
  std::unique_ptr<TUser> none;
  // An empty unique_ptr is refused rather than stored as a null item.
  EXPECT_FALSE(users.RegisterUser(none));

  // List order is the order of adding.
  ASSERT_EQ(users.Count(), 3);
  EXPECT_EQ(users.GetUser(0), a);
  EXPECT_EQ(users.GetUser(1), b);
  EXPECT_EQ(users.GetUser(2), raw);
  // Indexes outside 0..Count()-1, on either side, give nullptr.
  EXPECT_EQ(users.GetUser(3), nullptr);
  EXPECT_EQ(users.GetUser(-1), nullptr);

  users.RemoveUser(b);
  EXPECT_EQ(users.Count(), 2);
  EXPECT_EQ(users.FindUserByDBID(3), nullptr);
  // dup was never registered, so removing it or nullptr must leave the two held users in place.
  users.RemoveUser(dup.get());  // not in the list: nothing happens
  users.RemoveUser(nullptr);
  EXPECT_EQ(users.Count(), 2);
  users.Clear();
  EXPECT_EQ(users.Count(), 0);
}

// UID matching is exact: case and trailing spaces count, and an empty key finds nothing. With two
// users holding "Bert", the one added first (ID 2) is returned.
TEST(Directory, UserLookUpByTextUIDIsExactAndFirstWins) {
  TUserManager users;
  users.AddUser(1)->UID = QStringLiteral("anna");
  users.AddUser(2)->UID = QStringLiteral("Bert");
  users.AddUser(3)->UID = QStringLiteral("Bert");
  struct Case {
    const char* uid;
    int32_t id;
  } cases[] = {{"anna", 1}, {"Bert", 2}, {"bert", -1}, {"Anna", -1}, {"", -1}, {"anna ", -1}};
  for (const auto& c : cases) {
    TUser* u = users.FindUserByUID(QString::fromLatin1(c.uid));
    EXPECT_EQ(u ? u->ID : -1, c.id) << c.uid;
  }
}

// Devices accept negative IDs and FindDeviceByDBID still finds them, unlike rules and group links,
// whose ID look-ups refuse negatives.
TEST(Directory, DevicesAndGroupsFindByID) {
  TDevManager devs;
  devs.AddDevice(5)->SERIAL = QStringLiteral("52001234");
  devs.AddDevice(-2);
  EXPECT_EQ(devs.FindDeviceByDBID(5)->SERIAL, QStringLiteral("52001234"));
  EXPECT_NE(devs.FindDeviceByDBID(-2), nullptr);
  EXPECT_EQ(devs.FindDeviceByDBID(6), nullptr);
  devs.RemoveDevice(devs.FindDeviceByDBID(5));
  EXPECT_EQ(devs.Count(), 1);

  TGroupManager groups;
  TGroup* g = groups.AddGroup(4);
  EXPECT_EQ(groups.AddGroup(4), g);
  EXPECT_EQ(groups.FindGroupByDBID(4), g);
  EXPECT_EQ(groups.GetGroup(0), g);
  EXPECT_EQ(groups.GetGroup(1), nullptr);
}

// Seven rules across two users, two groups and three types. The row with ID -1 is held in the list
// but cannot be reached by ID.
class RuleQueries : public ::testing::Test {
protected:
  void SetUp() override {
    // id, user, group, type, value
    struct Row {
      int32_t id, uid, gid;
      TRuleType type;
      const char* value;
    } rows[] = {
        {10, 1, 100, rtAlarmGSM, ""},  {11, 1, 100, rtFreq, "9850"}, {12, 2, 100, rtFreq, "9850"},
        {13, 1, 200, rtFreq, "10110"}, {14, 1, 100, rtFreq, "8760"}, {15, 1, 100, rtAlarmEmail, ""},
        {-1, 1, 100, rtFreq, "9999"},
    };
    // AddRule sets only the ID that is checked here, so each field is filled in afterwards; the
    // list order follows the row order.
    for (const auto& r : rows) {
      TRule* rule = rules.AddRule(r.id);
      rule->UID = r.uid;
      rule->GID = r.gid;
      rule->RTYPE = r.type;
      rule->VALUE = r.value;
    }
  }
  // Maps results to IDs so that order and content compare as plain vectors.
  static std::vector<int32_t> Ids(const std::vector<TRule*>& list) {
    std::vector<int32_t> ids;
    for (TRule* r : list) ids.push_back(r->ID);
    return ids;
  }
  TRuleManager rules;
};

TEST_F(RuleQueries, ListsKeepTheManagersOrder) {
  using V = std::vector<int32_t>;
  // Without a type every type matches. Results keep list order, so -1, added last, comes last even
  // though it sorts first.
  EXPECT_EQ(Ids(rules.FindRule(1, 100)), (V{10, 11, 14, 15, -1}));
  EXPECT_EQ(Ids(rules.FindRule(1, 100, rtFreq)), (V{11, 14, -1}));
  EXPECT_EQ(Ids(rules.FindRule(1, 100, rtAlarmGSM)), (V{10}));
  // FindRuleByGID ignores the user, so rule 12 of user 2 appears in the group-100 list, but the
  // two-key query for user 2 finds no GSM alarm.
  EXPECT_EQ(Ids(rules.FindRule(2, 100, rtAlarmGSM)), V{});
  EXPECT_EQ(Ids(rules.FindRule(3, 100)), V{});
  EXPECT_EQ(Ids(rules.FindRuleByGID(100)), (V{10, 11, 12, 14, 15, -1}));
  EXPECT_EQ(Ids(rules.FindRuleByGID(200)), (V{13}));
}

TEST_F(RuleQueries, ListsFollowRulesAddedAndRemovedAfterALookUp) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(Ids(rules.FindRule(1, 100, rtFreq)), (V{11, 14, -1}));
  auto extra = std::make_unique<TRule>();
  extra->ID = 20;
  extra->UID = 1;
  extra->GID = 100;
  extra->RTYPE = rtFreq;
  // Registering 20 and removing 14 after a query must both show in the next query: results are
  // built per call, and 20 lands at the end after -1.
  ASSERT_TRUE(rules.RegisterRule(extra));
  rules.RemoveRule(rules.FindRuleByDBID(14));
  EXPECT_EQ(Ids(rules.FindRule(1, 100, rtFreq)), (V{11, -1, 20}));
  EXPECT_EQ(Ids(rules.FindRuleByGID(100)), (V{10, 11, 12, 15, -1, 20}));
  EXPECT_EQ(rules.FindRuleByDBID(14), nullptr);
  EXPECT_EQ(rules.FindRuleByDBID(20)->UID, 1);
}

TEST_F(RuleQueries, FindByIDRefusesNegativeIDs) {
  EXPECT_EQ(rules.FindRuleByDBID(14)->VALUE, QByteArray("8760"));
  // The negative ID is refused even though rule -1 is held; it is only reachable by index, at 6.
  EXPECT_EQ(rules.FindRuleByDBID(-1), nullptr);  // although one is held
  EXPECT_EQ(rules.FindRuleByDBID(99), nullptr);
  EXPECT_EQ(rules.GetRule(6)->ID, -1);
  // Removing an item shifts later ones down: index 1, which held 11, now holds 12.
  rules.RemoveRule(rules.FindRuleByDBID(11));
  EXPECT_EQ(rules.Count(), 6);
  EXPECT_EQ(rules.GetRule(1)->ID, 12);
}

// Seven links over groups 1 to 4. Link reuses an existing group through AddGroup, so several links
// share a group.
class GroupLinks : public ::testing::Test {
protected:
  void SetUp() override {
    // Group 1 links device 9 twice; device 9 is in groups 1, 2 and 4.
    Link(1, 101, 8);
    Link(1, 102, 9);
    Link(1, 103, 9);
    Link(2, 201, 9);
    Link(3, 301, 8);
    Link(4, 401, 7);
    Link(4, 402, 9);
  }
  void Link(int32_t gid, int32_t id, int32_t did) {
    // GID and DID are set on the new link explicitly; the queries below depend only on those two
    // fields and on the ID.
    TGroupRule* r = groups.AddGroup(gid)->AddGroupRule(id);
    r->GID = gid;
    r->DID = did;
  }
  static std::vector<int32_t> Ids(const std::vector<TGroupRule*>& list) {
    std::vector<int32_t> ids;
    for (TGroupRule* r : list) ids.push_back(r->ID);
    return ids;
  }
  TGroupManager groups;
};

TEST_F(GroupLinks, DeviceLinksOnePerGroupInGroupOrder) {
  using V = std::vector<int32_t>;
  // DID queries give at most one link per group, the first in that group's list, ordered by group.
  // So device 9 yields 102 but not 103. An unknown or negative DID yields an empty list.
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(9)), (V{102, 201, 402}));
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(8)), (V{101, 301}));
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(6)), V{});
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(-1)), V{});
  EXPECT_EQ(Ids(groups.FindGroupRuleByGID(1)), (V{101, 102, 103}));
  EXPECT_EQ(Ids(groups.FindGroupRuleByGID(5)), V{});
}

TEST_F(GroupLinks, LookUpsFollowChangesMadeAfterAnEarlierLookUp) {
  using V = std::vector<int32_t>;
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(9)), (V{102, 201, 402}));
  // Group 3 held only a link to device 8. Its new link to 9 places it between groups 2 and 4,
  // because results follow group order and not the order of linking.
  Link(3, 302, 9);  // a link added to a group already in the list
  Link(2, 202, 9);  // a second link of a group: the first stays the one
  Link(5, 501, 9);
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(9)), (V{102, 201, 302, 402, 501}));
  // Removing a whole group drops its links from later results. Clearing group 4 keeps the group
  // but drops both of its links, so device 7 is gone too.
  groups.RemoveGroup(groups.FindGroupByDBID(1));
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(9)), (V{201, 302, 402, 501}));
  groups.FindGroupByDBID(4)->Clear();
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(9)), (V{201, 302, 501}));
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(7)), V{});
  // Clearing the manager removes the groups themselves, not just their links.
  groups.Clear();
  EXPECT_EQ(Ids(groups.FindGroupRuleByDID(9)), V{});
  EXPECT_EQ(groups.FindGroupByDBID(2), nullptr);
}

TEST_F(GroupLinks, GroupOwnLinkLookUps) {
  TGroup* g = groups.FindGroupByDBID(1);
  ASSERT_EQ(g->Count(), 3);
  // Adding an ID already held in the group returns the existing link at index 1 and adds nothing.
  EXPECT_EQ(g->AddGroupRule(102), g->GetGroupRule(1));
  EXPECT_EQ(g->FindRuleByDBID(103)->DID, 9);
  // Two links point to device 9; the earlier one, 102, wins.
  EXPECT_EQ(g->FindRuleByDID(9)->ID, 102);
  EXPECT_EQ(g->GetGroupRule(3), nullptr);

  // Links with a negative ID or DID are stored but never found by either look-up.
  TGroupRule* neg = g->AddGroupRule(-5);
  neg->DID = -3;
  EXPECT_EQ(g->FindRuleByDBID(-5), nullptr);
  EXPECT_EQ(g->FindRuleByDID(-3), nullptr);

  auto dup = std::make_unique<TGroupRule>();
  dup->ID = 101;
  EXPECT_FALSE(g->RegisterRule(dup));
  ASSERT_NE(dup, nullptr);
  dup->ID = 104;
  // After the refused attempt, the same object is accepted once its ID is new. The count of 5 is
  // the three fixture links plus -5 and 104.
  EXPECT_TRUE(g->RegisterRule(dup));
  EXPECT_EQ(g->Count(), 5);
  g->Clear();
  EXPECT_EQ(g->Count(), 0);
}

TEST_F(GroupLinks, ClonedGroupHasItsOwnCopiesOfTheLinks) {
  TGroup* src = groups.FindGroupByDBID(1);
  src->Name = QStringLiteral("North");
  src->X = 40;
  src->Y = 60;
  src->DTCR = Stamp(2023, 1, 2, 3, 4);
  src->DTMOD = Stamp(2024, 5, 6, 7, 8);
  src->GetGroupRule(0)->DTMOD = Stamp(2024, 1, 1, 0, 0);

  // Clone copies the ID, name, timestamps and links, but not X and Y, which read 0 on the copy.
  std::unique_ptr<TGroup> copy = src->Clone();
  EXPECT_EQ(copy->ID, 1);
  EXPECT_EQ(copy->Name, QStringLiteral("North"));
  EXPECT_EQ(copy->DTCR, src->DTCR);
  EXPECT_EQ(copy->DTMOD, src->DTMOD);
  EXPECT_EQ(copy->X, 0);
  EXPECT_EQ(copy->Y, 0);
  ASSERT_EQ(copy->Count(), src->Count());
  for (int i = 0; i < src->Count(); ++i) {
    const TGroupRule* a = src->GetGroupRule(i);
    const TGroupRule* b = copy->GetGroupRule(i);
    // Each link is a separate object with equal fields, not a shared pointer.
    EXPECT_NE(a, b);
    EXPECT_EQ(b->ID, a->ID);
    EXPECT_EQ(b->GID, a->GID);
    EXPECT_EQ(b->DID, a->DID);
    EXPECT_EQ(b->DTCR, a->DTCR);
    EXPECT_EQ(b->DTMOD, a->DTMOD);
  }
  // The copy outlives changes to the source.
  src->Clear();
  // The copy still reads its third link after the source is cleared, so the two lists share no
  // items.
  EXPECT_EQ(copy->GetGroupRule(2)->ID, 103);
}

TEST(Directory, RecordClonesCopyEveryField) {
  TUser u;
  u.ID = 1;
  u.UID = QStringLiteral("anna");
  u.Name = QStringLiteral("Anna Berg");
  u.Info = QStringLiteral("night shift");
  u.GSM = QStringLiteral("+491701234567");
  u.Email = QStringLiteral("anna@example.net");
  u.DTEXPIRE = 1.5;
  u.DTLASTCON = 2.5;
  u.DTCR = 3.5;
  u.DTMOD = 4.5;
  auto uc = u.Clone();
  // std::tie compares every field at once; a mismatch prints both tuples.
  EXPECT_EQ(std::tie(uc->ID, uc->UID, uc->Name, uc->Info, uc->GSM, uc->Email, uc->DTEXPIRE,
                     uc->DTLASTCON, uc->DTCR, uc->DTMOD),
            std::tie(u.ID, u.UID, u.Name, u.Info, u.GSM, u.Email, u.DTEXPIRE, u.DTLASTCON, u.DTCR,
                     u.DTMOD));

  TDev d;
  d.ID = 2;
  d.IP = QStringLiteral("192.0.2.17");
  d.DPORT = 5200;
  d.SPORT = 5201;
  d.Name = QStringLiteral("Hill Top");
  d.SERIAL = QStringLiteral("52001234");
  d.PASSWORD = QStringLiteral("pw");
  d.GSM = QStringLiteral("+4915112345");
  d.FTPU = QStringLiteral("fu");
  d.FTPP = QStringLiteral("fp");
  d.DTCR = 5.25;
  d.DTMOD = 6.25;
  auto dc = d.Clone();
  EXPECT_EQ(std::tie(dc->ID, dc->IP, dc->DPORT, dc->SPORT, dc->Name, dc->SERIAL, dc->PASSWORD,
                     dc->GSM, dc->FTPU, dc->FTPP, dc->DTCR, dc->DTMOD),
            std::tie(d.ID, d.IP, d.DPORT, d.SPORT, d.Name, d.SERIAL, d.PASSWORD, d.GSM, d.FTPU,
                     d.FTPP, d.DTCR, d.DTMOD));

  TRule r;
  r.ID = 3;
  r.UID = 1;
  r.GID = 100;
  // A tab-separated value checks that the raw bytes, tab included, are carried over as they are.
  r.VALUE = "9850\tRadio One";
  r.RTYPE = rtFreqRange;
  r.DTCR = 7.75;
  r.DTMOD = 8.75;
  auto rc = r.Clone();
  EXPECT_EQ(std::tie(rc->ID, rc->UID, rc->GID, rc->VALUE, rc->RTYPE, rc->DTCR, rc->DTMOD),
            std::tie(r.ID, r.UID, r.GID, r.VALUE, r.RTYPE, r.DTCR, r.DTMOD));
}

TEST(Directory, GetParamGivesDisplayTexts) {
  TUser u;
  u.Name = QStringLiteral("Anna");
  u.UID = QStringLiteral("anna");
  u.Info = QStringLiteral("info");
  u.GSM = QStringLiteral("+49170");
  u.Email = QStringLiteral("a@b");
  u.DTEXPIRE = Stamp(2025, 12, 31, 23, 59);
  u.DTCR = Stamp(2001, 2, 3, 4, 5);
  u.DTMOD = Stamp(2024, 3, 12, 10, 15);
  u.DTLASTCON = Stamp(2024, 3, 12, 9, 1);
  const char* user[] = {"Anna",       "anna",       "info",       "+49170",     "a@b",
                        "2512312359", "0102030405", "2403121015", "2403120901", ""};
  // Columns for a user: name, UID, info, GSM, e-mail, then expiry, creation, modification and
  // last-connection stamps. Index 9 is past the end and gives an empty text, as does -1.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(u.GetParam(i), QString::fromLatin1(user[i])) << i;
  EXPECT_EQ(u.GetParam(-1), QString());

  TDev d;
  d.Name = QStringLiteral("Hill Top");
  d.IP = QStringLiteral("192.0.2.17");
  d.DPORT = 5200;
  // Ports are printed as plain integers with no range check, so -1 shows as "-1".
  d.SPORT = -1;
  d.SERIAL = QStringLiteral("52001234");
  d.PASSWORD = QStringLiteral("pw");
  d.GSM = QStringLiteral("+4915112345");
  d.FTPU = QStringLiteral("fu");
  d.FTPP = QStringLiteral("fp");
  d.DTCR = Stamp(2020, 1, 1, 0, 0);
  d.DTMOD = Stamp(2099, 11, 30, 13, 7);
  // Device columns 7 and 8 are always empty; the FTP fields follow at 9 and 10, then the two
  // stamps.
  const char* dev[] = {"Hill Top", "192.0.2.17",  "5200",       "-1", "52001234",
                       "pw",       "+4915112345", "",           "",   "fu",
                       "fp",       "2001010000",  "9911301307", ""};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(d.GetParam(i), QString::fromLatin1(dev[i])) << i;

  // ValueFmt takes the decimal separator from the default locale, so the C locale is set before
  // the rule columns are checked.
  QLocale::setDefault(QLocale::c());
  TRule r;
  r.GID = 100;
  r.RTYPE = rtFreq;
  r.VALUE = "9850";
  r.DTCR = Stamp(2024, 1, 2, 3, 4);
  r.DTMOD = Stamp(2024, 5, 6, 7, 8);
  // Rule columns: GID, the type text, ValueFmt, then the two stamps. A frequency of 9850 is read
  // in hundredths of a MHz and printed with two decimals at width six, giving " 98.50 MHz".
  const char* rule[] = {"100", "Allow Frequency", " 98.50 MHz", "2401020304", "2405060708", ""};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.GetParam(i), QString::fromLatin1(rule[i])) << i;
}

// Look-ups by the fields that name a sender or a group: exact (names without
// regard to case), the first in list order, never an empty key.
TEST(Directory, LookUpsBySenderFieldsAndGroupName) {
  TDevManager devices;
  TUserManager users;
  TGroupManager groups;
  const struct {
    int32_t id;
    const char* gsm;
    const char* serial;
    const char* group;
  } rows[] = {
      {1, "", "", "North"},    {2, "+4911", "SN1", "NORTH"}, {3, "+4911", "SN1", "south"},
      {4, "+4922", "SN2", ""}, {5, "+4922 ", "sn3", "Süd"},
  };
  for (const auto& r : rows) {
    TDev* d = devices.AddDevice(r.id);
    d->GSM = QString::fromUtf8(r.gsm);
    d->SERIAL = QString::fromUtf8(r.serial);
    users.AddUser(r.id)->GSM = QString::fromUtf8(r.gsm);
    groups.AddGroup(r.id)->Name = QString::fromUtf8(r.group);
  }
  // Test IDs start at 1, so 0 stands for "not found".
  auto id = [](auto* item) { return item ? item->ID : 0; };
  // GSM and serial matching is exact. Two devices share "+4911" and the earlier one, 2, wins. The
  // trailing space makes "+4922 " match only device 5. "SN3" misses "sn3".
  EXPECT_EQ(id(devices.FindDeviceByGSM("+4911")), 2);
  EXPECT_EQ(id(devices.FindDeviceByGSM("+4922")), 4);
  EXPECT_EQ(id(devices.FindDeviceByGSM("+4922 ")), 5);
  EXPECT_EQ(id(devices.FindDeviceByGSM("")), 0);
  EXPECT_EQ(id(devices.FindDeviceBySerial("SN1")), 2);
  EXPECT_EQ(id(devices.FindDeviceBySerial("SN3")), 0);
  EXPECT_EQ(id(devices.FindDeviceBySerial("")), 0);
  EXPECT_EQ(id(users.FindUserByGSM("+4922")), 4);
  EXPECT_EQ(id(users.FindUserByGSM("")), 0);
  // Group names compare without regard to case, including the non-ASCII Ü. Both group 1 "North"
  // and group 2 "NORTH" match, and group 1 wins by order.
  EXPECT_EQ(id(groups.FindGroupByName("north")), 1);
  EXPECT_EQ(id(groups.FindGroupByName("SOUTH")), 3);
  EXPECT_EQ(id(groups.FindGroupByName(QString::fromUtf8("SÜD"))), 5);
  EXPECT_EQ(id(groups.FindGroupByName("East")), 0);

  devices.RemoveDevice(devices.FindDeviceByDBID(2));
  // With device 2 removed, device 3 becomes the first holder of "+4911".
  EXPECT_EQ(id(devices.FindDeviceByGSM("+4911")), 3);
  // A loader filling in an item it gets again from Add.
  devices.AddDevice(4)->GSM = "+4933";
  EXPECT_EQ(id(devices.FindDeviceByGSM("+4933")), 4);
  // Device 5's GSM has a trailing space, so once device 4 is renamed no item matches "+4922"
  // exactly.
  EXPECT_EQ(id(devices.FindDeviceByGSM("+4922")), 0);
  groups.AddGroup(3)->Name = "West";
  EXPECT_EQ(id(groups.FindGroupByName("south")), 0);
  EXPECT_EQ(id(groups.FindGroupByName("west")), 3);
}

TEST(Directory, RuleTypeNames) {
  const char* names[] = {"Allow Frequency",
                         "Allow Frequency Range",
                         "Allow Band Scan",
                         "Allow Listen",
                         "Allow RDS",
                         "Allow Alarm via GSM",
                         "Allow Alarm via Email",
                         "Allow Access to Loggers"};
  // The eight names follow the type codes 0 to 7; code 8 is out of range and gives an empty text,
  // not a placeholder.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RuleTypeText(i), QString::fromLatin1(names[i]));
  EXPECT_EQ(RuleTypeText(8), QString());
}

// For a frequency the value splits at the first tab: any later tabs stay in Second, and a note is
// shown as " [ note ]". For a range it splits at the first hyphen. Each side is formatted at width
// six when it is a number and shown verbatim when it is not; an empty side becomes six spaces. Any
// other type gives empty parts and an empty display.
TEST(Directory, SplitRuleValueAndValueFmt) {
  QLocale::setDefault(QLocale::c());
  struct Case {
    TRuleType type;
    const char* value;
    const char* first;
    const char* second;
    const char* shown;
  } cases[] = {
      {rtFreq, "9850", "9850", "", " 98.50 MHz"},
      {rtFreq, "9850\tRadio One", "9850", "Radio One", " 98.50 MHz [ Radio One ]"},
      {rtFreq, "10800\tA\tB", "10800", "A\tB", "108.00 MHz [ A\tB ]"},
      {rtFreq, "875", "875", "", "  8.75 MHz"},
      // A range splits at the first hyphen.
      {rtFreqRange, "8750-10800", "8750", "10800", " 87.50 - 108.00 MHz"},
      {rtFreqRange, "8750-9000-9500", "8750", "9000-9500", " 87.50 - 9000-9500 MHz"},
      {rtFreqRange, "8750", "8750", "", " 87.50 -        MHz"},
      {rtFreqRange, "9850\tnote", "9850\tnote", "", "9850\tnote -        MHz"},
      {rtAlarmGSM, "9850\tx", "", "", ""},
      {rtListen, "8750-10800", "", "", ""},
  };
  for (const auto& c : cases) {
    TRule r;
    r.RTYPE = c.type;
    r.VALUE = c.value;
    const TRuleValueParts p = SplitRuleValue(&r);
    EXPECT_EQ(p.First, QString::fromLatin1(c.first)) << c.value;
    EXPECT_EQ(p.Second, QString::fromLatin1(c.second)) << c.value;
    EXPECT_EQ(r.ValueFmt(), QString::fromLatin1(c.shown)) << c.value;
  }
  // A null rule is accepted and gives two empty parts.
  const TRuleValueParts none = SplitRuleValue(nullptr);
  EXPECT_TRUE(none.First.isEmpty() && none.Second.isEmpty());
}

TEST(Directory, ValueFmtUsesTheLocaleDecimalSeparator) {
  TRule r;
  r.RTYPE = rtFreq;
  r.VALUE = "9850";
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  const QString shown = r.ValueFmt();
  // The default locale is restored before the check, so the German setting never leaks into later
  // tests, whatever the outcome.
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(shown, QStringLiteral(" 98,50 MHz"));
}

}  // namespace
