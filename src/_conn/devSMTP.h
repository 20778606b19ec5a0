#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "_conn/MailText.h"
#include "_conn/dev.h"

// What the sender waits for.
enum TsmtpState {
  smtpUnknown,
  smtpTimeout,
  smtpErroneous,  // the answer to the NOOP sent after a failure
  smtpHello,      // the greeting; also idle between sessions
  smtpEHLO,
  smtpHELO,  // a 250 after which the next message may start
  smtpQUIT,  // the last answer of the session
  smtpMAIL,
  smtpAUTH,
  smtpUSER,
  smtpPASS,
  smtpRCPT,
  smtpDATA,
  smtpSTARTTLS  // the answer to STARTTLS
};
constexpr int SmtpStateCount = 14;
// Display texts of the states, for the command trace.
extern const char* const SmtpStateNames[SmtpStateCount];
QString SmtpStateText(int AState);

class TDevSMTP;
using TSMTPCommandEvent = TEventHandler<TDevSMTP*, const QString&, bool, TsmtpState>;
using TSMTPMessagesSentEvent = TEventHandler<TDevSMTP*, const std::vector<TsmtpMSG*>&>;
// A message (or one recipient of it) the server refused for good, or that
// used up its tries: the message with its user, the refused recipient (empty
// when the whole message was refused) and the server's reply. The message
// belongs to the sender and is valid during the call only.
using TSMTPMessageRefusedEvent =
    TEventHandler<TDevSMTP*, TsmtpMSG*, const QString&, const QString&>;

// SMTP sender with mandatory AUTH LOGIN. Messages pushed at any time wait in
// the pending list; a session (started by the owner with Connect) greets,
// logs in, transfers pending messages up to SessionMessagesLimit, reports
// the messages the server accepted through OnSMTPMessagesSent and closes the
// link (after QUIT). A message counts as accepted only when the server
// answered 250 to its end of data. Every command and reply line goes to
// OnSMTPCommand (the login lines masked as "********"); the traffic trace
// sees the same masks.
//
// Nothing leaves the pending list unreported. A permanent refusal (5xx) of a
// message, or of one of its recipients, is reported through
// OnSMTPMessageRefused and the session goes on with the next message (the
// other recipients still get it). A temporary failure (4xx) anywhere, or a
// link that ends before the final answer to a message (also after its
// data), puts the message back at the front of the pending list for the
// next session (a duplicate is possible, a loss is not); after MessageTries
// such sessions it is reported as refused instead.
//
// With TLS mode STARTTLS (SetTls), the sender asks for encryption after the
// first EHLO and greets again over the encrypted link before the login; a
// server that does not offer it (or refuses) is left with QUIT, with a
// warning (OnDeviceWarning), no login sent and the messages kept pending.
//
// PushMessage, ClearPendingMessages, ClearSessionMessages and the status
// handler run on the main thread; the state machine on the device thread.
// OnSMTPCommand and OnSMTPMessagesSent run on the main thread while the
// device thread waits.
class TDevSMTP : public TCustomQueueDevice {
public:
  TDevSMTP();
  ~TDevSMTP() override;

  QString User() const;
  void SetUser(const QString& AUser);
  QString Pass() const;
  void SetPass(const QString& APass);
  // The name given with EHLO/HELO; when empty, the first IPv4 address of
  // the local host name as dotted text.
  QString HeloName() const;
  void SetHeloName(const QString& AName);
  QString MailAgent() const;
  void SetMailAgent(const QString& AAgent);
  int32_t SessionMessagesLimit() const { return FSessionMessagesLimit.load(); }
  void SetSessionMessagesLimit(int32_t ALimit) { FSessionMessagesLimit.store(ALimit); }

  // Sessions a message may end without a final answer before it is given
  // up and reported as refused (default 3).
  int32_t MessageTries() const { return FMessageTries.load(); }
  void SetMessageTries(int32_t ATries) { FMessageTries.store(ATries < 1 ? 1 : ATries); }

  void SetOnSMTPCommand(const TSMTPCommandEvent& h);
  void SetOnSMTPMessagesSent(const TSMTPMessagesSentEvent& h);
  void SetOnSMTPMessageRefused(const TSMTPMessageRefusedEvent& h);

  // Takes ownership; null is ignored.
  void PushMessage(std::unique_ptr<TsmtpMSG> AMessage);
  void ClearPendingMessages();
  void ClearSessionMessages();
  // Pending messages / messages accepted in the current session.
  int Count() const;
  int SendQueueCount() const;

  TsmtpState State() const { return FState.load(); }
  // The lines of the last EHLO answer without their first four characters.
  QStringList EhloParams() const;
  // Login schemes announced by the servers so far (collects over the device's life).
  QStringList AuthSchemesSupported() const;

  static constexpr const char* Mask = "********";

protected:
  void OnQueue(PPack Request, PPack Response, bool& DeleteRequest, bool& DeleteResponse) override;
  QString GetName() const override;
  uint32_t GetVer() const override;
  // What the traffic trace may see of bytes about to be sent.
  QByteArray TraceCopy(const QByteArray& AWire) const override;

private:
  void HandleReply(const QByteArray& ALine);
  void Queue(const QByteArray& ACommand);
  void QueueSecret(const QByteArray& ACommand);
  void Fail();
  bool LoginAnnounced() const;
  void CollectAuthSchemes();
  bool StartNextMessage();
  void QueueRcpt();
  void QueueMessageText();
  // Reports a permanent refusal (device thread or main thread).
  void RaiseRefused(TsmtpMSG* AMsg, const QString& ARecipient, const QString& AReply);
  // The message in flight failed for good: reported, freed, and the
  // transaction reset so that the next message can follow.
  void RefuseMessage(std::unique_ptr<TsmtpMSG> AMsg, const QString& AReply);
  // Puts the message back for the next session, or reports it when its
  // tries are used up (main thread, at the end of a session).
  void KeepForNextSession(std::unique_ptr<TsmtpMSG> AMsg, const QString& AReply);
  // The next message of the session, or QUIT.
  void NextMessageOrQuit();
  void RaiseCommand(const QString& ACmd, bool AIsResponse, TsmtpState AState);
  // The lines of a message text, in order, as commands of one state.
  void RaiseCommands(const QByteArrayList& ALines, TsmtpState AState);
  // Hands the collected command trace to OnSMTPCommand in one hand-over.
  // RaiseCommand only collects: the trace of a reply goes out together with
  // that of the command it leads to, and always before any other event.
  void FlushCommands();
  void StatusChanged(TCustomDevice* Dev, TConnStatus AStatus);
  void LinkStatus(TCustomDevice* Dev, TConnStatus AStatus);
  QString ShownCommand(const QByteArray& ACommand) const;
  // The last EHLO answer announced STARTTLS.
  bool StartTlsAnnounced() const;
  // Encryption is still to be asked for before the login.
  bool NeedStartTls() const { return Tls().Mode == tlsStartTls && !FTlsStarted; }

  std::atomic<TsmtpState> FState{smtpHello};
  bool FTlsStarted = false;   // this session's link was upgraded (device thread)
  mutable std::mutex FCfgCS;  // the settings strings and the handlers
  QString FUser;
  QString FPass;
  QString FHeloName;
  std::atomic<int32_t> FSessionMessagesLimit{0};
  QString FMailAgent;
  QStringList FEhloParams;            // guarded by FCfgCS (read by tests)
  QStringList FAuthSchemesSupported;  // guarded by FCfgCS
  // The message lists have a lock of their own, not the queue's: PushMessage
  // must never wait for a queue step.
  mutable std::mutex FMsgCS;
  std::deque<std::unique_ptr<TsmtpMSG>> FPendingMessages;
  std::vector<std::unique_ptr<TsmtpMSG>> FSessionMessages;
  TSMTPCommandEvent FOnSMTPCommand;
  TSMTPMessagesSentEvent FOnMessagesSent;
  TSMTPMessageRefusedEvent FOnMessageRefused;
  struct TCommandTrace {
    QString Cmd;
    bool IsResponse;
    TsmtpState State;
  };
  std::vector<TCommandTrace> FCommandTrace;  // collected, not yet handed over (device thread)
  std::atomic<int32_t> FMessageTries{3};
  int32_t FRcptAccepted = 0;  // recipients of FMsg accepted so far (device thread)
  QString FLastReply;         // the reply being handled, all its lines (device thread)
  bool FReplyDone = true;     // its last line has come
  QString FFailReply;         // the reply that failed the session, for reports
  // The message between MAIL FROM and DATA, then the one whose text was sent
  // and whose end-of-data answer is awaited. Device thread, and the status
  // handler while the device thread waits; guarded by FMsgCS all the same.
  std::unique_ptr<TsmtpMSG> FMsg;
  std::unique_ptr<TsmtpMSG> FDataSent;
  std::vector<QByteArray> FSecrets;       // login lines on the wire (device thread)
  std::atomic<bool> FLinkClosing{false};  // the link is closing or down
  bool FReported = false;                 // OnSMTPMessagesSent raised in this session
  QByteArray FTextBlock;                  // the queued message text (device thread)
  QByteArrayList FTextLines;              // ... line by line, for the command trace
};
