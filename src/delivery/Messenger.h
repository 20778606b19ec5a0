#pragma once
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "delivery/model/Directory.h"
#include "delivery/model/Message.h"
#include "server/util/Thread.h"
#include "store/CustomDataBaseModule.h"

class TMessenger;

// Every event runs on the main thread while the messenger waits for it.
// The notification step: AUsers and ADevice (nullptr when no device was found)
// are the messenger's copies for this call, valid whatever a Load does
// meanwhile; AMsgStatus comes in as the message's status and goes out as the
// status to store.
using TOnMessageSendEvent =
    std::function<void(const std::vector<TUser>& AUsers, const TDev* ADevice, TCustomMessage& AMsg,
                       TAMessageStatus& AMsgStatus)>;
// Appends every stored message waiting with status msNew (the store's GetMessages).
using TOnGetMessagesEvent = std::function<void(TMessageList& AMessages)>;
// Stores the message's status by its row number.
using TOnAlterMessageEvent = std::function<void(TCustomMessage& AMsg)>;
// Changes the status of every stored message with status AOld to ANew.
using TOnResetStatusEvent = std::function<void(TAMessageStatus AOld, TAMessageStatus ANew)>;
// Reads Active and MessageQueueCount for the services display.
using TOnMessengerStatusEvent = std::function<void(TMessenger& ASender)>;
// An event handler failed (for instance the store refused a write); the text
// says which step. The message concerned stays as stored and is tried again.
using TOnMessengerErrorEvent = std::function<void(const QString& AText)>;

// The messenger thread: takes the stored msNew messages one at a time, finds
// the reporting device and the alarm frequency, picks the entitled users from
// its own copy of the directory (or examines an SMS from a user as a request),
// hands the result to the notification step and stores the outcome.
//
// It waits in one place. The store is asked only while the queue is empty: at
// once after Wake() (called by intake after it stored a message, and by
// Reset), otherwise at most every QueryInterval ms; a backlog drains without
// a pause, and an idle or inactive messenger sleeps until woken. Queries are
// thus bounded by the wakes (one per stored message) and the interval.
class TMessenger : private TThread {
public:
  // The minimum spacing of store queries that were not asked for by Wake().
  static constexpr uint64_t QueryInterval = 5000;
  // The status event fires when Active or the queue count changed, at most
  // this often while a backlog drains, and always before the messenger idles.
  static constexpr uint64_t StatusPeriod = 250;

  TMessenger();
  // Stops the thread (serving its hand-overs when called on the main thread).
  ~TMessenger() override;

  // Begins the thread. Set the events first.
  using TThread::Start;
  // Ends the thread and waits for it; safe on the main thread.
  using TThread::Stop;

  // Replaces the messenger's directory with copies of the given lists, then
  // calls Reset. Main thread.
  void Load(const TUserManager& AU, const TRuleManager& AR, const TGroupManager& AG,
            const TDevManager& AD);
  // Sets messages held back as msNoService to msNew (through OnResetStatus)
  // and wakes the messenger to fetch them.
  void Reset();
  // A message was stored: the next store query may run at once.
  void Wake();

  bool Active() const { return FActive.load(); }
  void SetActive(bool AValue);
  int MessageQueueCount() const { return FQueueCount.load(); }

  void SetOnMessageSend(TOnMessageSendEvent AEvent);
  void SetOnStatus(TOnMessengerStatusEvent AEvent);
  void SetOnGetMessages(TOnGetMessagesEvent AEvent);
  void SetOnAlterMessage(TOnAlterMessageEvent AEvent);
  void SetOnResetStatus(TOnResetStatusEvent AEvent);
  void SetOnError(TOnMessengerErrorEvent AEvent);

  // One turn of the cycle on the calling thread: the status event, then (when
  // active) one message fetched and handled. Returns how many ms may pass
  // before the next turn is due: 0 at once, negative until woken. The thread
  // runs it in its loop; without Start it lets a caller drive the cycle.
  int64_t Step();

protected:
  void Execute() override;
  void WakeUp() override;

private:
  struct TDirectory {
    TUserManager Users;
    TRuleManager Rules;
    TDevManager Devices;
    TGroupManager Groups;
  };
  struct TStatusShown {
    bool Active = false;
    int Count = 0;
    bool operator==(const TStatusShown&) const = default;
  };

  std::unique_ptr<TCustomMessage> GetMessage();
  bool QueryDue(uint64_t ANow) const;
  int64_t UntilQueryDue(uint64_t ANow) const;
  void Handle(TCustomMessage& AMsg);
  // AResetsAtDecision: FResets when the notification step decided; a message
  // held back (msNoService) is not stored so when a reset came since.
  void AlterMessage(TCustomMessage& AMsg, std::optional<uint64_t> AResetsAtDecision = {});
  void ReportStatus(bool AForce);
  void ReportError(const QString& AText);
  void Signal(bool AAllowQuery);
  void WaitForSignal(int64_t AMs);
  template <typename F>
  F Event(const F& AEvent) const;

  // The decision steps; FCS held.
  const TDev* FindSenderDevice(const TCustomMessage& AMsg) const;
  std::optional<int32_t> ReadFrequency(const TCustomMessage& AMsg) const;
  // ARuleUnreadable: a frequency rule that was consulted is not a whole number.
  void FindRecipients(const TDev& ADev, int32_t AFreq, TAMessageType AType,
                      std::vector<const TUser*>& AUsers, bool& ARuleUnreadable) const;
  const TDev* MatchRequest(TCustomMessage& AMsg, std::vector<const TUser*>& AUsers) const;

  // Guards FDir: Load swaps it on the main thread, the decisions read it on
  // the messenger thread. Never held while waiting for the main thread.
  mutable std::mutex FCS;
  std::unique_ptr<TDirectory> FDir;

  std::atomic<bool> FActive{false};
  std::atomic<int> FQueueCount{0};
  // Messenger thread (or the caller of Step) only.
  std::deque<std::unique_ptr<TCustomMessage>> FMessages;
  bool FQueried = false;
  uint64_t FLastMessageGet = 0;
  bool FStatusShown = false;
  TStatusShown FLastStatus;
  uint64_t FLastStatusTick = 0;

  // Wake-ups of the loop.
  std::mutex FWakeLock;
  std::condition_variable FWakeCond;
  bool FSignalled = false;
  std::atomic<bool> FQueryWanted{false};
  // Resets so far; counted on the main thread, where the resets run.
  std::atomic<uint64_t> FResets{0};

  mutable std::mutex FEventLock;
  TOnMessageSendEvent FOnMessageSend;
  TOnMessengerStatusEvent FOnStatus;
  TOnGetMessagesEvent FOnGetMessages;
  TOnAlterMessageEvent FOnAlterMessage;
  TOnResetStatusEvent FOnResetStatus;
  TOnMessengerErrorEvent FOnError;
};
