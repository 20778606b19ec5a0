/*
 * Rebuilds a directory from its record stream and writes one back. Records are read in order. ID,
 * DID, RID, GID and GRID start an item of their kind, and the other known records fill the item
 * last started. Numbers are strict decimals, dates are eight raw double bytes, and text passes
 * through the code page. Hash indexes by number keep lookups linear and merge repeated numbers
 * into one item. A user whose expiry falls before the server day is removed along with its later
 * records. A group link is held until its GRDID record, then attached to its group.
 * DirectoryRecords writes the same layout in an order the loader can read.
 */
#include "delivery/auth/DirectoryLoader.h"

#include <QHash>
#include <QSet>
#include <cmath>
#include <cstring>
#include <string>

#include "delivery/auth/AuthWire.h"
#include "delivery/auth/DBRecords.h"
#include "server/util/AnsiCodec.h"

namespace {

using AuthWire::EAuthFormat;

// Strict decimal: an optional sign and digits that fit 32 bits, nothing else.
int32_t WholeNumber(const TDBRecord& r) {
  const QByteArray& s = r.Data;
  qsizetype i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // At most eleven digits may follow the sign, so the int64 sum cannot overflow before the range
  // test; "+" or an empty value fails here.
  if (i >= s.size() || s.size() - i > 11)
    throw EAuthFormat("record " + r.Name.toStdString() + " holds no whole number");
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9')
      throw EAuthFormat("record " + r.Name.toStdString() + " holds no whole number");
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  // "-2147483648" passes, while "2147483648" fails this test.
  if (v < INT32_MIN || v > INT32_MAX)
    throw EAuthFormat("record " + r.Name.toStdString() + " holds a number out of range");
  return static_cast<int32_t>(v);
}

TDateTime DateValue(const TDBRecord& r) {
  // A date is the eight raw bytes of a double, as DirectoryRecords writes them; any other length,
  // a NaN or an infinity is refused.
  if (r.DataSize != 8 || !std::isfinite(r.DataF))
    throw EAuthFormat("record " + r.Name.toStdString() + " holds no date");
  return r.DataF;
}

QString Text(const TDBRecord& r) { return Ansi::Decode(r.Data); }

// What a fill record finds: an item, nothing yet (a broken stream), or an
// item that has gone (a dropped user, an attached or discarded link) whose
// remaining records are ignored.
template <class T>
struct TCurrent {
  T* Item = nullptr;
  bool Gone = false;
  // The item to fill, or null when the record is to be ignored.
  T* Fill(const TDBRecord& r) const {
    // A fill record with no item started fails the stream; one that comes after a Drop gets null
    // and is skipped.
    if (!Item && !Gone)
      throw EAuthFormat("record " + r.Name.toStdString() + " before any item of its kind");
    return Item;
  }
  void Set(T* item) {
    Item = item;
    Gone = false;
  }
  void Drop() {
    Item = nullptr;
    Gone = true;
  }
};

// Items by number for a directory being built: the managers look up by
// scanning, which would make a large directory quadratic.
template <class T, class M>
T* AddIndexed(M& manager, QHash<int32_t, T*>& index, int32_t id) {
  // A number seen before returns its existing item, so a repeated ID record refills the same user
  // instead of adding a second one.
  if (T* found = index.value(id)) return found;
  auto item = std::make_unique<T>();
  item->ID = id;
  T* p = manager.AppendNew(std::move(item));
  index.insert(id, p);
  return p;
}

enum class TRec {
  Now,
  ID,
  UName,
  UID,
  UGSM,
  UEmail,
  UExpire,
  DID,
  DName,
  DSerial,
  DGSM,
  RID,
  RUID,
  RGID,
  RValue,
  RType,
  GID,
  GName,
  GRID,
  GRGID,
  GRDID,
  Other
};

TRec Kind(const QByteArray& n) {
  static const QHash<QByteArray, TRec> names = {
      {"NOW", TRec::Now},           {"ID", TRec::ID},       {"UNAME", TRec::UName},
      {"UID", TRec::UID},           {"UGSM", TRec::UGSM},   {"UEMAIL", TRec::UEmail},
      {"UDTEXPIRE", TRec::UExpire}, {"DID", TRec::DID},     {"DNAME", TRec::DName},
      {"DSERIAL", TRec::DSerial},   {"DGSM", TRec::DGSM},   {"RID", TRec::RID},
      {"RUID", TRec::RUID},         {"RGID", TRec::RGID},   {"RVALUE", TRec::RValue},
      {"RTYPE", TRec::RType},       {"GID", TRec::GID},     {"GNAME", TRec::GName},
      {"GRID", TRec::GRID},         {"GRGID", TRec::GRGID}, {"GRDID", TRec::GRDID}};
  // An unknown name maps to Other, which is counted in Ignored and skipped rather than treated as
  // an error.
  return names.value(n, TRec::Other);
}

}  // namespace

void LoadDirectory(const QByteArray& AStream, TLoadedDirectory& ADir) {
  QHash<int32_t, TUser*> users;
  QHash<int32_t, TDev*> devices;
  QHash<int32_t, TRule*> rules;
  QHash<int32_t, TGroup*> groups;
  QSet<std::pair<int32_t, int32_t>> links;  // (group, link number) attached
  TCurrent<TUser> user;
  TCurrent<TDev> dev;
  TCurrent<TRule> rule;
  TCurrent<TGroup> group;
  TCurrent<TGroupRule> link;
  std::unique_ptr<TGroupRule> newLink;  // the current link until it is attached

  TDBRecordReader reader(AStream);
  TDBRecord r;
  // The first Next runs before AtEnd is tested, so an empty stream throws as a cut-off header.
  do {
    reader.Next(r);
    switch (Kind(r.Name)) {
      case TRec::Now:
        ADir.ServerTime = DateValue(r);
        break;
      case TRec::ID:
        user.Set(AddIndexed(ADir.Users, users, WholeNumber(r)));
        break;
      case TRec::UName:
        if (TUser* u = user.Fill(r)) u->Name = Text(r);
        break;
      case TRec::UID:
        if (TUser* u = user.Fill(r)) u->UID = Text(r);
        break;
      case TRec::UGSM:
        if (TUser* u = user.Fill(r)) u->GSM = Text(r);
        break;
      case TRec::UEmail:
        if (TUser* u = user.Fill(r)) u->Email = Text(r);
        break;
      case TRec::UExpire:
        if (TUser* u = user.Fill(r)) {
          u->DTEXPIRE = DateValue(r);
          // Whole days are compared with the ServerTime of any NOW record read so far: an expiry
          // of 45000.9 against a server time of 45000.1 keeps the user, because both truncate to
          // 45000.
          if (std::trunc(u->DTEXPIRE) < std::trunc(ADir.ServerTime)) {
            // The name is saved before removal. Removing the index entry makes a later ID with
            // this number create a fresh user, and Drop makes this user's remaining records be
            // ignored.
            ADir.Expired << u->Name;
            users.remove(u->ID);
            ADir.Users.RemoveUser(u);
            user.Drop();
          }
        }
        break;
      case TRec::DID:
        dev.Set(AddIndexed(ADir.Devices, devices, WholeNumber(r)));
        break;
      case TRec::DName:
        if (TDev* d = dev.Fill(r)) d->Name = Text(r);
        break;
      case TRec::DSerial:
        if (TDev* d = dev.Fill(r)) d->SERIAL = Text(r);
        break;
      case TRec::DGSM:
        if (TDev* d = dev.Fill(r)) d->GSM = Text(r);
        break;
      case TRec::RID:
        rule.Set(AddIndexed(ADir.Rules, rules, WholeNumber(r)));
        break;
      case TRec::RUID:
        if (TRule* x = rule.Fill(r)) x->UID = WholeNumber(r);
        break;
      case TRec::RGID:
        if (TRule* x = rule.Fill(r)) x->GID = WholeNumber(r);
        break;
      case TRec::RValue:
        // The rule value is kept as raw bytes, not decoded through the code page.
        if (TRule* x = rule.Fill(r)) x->VALUE = r.Data;
        break;
      case TRec::RType:
        if (TRule* x = rule.Fill(r)) {
          const int32_t t = WholeNumber(r);
          // Only 0 to 255 are accepted before the cast to TRuleType.
          if (t < 0 || t > 255) throw EAuthFormat("record RTYPE holds no rule type");
          x->RTYPE = static_cast<TRuleType>(t);
        }
        break;
      case TRec::GID:
        group.Set(AddIndexed(ADir.Groups, groups, WholeNumber(r)));
        break;
      case TRec::GName:
        if (TGroup* g = group.Fill(r)) g->Name = Text(r);
        break;
      case TRec::GRID:
        // A new link replaces, and frees, any earlier one that was never attached.
        newLink = std::make_unique<TGroupRule>();
        newLink->ID = WholeNumber(r);
        link.Set(newLink.get());
        break;
      case TRec::GRGID:
        if (TGroupRule* l = link.Fill(r)) l->GID = WholeNumber(r);
        break;
      case TRec::GRDID:
        if (TGroupRule* l = link.Fill(r)) {
          l->DID = WholeNumber(r);
          // The group must already be known when GRDID arrives, so group records must come before
          // their links; DirectoryRecords writes them in that order.
          TGroup* g = groups.value(l->GID);
          // Each (group, link number) pair is attached only once; a repeat is discarded.
          if (g && !links.contains({g->ID, l->ID})) {
            links.insert({g->ID, l->ID});
            g->AppendNew(std::move(newLink));
          }
          newLink.reset();  // a link without its group, or a second one of that number
          // After Drop, a GRGID or GRDID that comes before the next GRID is skipped instead of
          // failing.
          link.Drop();
        }
        break;
      case TRec::Other:
        ++ADir.Ignored;
        break;
    }
  } while (!reader.AtEnd());
}

namespace {
QByteArray Num(int32_t v) { return QByteArray::number(v); }
// The double's eight bytes are copied as they are, which is the layout DateValue reads back.
QByteArray Date(TDateTime d) {
  QByteArray b(8, '\0');
  std::memcpy(b.data(), &d, 8);
  return b;
}
}  // namespace

// NOW is written first so the loader knows the server time before any expiry test. Users, devices
// and groups follow, then the links, which need their groups already loaded, then the rules; each
// item's number record comes first because it starts the item on load.
QByteArray DirectoryRecords(const TUserManager& AUsers, const TDevManager& ADevices,
                            const TGroupManager& AGroups, const TRuleManager& ARules,
                            TDateTime ANow) {
  QByteArray s;
  AppendDBRecord(s, "NOW", Date(ANow));
  for (int i = 0; i < AUsers.Count(); ++i) {
    const TUser* u = AUsers.GetUser(i);
    AppendDBRecord(s, "ID", Num(u->ID));
    AppendDBRecord(s, "UNAME", Ansi::Encode(u->Name));
    AppendDBRecord(s, "UID", Ansi::Encode(u->UID));
    AppendDBRecord(s, "UGSM", Ansi::Encode(u->GSM));
    AppendDBRecord(s, "UEMAIL", Ansi::Encode(u->Email));
    AppendDBRecord(s, "UDTEXPIRE", Date(u->DTEXPIRE));
  }
  for (int i = 0; i < ADevices.Count(); ++i) {
    const TDev* d = ADevices.GetDevice(i);
    AppendDBRecord(s, "DID", Num(d->ID));
    AppendDBRecord(s, "DNAME", Ansi::Encode(d->Name));
    AppendDBRecord(s, "DSERIAL", Ansi::Encode(d->SERIAL));
    AppendDBRecord(s, "DGSM", Ansi::Encode(d->GSM));
  }
  for (int i = 0; i < AGroups.Count(); ++i) {
    const TGroup* g = AGroups.GetGroup(i);
    AppendDBRecord(s, "GID", Num(g->ID));
    AppendDBRecord(s, "GNAME", Ansi::Encode(g->Name));
  }
  for (int i = 0; i < AGroups.Count(); ++i) {
    const TGroup* g = AGroups.GetGroup(i);
    for (int k = 0; k < g->Count(); ++k) {
      const TGroupRule* l = g->GetGroupRule(k);
      AppendDBRecord(s, "GRID", Num(l->ID));
      AppendDBRecord(s, "GRGID", Num(g->ID));
      AppendDBRecord(s, "GRDID", Num(l->DID));
    }
  }
  for (int i = 0; i < ARules.Count(); ++i) {
    const TRule* x = ARules.GetRule(i);
    AppendDBRecord(s, "RID", Num(x->ID));
    AppendDBRecord(s, "RUID", Num(x->UID));
    AppendDBRecord(s, "RGID", Num(x->GID));
    // The rule type goes out as a decimal number, which WholeNumber and the 0 to 255 check read
    // back.
    AppendDBRecord(s, "RTYPE", Num(x->RTYPE));
    AppendDBRecord(s, "RVALUE", x->VALUE);
  }
  return s;
}
