#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/util/DateTime.h"

// The directory as fetched from the authentication server: users, receivers
// (devices), groups of devices and the rules that grant a user rights within a
// group. Two copies live at run time: the main window's and the messenger's
// clones. Wherever several items would match a look-up, the first in list
// order counts.
//
// Look-ups are indexed. The ID index follows every change made through the
// managers' own calls. The indexes on other fields (text UID, GSM, serial,
// group name, a rule's user/group/type, a link's device) are rebuilt at the
// first look-up after any Add, Register, Remove or Clear of the list or of
// one of its groups' links: fill in an item's fields after getting it from
// Add (or before Register), as a loader does, not through a pointer kept from
// an earlier look-up; and never change the ID of an item already in a list.

// Stored in TRule::RTYPE as one byte; do not reorder.
enum TRuleType : uint8_t {
  rtFreq = 0,
  rtFreqRange = 1,
  rtBandScan = 2,
  rtListen = 3,
  rtRDS = 4,
  rtAlarmGSM = 5,
  rtAlarmEmail = 6,
  rtAccessLoggers = 7
};

// A frequency in units of 10 kHz shown in MHz: "%3.2f" of AFreq / 100 with the
// locale's decimal separator (9850 gives "98.50" in the C locale).
QString FrequencyText(int32_t AFreq);

extern const char* const ARuleTypeNames[8];
// Display name of a rule type; empty for a value outside the table.
QString RuleTypeText(int type);

class TUser {
public:
  std::unique_ptr<TUser> Clone() const;
  // A field as display text; an index not listed gives an empty string.
  QString GetParam(int Index) const;

  int32_t ID = 0;
  QString UID;  // what the delivery history and statistics record
  QString Name;
  QString Info;
  QString GSM;
  QString Email;
  TDateTime DTEXPIRE = 0;
  TDateTime DTLASTCON = 0;
  TDateTime DTCR = 0;
  TDateTime DTMOD = 0;
};

class TDev {
public:
  std::unique_ptr<TDev> Clone() const;
  QString GetParam(int Index) const;

  int32_t ID = 0;
  QString IP;
  int32_t DPORT = 0;
  int32_t SPORT = 0;
  QString Name;
  QString SERIAL;  // the sender line of the receiver's alarm e-mails
  QString PASSWORD;
  QString GSM;  // the originator of the receiver's alarm SMS
  QString FTPU;
  QString FTPP;
  TDateTime DTCR = 0;
  TDateTime DTMOD = 0;
};

class TRule {
public:
  std::unique_ptr<TRule> Clone() const;
  QString GetParam(int Index) const;
  // The value in display form: " 98.50 MHz", " 98.50 MHz [ note ]",
  // " 87.50 - 108.00 MHz"; empty for the other types.
  QString ValueFmt() const;

  int32_t ID = 0;
  int32_t UID = 0;  // the owning user's ID, not the user's text UID
  int32_t GID = 0;
  QByteArray VALUE;  // code-page text; frequencies in units of 10 kHz
  TRuleType RTYPE = rtFreq;
  TDateTime DTCR = 0;
  TDateTime DTMOD = 0;
};

// The two parts of a rule value: for rtFreq the frequency and the note after
// the first TAB, for rtFreqRange the bounds around the first "-".
struct TRuleValueParts {
  QString First;
  QString Second;
};
// Without the separator the whole value is the first part; other rule types,
// and no rule at all, give two empty parts.
TRuleValueParts SplitRuleValue(const TRule* ARule);

// One link of a group to a device.
class TGroupRule {
public:
  std::unique_ptr<TGroupRule> Clone() const;

  int32_t ID = 0;
  int32_t GID = 0;
  int32_t DID = 0;
  TDateTime DTCR = 0;
  TDateTime DTMOD = 0;
};

template <typename T>
class TCustomManager;

class TGroup {
public:
  TGroup() = default;
  TGroup(const TGroup&) = delete;
  TGroup& operator=(const TGroup&) = delete;

  // Copies ID, Name, the dates and a clone of every link in order; X and Y
  // are left at 0 (drawing positions, of no use to the copy).
  std::unique_ptr<TGroup> Clone() const;

  void Clear();
  // The link with that ID, created empty and appended when there is none.
  TGroupRule* AddGroupRule(int32_t AID);
  // Appends and takes the link unless one with the same ID is present; on
  // false the caller keeps ARule.
  bool RegisterRule(std::unique_ptr<TGroupRule>& ARule);
  // Appends a link whose ID the caller knows to be new in this group.
  TGroupRule* AppendNew(std::unique_ptr<TGroupRule> ARule) {
    FGroupRules.push_back(std::move(ARule));
    return FGroupRules.back().get();
  }
  // None for a negative ID.
  TGroupRule* FindRuleByDBID(int32_t AID) const;
  // The first link to the device; none for a negative device ID.
  TGroupRule* FindRuleByDID(int32_t ADID) const;
  TGroupRule* GetGroupRule(int Index) const;
  int Count() const { return static_cast<int>(FGroupRules.size()); }

  int32_t ID = 0;
  QString Name;
  int32_t X = 0;
  int32_t Y = 0;
  TDateTime DTCR = 0;
  TDateTime DTMOD = 0;

private:
  friend class TCustomManager<TGroup>;
  void Changed() {
    if (FOwnerGeneration) ++*FOwnerGeneration;
  }
  std::vector<std::unique_ptr<TGroupRule>> FGroupRules;
  // The owning manager's change counter, so that link changes renew its index.
  uint64_t* FOwnerGeneration = nullptr;
};

// An ordered list that owns its items and keeps them in the order added.
// Look-ups return the item, or nullptr for none; lists returned by the
// queries of the derived managers point into the manager and own nothing.
template <typename T>
class TCustomManager {
public:
  TCustomManager(const TCustomManager&) = delete;
  TCustomManager& operator=(const TCustomManager&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear();
  // Exchanges the items of two lists (a whole directory is built aside and
  // then put in place at once).
  void Swap(TCustomManager& AOther) noexcept { FItems.swap(AOther.FItems); }
  // Appends an item whose ID the caller knows to be new (a loader that keeps
  // its own index of a large directory); Add and Register check by scanning.
  T* AppendNew(std::unique_ptr<T> AItem) {
    FItems.push_back(std::move(AItem));
    return FItems.back().get();
  }

protected:
  TCustomManager() = default;
  ~TCustomManager() = default;

  T* Add(int32_t AID);
  bool Register(std::unique_ptr<T>& AItem);
  void Remove(const T* AItem);
  T* FindByDBID(int32_t AID) const;
  T* Get(int Index) const;

  // True when the derived manager's field indexes must be rebuilt; marks them
  // current.
  bool IndexStale() const {
    if (FIndexedAt == FGeneration) return false;
    FIndexedAt = FGeneration;
    return true;
  }

  std::vector<std::unique_ptr<T>> FItems;
  QHash<int32_t, T*> FByID;  // IDs are unique within a list
  // Moved on by every change of the list (and of a group's links).
  uint64_t FGeneration = 0;

private:
  void Adopt(T& AItem);
  mutable uint64_t FIndexedAt = ~uint64_t(0);
};

extern template class TCustomManager<TUser>;
extern template class TCustomManager<TDev>;
extern template class TCustomManager<TRule>;
extern template class TCustomManager<TGroup>;

// Add: the item with that ID, or a new empty one appended with it.
// Register: appends and takes the item unless one with the same ID is already
// present; on false the caller keeps (and frees) it.
// Remove: takes the item out of the list and frees it, if it is there.
class TUserManager : public TCustomManager<TUser> {
public:
  TUserManager() = default;
  TUser* AddUser(int32_t AID) { return Add(AID); }
  bool RegisterUser(std::unique_ptr<TUser>& AUser) { return Register(AUser); }
  void RemoveUser(const TUser* AUser) { Remove(AUser); }
  TUser* FindUserByDBID(int32_t AID) const { return FindByDBID(AID); }
  // Exact, case-sensitive comparison of the text UID.
  TUser* FindUserByUID(const QString& AUID) const;
  TUser* GetUser(int Index) const { return Get(Index); }
  // The first user with that mobile number (exact); none for an empty one.
  TUser* FindUserByGSM(const QString& AGSM) const;

  // Builds the field indexes now rather than at the next look-up.
  void Index() const;

private:
  mutable QHash<QString, TUser*> FByUID;
  mutable QHash<QString, TUser*> FByGSM;
};

class TDevManager : public TCustomManager<TDev> {
public:
  TDevManager() = default;
  TDev* AddDevice(int32_t AID) { return Add(AID); }
  bool RegisterDevice(std::unique_ptr<TDev>& ADev) { return Register(ADev); }
  void RemoveDevice(const TDev* ADev) { Remove(ADev); }
  TDev* FindDeviceByDBID(int32_t AID) const { return FindByDBID(AID); }
  TDev* GetDevice(int Index) const { return Get(Index); }
  // The first device with that GSM number or serial (exact); none for an
  // empty text, so a message without a sender line never finds a device that
  // lacks the field.
  TDev* FindDeviceByGSM(const QString& AGSM) const;
  TDev* FindDeviceBySerial(const QString& ASerial) const;

  // Builds the field indexes now rather than at the next look-up.
  void Index() const;

private:
  mutable QHash<QString, TDev*> FByGSM;
  mutable QHash<QString, TDev*> FBySerial;
};

class TRuleManager : public TCustomManager<TRule> {
public:
  TRuleManager() = default;
  TRule* AddRule(int32_t AID) { return Add(AID); }
  bool RegisterRule(std::unique_ptr<TRule>& ARule) { return Register(ARule); }
  void RemoveRule(const TRule* ARule) { Remove(ARule); }
  // None for a negative ID.
  TRule* FindRuleByDBID(int32_t AID) const;
  TRule* GetRule(int Index) const { return Get(Index); }
  // The rules of one user in one group (of one type), in list order.
  std::vector<TRule*> FindRule(int32_t AUID, int32_t AGID) const;
  std::vector<TRule*> FindRule(int32_t AUID, int32_t AGID, TRuleType AType) const;
  std::vector<TRule*> FindRuleByGID(int32_t AGID) const;

  // Builds the field indexes now rather than at the next look-up.
  void Index() const;

private:
  static uint64_t Key(int32_t AUID, int32_t AGID) {
    return (uint64_t(uint32_t(AUID)) << 32) | uint32_t(AGID);
  }
  mutable QHash<uint64_t, std::vector<TRule*>> FByUserGroup;
  mutable QHash<int32_t, std::vector<TRule*>> FByGroup;
};

class TGroupManager : public TCustomManager<TGroup> {
public:
  TGroupManager() = default;
  TGroup* AddGroup(int32_t AID) { return Add(AID); }
  bool RegisterGroup(std::unique_ptr<TGroup>& AGroup) { return Register(AGroup); }
  void RemoveGroup(const TGroup* AGroup) { Remove(AGroup); }
  TGroup* FindGroupByDBID(int32_t AID) const { return FindByDBID(AID); }
  TGroup* GetGroup(int Index) const { return Get(Index); }
  // For each group in order, its first link to the device.
  std::vector<TGroupRule*> FindGroupRuleByDID(int32_t ADID) const;
  // Every link of the groups with that ID.
  std::vector<TGroupRule*> FindGroupRuleByGID(int32_t AGID) const;
  // The first group whose name equals AName without regard to case.
  TGroup* FindGroupByName(const QString& AName) const;

  // Builds the field indexes now rather than at the next look-up.
  void Index() const;

private:
  mutable QHash<int32_t, std::vector<TGroupRule*>> FLinksByDID;
  mutable QHash<QString, TGroup*> FByName;  // upper-cased names
};
