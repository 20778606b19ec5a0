#pragma once
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "_conn/dev.h"

// One message of the mailbox.
struct TPop3MSG {
  int32_t num = 0;  // message number on the server (LIST)
  int32_t len = 0;  // size in octets (LIST)
  QString start;    // the status line of the RETR answer
  QString msg;      // the message lines, each followed by CR LF, transparency dots removed
};
using PPop3MSG = TPop3MSG*;

// What the client waits for.
enum Tpop3State {
  pop3Unknown,
  pop3Timeout,
  pop3Erroneous,
  pop3Hello,  // the greeting; also idle between sessions
  pop3USER,
  pop3PASS,
  pop3LIST,
  pop3LISTGET,
  pop3RETR,
  pop3RETRGET,
  pop3DELE,
  pop3QUIT
};

class TDevPop3;
// CanDelete comes in false; true schedules a DELE for the message.
using TPOP3NewMessageEvent = TEventHandler<TDevPop3*, PPop3MSG, bool&>;
using TPOP3NotifyEvent = TEventHandler<TDevPop3*>;

// POP3 mailbox client. A session (started by the owner with Connect) logs in
// with USER and PASS, lists the mailbox, retrieves up to SessionMessagesLimit
// messages in LIST order, hands each to OnNewMessage, deletes those the
// handler allowed, and quits. It ends in one of three ways: QUIT after the
// deletions, a plain close when there is nothing to delete, or a close after
// a negative answer (nothing deleted). The client has no timer: a silent
// server is cut off by the connection's inactivity limit.
//
// OnNewMessage and OnList run on the main thread while the device thread
// waits. The traffic trace never sees the password: its copy of the PASS
// line reads "PASS ********".
class TDevPop3 : public TCustomQueueDevice {
public:
  TDevPop3();
  ~TDevPop3() override;

  QString User() const;
  void SetUser(const QString& AUser);
  QString Pass() const;
  void SetPass(const QString& APass);
  int32_t SessionMessagesLimit() const { return FSessionMessagesLimit.load(); }
  void SetSessionMessagesLimit(int32_t ALimit) { FSessionMessagesLimit.store(ALimit); }

  void SetOnNewMessage(const TPOP3NewMessageEvent& h);
  void SetOnList(const TPOP3NotifyEvent& h);

  // Listed messages not yet handled; exact inside OnList and OnNewMessage.
  int PendingCount() const;
  int64_t PendingSize() const;
  // The pending message at index, or nullptr.
  PPop3MSG GetPending(int index) const;

  Tpop3State State() const { return FState.load(); }

  static constexpr const char* MaskedPass = "PASS ********";

protected:
  void OnQueue(PPack Request, PPack Response, bool& DeleteRequest, bool& DeleteResponse) override;
  QString GetName() const override;
  uint32_t GetVer() const override;
  // What the traffic trace may see of bytes about to be sent.
  QByteArray TraceCopy(const QByteArray& AWire) const override;

private:
  void HandleLine(const QByteArray& ALine);
  void Queue(const QByteArray& ACommand);
  void QueueRetr();
  void Deliver();
  void Close();
  void RaiseList();
  void StatusChanged(TCustomDevice* Dev, TConnStatus AStatus);
  void LinkStatus(TCustomDevice* Dev, TConnStatus AStatus);
  void ClearLists();

  std::atomic<Tpop3State> FState{pop3Hello};
  mutable std::mutex FCfgCS;  // User, Pass and the handlers, set on the main thread
  QString FUser;
  QString FPass;
  mutable std::mutex FListCS;  // the two lists (read on the main thread)
  std::deque<std::unique_ptr<TPop3MSG>> FPendingMessages;
  std::deque<std::unique_ptr<TPop3MSG>> FDelMessages;
  std::atomic<int32_t> FSessionMessagesLimit{10};
  int32_t FSessionMessageCount = 0;  // RETR sent in this session (device thread)
  TPOP3NewMessageEvent FOnNewMessage;
  TPOP3NotifyEvent FOnList;
  std::atomic<bool> FLinkClosing{false};  // the link is closing or down
  QByteArray FPassLine;                   // the PASS command on the wire, to mask it in the trace
};
