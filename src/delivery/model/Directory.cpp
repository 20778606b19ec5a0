/*
 * Implements the directory records' display text and cloning, and the owning lists behind the
 * managers. Each list keeps its items in the order added, with an ID hash kept up to date by Add,
 * Register and Remove. Every change moves a generation counter on, and each derived manager's
 * Index rebuilds its field hashes only when IndexStale sees a new generation. A group adopted by a
 * manager gets a pointer to that counter, so adding, registering or clearing its links also marks
 * the link index stale. Field hashes keep the first item per key, which gives the
 * first-in-list-order rule.
 */
#include "delivery/model/Directory.h"

#include <QLocale>
#include <algorithm>
#include <type_traits>

#include "delivery/model/TextPos.h"
#include "server/util/AnsiCodec.h"

// Indexed by the TRuleType value, so the entries follow the enum's order 0 to 7.
const char* const ARuleTypeNames[8] = {
    "Allow Frequency", "Allow Frequency Range", "Allow Band Scan",       "Allow Listen",
    "Allow RDS",       "Allow Alarm via GSM",   "Allow Alarm via Email", "Allow Access to Loggers"};

QString FrequencyText(int32_t AFreq) {
  // asprintf always writes '.', which is then swapped for the locale's separator: 9850 gives
  // "98.50", 5 gives "0.05".
  QString s = QString::asprintf("%3.2f", AFreq / 100.0);
  return s.replace(QLatin1Char('.'), QLocale().decimalPoint());
}

QString RuleTypeText(int type) {
  // Guards the table: a byte value of 8 or more, or a negative int, gives an empty string.
  if (type < 0 || type >= 8) return QString();
  return QString::fromLatin1(ARuleTypeNames[type]);
}

namespace {

// Dates in the directory views: "yymmddhhnn".
QString FormatStamp(TDateTime dt) {
  // The year is cut to two digits with % 100, and every part is zero-padded to two, giving ten
  // characters.
  const TDateTimeParts p = DecodeDateTime(dt);
  return QString::asprintf("%02d%02d%02d%02d%02d", p.year % 100, p.month, p.day, p.hour, p.minute);
}

// A frequency in units of 10 kHz shown in MHz with two decimals and the
// locale's decimal separator. A value that is not a whole number is shown as
// it stands rather than as a made-up frequency.
QString FormatFreq(const QString& value) {
  bool ok = false;
  // toInt fails on empty text or any non-digit, so "abc" is returned as "abc".
  const int f = value.toInt(&ok);
  if (!ok) return value;
  return FrequencyText(f);
}

template <typename T>
std::unique_ptr<T> CopyOf(const T& item) {
  return std::make_unique<T>(item);
}

}  // namespace

// ---- records

std::unique_ptr<TUser> TUser::Clone() const { return CopyOf(*this); }

QString TUser::GetParam(int Index) const {
  switch (Index) {
    case 0:
      return Name;
    case 1:
      return UID;
    case 2:
      return Info;
    case 3:
      return GSM;
    case 4:
      return Email;
    case 5:
      // Indexes 5 to 8 are the four dates, each in the ten-digit stamp form.
      return FormatStamp(DTEXPIRE);
    case 6:
      return FormatStamp(DTCR);
    case 7:
      return FormatStamp(DTMOD);
    case 8:
      return FormatStamp(DTLASTCON);
    default:
      return QString();
  }
}

std::unique_ptr<TDev> TDev::Clone() const { return CopyOf(*this); }

QString TDev::GetParam(int Index) const {
  switch (Index) {
    case 0:
      return Name;
    case 1:
      return IP;
    case 2:
      return QString::number(DPORT);
    case 3:
      return QString::number(SPORT);
    case 4:
      return SERIAL;
    case 5:
      return PASSWORD;
    case 6:
      return GSM;
    // Indexes 7 and 8 have no case and fall to the empty default like any unlisted index.
    case 9:
      return FTPU;
    case 10:
      return FTPP;
    case 11:
      return FormatStamp(DTCR);
    case 12:
      return FormatStamp(DTMOD);
    default:
      return QString();
  }
}

std::unique_ptr<TRule> TRule::Clone() const { return CopyOf(*this); }

QString TRule::GetParam(int Index) const {
  switch (Index) {
    case 0:
      return QString::number(GID);
    case 1:
      return RuleTypeText(RTYPE);
    case 2:
      return ValueFmt();
    case 3:
      return FormatStamp(DTCR);
    case 4:
      return FormatStamp(DTMOD);
    default:
      return QString();
  }
}

QString TRule::ValueFmt() const {
  switch (RTYPE) {
    case rtFreq: {
      const TRuleValueParts v = SplitRuleValue(this);
      const QString f = FormatFreq(v.First).rightJustified(6);
      // TextPos::Pos returns 0 when the TAB is absent, so "9850" gives " 98.50 MHz" and
      // "9850\tnote" gives " 98.50 MHz [ note ]".
      if (TextPos::Pos(QByteArray("\t"), VALUE) == 0) return f + QStringLiteral(" MHz");
      return QStringLiteral("%1 MHz [ %2 ]").arg(f, v.Second);
    }
    case rtFreqRange: {
      const TRuleValueParts v = SplitRuleValue(this);
      // "8750-10800" gives " 87.50 - 108.00 MHz": each bound is padded to six characters, and
      // "108.00" already has six.
      return QStringLiteral("%1 - %2 MHz")
          .arg(FormatFreq(v.First).rightJustified(6), FormatFreq(v.Second).rightJustified(6));
    }
    default:
      return QString();
  }
}

TRuleValueParts SplitRuleValue(const TRule* ARule) {
  TRuleValueParts parts;
  if (!ARule) return parts;
  QByteArray sep;
  if (ARule->RTYPE == rtFreq)
    sep = "\t";
  else if (ARule->RTYPE == rtFreqRange)
    sep = "-";
  else
    return parts;
  // A position of 0 means no separator; otherwise the value is split at its first occurrence, and
  // each part is decoded from the code page.
  const qsizetype p = TextPos::Pos(sep, ARule->VALUE);
  if (p == 0) {
    parts.First = Ansi::Decode(ARule->VALUE);
  } else {
    parts.First = Ansi::Decode(TextPos::UpTo(ARule->VALUE, sep));
    parts.Second = Ansi::Decode(TextPos::After(ARule->VALUE, sep));
  }
  return parts;
}

std::unique_ptr<TGroupRule> TGroupRule::Clone() const { return CopyOf(*this); }

// ---- group

std::unique_ptr<TGroup> TGroup::Clone() const {
  // Built field by field because TGroup cannot be copied; the clone has no owner counter until a
  // manager adopts it.
  auto g = std::make_unique<TGroup>();
  g->ID = ID;
  g->Name = Name;
  g->DTCR = DTCR;
  g->DTMOD = DTMOD;
  g->FGroupRules.reserve(FGroupRules.size());
  for (const auto& r : FGroupRules) g->FGroupRules.push_back(r->Clone());
  return g;
}

void TGroup::Clear() {
  // Changed lets the owning manager rebuild its link index, which would otherwise still point at
  // the freed links.
  FGroupRules.clear();
  Changed();
}

TGroupRule* TGroup::AddGroupRule(int32_t AID) {
  for (const auto& r : FGroupRules)
    if (r->ID == AID) {
      // The counter moves on even for an existing link, because the caller will change its DID
      // next.
      Changed();  // the caller is about to fill it in
      return r.get();
    }
  FGroupRules.push_back(std::make_unique<TGroupRule>());
  FGroupRules.back()->ID = AID;
  Changed();
  return FGroupRules.back().get();
}

bool TGroup::RegisterRule(std::unique_ptr<TGroupRule>& ARule) {
  if (!ARule) return false;
  for (const auto& r : FGroupRules)
    if (r->ID == ARule->ID) return false;
  FGroupRules.push_back(std::move(ARule));
  Changed();
  return true;
}

TGroupRule* TGroup::FindRuleByDBID(int32_t AID) const {
  if (AID < 0) return nullptr;
  for (const auto& r : FGroupRules)
    if (r->ID == AID) return r.get();
  return nullptr;
}

TGroupRule* TGroup::FindRuleByDID(int32_t ADID) const {
  if (ADID < 0) return nullptr;
  for (const auto& r : FGroupRules)
    if (r->DID == ADID) return r.get();
  return nullptr;
}

TGroupRule* TGroup::GetGroupRule(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FGroupRules[Index].get();
}

// ---- managers

template <typename T>
void TCustomManager<T>::Clear() {
  FItems.clear();
  FByID.clear();
  // Moving the counter on drops every field index, which would otherwise hold pointers to freed
  // items.
  ++FGeneration;
}

template <typename T>
void TCustomManager<T>::Adopt(T& AItem) {
  // Only groups get the counter pointer; their link changes then mark this manager's indexes
  // stale.
  if constexpr (std::is_same_v<T, TGroup>) AItem.FOwnerGeneration = &FGeneration;
  // Both callers first check that the ID is absent, so this never replaces an entry.
  FByID.insert(AItem.ID, &AItem);
  ++FGeneration;
}

template <typename T>
T* TCustomManager<T>::Add(int32_t AID) {
  if (T* found = FindByDBID(AID)) {
    // The caller is about to fill it in: index it anew at the next look-up.
    ++FGeneration;
    return found;
  }
  FItems.push_back(std::make_unique<T>());
  FItems.back()->ID = AID;
  Adopt(*FItems.back());
  return FItems.back().get();
}

template <typename T>
bool TCustomManager<T>::Register(std::unique_ptr<T>& AItem) {
  if (!AItem || FindByDBID(AItem->ID)) return false;
  FItems.push_back(std::move(AItem));
  Adopt(*FItems.back());
  return true;
}

template <typename T>
void TCustomManager<T>::Remove(const T* AItem) {
  if (!AItem) return;
  auto it = std::find_if(FItems.begin(), FItems.end(),
                         [AItem](const std::unique_ptr<T>& p) { return p.get() == AItem; });
  if (it == FItems.end()) return;
  auto id = FByID.find(AItem->ID);
  // The entry is erased only when it points at this item, so another item held under the same ID
  // keeps its entry.
  if (id != FByID.end() && id.value() == AItem) FByID.erase(id);
  FItems.erase(it);
  ++FGeneration;
}

template <typename T>
T* TCustomManager<T>::FindByDBID(int32_t AID) const {
  return FByID.value(AID, nullptr);
}

template <typename T>
T* TCustomManager<T>::Get(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FItems[Index].get();
}

template class TCustomManager<TUser>;
template class TCustomManager<TDev>;
template class TCustomManager<TRule>;
template class TCustomManager<TGroup>;

namespace {

// Records the first item of every key, walking the list in order.
template <typename T, typename K>
void IndexFirst(QHash<K, T*>& AIndex, const K& AKey, T* AItem) {
  // Keeps the first item for a key; later duplicates in list order never replace it.
  if (!AIndex.contains(AKey)) AIndex.insert(AKey, AItem);
}

template <typename V, typename K>
const V& ValueOr(const QHash<K, V>& AIndex, const K& AKey) {
  // A shared empty value returned for a missing key, so a look-up never inserts into the mutable
  // hash as operator[] would.
  static const V none{};
  auto it = AIndex.constFind(AKey);
  return it == AIndex.constEnd() ? none : it.value();
}

}  // namespace

void TUserManager::Index() const {
  // IndexStale also marks the indexes current, so a rebuild runs once per generation.
  if (!IndexStale()) return;
  FByUID.clear();
  FByGSM.clear();
  for (const auto& u : FItems) {
    IndexFirst(FByUID, u->UID, u.get());
    IndexFirst(FByGSM, u->GSM, u.get());
  }
}

TUser* TUserManager::FindUserByUID(const QString& AUID) const {
  Index();
  return FByUID.value(AUID, nullptr);
}

TUser* TUserManager::FindUserByGSM(const QString& AGSM) const {
  // Refused before indexing: users with no GSM are indexed under the empty key and must not match.
  if (AGSM.isEmpty()) return nullptr;
  Index();
  return FByGSM.value(AGSM, nullptr);
}

void TDevManager::Index() const {
  if (!IndexStale()) return;
  FByGSM.clear();
  FBySerial.clear();
  for (const auto& d : FItems) {
    IndexFirst(FByGSM, d->GSM, d.get());
    IndexFirst(FBySerial, d->SERIAL, d.get());
  }
}

TDev* TDevManager::FindDeviceByGSM(const QString& AGSM) const {
  if (AGSM.isEmpty()) return nullptr;
  Index();
  return FByGSM.value(AGSM, nullptr);
}

TDev* TDevManager::FindDeviceBySerial(const QString& ASerial) const {
  if (ASerial.isEmpty()) return nullptr;
  Index();
  return FBySerial.value(ASerial, nullptr);
}

void TRuleManager::Index() const {
  if (!IndexStale()) return;
  FByUserGroup.clear();
  FByGroup.clear();
  for (const auto& r : FItems) {
    // Key packs the user ID into the high 32 bits and the group ID into the low 32 bits, so UID 3
    // and GID 7 give 0x0000000300000007; negative IDs stay distinct through the unsigned casts.
    FByUserGroup[Key(r->UID, r->GID)].push_back(r.get());
    FByGroup[r->GID].push_back(r.get());
  }
}

TRule* TRuleManager::FindRuleByDBID(int32_t AID) const {
  // The ID hash is used directly; a negative ID never matches.
  if (AID < 0) return nullptr;
  return FindByDBID(AID);
}

std::vector<TRule*> TRuleManager::FindRule(int32_t AUID, int32_t AGID) const {
  Index();
  // Returns a copy of the indexed list, an empty one when nothing matches.
  return ValueOr(FByUserGroup, Key(AUID, AGID));
}

std::vector<TRule*> TRuleManager::FindRule(int32_t AUID, int32_t AGID, TRuleType AType) const {
  Index();
  std::vector<TRule*> out;
  for (TRule* r : ValueOr(FByUserGroup, Key(AUID, AGID)))
    if (r->RTYPE == AType) out.push_back(r);
  return out;
}

std::vector<TRule*> TRuleManager::FindRuleByGID(int32_t AGID) const {
  Index();
  return ValueOr(FByGroup, AGID);
}

void TGroupManager::Index() const {
  if (!IndexStale()) return;
  FLinksByDID.clear();
  FByName.clear();
  // Holds, per device, the last group that added a link; a group's links are walked together, so
  // only that group's repeats are skipped. Group A linking device 5 twice and group B once gives
  // {A's first link, B's link}.
  QHash<int32_t, const TGroup*> lastGroupOfDevice;
  for (const auto& g : FItems) {
    // Names are upper-cased on both sides, so "North" and "NORTH" are the same key.
    IndexFirst(FByName, g->Name.toUpper(), g.get());
    for (int i = 0; i < g->Count(); ++i) {
      TGroupRule* link = g->GetGroupRule(i);
      // Only a group's first link to a device counts.
      auto seen = lastGroupOfDevice.find(link->DID);
      if (seen != lastGroupOfDevice.end() && seen.value() == g.get()) continue;
      lastGroupOfDevice.insert(link->DID, g.get());
      FLinksByDID[link->DID].push_back(link);
    }
  }
}

std::vector<TGroupRule*> TGroupManager::FindGroupRuleByDID(int32_t ADID) const {
  // A negative device ID gives an empty list without rebuilding the index.
  if (ADID < 0) return {};
  Index();
  return ValueOr(FLinksByDID, ADID);
}

std::vector<TGroupRule*> TGroupManager::FindGroupRuleByGID(int32_t AGID) const {
  std::vector<TGroupRule*> out;
  // Uses the ID hash and the group's live links, so no field index needs rebuilding.
  if (const TGroup* g = FindByDBID(AGID))
    for (int i = 0; i < g->Count(); ++i) out.push_back(g->GetGroupRule(i));
  return out;
}

TGroup* TGroupManager::FindGroupByName(const QString& AName) const {
  Index();
  return FByName.value(AName.toUpper(), nullptr);
}
