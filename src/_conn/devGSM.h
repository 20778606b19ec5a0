#pragma once
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "_conn/dev.h"

// What a modem command does.
enum TGSMCommandType {
  ctSET,     // send, wait for the final result
  ctREQ,     // send; the first answer line is its data; wait for the final result
  ctSMS,     // "+CMGS=" and the number; the prompt is answered with the SMS text
  ctSYS,     // marker: nothing is sent, OnMessage is raised with the command itself
  ctCANCEL,  // nothing is sent; the command is removed
  ctWAIT     // nothing is sent; wait for a final result or the time-out
};
constexpr int GSMCommandTypeCount = 6;
extern const char* const GSMCommandTypeNames[GSMCommandTypeCount];

// The driver's state, as the owner shows it.
enum TGSMState {
  gsmUnknown,          // never entered (initial value of the last reported state)
  gsmIdle,             // no command in progress
  gsmDoCommands,       // a command is being started
  gsmWaitRequest,      // a set or SMS command waits for its transmission
  gsmWaitRequestData,  // a request command waits for its transmission
  gsmWaitResponse,     // sent; answer lines are collected until a final result
  gsmWaitData,         // request sent; waiting for its first answer line
  gsmError,            // a command failed; nothing more is started
  gsmTimeout           // no final result in time; nothing more is started
};
constexpr int GSMStateCount = 9;
extern const char* const GSMStateNames[GSMStateCount];

// One entry of the command list.
struct TGSMCommand {
  int32_t UID = 0;  // the owner's identifier (for ctSMS, the SMS identifier)
  TGSMCommandType CT = ctSET;
  QByteArray Data;   // the command without the leading "AT"
  bool Cycle = false;  // stays in the list after success and runs again
  // In the driver's copy of the running command: the list entry of a cyclic
  // command, otherwise null. Only compared, never followed.
  TGSMCommand* Ref = nullptr;
  int32_t Timeout = 0;  // answer time-out in ms; 0 or less: FrameTimeout
  QString Comment;      // only in lists read from text
};
using PGSMCommand = TGSMCommand*;
// A command list owned by its holder (items included).
using TGSMCommandList = std::vector<std::unique_ptr<TGSMCommand>>;

// The exchange of one command: the answer lines and the final result line.
//
// `data` holds the answer lines as the modem sent them, each one preceded by
// CR LF except a request's first line (which starts `data`); the echo of the
// command is left out. `res` holds the final result line ("OK", "ERROR",
// "+CMS ERROR: 500", ...).
//
// A message listing (+CMGL, likewise +CMGR) thus reproduces the modem's
// bytes: after the modem's empty framing line come, for each message, CR LF,
// its header line "+CMGL: <index>,<stat>,<oa>,<alpha>,<scts>,<tooa>,<length>",
// CR LF, and its text exactly as the modem sent it; then CR LF (the empty
// line before the result). The text is taken by the header's last field, its
// length in characters (at least one byte each; four hexadecimal digits each
// in UCS2), so it may itself contain CR LF and lines reading "OK" or "ERROR"
// and still never ends the listing. Without header values (+CSDH=0) a text
// is one line. The driver passes the bytes on in the modem's character set;
// decoding them is the owner's business.
class TGSMFrame {
public:
  QByteArray data;
  QByteArray res;
};

// An SMS waiting for its prompt.
struct TSimpleSMS {
  QByteArray Number;
  QByteArray Body;
  int32_t msgID = 0;
};

// One entry of a message-list answer (filled by the intake).
class TResponseSMS {
public:
  QString Raw;  // the header line
  int32_t Index = 0;
  QString Status;
  QString Originator;
  QString Alpha;
  QString CtSt;
  int32_t ton = 0;
  int32_t Len = 0;
  QString Body;
};

class TDevGSM;
using TGSMStateEvent = TEventHandler<TDevGSM*, int32_t>;
using TGSMBeforeSendEvent = TEventHandler<TDevGSM*, PGSMCommand>;
using TGSMMessageEvent = TEventHandler<TDevGSM*, TGSMFrame*, PGSMCommand>;
// isOK comes in false; true keeps the driver working.
using TGSMErrorEvent = TEventHandler<TDevGSM*, TGSMFrame*, PGSMCommand, bool&>;

// A GSM modem on a serial line, driven with AT commands in SMS text mode. The
// driver keeps an ordered command list and runs one command at a time: "AT",
// the command and CR go out (no sooner than FrameDelay after the previous
// transmission), answer lines are collected until a final result, and the
// outcome is reported through events that run on the main thread while the
// device thread waits. An SMS is sent with +CMGS: the "> " prompt is answered
// with the text and Ctrl-Z. Lines the modem sends on its own are passed on
// through OnMessage too.
//
// After gsmError or gsmTimeout nothing more is started: the owner disconnects
// (from OnState) and reconnects later, which brings the driver back to
// gsmIdle with an empty command list; the SMS queue survives a disconnect.
//
// Handlers may add commands and SMS and may call Disconnect; they must not
// call the queued PushCommand of this device.
class TDevGSM : public TCustomQueueDevice {
public:
  TDevGSM();
  ~TDevGSM() override;

  // Appends a command to the list.
  void AddCommand(int32_t UID, TGSMCommandType CT, int32_t Timeout, const QByteArray& Data, bool Cycle);
  void AddCommand(int32_t UID, TGSMCommandType CT, int32_t Timeout, const std::vector<uint8_t>& Data,
                  bool Cycle);
  void AddCommand(int32_t UID, TGSMCommandType CT, int32_t Timeout, const void* Data, int32_t DataSize,
                  bool Cycle);
  // Appends a copy (UID, CT, Timeout, Cycle and Data; not the comment).
  void AddCommand(const TGSMCommand* Command);
  // Appends copies of all, in order, under one lock.
  void AddCommands(const TGSMCommandList& Commands);
  void AddCommands(const std::vector<PGSMCommand>& Commands);

  // Builds and frees command lists owned by the caller; no driver state.
  static void QueueCommand(TGSMCommandList& Q, int32_t UID, TGSMCommandType CT, int32_t Timeout,
                           const void* Data, int32_t DataSize, bool Cycle);
  static void QueueCommandClear(TGSMCommandList& Q);

  // A command list in its text form ("command;timeout;comment" per line) as
  // ctSET records. The stream form reads the whole stream; a byte-order mark
  // selects UTF-8 or UTF-16, otherwise the system ANSI code page applies.
  static TGSMCommandList CommandsFromText(const QString& Text);
  static TGSMCommandList CommandsFromStream(QIODevice& Stream);
  static TGSMCommandList CommandsFromBytes(const QByteArray& Bytes);

  // Queues an SMS and its +CMGS command (time-out 60 s; the number quoted).
  // The number must be "+" and digits or digits only: anything else could
  // change the command line, so such a number is refused (false, nothing
  // queued). An error result to the +CMGS command takes the text out of the
  // queue (the owner learns of it through OnMessage and OnError). Bytes 26
  // (Ctrl-Z) and 27 (ESC) in the body would end or cancel the text early in
  // the modem; each is replaced by '?', the code page's substitute.
  bool AddSMS(const QByteArray& ANumber, const QByteArray& ABody, int32_t AID);
  // Queues the +CMGS command again for an SMS whose text is still waiting
  // (a disconnect empties the command list but keeps the texts); false when
  // no text with that identifier waits, or its command is already queued.
  bool RequeueSMS(int32_t AID);

  // Takes a waiting text out of the queue; its +CMGS command, if one is
  // still queued, is cancelled at the prompt.
  void DropSMS(int32_t AID);

  // Classifies a whole answer line: 1 "OK", 2 "ERROR", 3 "+CMS ERROR:",
  // 4 "+CME ERROR:", 5 the prompt "> ", 0 anything else.
  static int32_t GetResCode(const QByteArray& S);

  int32_t FrameDelay() const { return FFrameDelay.load(); }
  void SetFrameDelay(int32_t ms) { FFrameDelay.store(ms); }
  int32_t FrameTimeout() const { return FFrameTimeout.load(); }
  void SetFrameTimeout(int32_t ms) { FFrameTimeout.store(ms); }

  void SetOnState(const TGSMStateEvent& h);
  void SetOnBeforeSend(const TGSMBeforeSendEvent& h);
  void SetOnMessage(const TGSMMessageEvent& h);
  void SetOnError(const TGSMErrorEvent& h);
  void SetOnUnknownResCode(const TGSMErrorEvent& h);

  // As last counted by the driver.
  uint32_t CommandCount() const { return FCmdCount.load(); }
  uint32_t SMSCount() const { return FSMSCount.load(); }
  TGSMState State() const { return FState.load(); }
  // Tick of the last transmission (the ESC sent at connect counts).
  uint64_t LastSend() const { return FLastSend.load(); }

  // The body stored for an SMS waiting for its prompt (tests, display).
  bool PendingSMS(int32_t AID, TSimpleSMS& out) const;

  static constexpr int32_t SMSTimeout = 60000;
  static constexpr uint8_t CtrlZ = 26;
  static constexpr uint8_t Esc = 27;

protected:
  void OnQueue(PPack Request, PPack Response, bool& DeleteRequest, bool& DeleteResponse) override;
  QString GetName() const override;
  uint32_t GetVer() const override;

private:
  void AppendCommand(std::unique_ptr<TGSMCommand> c);
  void HandleAnswer(const QByteArray& line);
  void StartCommand();
  void ScheduleNextPass(bool requestWaiting);
  void DeviceStatus(TCustomDevice* Dev, TConnStatus AStatus);

  void RaiseState(int32_t s);
  void RaiseBeforeSend(PGSMCommand c);
  void RaiseMessage(TGSMFrame* f, PGSMCommand c);
  bool RaiseError(const TGSMErrorEvent& h, TGSMFrame* f, PGSMCommand c);

  // Guards FCmd and FSMSQueue.
  mutable std::mutex FCmdCS;
  std::deque<std::unique_ptr<TGSMCommand>> FCmd;
  std::atomic<TGSMState> FState{gsmIdle};
  TGSMState FLastState = gsmUnknown;
  TGSMFrame FLastReq;
  TGSMCommand FLastReqCmd;

  mutable std::mutex FEventCS;  // guards the single handlers below
  TGSMStateEvent FOnState;
  TGSMMessageEvent FOnMessage;
  TGSMBeforeSendEvent FOnBeforeSend;
  TGSMErrorEvent FOnError;
  TGSMErrorEvent FOnUnknownResCode;

  std::atomic<int32_t> FFrameDelay{250};
  std::atomic<int32_t> FFrameTimeout{5000};
  std::atomic<uint64_t> FLastSend{0};
  std::atomic<uint32_t> FCmdCount{0};
  std::deque<TSimpleSMS> FSMSQueue;
  std::atomic<uint32_t> FSMSCount{0};
  std::unique_ptr<TGSMFrame> FFr;
  // The last answer line was a stored message's header ("+CMGL: ", "+CMGR: "):
  // the next line is that message's text, never a result code.
  bool FTextLineNext = false;
  // A command was written and no line has arrived since: the first line may
  // be the modem's echo of it.
  bool FEchoPending = false;
  int32_t FBaseIdleInterval = 100;
};
