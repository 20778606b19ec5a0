#pragma once
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "_conn/dev.h"

// One message of the mailbox.
struct TPop3MSG {
  int32_t num = 0;       // message number on the server (LIST)
  int32_t len = 0;       // size in octets (LIST)
  QString start;         // the status line of the RETR answer
  QString msg;           // the message lines, each followed by CR LF, transparency dots removed
  int64_t received = 0;  // octets received so far (lines with their CR LF, dots removed)
  bool cut = false;      // a line was longer than the line cap and lost its end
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
  pop3QUIT,
  pop3STLS  // the answer to STLS (encryption asked for before the login)
};

// Why a listed message was not handed over. Such a message is never deleted.
enum Tpop3Skip {
  pop3SkipTooLarge,  // its LIST size is above MaxMessageSize: not retrieved
  pop3SkipRefused,   // the server answered RETR negatively
  pop3SkipCut,       // a line was longer than the line cap: the text is incomplete
  pop3SkipShort      // fewer octets arrived than its LIST size announced
};

class TDevPop3;
// CanDelete comes in false; true schedules a DELE for the message.
using TPOP3NewMessageEvent = TEventHandler<TDevPop3*, PPop3MSG, bool&>;
using TPOP3NotifyEvent = TEventHandler<TDevPop3*>;
// A message left on the server, the reason and a text for the operator.
using TPOP3MessageSkippedEvent = TEventHandler<TDevPop3*, PPop3MSG, Tpop3Skip, const QString&>;

// POP3 mailbox client. A session (started by the owner with Connect) logs in
// with USER and PASS, lists the mailbox, retrieves up to SessionMessagesLimit
// messages in LIST order, hands each to OnNewMessage, deletes those the
// handler allowed, and quits. It ends in one of three ways: QUIT after the
// deletions, a plain close when there is nothing to delete, or a close after
// a negative answer (nothing deleted). The client has no timer: a silent
// server is cut off by the connection's inactivity limit.
//
// Only whole messages are handed over. A message larger than MaxMessageSize
// (by its LIST size) is not retrieved; one the server refuses to retrieve is
// skipped for the rest of the session; one that arrives cut (a line over the
// line cap) or shorter than its LIST size is not handed over. Each such
// message stays on the server and is reported through OnMessageSkipped (an
// oversized one only once while it stays in the mailbox); the session goes
// on with the next message.
//
// With TLS mode STARTTLS (SetTls), the client asks for encryption with STLS
// right after the greeting and logs in only over the encrypted link; a
// server that refuses is left at once, with a warning (OnDeviceWarning) and
// no user name or password sent.
//
// OnNewMessage, OnList and OnMessageSkipped run on the main thread while the
// device thread waits. The traffic trace never sees the password: its copy of the PASS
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

  // Largest message retrieved, in octets by its LIST size (default 16 MiB).
  int64_t MaxMessageSize() const { return FMaxMessageSize.load(); }
  void SetMaxMessageSize(int64_t ASize) { FMaxMessageSize.store(ASize); }

  void SetOnNewMessage(const TPOP3NewMessageEvent& h);
  void SetOnList(const TPOP3NotifyEvent& h);
  void SetOnMessageSkipped(const TPOP3MessageSkippedEvent& h);

  // Listed messages not yet handled; exact inside OnList and OnNewMessage.
  int PendingCount() const;
  int64_t PendingSize() const;
  // The pending message at index, or nullptr.
  PPop3MSG GetPending(int index) const;

  Tpop3State State() const { return FState.load(); }

  static constexpr const char* MaskedPass = "PASS ********";
  static constexpr int64_t DefaultMaxMessageSize = 16 * 1024 * 1024;

protected:
  void OnQueue(PPack Request, PPack Response, bool& DeleteRequest, bool& DeleteResponse) override;
  QString GetName() const override;
  uint32_t GetVer() const override;
  // What the traffic trace may see of bytes about to be sent.
  QByteArray TraceCopy(const QByteArray& AWire) const override;

private:
  void HandleLine(const QByteArray& ALine, bool ATruncated);
  void Queue(const QByteArray& ACommand);
  void QueueRetr();
  void Deliver();
  // The next step after a message was dealt with: the next retrieval, the
  // deletions or the end of the session.
  void NextMessage();
  // Takes the front message off the pending list (not deleted) and reports why.
  void SkipFront(Tpop3Skip AWhy, const QString& AText);
  void RaiseSkipped(PPop3MSG AMsg, Tpop3Skip AWhy, const QString& AText);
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
  TPOP3MessageSkippedEvent FOnMessageSkipped;
  std::atomic<int64_t> FMaxMessageSize{DefaultMaxMessageSize};
  // LIST sizes of oversized messages already reported, kept while such a
  // message is still listed (device thread).
  std::set<int32_t> FReportedTooLarge;
  std::atomic<bool> FLinkClosing{false};  // the link is closing or down
  QByteArray FPassLine;                   // the PASS command on the wire, to mask it in the trace
};
