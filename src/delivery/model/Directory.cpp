#include "delivery/model/Directory.h"

#include <QLocale>
#include <algorithm>

#include "delivery/model/TextPos.h"
#include "server/util/AnsiCodec.h"

const char* const ARuleTypeNames[8] = {
    "Allow Frequency", "Allow Frequency Range", "Allow Band Scan",       "Allow Listen",
    "Allow RDS",       "Allow Alarm via GSM",   "Allow Alarm via Email", "Allow Access to Loggers"};

QString RuleTypeText(int type) {
  if (type < 0 || type >= 8) return QString();
  return QString::fromLatin1(ARuleTypeNames[type]);
}

namespace {

// Dates in the directory views: "yymmddhhnn".
QString FormatStamp(TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  return QString::asprintf("%02d%02d%02d%02d%02d", p.year % 100, p.month, p.day, p.hour, p.minute);
}

// A frequency in units of 10 kHz shown in MHz with two decimals and the
// locale's decimal separator. A value that is not a whole number is shown as
// it stands rather than as a made-up frequency.
QString FormatFreq(const QString& value) {
  bool ok = false;
  const int f = value.toInt(&ok);
  if (!ok) return value;
  QString s = QString::asprintf("%3.2f", f / 100.0);
  return s.replace(QLatin1Char('.'), QLocale().decimalPoint());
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
      if (TextPos::Pos(QByteArray("\t"), VALUE) == 0) return f + QStringLiteral(" MHz");
      return QStringLiteral("%1 MHz [ %2 ]").arg(f, v.Second);
    }
    case rtFreqRange: {
      const TRuleValueParts v = SplitRuleValue(this);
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
  auto g = std::make_unique<TGroup>();
  g->ID = ID;
  g->Name = Name;
  g->DTCR = DTCR;
  g->DTMOD = DTMOD;
  g->FGroupRules.reserve(FGroupRules.size());
  for (const auto& r : FGroupRules) g->FGroupRules.push_back(r->Clone());
  return g;
}

void TGroup::Clear() { FGroupRules.clear(); }

TGroupRule* TGroup::AddGroupRule(int32_t AID) {
  for (const auto& r : FGroupRules)
    if (r->ID == AID) return r.get();
  FGroupRules.push_back(std::make_unique<TGroupRule>());
  FGroupRules.back()->ID = AID;
  return FGroupRules.back().get();
}

bool TGroup::RegisterRule(std::unique_ptr<TGroupRule>& ARule) {
  if (!ARule) return false;
  for (const auto& r : FGroupRules)
    if (r->ID == ARule->ID) return false;
  FGroupRules.push_back(std::move(ARule));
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
}

template <typename T>
T* TCustomManager<T>::Add(int32_t AID) {
  if (T* found = FindByDBID(AID)) return found;
  FItems.push_back(std::make_unique<T>());
  FItems.back()->ID = AID;
  return FItems.back().get();
}

template <typename T>
bool TCustomManager<T>::Register(std::unique_ptr<T>& AItem) {
  if (!AItem || FindByDBID(AItem->ID)) return false;
  FItems.push_back(std::move(AItem));
  return true;
}

template <typename T>
void TCustomManager<T>::Remove(const T* AItem) {
  auto it = std::find_if(FItems.begin(), FItems.end(),
                         [AItem](const std::unique_ptr<T>& p) { return p.get() == AItem; });
  if (AItem && it != FItems.end()) FItems.erase(it);
}

template <typename T>
T* TCustomManager<T>::FindByDBID(int32_t AID) const {
  for (const auto& p : FItems)
    if (p->ID == AID) return p.get();
  return nullptr;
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

TUser* TUserManager::FindUserByUID(const QString& AUID) const {
  for (const auto& u : FItems)
    if (u->UID == AUID) return u.get();
  return nullptr;
}

TRule* TRuleManager::FindRuleByDBID(int32_t AID) const {
  if (AID < 0) return nullptr;
  return FindByDBID(AID);
}

std::vector<TRule*> TRuleManager::FindRule(int32_t AUID, int32_t AGID) const {
  std::vector<TRule*> out;
  for (const auto& r : FItems)
    if (r->UID == AUID && r->GID == AGID) out.push_back(r.get());
  return out;
}

std::vector<TRule*> TRuleManager::FindRule(int32_t AUID, int32_t AGID, TRuleType AType) const {
  std::vector<TRule*> out;
  for (const auto& r : FItems)
    if (r->UID == AUID && r->GID == AGID && r->RTYPE == AType) out.push_back(r.get());
  return out;
}

std::vector<TRule*> TRuleManager::FindRuleByGID(int32_t AGID) const {
  std::vector<TRule*> out;
  for (const auto& r : FItems)
    if (r->GID == AGID) out.push_back(r.get());
  return out;
}

std::vector<TGroupRule*> TGroupManager::FindGroupRuleByDID(int32_t ADID) const {
  std::vector<TGroupRule*> out;
  for (const auto& g : FItems)
    if (TGroupRule* r = g->FindRuleByDID(ADID)) out.push_back(r);
  return out;
}

std::vector<TGroupRule*> TGroupManager::FindGroupRuleByGID(int32_t AGID) const {
  std::vector<TGroupRule*> out;
  for (const auto& g : FItems)
    if (g->ID == AGID)
      for (int i = 0; i < g->Count(); ++i) out.push_back(g->GetGroupRule(i));
  return out;
}
