/*
 * Serves the simulator's text control protocol on a Unix-domain stream socket. HandleControlLine
 * parses one line, calls the matching Simulator method, and returns answer lines that always end
 * in "OK" or "ERROR <reason>"; it can also be used without a socket. ControlServer::Listen binds
 * the socket and starts a thread running Impl::Run, which polls an eventfd, the listening socket
 * and every client. Each client's bytes are cut at '\n' and its answers are buffered until the
 * socket takes them. Stop wakes that thread through the eventfd, joins it, then closes every
 * descriptor and removes the socket file.
 */
#include "Control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace gsmsim {

namespace {

// A client whose unfinished line grows past this many bytes without a '\n' is disconnected.
constexpr size_t kMaxControlLine = 64 * 1024;

// Skips leading spaces, then returns the run of bytes up to the next space and leaves pos on that
// space; at the end of the line it returns "".
std::string NextWord(const std::string& s, size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  size_t a = pos;
  while (pos < s.size() && s[pos] != ' ') ++pos;
  return s.substr(a, pos - a);
}

// Skips exactly one separating space, so further spaces belong to the text: "SMS 123  hi" gives "
// hi".
std::string Rest(const std::string& s, size_t pos) {
  if (pos < s.size() && s[pos] == ' ') ++pos;
  return pos < s.size() ? s.substr(pos) : std::string();
}

// The whole word must be a number strtol accepts, so "12x" is refused and "-3" is accepted.
bool ToInt(const std::string& s, int& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long r = strtol(s.c_str(), &end, 10);
  if (*end != 0) return false;
  v = static_cast<int>(r);
  return true;
}

}  // namespace

// Both the name and the value must be among the listed words; "lf drop", for example, clears
// lfAfterCrIsText.
bool SetStrictOption(Strictness& s, const std::string& name, const std::string& value) {
  if (name == "prefix" && (value == "ignore" || value == "refuse"))
    s.refuseBytesBeforeAT = value == "refuse";
  else if (name == "unquoted" && (value == "accept" || value == "refuse"))
    s.refuseUnquotedNumber = value == "refuse";
  else if (name == "lf" && (value == "text" || value == "drop"))
    s.lfAfterCrIsText = value == "text";
  else
    return false;
  return true;
}

// Writes CR, LF, tab and backslash as their escapes and other control bytes or DEL as \xHH. Bytes
// from 0x80 up pass through, so UTF-8 text is unchanged; "OK" CR LF becomes OK\r\n.
std::string Escape(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Takes exactly two hex digits after \x, so "\x1b" becomes the single byte 0x1B. A trailing lone
// backslash, a short \x or an unknown escape letter makes the call return false.
bool Unescape(const std::string& text, std::string& bytes) {
  bytes.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      bytes += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 't': bytes += '\t'; break;
      case '\\': bytes += '\\'; break;
      case 'x': {
        if (i + 2 >= text.size()) return false;
        std::string hex = text.substr(i + 1, 2);
        if (hex.size() != 2 || !isxdigit(static_cast<unsigned char>(hex[0])) ||
            !isxdigit(static_cast<unsigned char>(hex[1])))
          return false;
        bytes += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Trailing CR and LF are stripped and the verb is upper-cased, so "sms" works as "SMS". Arguments
// stay case-sensitive.
std::vector<std::string> HandleControlLine(Simulator& sim, const std::string& rawLine) {
  std::string line = rawLine;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  size_t pos = 0;
  std::string verb = NextWord(line, pos);
  for (char& c : verb) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  // Returns the vector so each failing branch can `return error(...)` and skip the final "OK".
  auto error = [&](const std::string& why) {
    out.push_back("ERROR " + why);
    return out;
  };

  if (verb.empty()) return error("empty line");
  if (verb == "PORT") {
    out.push_back("PORT " + sim.PortName());
  } else if (verb == "SMS") {
    std::string number = NextWord(line, pos);
    std::string text;
    // An empty text is accepted, because Unescape of "" succeeds.
    if (number.empty() || !Unescape(Rest(line, pos), text)) return error("usage: SMS <number> <text>");
    int index = sim.AddIncomingSms(number, text);
    // AddIncomingSms gives -1 when storage is full. It gives 0 when +CNMI routes the SMS straight
    // to the line, so "INDEX 0" means nothing was stored.
    if (index < 0) return error("storage full");
    out.push_back("INDEX " + std::to_string(index));
  } else if (verb == "STORED") {
    for (const StoredSms& s : sim.StoredMessages())
      out.push_back("STORED " + std::to_string(s.index) + " \"" + s.status + "\" " + s.number + " " +
                    s.scts + " " + Escape(s.text));
  } else if (verb == "SENT") {
    for (const SentSms& s : sim.SentMessages())
      out.push_back("SENT " + std::to_string(s.reference) + " " + s.number + " " + Escape(s.raw));
  } else if (verb == "LOG") {
    for (const std::string& l : sim.CommandLog()) out.push_back("LOG " + Escape(l));
  } else if (verb == "HOLD") {
    // HOLD CMGS [on|off]: SMS texts get no answer to their +CMGS and are not sent.
    std::string what = NextWord(line, pos);
    for (char& c : what) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    std::string state = NextWord(line, pos);
    // The state word is case-sensitive, and a missing state means "on".
    if (what != "CMGS" || (state != "" && state != "on" && state != "off"))
      return error("usage: HOLD CMGS [on|off]");
    sim.SetHoldSends(state != "off");
  } else if (verb == "HELD") {
    for (const SentSms& s : sim.HeldMessages())
      out.push_back("HELD " + s.number + " " + Escape(s.raw));
  } else if (verb == "CLEARSENT") {
    sim.ClearSent();
  } else if (verb == "CLEARSTORED") {
    sim.ClearStorage();
  } else if (verb == "CLEARLOG") {
    sim.ClearCommandLog();
  } else if (verb == "CLEARFAULTS") {
    sim.ClearFaults();
  } else if (verb == "SIGNAL") {
    int rssi, ber;
    if (!ToInt(NextWord(line, pos), rssi) || !ToInt(NextWord(line, pos), ber))
      return error("usage: SIGNAL <rssi> <ber>");
    sim.SetSignal(rssi, ber);
  } else if (verb == "FAIL" || verb == "MUTE" || verb == "GARBAGE" || verb == "DROP") {
    Fault f;
    f.command = NextWord(line, pos);
    if (f.command.empty()) return error("usage: " + verb + " <command> ...");
    // An empty command is what makes the simulator's fault matching apply the fault to every
    // command.
    if (f.command == "*") f.command.clear();
    if (verb == "FAIL") {
      f.kind = FaultKind::ErrorAnswer;
      std::string code = NextWord(line, pos);
      // A missing code or "-" leaves f.code at the value Fault starts with.
      if (!code.empty() && code != "-" && !ToInt(code, f.code)) return error("bad code");
    } else {
      f.kind = verb == "MUTE" ? FaultKind::NoAnswer : verb == "GARBAGE" ? FaultKind::GarbageLine : FaultKind::CloseLine;
    }
    std::string times = NextWord(line, pos);
    // Without a count, f.times keeps the value Fault starts with.
    if (!times.empty() && !ToInt(times, f.times)) return error("bad count");
    sim.AddFault(f);
  } else if (verb == "REFUSE" || verb == "ACCEPT") {
    std::string command = NextWord(line, pos);
    if (command.empty()) return error("usage: " + verb + " <command>");
    if (verb == "REFUSE")
      sim.RefuseCommand(command);
    else
      sim.AcceptCommand(command);
  } else if (verb == "OPTION") {
    std::string name = NextWord(line, pos);
    std::string value = NextWord(line, pos);
    Strictness st = sim.GetStrictness();
    if (!SetStrictOption(st, name, value))
      return error("usage: OPTION prefix ignore|refuse, unquoted accept|refuse, lf text|drop");
    sim.SetStrictness(st);
  } else if (verb == "SEND") {
    std::string bytes;
    if (!Unescape(Rest(line, pos), bytes)) return error("bad escape");
    sim.SendRaw(bytes);
  } else if (verb == "HANGUP") {
    // The line reopens on the simulator's own thread, so this waits up to about one second (200 ×
    // 5 ms) for the generation to change. If the line does not reopen in that time, the old port
    // name is reported.
    uint64_t gen = sim.LineGeneration();
    sim.CloseLine();
    for (int i = 0; i < 200 && sim.LineGeneration() == gen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out.push_back("PORT " + sim.PortName());
  } else if (verb == "SETTINGS") {
    ModemSettings s = sim.Settings();
    std::ostringstream o;
    o << "SETTINGS E" << s.echo << " V" << s.verbose << " Q" << s.quiet << " CMEE=" << s.cmee
      << " CMGF=" << s.cmgf << " CSDH=" << s.csdh << " CSCS=\"" << s.cscs << "\" CNMI=" << s.cnmi
      << " COPS-format=" << s.copsFormat;
    out.push_back(o.str());
  } else {
    return error("unknown command " + verb);
  }
  out.push_back("OK");
  return out;
}

// Holds the server thread's state. Only that thread touches clients while it runs; Stop touches
// them after joining it.
struct ControlServer::Impl {
  Simulator& sim;
  int listenFd = -1;
  int wakeFd = -1;
  std::string path;
  std::thread thread;
  std::atomic<bool> stop{false};

  // in keeps bytes of an unfinished line; out keeps answer bytes the socket has not yet taken.
  struct Client {
    int fd;
    std::string in;
    std::string out;
  };
  std::vector<Client> clients;

  explicit Impl(Simulator& s) : sim(s) {}

  // One pass per poll wakeup: drain the wake counter, accept at most one new client, then read,
  // answer and write each client once.
  void Run() {
    while (!stop.load()) {
      std::vector<pollfd> fds;
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (const Client& c : clients)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      // A failed poll, such as one interrupted by a signal, just starts the next pass.
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t r = read(wakeFd, &v, sizeof v);
        (void)r;
      }
      if (stop.load()) break;
      // A client accepted here has no entry in this pass's fds and is served from the next pass
      // on.
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) clients.push_back({fd, {}, {}});
      }
      // The first two entries of fds are the eventfd and the listening socket, so client i is at
      // fds[i + 2].
      for (size_t i = 0; i + 2 < fds.size(); ++i) {
        Client& c = clients[i];
        short ev = fds[i + 2].revents;
        bool drop = false;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          ssize_t n = read(c.fd, buf, sizeof buf);
          if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = c.in.find('\n')) != std::string::npos) {
              std::string l = c.in.substr(0, nl);
              c.in.erase(0, nl + 1);
              // Each complete line is answered at once; the answers are queued in order behind
              // earlier ones.
              for (const std::string& a : HandleControlLine(sim, l)) c.out += a + "\n";
            }
            if (c.in.size() > kMaxControlLine) drop = true;
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            drop = true;
          }
        }
        // One send per pass; what the socket does not take waits for the next POLLOUT.
        // MSG_NOSIGNAL makes a vanished peer give an error instead of SIGPIPE.
        if (!drop && !c.out.empty()) {
          ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (w > 0) c.out.erase(0, static_cast<size_t>(w));
          else if (w < 0 && errno != EAGAIN && errno != EINTR) drop = true;
        }
        if (drop) {
          close(c.fd);
          c.fd = -1;
        }
      }
      // Clients are removed only after the loop, so the indexes used above stay aligned with fds.
      std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
  }
};

ControlServer::ControlServer(Simulator& sim) : d(std::make_unique<Impl>(sim)) {}
ControlServer::~ControlServer() { Stop(); }

// A second call while already listening returns true and changes nothing.
bool ControlServer::Listen(const std::string& path, std::string* error) {
  if (d->listenFd >= 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path empty or too long";
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // A socket left by an earlier run is replaced; any other file is left alone.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    if (error) *error = std::string("bind ") + path + ": " + strerror(errno);
    close(fd);
    return false;
  }
  // Only the user who started the simulator may steer it.
  chmod(path.c_str(), 0600);
  // The eventfd lets Stop wake the poll in Run.
  d->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  d->listenFd = fd;
  d->path = path;
  d->stop = false;
  d->thread = std::thread([this] { d->Run(); });
  return true;
}

// Does nothing when not listening. Setting stop before writing the eventfd makes Run see the flag
// when poll returns; only after the join are the client descriptors closed.
void ControlServer::Stop() {
  if (d->listenFd < 0) return;
  d->stop = true;
  uint64_t one = 1;
  ssize_t r = write(d->wakeFd, &one, sizeof one);
  (void)r;
  d->thread.join();
  for (auto& c : d->clients) close(c.fd);
  d->clients.clear();
  close(d->listenFd);
  close(d->wakeFd);
  unlink(d->path.c_str());
  d->listenFd = d->wakeFd = -1;
}

}  // namespace gsmsim
