/*
 * Runs a worker thread that fetches pending messages through callbacks, decides for each one who
 * is to be notified, and writes back its new status. Load builds a private copy of users, rules,
 * devices and groups and swaps it in under FCS, which Handle also holds while it decides. Every
 * callback is read under FEventLock and runs on the main thread through MainThread::Invoke.
 * Execute loops on Step, which returns how long to sleep; Wake, WakeUp, SetActive and Reset cut
 * that sleep short through a condition variable. FResets counts resets, so that a msNoService
 * written just after a reset can be turned back to msNew.
 */
#include "delivery/Messenger.h"

#include <QSet>
#include <QtGlobal>
#include <exception>
#include <limits>

#include "delivery/model/TextPos.h"
#include "server/util/Clock.h"
#include "server/util/MainThread.h"

namespace {

// A whole number as the receivers and the directory write it: an optional
// sign and decimal digits, within 32 bits. Anything else (a decimal comma, a
// stray letter, an empty text) is no number at all, never a guessed one.
std::optional<int32_t> WholeNumber(const QString& AText, bool ASigned = true) {
  qsizetype i = 0;
  bool negative = false;
  if (ASigned && i < AText.size() && (AText[i] == u'+' || AText[i] == u'-')) {
    negative = AText[i] == u'-';
    ++i;
  }
  // A text that is only a sign is rejected like an empty one. With ASigned false any sign is a
  // non-digit and is rejected.
  if (i == AText.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < AText.size(); ++i) {
    const char16_t c = AText[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    v = v * 10 + (c - u'0');
    // Accumulates in 64 bits and stops once the value passes INT32_MAX + 1, so a long run of
    // digits cannot overflow. The + 1 lets "-2147483648" through; "2147483648" fails the range
    // check below once the sign is applied. Leading zeros are accepted, e.g. "007" gives 7.
    if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
    return std::nullopt;
  return static_cast<int32_t>(v);
}

// Reads only the first part of the rule value as split by SplitRuleValue; nullopt marks the rule
// unreadable for FindRecipients.
std::optional<int32_t> RuleFrequency(const TRule& ARule) {
  return WholeNumber(SplitRuleValue(&ARule).First);
}

// Must be called from inside a catch handler. The bare throw rethrows the exception being handled
// to get its text; with no active exception it would call std::terminate.
QString ErrorText(const char* AStep, const TCustomMessage* AMsg) {
  QString what;
  try {
    throw;
  } catch (const std::exception& e) {
    what = QString::fromLocal8Bit(e.what());
  } catch (...) {
    what = QStringLiteral("unknown error");
  }
  QString s = QStringLiteral("Messenger: %1 failed").arg(QLatin1String(AStep));
  if (AMsg) s += QStringLiteral(", Msg ID:%1").arg(AMsg->ID);
  return s + QStringLiteral(": ") + what;
}

}  // namespace

// Starts with an empty directory, so FDir is never null, even before the first Load.
TMessenger::TMessenger() : FDir(std::make_unique<TDirectory>()) { SetThreadName("Messenger"); }

TMessenger::~TMessenger() { Stop(); }

template <typename F>
F TMessenger::Event(const F& AEvent) const {
  std::lock_guard<std::mutex> g(FEventLock);
  return AEvent;
}

void TMessenger::SetOnMessageSend(TOnMessageSendEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnMessageSend = std::move(AEvent);
}
void TMessenger::SetOnStatus(TOnMessengerStatusEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnStatus = std::move(AEvent);
}
void TMessenger::SetOnGetMessages(TOnGetMessagesEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnGetMessages = std::move(AEvent);
}
void TMessenger::SetOnAlterMessage(TOnAlterMessageEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnAlterMessage = std::move(AEvent);
}
void TMessenger::SetOnResetStatus(TOnResetStatusEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnResetStatus = std::move(AEvent);
}
void TMessenger::SetOnError(TOnMessengerErrorEvent AEvent) {
  std::lock_guard<std::mutex> g(FEventLock);
  FOnError = std::move(AEvent);
}

// ---- directory and control (main thread)

void TMessenger::Load(const TUserManager& AU, const TRuleManager& AR, const TGroupManager& AG,
                      const TDevManager& AD) {
  // The copy and its indexes are made before the lock is taken, so the
  // messenger thread is held up only for the swap.
  auto dir = std::make_unique<TDirectory>();
  // Every object is taken through Clone, so the messenger thread decides only on its own copies.
  // The indexes are built once everything is registered.
  for (int i = 0; i < AU.Count(); ++i) {
    auto u = AU.GetUser(i)->Clone();
    dir->Users.RegisterUser(u);
  }
  for (int i = 0; i < AR.Count(); ++i) {
    auto r = AR.GetRule(i)->Clone();
    dir->Rules.RegisterRule(r);
  }
  for (int i = 0; i < AD.Count(); ++i) {
    auto d = AD.GetDevice(i)->Clone();
    dir->Devices.RegisterDevice(d);
  }
  for (int i = 0; i < AG.Count(); ++i) {
    auto g = AG.GetGroup(i)->Clone();
    dir->Groups.RegisterGroup(g);
  }
  dir->Users.Index();
  dir->Rules.Index();
  dir->Devices.Index();
  dir->Groups.Index();
  {
    std::lock_guard<std::mutex> g(FCS);
    FDir.swap(dir);
  }
  dir.reset();  // the old copy goes outside the lock
  // Messages held back for lack of service get another chance, since the new directory may hold
  // the device or user they needed.
  Reset();
}

// On the main thread it raises FResets and passes msNoService and msNew to OnResetStatus. Wake
// then forces a query, so released messages are fetched without waiting for the interval.
void TMessenger::Reset() {
  const auto onReset = Event(FOnResetStatus);
  try {
    MainThread::Invoke([&] {
      ++FResets;
      if (onReset) onReset(msNoService, msNew);
    });
  } catch (...) {
    ReportError(ErrorText("reset of held-back messages", nullptr));
  }
  Wake();
}

// Wake also sets FQueryWanted, so the next Step queries even within QueryInterval; WakeUp and
// SetActive only end the wait.
void TMessenger::Wake() { Signal(true); }

void TMessenger::SetActive(bool AValue) {
  FActive.store(AValue);
  Signal(false);
}

// FSignalled is set under FWakeLock, so a signal sent while the thread is busy is not lost: the
// wait predicate sees it and returns at once.
void TMessenger::Signal(bool AAllowQuery) {
  if (AAllowQuery) FQueryWanted.store(true);
  {
    std::lock_guard<std::mutex> g(FWakeLock);
    FSignalled = true;
  }
  FWakeCond.notify_all();
}

void TMessenger::WakeUp() { Signal(false); }

// A negative AMs waits without limit. FSignalled is cleared on every return, so several signals
// sent during one Step lead to a single extra pass.
void TMessenger::WaitForSignal(int64_t AMs) {
  std::unique_lock<std::mutex> g(FWakeLock);
  auto signalled = [this] { return FSignalled || Terminated(); };
  if (AMs < 0)
    FWakeCond.wait(g, signalled);
  else
    FWakeCond.wait_for(g, std::chrono::milliseconds(AMs), signalled);
  FSignalled = false;
}

// ---- the cycle (messenger thread)

void TMessenger::Execute() {
  while (!Terminated()) {
    // 0 means go round again at once: a message was handled or a query is due.
    const int64_t wait = Step();
    if (Terminated()) break;
    if (wait != 0) WaitForSignal(wait);
  }
}

// Inactive: returns -1 and sleeps until a signal. Otherwise it handles one message per Step and
// returns 0, so the queue drains without waits. With nothing to do it sleeps until the next query
// is due. Both idle paths force the status report.
int64_t TMessenger::Step() {
  if (!Active()) {
    ReportStatus(true);
    return -1;
  }
  ReportStatus(false);
  std::unique_ptr<TCustomMessage> msg = GetMessage();
  if (!msg) {
    ReportStatus(true);
    return UntilQueryDue(GetTickMs());
  }
  Handle(*msg);
  return 0;
}

bool TMessenger::QueryDue(uint64_t ANow) const {
  // The first call always queries; after that a query is due when one is wanted or when more than
  // QueryInterval ms have passed since the last fetch.
  if (!FQueried) return true;
  return FQueryWanted.load() || ANow - FLastMessageGet > QueryInterval;
}

int64_t TMessenger::UntilQueryDue(uint64_t ANow) const {
  if (QueryDue(ANow)) return 0;
  // The + 1 matches the strict comparison in QueryDue. E.g. with an interval of 60000 ms and 10000
  // ms since the last fetch, this gives 50001.
  return static_cast<int64_t>(QueryInterval + 1 - (ANow - FLastMessageGet));
}

std::unique_ptr<TCustomMessage> TMessenger::GetMessage() {
  if (FMessages.empty()) {
    const uint64_t now = GetTickMs();
    if (!QueryDue(now)) return nullptr;
    // The query is marked done before the callback runs, so a Wake during the fetch sets
    // FQueryWanted again and brings a fresh query. A fetch that throws still counts as a query.
    FQueried = true;
    FLastMessageGet = now;
    FQueryWanted.store(false);
    TMessageList fetched;
    if (auto onGet = Event(FOnGetMessages)) {
      try {
        MainThread::Invoke([&] { onGet(fetched); });
      } catch (...) {
        ReportError(ErrorText("fetch of new messages", nullptr));
      }
    }
    // Null entries are dropped. FQueueCount mirrors the queue size for readers on other threads.
    for (auto& m : fetched)
      if (m) FMessages.push_back(std::move(m));
    FQueueCount.store(static_cast<int>(FMessages.size()));
  }
  if (FMessages.empty()) return nullptr;
  std::unique_ptr<TCustomMessage> msg = std::move(FMessages.front());
  FMessages.pop_front();
  FQueueCount.store(static_cast<int>(FMessages.size()));
  return msg;
}

void TMessenger::Handle(TCustomMessage& AMsg) {
  std::vector<TUser> users;
  std::optional<TDev> device;
  bool alter = false;
  {
    std::lock_guard<std::mutex> g(FCS);
    std::vector<const TUser*> found;
    const TDev* dev = FindSenderDevice(AMsg);
    if (dev) {
      const std::optional<int32_t> freq = ReadFrequency(AMsg);
      // Zero or a negative frequency counts as unknown, the same as a missing one.
      if (!freq || *freq <= 0) {
        AMsg.Status = msUnknownFreq;
        alter = true;
      } else {
        bool ruleUnreadable = false;
        FindRecipients(*dev, *freq, AMsg.MType(), found, ruleUnreadable);
        if (found.empty()) {
          // A frequency rule that cannot be read may be the one that was
          // meant: say so rather than that nobody is entitled.
          AMsg.Status = ruleUnreadable ? msUnknownFreq : msNoRecipients;
          alter = true;
        }
      }
    } else {
      // MatchRequest may add the sender to found even when it returns no device, hence the clear
      // below.
      dev = MatchRequest(AMsg, found);
      if (dev) {
        AMsg.SetMType(mtSMSRequest);
      } else {
        found.clear();
        AMsg.Status = msUnknownSender;
        alter = true;
      }
    }
    // Copies: the notification step runs after the lock is released, and a
    // Load may replace the directory meanwhile.
    users.reserve(found.size());
    for (const TUser* u : found) users.push_back(*u);
    if (dev) device = *dev;
  }
  try {
    // Unknown frequency, no recipients and unknown sender are written before the notification
    // step, which still runs after them.
    if (alter) AlterMessage(AMsg);
  } catch (...) {
    // Still msNew in the store: a later query brings it back, so it is
    // judged again rather than lost.
    ReportError(ErrorText("status write", &AMsg));
    return;
  }
  auto onSend = Event(FOnMessageSend);
  if (!onSend) return;
  TAMessageStatus newStatus = AMsg.Status;
  uint64_t resetsAtDecision = 0;
  try {
    MainThread::Invoke([&] {
      // Read on the main thread, where resets also run, so AlterMessage can tell whether a reset
      // came in between.
      resetsAtDecision = FResets.load();
      onSend(users, device ? &*device : nullptr, AMsg, newStatus);
    });
  } catch (...) {
    ReportError(ErrorText("notification step", &AMsg));
    // What was queued before the failure is unknown. Held back as msNoService
    // it is tried again at the next reset, not at every query.
    if (AMsg.Status != msNew) return;
    newStatus = msNoService;
  }
  // No write when the callback left the status as it was.
  if (newStatus == AMsg.Status) return;
  AMsg.Status = newStatus;
  try {
    AlterMessage(AMsg, resetsAtDecision);
  } catch (...) {
    ReportError(ErrorText("status write", &AMsg));
  }
}

void TMessenger::AlterMessage(TCustomMessage& AMsg, std::optional<uint64_t> AResetsAtDecision) {
  const auto onAlter = Event(FOnAlterMessage);
  // With no callback nothing is written. AResetsAtDecision is set only for the write after a
  // notification, so the check below applies only there.
  if (!onAlter) return;
  MainThread::Invoke([&] {
    // A reset that came between the decision and this write found nothing
    // to release, yet the service the message lacked may be the one it
    // announced (a modem just initialised). Held back now, the message would
    // wait for the next reset; left msNew, the query that reset asked for
    // decides it again. Resets and this check both run on the main thread.
    if (AMsg.Status == msNoService && AResetsAtDecision && *AResetsAtDecision != FResets.load()) {
      AMsg.Status = msNew;
      return;
    }
    onAlter(AMsg);
  });
}

void TMessenger::ReportStatus(bool AForce) {
  const TStatusShown now{Active(), MessageQueueCount()};
  // An unchanged status is never reported twice. A changed one is reported at most once per
  // StatusPeriod unless AForce, so the state Step settles in is shown even within the period.
  if (FStatusShown && now == FLastStatus) return;
  const uint64_t tick = GetTickMs();
  if (FStatusShown && !AForce && tick - FLastStatusTick < StatusPeriod) return;
  FStatusShown = true;
  FLastStatus = now;
  FLastStatusTick = tick;
  if (auto onStatus = Event(FOnStatus)) {
    try {
      MainThread::Invoke([&] { onStatus(*this); });
    } catch (...) {
      ReportError(ErrorText("status display", nullptr));
    }
  }
}

void TMessenger::ReportError(const QString& AText) {
  auto onError = Event(FOnError);
  // With no callback, or one that throws, the text goes to qWarning; a failure while reporting is
  // not reported again.
  if (!onError) {
    qWarning("%s", qUtf8Printable(AText));
    return;
  }
  try {
    MainThread::Invoke([&] { onError(AText); });
  } catch (...) {
    qWarning("%s", qUtf8Printable(AText));
  }
}

// ---- decisions (FCS held)

const TDev* TMessenger::FindSenderDevice(const TCustomMessage& AMsg) const {
  // An SMS sender is matched by the device's GSM number and an email sender by its serial; other
  // types have no sender device.
  switch (AMsg.MType()) {
    case mtSMS:
      return FDir->Devices.FindDeviceByGSM(AMsg.Sender());
    case mtEmail:
      return FDir->Devices.FindDeviceBySerial(AMsg.Sender());
    default:
      return nullptr;
  }
}

std::optional<int32_t> TMessenger::ReadFrequency(const TCustomMessage& AMsg) const {
  QString marker;
  if (AMsg.MType() == mtSMS)
    marker = QStringLiteral("FREQ:");
  else if (AMsg.MType() == mtEmail)
    marker = QStringLiteral("FREQUENCY:");
  else
    return std::nullopt;
  const QString& text = AMsg.Content();
  const qsizetype a = TextPos::Pos(marker, text, Qt::CaseInsensitive);
  const qsizetype b = TextPos::Pos(QStringLiteral("MHZ"), text, Qt::CaseInsensitive);
  // Positions are one-based and 0 means not found. E.g. "FREQ: 101.5 MHZ": a = 1, from = 6, b =
  // 13, so 7 characters " 101.5 " are copied, trimmed, and with the dot removed give 1015.
  if (a == 0 || b == 0) return std::nullopt;
  const qsizetype from = a + marker.size();
  QString f = TextPos::Trim(TextPos::Copy(text, from, b - from));
  f.remove(QLatin1Char('.'));
  return WholeNumber(f);
}

void TMessenger::FindRecipients(const TDev& ADev, int32_t AFreq, TAMessageType AType,
                                std::vector<const TUser*>& AUsers, bool& ARuleUnreadable) const {
  // Path: groups holding the device, then grants of the alarm type in those groups, then that
  // user's frequency rules for the same group. The first matching rule admits the user once, in
  // order of first appearance. A user who matched nowhere in one group is still checked in the
  // next.
  AUsers.clear();
  ARuleUnreadable = false;
  const TRuleType wanted = AType == mtSMS ? rtAlarmGSM : rtAlarmEmail;
  std::vector<int32_t> ids;  // in order of first appearance
  QSet<int32_t> seen;
  for (const TGroupRule* link : FDir->Groups.FindGroupRuleByDID(ADev.ID)) {
    for (const TRule* grant : FDir->Rules.FindRuleByGID(link->GID)) {
      if (grant->RTYPE != wanted || seen.contains(grant->UID)) continue;
      for (const TRule* rule : FDir->Rules.FindRule(grant->UID, grant->GID, rtFreq)) {
        const std::optional<int32_t> f = RuleFrequency(*rule);
        if (!f) {
          // Later rules of the same user are still tried, so one readable match still admits the
          // user.
          ARuleUnreadable = true;
          continue;
        }
        if (*f == AFreq) {
          seen.insert(grant->UID);
          ids.push_back(grant->UID);
          break;
        }
      }
    }
  }
  // Users missing from the directory are skipped without a mark.
  for (int32_t id : ids)
    if (const TUser* u = FDir->Users.FindUserByDBID(id)) AUsers.push_back(u);
}

const TDev* TMessenger::MatchRequest(TCustomMessage& AMsg,
                                     std::vector<const TUser*>& AUsers) const {
  // The sender must be a known user, and only an SMS can be a request.
  AUsers.clear();
  const TUser* user = FDir->Users.FindUserByGSM(AMsg.Sender());
  if (!user) return nullptr;
  AUsers.push_back(user);
  if (AMsg.MType() != mtSMS) return nullptr;

  const QString& text = AMsg.Content();
  qsizetype k = TextPos::Pos(QStringLiteral("LISTEN "), text, Qt::CaseInsensitive);
  if (k == 0) k = TextPos::Pos(QStringLiteral("STATUS "), text, Qt::CaseInsensitive);
  if (k == 0) return nullptr;
  // k is the keyword's start; both keywords have six letters, and k + 7 skips the keyword and its
  // space.
  const QString keyword = TextPos::Copy(text, k, 6).toUpper();

  // "<keyword> <whole>.<fraction> <group>", the fraction of one or two digits.
  const QString rest = TextPos::Copy(text, k + 7);
  const qsizetype space = TextPos::Pos(QStringLiteral(" "), rest);
  if (space == 0) return nullptr;
  QString token = TextPos::Copy(rest, 1, space - 1);
  token.replace(QLatin1Char(','), QLatin1Char('.'));
  const qsizetype dot = TextPos::Pos(QStringLiteral("."), token);
  if (dot == 0) return nullptr;
  const QString whole = TextPos::Copy(token, 1, dot - 1);
  QString fraction = TextPos::Copy(token, dot + 1);
  // E.g. "LISTEN 101,5 North": rest = "101,5 North", token "101.5", whole "101", fraction "5"
  // padded to "50", value 10150, group "North". The range allows 8700 to 10800 hundredths.
  if (whole.size() < 2 || whole.size() > 3 || fraction.size() > 2) return nullptr;
  if (fraction.size() == 1) fraction += QLatin1Char('0');
  const std::optional<int32_t> w = WholeNumber(whole, false);
  const std::optional<int32_t> f = WholeNumber(fraction, false);
  if (!w || !f) return nullptr;
  const int32_t value = *w * 100 + *f;
  if (value < 8700 || value > 10800) return nullptr;

  const TGroup* group = FDir->Groups.FindGroupByName(TextPos::Trim(TextPos::Copy(rest, space + 1)));
  if (!group) return nullptr;
  // Exactly one alarm-GSM grant is required for this user and group; none or more rejects the
  // request.
  if (FDir->Rules.FindRule(user->ID, group->ID, rtAlarmGSM).size() != 1) return nullptr;
  bool allowed = false;
  for (const TRule* rule : FDir->Rules.FindRule(user->ID, group->ID, rtFreq))
    if (RuleFrequency(*rule) == value) {
      allowed = true;
      break;
    }
  if (!allowed) return nullptr;

  const TDev* target = nullptr;
  // The first device of the group, in group order, that has a GSM number.
  for (int i = 0; i < group->Count() && !target; ++i) {
    const TDev* d = FDir->Devices.FindDeviceByDBID(group->GetGroupRule(i)->DID);
    if (d && !d->GSM.isEmpty()) target = d;
  }
  if (!target) return nullptr;
  // The content is rewritten as keyword, FrequencyText(value) and the sender's number, separated
  // by single spaces.
  AMsg.SetContent(QStringLiteral("%1 %2 %3").arg(keyword, FrequencyText(value), AMsg.Sender()));
  return target;
}
