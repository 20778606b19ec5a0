/*
 * Simulates an AT-command modem on a pseudo-terminal. A worker thread, Impl::Run, polls the master
 * side and passes each byte to ProcessInput, which echoes the byte, finds "AT" lines and hands
 * them to ExecuteLine. ExecuteLine splits a line into commands with SplitLine, runs each through
 * Execute, and frames the answers with Info, Final and ErrorFinal before queueing them, possibly
 * with a delay. A +CMGS that accepts a number switches to text mode, where TextByte collects the
 * text until Ctrl-Z, handled by FinishText, or ESC, handled by CancelText. The public Simulator
 * methods lock the same mutex as the worker, which releases it only around poll and the line
 * listener; Wake makes the worker notice their changes.
 */
#include "Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "Charset.h"

namespace gsmsim {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes beyond this in one command line set lineOverflow; the line then gets ERROR when its CR
// arrives, without being parsed.
constexpr size_t kMaxLine = 2048;          // longer command lines are refused
// Text bytes past this limit are dropped but still echoed; FinishText's length check sees only
// what was kept.
constexpr size_t kMaxText = 4096;          // bytes kept of one SMS text entry
// Queue drops a whole chunk, not part of it, when the chunk would push unsent output past 1 MiB.
constexpr size_t kMaxPendingOut = 1 << 20;  // output kept while nobody reads
// In GSM text, an ESC followed by an extension-table code is a character;
// an ESC that nothing follows within this time cancels the text.
constexpr std::chrono::milliseconds kEscWait{100};

// Upper-cases byte by byte through unsigned char, so bytes of 0x80 and above are never passed to
// toupper as negative values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Trims spaces only; tabs and other whitespace stay.
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return s.substr(a, b - a);
}

// Takes only unsigned decimal digits after trimming spaces. At most nine digits are allowed, so r
// stays below 1,000,000,000 and fits in an int. Signs fail, which lets callers check only an upper
// bound.
bool ParseInt(const std::string& s, int& v) {
  std::string t = Trim(s);
  if (t.empty() || t.size() > 9) return false;
  int r = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  v = r;
  return true;
}

// Exec is a bare name ("+CSQ"), Set has '=' ("+CMGF=1"), Read has '?' ("+CMGF?") and Test has "=?"
// ("+CMGF=?").
enum class Op { Exec, Set, Read, Test };

// One command of a command line: "+CMGF=1" in "AT+CMGF=1;+CSDH=1".
struct Cmd {
  std::string text;  // as written
  std::string name;  // upper case: "+CMGF", "E", "S", "&F"
  Op op = Op::Exec;
  std::string args;  // after '=' (or the digits of a basic command)
  // Set only for S-register commands.
  int reg = -1;      // S-register number
};

struct Arg {
  std::string value;
  // True if any quote appeared in the item; StartSend uses this to refuse unquoted numbers.
  bool quoted = false;
};

// Splits "1,\"a,b\", 3" into items; quotes group and are removed.
std::vector<Arg> SplitArgs(const std::string& s) {
  // Spaces outside quotes are dropped anywhere in an item, not only at its ends, so "1 2" gives
  // "12". An empty or all-space string gives no items, while "," gives two empty ones.
  std::vector<Arg> out;
  if (Trim(s).empty()) return out;
  Arg cur;
  bool inQuote = false;
  std::string raw;
  for (char c : s) {
    if (c == '"') {
      inQuote = !inQuote;
      cur.quoted = true;
      continue;
    }
    if (c == ',' && !inQuote) {
      cur.value = cur.quoted ? raw : Trim(raw);
      out.push_back(cur);
      cur = Arg();
      raw.clear();
      continue;
    }
    if (c == ' ' && !inQuote) continue;
    raw += c;
  }
  cur.value = cur.quoted ? raw : Trim(raw);
  out.push_back(cur);
  return out;
}

// The characters allowed in an extended command name after its prefix character.
bool IsExtChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '!' || c == '%' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

// Cuts the text after "AT" into its commands. False on a syntax error.
bool SplitLine(const std::string& line, std::vector<Cmd>& out) {
  // Each pass skips spaces and semicolons, then reads one command. For example,
  // "E0V1+CMGF=1;+CSDH=1" gives E Set "0", V Set "1", +CMGF Set "1" and +CSDH Set "1".
  size_t p = 0, n = line.size();
  while (p < n) {
    char c = line[p];
    if (c == ' ' || c == ';') {
      ++p;
      continue;
    }
    size_t start = p;
    Cmd cmd;
    if (c == '+' || c == '*' || c == '#' || c == '$' || c == '^') {
      size_t q = p + 1;
      while (q < n && IsExtChar(line[q])) ++q;
      // A prefix with no name after it, such as a lone "+", is a syntax error.
      if (q == p + 1) return false;
      cmd.name = Upper(line.substr(p, q - p));
      if (q < n && line[q] == '=') {
        if (q + 1 < n && line[q + 1] == '?') {
          cmd.op = Op::Test;
          q += 2;
        } else {
          cmd.op = Op::Set;
          ++q;
        }
      } else if (q < n && line[q] == '?') {
        cmd.op = Op::Read;
        ++q;
      }
      size_t a = q;
      bool quoted = false;
      // A semicolon inside quotes belongs to the arguments and does not end the command.
      while (q < n && (quoted || line[q] != ';')) {
        if (line[q] == '"') quoted = !quoted;
        ++q;
      }
      cmd.args = line.substr(a, q - a);
      // Only Set takes arguments: "+CSQ 1" has no '=', so its " 1" makes the whole line fail.
      if (cmd.op != Op::Set && !Trim(cmd.args).empty()) return false;
      p = q;
    } else if (c == '&') {
      // '&' must be followed by a letter; trailing digits become args but op stays Exec, so "&F0"
      // is name "&F" with args "0".
      if (p + 1 >= n || !std::isalpha(static_cast<unsigned char>(line[p + 1]))) return false;
      cmd.name = "&" + Upper(std::string(1, line[p + 1]));
      p += 2;
      size_t a = p;
      while (p < n && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
      cmd.args = line.substr(a, p - a);
    } else if (c == 'S' || c == 's') {
      cmd.name = "S";
      ++p;
      size_t a = p;
      while (p < n && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
      if (a == p) return false;
      cmd.reg = std::stoi(line.substr(a, p - a));
      if (p < n && line[p] == '?') {
        cmd.op = Op::Read;
        ++p;
      } else if (p < n && line[p] == '=') {
        cmd.op = Op::Set;
        ++p;
        size_t v = p;
        while (p < n && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
        cmd.args = line.substr(v, p - v);
      } else {
        // An S-register with neither '?' nor '=', such as "S7", is a syntax error.
        return false;
      }
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      cmd.name = Upper(std::string(1, c));
      ++p;
      // D takes the rest of the line, semicolons included, so nothing after a dial on the same
      // line is run as a command.
      if (cmd.name == "D") {
        cmd.args = line.substr(p);
        p = n;
      } else {
        size_t a = p;
        while (p < n && std::isdigit(static_cast<unsigned char>(line[p]))) ++p;
        cmd.args = line.substr(a, p - a);
        // A basic command with digits is a Set ("ATE1"); without digits it is an Exec ("ATE").
        if (!cmd.args.empty()) cmd.op = Op::Set;
      }
    } else {
      // Any other character, such as a digit or punctuation mark at a command start, fails the
      // whole line.
      return false;
    }
    // The text as written is what MatchFault compares against fault commands.
    cmd.text = line.substr(start, p - start);
    out.push_back(cmd);
  }
  return true;
}

// Message-service commands report failures as +CMS ERROR, the others as
// +CME ERROR.
bool IsSmsCommand(const std::string& name) {
  static const char* names[] = {"+CSMS", "+CPMS", "+CMGF", "+CSCA", "+CSMP", "+CSDH", "+CNMI",
                                "+CMGL", "+CMGR", "+CMGS", "+CMGD", "+CMGW", "+CMSS", "+CSAS",
                                "+CRES", "+CSCB", "+CMGC", "+CNMA"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// These texts are used only with +CMEE=2. For a code not listed, nullptr makes ErrorFinal fall
// back to the number.
const char* CmeText(int code) {
  switch (code) {
    case 0: return "phone failure";
    case 3: return "operation not allowed";
    case 4: return "operation not supported";
    case 10: return "SIM not inserted";
    case 11: return "SIM PIN required";
    case 13: return "SIM failure";
    case 30: return "no network service";
    case 50: return "Incorrect parameters";
    case 100: return "unknown";
  }
  return nullptr;
}

const char* CmsText(int code) {
  switch (code) {
    case 300: return "ME failure";
    case 302: return "operation not allowed";
    case 303: return "operation not supported";
    case 304: return "invalid PDU mode parameter";
    case 305: return "invalid text mode parameter";
    case 310: return "SIM not inserted";
    case 321: return "invalid memory index";
    case 322: return "memory full";
    case 330: return "SMSC address unknown";
    case 500: return "unknown error";
  }
  return nullptr;
}

// Entries stay sorted by ascending index, because AddIncomingSms inserts in order and deletion
// keeps order. status is one of the +CMGL status words.
struct Stored {
  int index;
  std::string status;
  std::string number;
  std::u16string text;
  std::string scts;
};

// Prompt means +CMGS accepted its number and the line now waits for the message text.
enum class Outcome { Ok, Error, Prompt };

}  // namespace

// Builds the "yy/MM/dd,hh:mm:ss±zz" timestamp from local time, where zz is the UTC offset in
// quarter hours.
std::string CurrentScts() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC. UTC+2 gives 7200/900 = 8, shown as "+08"; UTC−3:30 gives
  // −12600/900 = −14, shown as "-14".
  int quarters = static_cast<int>(tm.tm_gmtoff / 900) % 100;
  char buf[64];
  snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", tm.tm_year % 100, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, quarters < 0 ? '-' : '+',
           quarters < 0 ? -quarters : quarters);
  return buf;
}

// Guarded by mu, except stop, which is atomic. The worker holds mu except while in poll or calling
// the line listener.
struct Simulator::Impl {
  Identity id;

  mutable std::mutex mu;
  // Notified whenever log, sent or held grows; WaitForSent and WaitForCommands wait on it.
  mutable std::condition_variable changed;  // sent messages and command log
  std::thread thread;
  std::atomic<bool> stop{false};
  bool running = false;
  int wakeFd = -1;
  int master = -1;
  int slave = -1;  // held open so that the client may close and reopen freely
  std::string portName;
  // Increases after each successful reopen, so a caller can tell that HANGUP or DROP has produced
  // a new port.
  uint64_t generation = 0;
  std::function<void(const std::string&)> lineListener;
  // Set by CloseLine or a CloseLine fault. It stops ProcessInput, and Run reopens the pty at the
  // top of its next pass.
  bool closeRequested = false;

  // Line I/O.
  std::string in;
  // Bytes waiting to be written to the master side.
  std::string out;
  // An answer held back until delayedDue. While hasDelayed is set, ProcessInput reads no further
  // input, so answers never overtake later lines.
  std::string delayed;
  bool hasDelayed = false;
  Clock::time_point delayedDue;

  // Command-line state.
  bool textMode = false;
  // sawA means an 'A' waits for its 'T'; firstA keeps that A's case so the echo repeats it
  // exactly.
  bool sawA = false;
  char firstA = 'A';
  bool inLine = false;
  bool lineOverflow = false;
  bool lineRefused = false;   // bytes came before its "AT" and that is refused
  bool junkBeforeAT = false;  // bytes other than CR and LF since the last line
  bool lastWasCR = false;     // the last byte ended a command line
  bool escPending = false;    // an ESC in GSM text waits for its next byte
  Clock::time_point escDue;
  // Watches the device side for a client closing it (see ReleaseExclusive).
  int inotifyFd = -1;
  int watch = -1;
  Strictness strict;
  std::string line;
  std::string textNumber;
  std::string textBytes;

  // Modem state.
  ModemSettings set;
  // Kept in step with set.cscs by +CSCS.
  Charset charset = Charset::IRA;
  // Numeric copy of set.cnmi. Element 1 (mt) decides in AddIncomingSms whether an SMS is stored,
  // announced or shown directly.
  int cnmi[5] = {0, 0, 0, 0, 0};
  int creg = 0;
  int cgreg = 0;
  int clip = 0;
  int crc = 0;
  // S3 is the line-end character and S5 the backspace character; ProcessInput reads both.
  std::map<int, int> sregs;
  int rssi = 20, ber = 0;
  // Largest number of stored messages; AddIncomingSms refuses more.
  int capacity = 30;
  std::vector<Stored> storage;
  std::vector<SentSms> sent;
  // Texts taken while sends are held: never answered, never sent.
  std::vector<SentSms> held;
  bool holdSends = false;
  // Message reference for the next +CMGS; runs from 1 to 255 and wraps.
  int nextRef = 1;
  std::vector<std::string> log;
  // Checked in insertion order; the first one that matches a command wins.
  std::vector<Fault> faults;
  // Maximum text length in characters (septets for GSM); UCS2 is further capped at 70.
  int maxText = 160;
  // When set and the character set is UCS2, numbers are shown and taken as hexadecimal UCS2.
  bool ucs2Addresses = false;
  std::chrono::milliseconds answerDelay{0};
  std::chrono::milliseconds sendDelay{0};

  explicit Impl(Identity i) : id(std::move(i)) { ResetSettings(); }

  // Used by the constructor and by ATZ and AT&F. Storage, sent messages, log, faults, identity and
  // delays are not touched.
  void ResetSettings() {
    set = ModemSettings();
    charset = Charset::IRA;
    for (int& v : cnmi) v = 0;
    creg = 0;
    cgreg = 0;
    clip = 0;
    crc = 0;
    sregs = {{0, 0}, {3, 13}, {4, 10}, {5, 8}};
  }

  // The worker may be blocked in poll with no timeout; an eventfd write wakes it so it sees new
  // output or flags.
  void Wake() {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      ssize_t r = write(wakeFd, &one, sizeof one);
      (void)r;
    }
  }

  // --- Pseudo-terminal ----------------------------------------------------

  bool OpenPty(std::string* error) {
    // Raw mode keeps the tty driver from echoing or editing lines, since the simulator does its
    // own echo. VMIN and VTIME of 0 make reads return at once.
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    int m = -1, s = -1;
    char name[128] = {0};
    if (openpty(&m, &s, name, &tio, nullptr) != 0) {
      if (error) *error = std::string("openpty: ") + strerror(errno);
      return false;
    }
    // A non-blocking master lets Run read and write without stalling while it holds mu.
    fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(s, F_SETFD, FD_CLOEXEC);
    master = m;
    slave = s;
    std::string path = name;
    // "/dev/pts/3" becomes "pts/3"; DevicePath puts the prefix back.
    portName = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    if (inotifyFd >= 0)
      watch = inotify_add_watch(inotifyFd, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    return true;
  }

  void ClosePty() {
    if (inotifyFd >= 0 && watch >= 0) inotify_rm_watch(inotifyFd, watch);
    watch = -1;
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
  }

  // A client that opened the port exclusively (TIOCEXCL, as most terminal
  // programs do) leaves the flag behind when it closes, because the
  // simulator keeps its own descriptor of the device side open: every later
  // open by an ordinary user would fail with "busy". The flag goes when a
  // client closes the port.
  void ReleaseExclusive() {
    // Drains every pending inotify event; one event or many leads to a single TIOCNXCL.
    char buf[4096];
    bool closed = false;
    while (read(inotifyFd, buf, sizeof buf) > 0) closed = true;
    if (closed && slave >= 0) ioctl(slave, TIOCNXCL);
  }

  // Drops buffered bytes and any half-entered line or text. Modem settings and stored messages
  // survive a reopen.
  void ResetLine() {
    in.clear();
    out.clear();
    delayed.clear();
    hasDelayed = false;
    textMode = false;
    sawA = inLine = lineOverflow = lineRefused = junkBeforeAT = lastWasCR = escPending = false;
    line.clear();
    textBytes.clear();
  }

  // --- Output framing -----------------------------------------------------

  std::string Final(const std::string& text) const {
    // With Q1 nothing is sent. Numeric mode maps OK to "0\r" and ERROR to "4\r", while other texts
    // such as "+CMS ERROR: 305" get a plain CR LF after them.
    if (set.quiet) return std::string();
    if (set.verbose) return "\r\n" + text + "\r\n";
    if (text == "OK") return "0\r";
    if (text == "ERROR") return "4\r";
    return text + "\r\n";
  }

  std::string ErrorFinal(bool sms, int code) const {
    // Without +CMEE, or with no code, the answer is plain ERROR. +CMEE=1, or an unlisted code,
    // gives the number, e.g. "+CMS ERROR: 305".
    if (set.cmee == 0 || code < 0) return Final("ERROR");
    std::string prefix = sms ? "+CMS ERROR: " : "+CME ERROR: ";
    if (set.cmee == 2) {
      const char* t = sms ? CmsText(code) : CmeText(code);
      if (t) return Final(prefix + t);
    }
    return Final(prefix + std::to_string(code));
  }

  // In verbose mode {"+CSQ: 20,0"} becomes CR LF "+CSQ: 20,0" CR LF; the Final that follows adds
  // its own CR LF before OK, giving the usual blank line.
  std::string Info(const std::vector<std::string>& lines) const {
    if (lines.empty()) return std::string();
    std::string s = set.verbose ? "\r\n" : "";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) s += "\r\n";
      s += lines[i];
    }
    return s + "\r\n";
  }

  // Only the first delayed chunk sets the due time. Later chunks join it and are released
  // together, so they are not delayed again.
  void Emit(const std::string& bytes, std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
      delayed += bytes;
      if (!hasDelayed) {
        hasDelayed = true;
        delayedDue = Clock::now() + delay;
      }
    } else {
      Queue(bytes);
    }
  }

  void Queue(const std::string& bytes) {
    if (out.size() + bytes.size() > kMaxPendingOut) return;  // nobody reads: drop
    out += bytes;
  }

  // Echo follows E and goes straight to out, so it is never held behind a delayed answer.
  void Echo(char c) {
    if (set.echo) Queue(std::string(1, c));
  }

  // --- Input ----------------------------------------------------------------

  void ProcessInput() {
    // Consumes `in` only up to a pending delayed answer or a close request; the bytes left stay in
    // `in`, and Run calls this again once the answer is released. The S3 and S5 values are read
    // once per call, so an S3 change applies from the next call on.
    size_t i = 0;
    const char cr = static_cast<char>(sregs[3]);
    const char bs = static_cast<char>(sregs[5]);
    while (i < in.size() && !hasDelayed && !closeRequested) {
      char c = in[i++];
      // afterCR is true only for the byte right after the CR that ended a line, such as the LF of
      // CR LF.
      const bool afterCR = lastWasCR;
      lastWasCR = false;
      if (textMode) {
        // The prompt opened on the CR: the LF of a client that ends the
        // +CMGS line with CR LF is the first character of its text.
        if (afterCR && c == '\n' && !strict.lfAfterCrIsText) continue;
        if (TextByte(c)) continue;
        // An ESC cancelled the text; this byte belongs to command state.
      }
      if (!inLine) {
        // Bytes before "AT" (ESC and stray bytes included) are ignored, or
        // make the line fail; a CR or LF ends a line that had no "AT".
        if (c == 'A' || c == 'a') {
          // A second 'A' before a 'T' counts as a stray byte, so "AAT" is refused when bytes
          // before AT are refused.
          if (sawA) junkBeforeAT = true;
          sawA = true;
          firstA = c;
        } else if (sawA && (c == 'T' || c == 't')) {
          sawA = false;
          inLine = true;
          lineOverflow = false;
          // For example, "xAT": 'x' sets junkBeforeAT, so with refuseBytesBeforeAT the line is
          // answered ERROR when its CR arrives.
          lineRefused = junkBeforeAT && strict.refuseBytesBeforeAT;
          junkBeforeAT = false;
          line.clear();
          Echo(firstA);
          Echo(c);
        } else {
          sawA = false;
          // A CR or LF clears the mark, so only stray bytes since the last line end count.
          junkBeforeAT = c != cr && c != '\n';
        }
        continue;
      }
      // The command line is echoed exactly as received, its CR included.
      Echo(c);
      // The line ends here. lastWasCR lets the next byte be recognised as the LF of CR LF.
      if (c == cr) {
        inLine = false;
        lastWasCR = true;
        std::string l;
        l.swap(line);
        // An overlong or refused line is logged and answered ERROR without being parsed or checked
        // against faults.
        if (lineOverflow || lineRefused) {
          log.push_back(l);
          changed.notify_all();
          Emit(Final("ERROR"), answerDelay);
        } else {
          ExecuteLine(l);
        }
        continue;
      }
      // Removes the last character from the line; the backspace itself was already echoed.
      if (c == bs) {
        if (!line.empty()) line.pop_back();
        continue;
      }
      // Once over the limit, further bytes are dropped but the line still ends at its CR.
      if (line.size() >= kMaxLine) {
        lineOverflow = true;
        continue;
      }
      line += c;
    }
    in.erase(0, i);
  }

  // One byte of SMS text entry. False when the byte ended text entry without
  // being used (it follows a cancelling ESC).
  bool TextByte(char c) {
    // The byte after a pending ESC either completes a GSM extension character or cancels the text
    // and is then handled as command input.
    if (escPending) {
      escPending = false;
      if (IsGsmExtensionCode(static_cast<unsigned char>(c))) {
        // ESC and an extension code: one character of the GSM alphabet.
        AddTextByte('\x1b');
        AddTextByte(c);
        return true;
      }
      CancelText();
      return false;
    }
    // Ctrl-Z (26) ends the text and sends it.
    if (c == 26) {
      FinishText();
      return true;
    }
    if (c == 27) {
      // In GSM text an ESC may open an extension character: wait for the
      // next byte before cancelling. Elsewhere ESC cancels at once.
      if (charset == Charset::GSM) {
        escPending = true;
        escDue = Clock::now() + kEscWait;
      } else {
        CancelText();
      }
      return true;
    }
    AddTextByte(c);
    // A CR stays in the text and gets a fresh prompt, as for each new line of a multi-line
    // message.
    if (c == '\r') Queue("\r\n> ");  // a line break inside the text: prompt again
    return true;
  }

  void AddTextByte(char c) {
    if (textBytes.size() < kMaxText) textBytes += c;
    Echo(c);
  }

  // ESC cancels the message: nothing is sent.
  void CancelText() {
    textMode = false;
    escPending = false;
    textBytes.clear();
    Emit(Final("OK"), answerDelay);
  }

  // Decodes the raw bytes in the current character set and checks the length. For example, with
  // maxText 160 and IRA, 161 characters give +CMS ERROR 305; with UCS2 the limit is min(maxText,
  // 70) code units.
  void FinishText() {
    textMode = false;
    std::string raw;
    raw.swap(textBytes);
    std::u16string text;
    bool ok = DecodeText(raw, charset, text);
    // The extension character used as an example here (the euro sign in GSM) arrives as ESC plus a
    // code, so raw.size() counts it as two of the 160.
    int limit = charset == Charset::UCS2 ? std::min(maxText, 70) : maxText;
    // In GSM text the limit counts septets: an extension character takes two.
    const size_t length = charset == Charset::GSM ? raw.size() : text.size();
    if (!ok || static_cast<int>(length) > limit) {
      Emit(ErrorFinal(true, 305), answerDelay);
      return;
    }
    // A held text gets no answer and uses up no reference; the client is left waiting at the
    // prompt it answered.
    if (holdSends) {
      SentSms h;
      h.number = textNumber;
      h.raw = raw;
      h.text = ToUtf8(text);
      held.push_back(h);
      changed.notify_all();
      return;
    }
    SentSms s;
    s.reference = nextRef;
    // References run 1, 2, …, 255, then start again at 1.
    nextRef = nextRef >= 255 ? 1 : nextRef + 1;
    s.number = textNumber;
    s.raw = raw;
    s.text = ToUtf8(text);
    sent.push_back(s);
    changed.notify_all();
    // The answer waits for the longer of the send delay and the answer delay.
    Emit(Info({"+CMGS: " + std::to_string(s.reference)}) + Final("OK"),
         std::max(sendDelay, answerDelay));
  }

  // A fault matches when its command is a case-insensitive prefix of the command text; an empty
  // fault command matches every command. times > 0 counts down to 0, after which the fault is
  // skipped; a negative times never runs out.
  Fault* MatchFault(const Cmd& cmd) {
    std::string text = Upper(cmd.text);
    for (Fault& f : faults) {
      if (f.times == 0) continue;
      if (!f.command.empty() && text.rfind(Upper(f.command), 0) != 0) continue;
      if (f.times > 0) --f.times;
      return &f;
    }
    return nullptr;
  }

  // Every line is logged before parsing, so lines that fail to parse are logged too. A syntax
  // error answers a single ERROR and runs no command.
  void ExecuteLine(const std::string& l) {
    log.push_back(l);
    changed.notify_all();
    std::vector<Cmd> cmds;
    if (!SplitLine(l, cmds)) {
      Emit(Final("ERROR"), answerDelay);
      return;
    }
    std::string resp;
    for (const Cmd& cmd : cmds) {
      // Faults are checked before each command. NoAnswer and CloseLine discard the answers
      // gathered for earlier commands on the line, but the effects of those commands stay.
      if (Fault* f = MatchFault(cmd)) {
        switch (f->kind) {
          case FaultKind::NoAnswer:
            return;
          case FaultKind::CloseLine:
            closeRequested = true;
            return;
          case FaultKind::GarbageLine:
            // The garbage line goes before this command's answer, and the command still runs.
            resp += f->line.empty() ? std::string("\r\n#%&\x7f garbage \x01\x02 line&%#\r\n") : f->line;
            break;
          case FaultKind::ErrorAnswer:
            // An ErrorAnswer fault with its own line sends that line as the final result, framed
            // like OK or ERROR.
            resp += f->line.empty() ? ErrorFinal(IsSmsCommand(cmd.name), f->code) : Final(f->line);
            Emit(resp, answerDelay);
            return;
        }
      }
      std::vector<std::string> info;
      bool sms = IsSmsCommand(cmd.name);
      int code = -1;
      Outcome o = Execute(cmd, info, code);
      resp += Info(info);
      // The first failing command ends the line: later commands are not run, and answers already
      // gathered go out before the error.
      if (o == Outcome::Error) {
        resp += code < 0 ? Final("ERROR") : ErrorFinal(sms, code);
        Emit(resp, answerDelay);
        return;
      }
      if (o == Outcome::Prompt) {
        // Commands behind +CMGS on the same line are not run.
        resp += "\r\n> ";
        textMode = true;
        textBytes.clear();
        Emit(resp, answerDelay);
        return;
      }
    }
    // Only when every command succeeded does one OK close the whole line.
    resp += Final("OK");
    Emit(resp, answerDelay);
  }

  // --- Commands -------------------------------------------------------------

  // An integer setting with a range: +CMEE, +CMGF, +CSDH, E, V, Q.
  Outcome IntSetting(const Cmd& cmd, int& value, int maxv, std::vector<std::string>& info,
                     int& code, int badCode) {
    switch (cmd.op) {
      case Op::Exec:
        value = 0;
        return Outcome::Ok;
      case Op::Set: {
        int v;
        if (!ParseInt(cmd.args, v) || v > maxv) {
          code = badCode;
          return Outcome::Error;
        }
        value = v;
        return Outcome::Ok;
      }
      case Op::Read:
        info.push_back(cmd.name + ": " + std::to_string(value));
        return Outcome::Ok;
      case Op::Test:
        info.push_back(cmd.name + ": (0-" + std::to_string(maxv) + ")");
        return Outcome::Ok;
    }
    return Outcome::Ok;
  }

  // "ATE" turns the flag off, "ATE1" on, and "ATE2" fails with a plain ERROR.
  Outcome BasicFlag(const Cmd& cmd, bool& flag) {
    int v = 0;
    if (!cmd.args.empty() && (!ParseInt(cmd.args, v) || v > 1)) return Outcome::Error;
    flag = v != 0;
    return Outcome::Ok;
  }

  std::string Address(const std::string& number) const {
    if (charset == Charset::UCS2 && ucs2Addresses) return EncodeText(FromUtf8(number), charset);
    return number;
  }

  // 145 marks an international number (leading '+'), 129 any other.
  static int TypeOfAddress(const std::string& number) { return !number.empty() && number[0] == '+' ? 145 : 129; }

  // For example, +CMGL: 2,"REC READ","+123",,"<scts>". With +CSDH=1 the type of address and the
  // length are added, and +CMGR also gets fo, pid, dcs, sca and tosca. The length counts UTF-16
  // units of the stored text in every character set.
  std::string StoredHeader(const Stored& s, const char* prefix, bool withIndex) const {
    std::string h = std::string(prefix) + ": ";
    if (withIndex) h += std::to_string(s.index) + ",";
    h += "\"" + s.status + "\",\"" + Address(s.number) + "\",,\"" + s.scts + "\"";
    if (set.csdh) {
      h += "," + std::to_string(TypeOfAddress(s.number));
      if (!withIndex) h += ",4,0,0,\"" + id.serviceCentre + "\",145";  // +CMGR: fo,pid,dcs,sca,tosca
      h += "," + std::to_string(s.text.size());
    }
    return h;
  }

  // Dispatches on the upper-cased name. The first branch that matches decides, and a name matched
  // nowhere ends in a plain ERROR.
  Outcome Execute(const Cmd& cmd, std::vector<std::string>& info, int& code) {
    const std::string& n = cmd.name;
    bool sms = IsSmsCommand(n);
    // Parameter errors of message commands are 305 in text mode and 304 in PDU mode; other
    // commands use 50.
    int badCode = sms ? (set.cmgf ? 305 : 304) : 50;
    // Only a Set has arguments to split; the other forms were already checked to have none.
    std::vector<Arg> args = cmd.op == Op::Set ? SplitArgs(cmd.args) : std::vector<Arg>();

    if (n == "E") return BasicFlag(cmd, set.echo);
    if (n == "V") return BasicFlag(cmd, set.verbose);
    if (n == "Q") return BasicFlag(cmd, set.quiet);
    if (n == "Z" || n == "&F") {
      ResetSettings();
      return Outcome::Ok;
    }
    if (n == "I") {
      info.push_back(id.manufacturer + " " + id.model);
      return Outcome::Ok;
    }
    // Accepted without effect.
    if (n == "&W" || n == "&C" || n == "&D" || n == "&K" || n == "H" || n == "&V" || n == "X")
      return Outcome::Ok;
    if (n == "S") {
      if (cmd.reg < 0 || cmd.reg > 255) return Outcome::Error;
      if (cmd.op == Op::Read) {
        char buf[8];
        // Unset registers read as 0, and the value is padded to three digits, so S3 reads "013".
        snprintf(buf, sizeof buf, "%03d", sregs.count(cmd.reg) ? sregs[cmd.reg] : 0);
        info.push_back(buf);
        return Outcome::Ok;
      }
      int v = 0;
      // "ATS7=" with no digits sets the register to 0.
      if (!cmd.args.empty() && (!ParseInt(cmd.args, v) || v > 255)) return Outcome::Error;
      sregs[cmd.reg] = v;
      return Outcome::Ok;
    }
    if (n == "D") return Outcome::Error;  // no voice or data calls here

    if (n == "+CMEE") return IntSetting(cmd, set.cmee, 2, info, code, 50);
    if (n == "+CMGF") {
      // Only text mode is implemented, so only text mode is offered.
      if (cmd.op == Op::Test) {
        info.push_back("+CMGF: (1)");
        return Outcome::Ok;
      }
      // "AT+CMGF" and "AT+CMGF=0" fail with 303, and "AT+CMGF=2" fails in IntSetting with 302.
      if (cmd.op == Op::Exec || (cmd.op == Op::Set && Trim(cmd.args) == "0")) {
        code = 303;
        return Outcome::Error;
      }
      return IntSetting(cmd, set.cmgf, 1, info, code, 302);
    }
    if (n == "+CFUN") {
      // Phone functionality: 1 full, 0 minimum, 4 radio off; kept, no effect.
      if (cmd.op == Op::Read)
        info.push_back("+CFUN: " + std::to_string(set.cfun));
      else if (cmd.op == Op::Test)
        info.push_back("+CFUN: (0,1,4),(0-1)");
      else if (cmd.op == Op::Set) {
        int fun, rst = 0;
        // rst is checked but not kept.
        if (args.empty() || args.size() > 2 || !ParseInt(args[0].value, fun) ||
            (fun != 0 && fun != 1 && fun != 4) ||
            (args.size() == 2 && (!ParseInt(args[1].value, rst) || rst > 1))) {
          code = 50;
          return Outcome::Error;
        }
        set.cfun = fun;
      }
      return Outcome::Ok;
    }
    if (n == "+CSDH") return IntSetting(cmd, set.csdh, 1, info, code, badCode);

    if (n == "+CSCS") {
      if (cmd.op == Op::Read) {
        info.push_back("+CSCS: \"" + set.cscs + "\"");
      } else if (cmd.op == Op::Test) {
        info.push_back("+CSCS: (\"GSM\",\"IRA\",\"PCCP437\",\"8859-1\",\"UCS2\")");
      } else if (cmd.op == Op::Set) {
        Charset cs;
        if (args.size() != 1 || !CharsetFromName(args[0].value, cs)) {
          code = 50;
          return Outcome::Error;
        }
        charset = cs;
        // Stores the name CharsetName gives, so +CSCS? reports the canonical spelling whatever
        // case the client used.
        set.cscs = CharsetName(cs);
      } else {
        code = 50;
        return Outcome::Error;
      }
      return Outcome::Ok;
    }

    if (n == "+CNMI") {
      // Upper bounds for mode, mt, bm, ds and bfr in order.
      static const int maxv[5] = {3, 3, 3, 2, 1};
      if (cmd.op == Op::Read) {
        info.push_back("+CNMI: " + set.cnmi);
      } else if (cmd.op == Op::Test) {
        info.push_back("+CNMI: (0-3),(0-3),(0-3),(0-2),(0,1)");
      } else if (cmd.op == Op::Set) {
        if (args.empty() || args.size() > 5) {
          code = badCode;
          return Outcome::Error;
        }
        int vals[5];
        // Starting from the current values, omitted or empty fields keep them: "+CNMI=,2" changes
        // only mt.
        std::copy(cnmi, cnmi + 5, vals);
        for (size_t k = 0; k < args.size(); ++k) {
          if (args[k].value.empty()) continue;
          if (!ParseInt(args[k].value, vals[k]) || vals[k] > maxv[k]) {
            code = badCode;
            return Outcome::Error;
          }
        }
        std::copy(vals, vals + 5, cnmi);
        set.cnmi.clear();
        for (int k = 0; k < 5; ++k) set.cnmi += (k ? "," : "") + std::to_string(cnmi[k]);
      }
      return Outcome::Ok;
    }

    if (n == "+COPS") {
      if (cmd.op == Op::Read) {
        // copsFormat 0 reports the long name, 1 the short name and any other value the numeric
        // one.
        const std::string& name = set.copsFormat == 0   ? id.operatorLong
                                  : set.copsFormat == 1 ? id.operatorShort
                                                        : id.operatorNumeric;
        info.push_back("+COPS: 0," + std::to_string(set.copsFormat) + ",\"" + name + "\"");
      } else if (cmd.op == Op::Test) {
        info.push_back("+COPS: (2,\"" + id.operatorLong + "\",\"" + id.operatorShort + "\",\"" +
                       id.operatorNumeric + "\"),,(0-4),(0-2)");
      } else if (cmd.op == Op::Set) {
        // mode is range-checked but not kept; only the format changes what +COPS? reports.
        int mode, format = set.copsFormat;
        if (args.empty() || !ParseInt(args[0].value, mode) || mode > 4 ||
            (args.size() > 1 && (!ParseInt(args[1].value, format) || format > 2))) {
          code = 50;
          return Outcome::Error;
        }
        set.copsFormat = format;
      }
      return Outcome::Ok;
    }

    if (n == "+CSQ") {
      // +CSQ answers only as Exec or Test; Read and Set fail with a plain ERROR.
      if (cmd.op == Op::Test) info.push_back("+CSQ: (0-31,99),(0-7,99)");
      else if (cmd.op == Op::Exec) info.push_back("+CSQ: " + std::to_string(rssi) + "," + std::to_string(ber));
      else return Outcome::Error;
      return Outcome::Ok;
    }

    struct IdCmd {
      const char* a;
      const char* b;
      const std::string* value;
    };
    // Each entry gives one or two spellings of a command that answers its Exec with a fixed
    // identity value.
    const IdCmd ids[] = {{"+CIMI", nullptr, &id.imsi},       {"+CGSN", "+GSN", &id.imei},
                         {"+GMI", "+CGMI", &id.manufacturer}, {"+GMM", "+CGMM", &id.model},
                         {"+GMR", "+CGMR", &id.revision}};
    for (const IdCmd& ic : ids) {
      if (n == ic.a || (ic.b && n == ic.b)) {
        if (cmd.op == Op::Exec) info.push_back(*ic.value);
        else if (cmd.op != Op::Test) return Outcome::Error;
        return Outcome::Ok;
      }
    }

    if (n == "+CPIN") {
      // The SIM always reports READY; Set and Exec succeed with nothing.
      if (cmd.op == Op::Read) info.push_back("+CPIN: READY");
      return Outcome::Ok;
    }
    // Circuit- and packet-domain registration: registered, home network.
    if (n == "+CREG") return Registration(cmd, args, info, code, creg);
    if (n == "+CGREG") return Registration(cmd, args, info, code, cgreg);
    if (n == "+CGATT") {
      // The packet domain always reports attached.
      if (cmd.op == Op::Read) info.push_back("+CGATT: 1");
      else if (cmd.op == Op::Test) info.push_back("+CGATT: (0,1)");
      return Outcome::Ok;
    }
    if (n == "+CBC") {  // mains powered
      if (cmd.op == Op::Exec) info.push_back("+CBC: 0,100");
      return Outcome::Ok;
    }
    if (n == "+CRC") return IntSetting(cmd, crc, 1, info, code, 50);  // extended ring format
    if (n == "+CLIP") {  // calling line presentation: kept, no calls come here
      if (cmd.op == Op::Read) info.push_back("+CLIP: " + std::to_string(clip) + ",2");
      else if (cmd.op == Op::Test) info.push_back("+CLIP: (0,1)");
      else if (cmd.op == Op::Set && (args.size() != 1 || !ParseInt(args[0].value, clip) || clip > 1)) {
        // ParseInt may already have written an out-of-range value such as 5 into clip, so it is
        // set back to 0.
        clip = 0;
        code = 50;
        return Outcome::Error;
      }
      return Outcome::Ok;
    }
    if (n == "+CPMS") {
      // Used and total counts, which the answers repeat for each of the three storage slots.
      std::string u = std::to_string(storage.size()) + "," + std::to_string(capacity);
      if (cmd.op == Op::Read) info.push_back("+CPMS: \"SM\"," + u + ",\"SM\"," + u + ",\"SM\"," + u);
      else if (cmd.op == Op::Test) info.push_back("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")");
      else if (cmd.op == Op::Set) {
        // Only the "SM" memory exists; any other name fails with 302.
        for (const Arg& a : args)
          if (Upper(a.value) != "SM") {
            code = 302;
            return Outcome::Error;
          }
        info.push_back("+CPMS: " + u + "," + u + "," + u);
      }
      return Outcome::Ok;
    }
    if (n == "+CSCA") {
      if (cmd.op == Op::Read) info.push_back("+CSCA: \"" + id.serviceCentre + "\",145");
      else if (cmd.op == Op::Set && !args.empty()) id.serviceCentre = args[0].value;
      return Outcome::Ok;
    }
    if (n == "+CSMP") {
      if (cmd.op == Op::Read) info.push_back("+CSMP: 17,167,0,0");
      return Outcome::Ok;
    }
    if (n == "+CMGL") return ListMessages(cmd, args, info, code);
    if (n == "+CMGR") return ReadMessage(cmd, args, info, code);
    if (n == "+CMGD") return DeleteMessage(cmd, args, info, code);
    if (n == "+CMGS") return StartSend(cmd, args, info, code);
    return Outcome::Error;  // unknown command: plain ERROR
  }

  // +CREG and +CGREG: <n> 2 adds the location area and cell.
  Outcome Registration(const Cmd& cmd, const std::vector<Arg>& args, std::vector<std::string>& info,
                       int& code, int& n) {
    // Registration always reports status 1 (registered, home); with n = 2 a fixed location area
    // and cell are added.
    if (cmd.op == Op::Read)
      info.push_back(cmd.name + ": " + std::to_string(n) + ",1" + (n == 2 ? ",\"00A1\",\"1234\"" : ""));
    else if (cmd.op == Op::Test)
      info.push_back(cmd.name + ": (0-2)");
    else if (cmd.op == Op::Set && (args.size() != 1 || !ParseInt(args[0].value, n) || n > 2)) {
      // As with +CLIP, ParseInt may have stored an out-of-range n, so n is reset to 0.
      n = 0;
      code = 50;
      return Outcome::Error;
    }
    return Outcome::Ok;
  }

  Outcome ListMessages(const Cmd& cmd, const std::vector<Arg>& args, std::vector<std::string>& info,
                       int& code) {
    if (cmd.op == Op::Test) {
      info.push_back(set.cmgf ? "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")"
                              : "+CMGL: (0-4)");
      return Outcome::Ok;
    }
    if (!set.cmgf) {
      code = 303;  // listing in PDU mode is not offered here
      return Outcome::Error;
    }
    // A bare "AT+CMGL" lists unread messages, as "REC UNREAD" would.
    std::string stat = "REC UNREAD";
    if (cmd.op == Op::Set) {
      if (args.size() != 1) {
        code = 305;
        return Outcome::Error;
      }
      // Status names are matched case-insensitively.
      stat = Upper(args[0].value);
    } else if (cmd.op == Op::Read) {
      code = 305;
      return Outcome::Error;
    }
    if (stat != "ALL" && stat != "REC UNREAD" && stat != "REC READ" && stat != "STO UNSENT" &&
        stat != "STO SENT") {
      code = 305;
      return Outcome::Error;
    }
    for (Stored& s : storage) {
      if (stat != "ALL" && s.status != stat) continue;
      info.push_back(StoredHeader(s, "+CMGL", true));
      info.push_back(EncodeText(s.text, charset));
      // Listed unread messages become read, so a second +CMGL with "REC UNREAD" shows them no
      // longer.
      if (s.status == "REC UNREAD") s.status = "REC READ";
    }
    return Outcome::Ok;
  }

  Outcome ReadMessage(const Cmd& cmd, const std::vector<Arg>& args, std::vector<std::string>& info,
                      int& code) {
    if (cmd.op == Op::Test) return Outcome::Ok;
    if (!set.cmgf) {
      code = 303;
      return Outcome::Error;
    }
    int index;
    // Only the Set form with one index is valid; Read and Exec fail with 305.
    if (cmd.op != Op::Set || args.size() != 1 || !ParseInt(args[0].value, index)) {
      code = 305;
      return Outcome::Error;
    }
    for (Stored& s : storage) {
      if (s.index != index) continue;
      info.push_back(StoredHeader(s, "+CMGR", false));
      info.push_back(EncodeText(s.text, charset));
      if (s.status == "REC UNREAD") s.status = "REC READ";
      return Outcome::Ok;
    }
    // No stored message has that index.
    code = 321;
    return Outcome::Error;
  }

  Outcome DeleteMessage(const Cmd& cmd, const std::vector<Arg>& args, std::vector<std::string>& info,
                        int& code) {
    if (cmd.op == Op::Test) {
      std::string idx;
      // The test answer lists the indexes in use and the flag range.
      for (const Stored& s : storage) idx += (idx.empty() ? "" : ",") + std::to_string(s.index);
      info.push_back("+CMGD: (" + idx + "),(0-4)");
      return Outcome::Ok;
    }
    int index = 0, flag = 0;
    // A second argument must be a flag from 0 to 4; an invalid flag fails before the index is
    // looked at.
    if (cmd.op != Op::Set || args.empty() || args.size() > 2 ||
        (args.size() == 2 && (!ParseInt(args[1].value, flag) || flag > 4))) {
      code = badParam();
      return Outcome::Error;
    }
    if (flag == 0) {
      if (!ParseInt(args[0].value, index)) {
        code = badParam();
        return Outcome::Error;
      }
      // The index is looked at only when the flag is 0; with flags 1 to 4 the first argument is
      // ignored.
      auto it = std::find_if(storage.begin(), storage.end(), [&](const Stored& s) { return s.index == index; });
      if (it == storage.end()) {
        code = 321;
        return Outcome::Error;
      }
      storage.erase(it);
      return Outcome::Ok;
    }
    // Flags 1 to 4 delete by status; only received messages are kept here,
    // so 1 to 3 delete the read ones and 4 all.
    storage.erase(std::remove_if(storage.begin(), storage.end(),
                                 [&](const Stored& s) { return flag == 4 || s.status == "REC READ"; }),
                  storage.end());
    return Outcome::Ok;
  }

  // Parameter error code for message commands, following the message format as in Execute.
  int badParam() const { return set.cmgf ? 305 : 304; }

  // Checks the number and, if it is acceptable, returns Prompt so that ExecuteLine opens text
  // entry; the optional second argument is not used.
  Outcome StartSend(const Cmd& cmd, const std::vector<Arg>& args, std::vector<std::string>&, int& code) {
    if (cmd.op == Op::Test) return Outcome::Ok;
    if (!set.cmgf) {
      code = 304;  // a PDU length was expected
      return Outcome::Error;
    }
    if (cmd.op != Op::Set || args.empty() || args.size() > 2) {
      code = 305;
      return Outcome::Error;
    }
    // The text-mode form is a quoted string; some modems take a bare number too.
    if (!args[0].quoted && strict.refuseUnquotedNumber) {
      code = 305;
      return Outcome::Error;
    }
    std::u16string decoded;
    std::string number = args[0].value;
    // With UCS2 addresses, the number arrives as hex code units; "002B0031" decodes to "+1".
    if (charset == Charset::UCS2 && ucs2Addresses) {
      if (!DecodeText(number, charset, decoded)) {
        code = 305;
        return Outcome::Error;
      }
      number = ToUtf8(decoded);
    }
    // Only digits, '*', '#' and one leading '+' are allowed: "+12#" passes, "1+2" and "" fail.
    bool ok = !number.empty();
    for (size_t k = 0; k < number.size() && ok; ++k) {
      char c = number[k];
      ok = std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#' || (c == '+' && k == 0);
    }
    if (!ok) {
      code = 305;
      return Outcome::Error;
    }
    // Kept until FinishText stores the sent or held message.
    textNumber = number;
    return Outcome::Prompt;
  }

  // --- Thread ---------------------------------------------------------------

  void Reopen() {
    ClosePty();
    ResetLine();
    std::string err;
    if (!OpenPty(&err)) return;
    ++generation;
    // The listener is copied and called with mu released, so it may call Simulator methods that
    // lock mu without deadlock.
    auto listener = lineListener;
    std::string name = portName;
    if (listener) {
      mu.unlock();
      listener(name);
      mu.lock();
    }
  }

  // Each pass first handles a close request, then a due delayed answer or a due ESC timeout, then
  // polls. Both due cases call ProcessInput again to resume input left in `in`.
  void Run() {
    std::unique_lock<std::mutex> lk(mu);
    bool backoff = false;
    while (!stop.load()) {
      if (closeRequested) {
        closeRequested = false;
        Reopen();
        continue;
      }
      int timeout = -1;
      if (hasDelayed) {
        auto now = Clock::now();
        if (now >= delayedDue) {
          Queue(delayed);
          delayed.clear();
          hasDelayed = false;
          ProcessInput();
          continue;
        }
        // The +1 ms keeps poll from waking just before the due time and spinning until it is
        // reached.
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(delayedDue - now).count() + 1);
      }
      if (escPending) {
        auto now = Clock::now();
        // An ESC with no byte after it within kEscWait cancels the text.
        if (now >= escDue) {
          CancelText();
          ProcessInput();
          continue;
        }
        int t = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(escDue - now).count() + 1);
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      // After a read error the master is not polled at all, and the loop looks again after at most
      // 50 ms.
      if (backoff) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
      struct pollfd fds[3];
      fds[0] = {master, static_cast<short>(backoff ? 0 : (POLLIN | (out.empty() ? 0 : POLLOUT))), 0};
      fds[1] = {wakeFd, POLLIN, 0};
      fds[2] = {inotifyFd, POLLIN, 0};
      // mu is released during poll so that public methods can run; they call Wake to end the wait.
      lk.unlock();
      // The inotify entry is passed to poll only when inotify could be set up.
      int r = poll(fds, inotifyFd >= 0 ? 3 : 2, timeout);
      lk.lock();
      backoff = false;
      if (r < 0) continue;
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        ssize_t rr = read(wakeFd, &v, sizeof v);
        (void)rr;
      }
      if (inotifyFd >= 0 && (fds[2].revents & POLLIN)) ReleaseExclusive();
      // A stop or close request skips all I/O; the top of the loop deals with it.
      if (stop.load() || closeRequested) continue;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t got = read(master, buf, sizeof buf);
        if (got > 0) {
          in.append(buf, static_cast<size_t>(got));
          ProcessInput();
        } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
          backoff = true;  // no reader on the device side: look again shortly
        }
      }
      // Writes whatever the master takes; the rest stays in out and is written when POLLOUT is
      // reported.
      if (!out.empty() && master >= 0) {
        ssize_t w = write(master, out.data(), out.size());
        if (w > 0) out.erase(0, static_cast<size_t>(w));
      }
    }
  }
};

Simulator::Simulator() : d(std::make_unique<Impl>(Identity())) {}
Simulator::Simulator(Identity id) : d(std::make_unique<Impl>(std::move(id))) {}
Simulator::~Simulator() { Stop(); }

// Calling Start again while running returns true. On failure every descriptor opened here is
// closed again.
bool Simulator::Start(std::string* error) {
  std::lock_guard<std::mutex> lk(d->mu);
  if (d->running) return true;
  d->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->wakeFd < 0) {
    if (error) *error = std::string("eventfd: ") + strerror(errno);
    return false;
  }
  // Without inotify the port works as before; only the exclusive flag of a
  // closed client is not released.
  d->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (!d->OpenPty(error)) {
    close(d->wakeFd);
    d->wakeFd = -1;
    if (d->inotifyFd >= 0) close(d->inotifyFd);
    d->inotifyFd = -1;
    return false;
  }
  d->stop = false;
  d->running = true;
  d->thread = std::thread([this] { d->Run(); });
  return true;
}

// mu is released before join because Run needs it to finish its pass; joining with it held would
// deadlock. Settings and storage are kept, so a later Start continues with them.
void Simulator::Stop() {
  {
    std::lock_guard<std::mutex> lk(d->mu);
    if (!d->running) return;
    d->stop = true;
    d->Wake();
  }
  d->thread.join();
  std::lock_guard<std::mutex> lk(d->mu);
  d->ClosePty();
  close(d->wakeFd);
  d->wakeFd = -1;
  if (d->inotifyFd >= 0) close(d->inotifyFd);
  d->inotifyFd = -1;
  d->running = false;
  d->ResetLine();
}

bool Simulator::Running() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->running;
}

std::string Simulator::PortName() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->portName;
}

// "pts/3" becomes "/dev/pts/3"; an empty name or an absolute path is returned unchanged.
std::string Simulator::DevicePath() const {
  std::string p = PortName();
  return p.empty() || p[0] == '/' ? p : "/dev/" + p;
}

uint64_t Simulator::LineGeneration() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->generation;
}

void Simulator::SetLineListener(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->lineListener = std::move(fn);
}

// What happens depends on +CNMI mt: 2 or 3 shows the SMS at once as +CMT and returns 0 without
// storing it; 1 stores it and announces +CMTI; 0 stores it silently. A full storage gives -1.
int Simulator::AddIncomingSms(const std::string& number, const std::string& textUtf8,
                              const std::string& scts) {
  std::lock_guard<std::mutex> lk(d->mu);
  Stored s;
  s.status = "REC UNREAD";
  s.number = number;
  s.text = FromUtf8(textUtf8);
  s.scts = scts.empty() ? CurrentScts() : scts;
  int mt = d->cnmi[1];
  if (mt >= 2) {
    // Routed straight to the terminal, not stored.
    std::string h = "+CMT: \"" + d->Address(s.number) + "\",,\"" + s.scts + "\"";
    if (d->set.csdh)
      h += "," + std::to_string(Impl::TypeOfAddress(s.number)) + ",4,0,0,\"" + d->id.serviceCentre +
           "\",145," + std::to_string(s.text.size());
    // Queued directly, so it ignores the answer delay and can fall between the bytes of another
    // answer.
    d->Queue("\r\n" + h + "\r\n" + EncodeText(s.text, d->charset) + "\r\n");
    d->Wake();
    return 0;
  }
  if (static_cast<int>(d->storage.size()) >= d->capacity) return -1;
  // Takes the lowest free index, which depends on storage being sorted: with indexes 1, 2 and 4
  // stored, the new message gets 3.
  int index = 1;
  for (const Stored& x : d->storage)
    if (x.index == index) ++index;
    else break;
  s.index = index;
  // Inserting before the first larger index keeps storage sorted.
  auto pos = std::find_if(d->storage.begin(), d->storage.end(), [&](const Stored& x) { return x.index > index; });
  d->storage.insert(pos, s);
  if (mt == 1) {
    d->Queue("\r\n+CMTI: \"SM\"," + std::to_string(index) + "\r\n");
    d->Wake();
  }
  return index;
}

std::vector<StoredSms> Simulator::StoredMessages() const {
  std::lock_guard<std::mutex> lk(d->mu);
  std::vector<StoredSms> r;
  // Texts are returned as UTF-8, independent of the line's character set.
  for (const Stored& s : d->storage) r.push_back({s.index, s.status, s.number, ToUtf8(s.text), s.scts});
  return r;
}

void Simulator::ClearStorage() {
  std::lock_guard<std::mutex> lk(d->mu);
  d->storage.clear();
}

void Simulator::SetStorageCapacity(int count) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->capacity = std::max(1, count);
}

std::vector<SentSms> Simulator::SentMessages() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->sent;
}

void Simulator::ClearSent() {
  std::lock_guard<std::mutex> lk(d->mu);
  d->sent.clear();
}

void Simulator::SetHoldSends(bool on) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->holdSends = on;
}

std::vector<SentSms> Simulator::HeldMessages() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->held;
}

// Counts all sent messages since the last ClearSent; returns false if fewer than count arrived
// within the timeout.
bool Simulator::WaitForSent(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(d->mu);
  return d->changed.wait_for(lk, timeout, [&] { return d->sent.size() >= count; });
}

std::vector<std::string> Simulator::CommandLog() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->log;
}

// Waits until the command log holds at least count lines, counting from the last ClearCommandLog;
// false on timeout.
bool Simulator::WaitForCommands(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(d->mu);
  return d->changed.wait_for(lk, timeout, [&] { return d->log.size() >= count; });
}

void Simulator::ClearCommandLog() {
  std::lock_guard<std::mutex> lk(d->mu);
  d->log.clear();
}

void Simulator::SetSignal(int rssi, int ber) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->rssi = rssi;
  d->ber = ber;
}

void Simulator::SetMaxTextLength(int chars) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->maxText = std::max(1, chars);
}

void Simulator::SetUcs2Addresses(bool on) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->ucs2Addresses = on;
}

void Simulator::SetAnswerDelay(std::chrono::milliseconds v) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->answerDelay = v;
}

void Simulator::SetSendDelay(std::chrono::milliseconds v) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->sendDelay = v;
}

void Simulator::AddFault(const Fault& f) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->faults.push_back(f);
}

void Simulator::ClearFaults() {
  std::lock_guard<std::mutex> lk(d->mu);
  d->faults.clear();
}

// A negative times never runs out. The fault is appended, so faults added earlier for the same
// command still match first.
void Simulator::RefuseCommand(const std::string& command) {
  Fault f;
  f.kind = FaultKind::ErrorAnswer;
  f.command = command;
  f.times = -1;
  AddFault(f);
}

// Removes only faults shaped like those of RefuseCommand (ErrorAnswer, no limit, no code, no line)
// for the same command, ignoring case; other faults for it stay.
void Simulator::AcceptCommand(const std::string& command) {
  std::lock_guard<std::mutex> lk(d->mu);
  std::erase_if(d->faults, [&](const Fault& f) {
    return f.kind == FaultKind::ErrorAnswer && f.times < 0 && f.code < 0 && f.line.empty() &&
           Upper(f.command) == Upper(command);
  });
}

void Simulator::SetStrictness(const Strictness& s) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->strict = s;
}

Strictness Simulator::GetStrictness() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->strict;
}

// Goes out without the answer delay, subject to the 1 MiB output limit.
void Simulator::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lk(d->mu);
  d->Queue(bytes);
  d->Wake();
}

// Only asks the worker to reopen the line; LineGeneration changes once the new port is open.
void Simulator::CloseLine() {
  std::lock_guard<std::mutex> lk(d->mu);
  if (!d->running) return;
  d->closeRequested = true;
  d->Wake();
}

ModemSettings Simulator::Settings() const {
  std::lock_guard<std::mutex> lk(d->mu);
  return d->set;
}

}  // namespace gsmsim
