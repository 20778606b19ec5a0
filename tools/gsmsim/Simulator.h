#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A GSM modem on a pseudo-terminal: AT commands with V.250 framing and SMS in
// text mode, served from its own thread. The client (the server's serial
// connection, or a test) opens the device side named by PortName(); the
// control calls below play the network and the test bench around the modem.
namespace gsmsim {

// What the modem says about itself.
struct Identity {
  std::string manufacturer = "NV5200 Test Bench";
  std::string model = "GSM Modem Simulator";
  std::string revision = "1.0";
  std::string imsi = "001010123456789";
  std::string imei = "350000000000006";
  std::string operatorLong = "Test Network";
  std::string operatorShort = "TESTNET";
  std::string operatorNumeric = "00101";
  std::string serviceCentre = "+10000000000";
};

// One message in the modem's storage (received from the network).
struct StoredSms {
  int index = 0;
  std::string status;  // "REC UNREAD", "REC READ"
  std::string number;  // originator, "+" and digits
  std::string text;    // UTF-8
  std::string scts;    // "yy/MM/dd,hh:mm:ss+zz"
};

// One message the client asked the modem to send (+CMGS).
struct SentSms {
  int reference = 0;   // the <mr> answered in +CMGS
  std::string number;  // destination as written in the command, quotes removed
  std::string raw;     // text bytes exactly as written, without the Ctrl-Z
  std::string text;    // raw decoded with the character set in force, UTF-8
};

enum class FaultKind {
  ErrorAnswer,  // the command fails with an error result
  NoAnswer,     // the command is swallowed (echo only)
  GarbageLine,  // a garbage line goes out before the normal answer
  CloseLine,    // the line goes down when the command arrives
};

struct Fault {
  FaultKind kind = FaultKind::ErrorAnswer;
  // Start of a command as written after "AT", case-insensitive: "+CSQ",
  // "E0", "+CMGS". Empty matches every command.
  std::string command;
  // ErrorAnswer: the error number shown as "+CME ERROR: n" or "+CMS ERROR: n"
  // (as +CMEE and the command's family say); -1 gives a plain "ERROR".
  int code = -1;
  // ErrorAnswer: when set, this final line is sent instead (without CR LF).
  // GarbageLine: the bytes sent before the answer (empty: a default line).
  std::string line;
  // Number of matching commands affected; negative: every one.
  int times = 1;
};

// Where modems differ, how strictly this one behaves. The defaults are the
// strict side, so that a client that works here works with the field's modems.
struct Strictness {
  // Bytes other than CR and LF before the "AT" of a command line (ESC, stray
  // characters): ignored, or the whole line is answered ERROR.
  bool refuseBytesBeforeAT = false;
  // A +CMGS number without quotation marks: refused (+CMS ERROR: 305, the
  // text-mode form is a quoted string) or accepted.
  bool refuseUnquotedNumber = true;
  // A LF right after the CR that ends the +CMGS line: the first character of
  // the SMS text (the prompt opens on the CR), or dropped.
  bool lfAfterCrIsText = true;
};

// The modem settings a client can change, for inspection by tests.
struct ModemSettings {
  bool echo = true;
  bool verbose = true;
  bool quiet = false;
  int cmee = 0;
  int cmgf = 0;  // PDU mode at power-up, as modems start; only text mode is offered
  int cfun = 1;
  int csdh = 0;
  std::string cscs = "IRA";
  std::string cnmi = "0,0,0,0,0";
  int copsFormat = 0;
};

class Simulator {
public:
  Simulator();
  explicit Simulator(Identity id);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pseudo-terminal and starts serving it. False with a reason when
  // no pair could be opened.
  bool Start(std::string* error = nullptr);
  void Stop();
  bool Running() const;

  // The device side relative to /dev ("pts/3") and as a full path.
  std::string PortName() const;
  std::string DevicePath() const;
  // Counts the times the line was closed and a new pair opened.
  uint64_t LineGeneration() const;
  // Called on the simulator's thread with the new port name after the line
  // was closed and reopened.
  void SetLineListener(std::function<void(const std::string&)> fn);

  // --- The network side -------------------------------------------------
  // Puts a received SMS into storage; returns its index, or -1 when the
  // storage is full. scts empty: the current local time. Raises +CMTI or
  // delivers +CMT as +CNMI asks.
  int AddIncomingSms(const std::string& number, const std::string& textUtf8,
                     const std::string& scts = std::string());
  std::vector<StoredSms> StoredMessages() const;
  void ClearStorage();
  void SetStorageCapacity(int count);

  std::vector<SentSms> SentMessages() const;
  void ClearSent();
  // While on, an SMS text ended with Ctrl-Z is taken but never answered (no
  // "+CMGS: <mr>" and OK) and never sent: the modem kept it when its owner
  // went away. Held texts are listed apart (their reference is 0).
  void SetHoldSends(bool on);
  std::vector<SentSms> HeldMessages() const;
  // Waits (bounded) until at least count messages were sent.
  bool WaitForSent(size_t count, std::chrono::milliseconds timeout) const;

  // Every command line received, as written after "AT".
  std::vector<std::string> CommandLog() const;
  bool WaitForCommands(size_t count, std::chrono::milliseconds timeout) const;
  void ClearCommandLog();

  void SetSignal(int rssi, int ber);
  // Longest SMS text accepted, in characters (160 by default; 70 in UCS2).
  void SetMaxTextLength(int chars);
  // Some modems also write numbers in UCS-2 hexadecimal while "UCS2" is the
  // character set; off by default (numbers stay "+" and digits).
  void SetUcs2Addresses(bool on);
  // Time a modem takes to answer a command line, and to get an SMS out to
  // the network after Ctrl-Z. Input waits meanwhile. Both 0 by default.
  void SetAnswerDelay(std::chrono::milliseconds d);
  void SetSendDelay(std::chrono::milliseconds d);
  void SetStrictness(const Strictness& s);
  Strictness GetStrictness() const;

  // --- Faults -------------------------------------------------------------
  void AddFault(const Fault& f);
  void ClearFaults();
  // Answers every command starting with `command` with ERROR until accepted
  // again (an initialisation command the modem refuses).
  void RefuseCommand(const std::string& command);
  void AcceptCommand(const std::string& command);
  // Writes bytes to the client at once (an unsolicited line, garbage).
  void SendRaw(const std::string& bytes);
  // Hangs up now: the device side disappears (the client's reads fail) and a
  // new pair opens under a new name; storage and settings are kept.
  void CloseLine();

  ModemSettings Settings() const;

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// Quarter-hour offset time stamp of 3GPP text mode for the current time.
std::string CurrentScts();

}  // namespace gsmsim
