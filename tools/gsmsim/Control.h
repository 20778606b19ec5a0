#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Simulator.h"

// The simulator's control side for demonstrations and tests in other
// processes: a Unix-domain stream socket that takes one command per line and
// answers with lines, the last being "OK" or "ERROR <reason>".
//
//   PORT                          -> PORT pts/3
//   SMS <number> <text>           put a received SMS into storage -> INDEX n
//   STORED                        -> STORED <index> <status> <number> <scts> <text>, one per SMS
//   SENT                          -> SENT <ref> <number> <raw text>, one per SMS sent
//   CLEARSENT | CLEARSTORED | CLEARLOG | CLEARFAULTS
//   LOG                           -> LOG <command line>, one per command received
//   SIGNAL <rssi> <ber>
//   FAIL <command> [<code>|-] [<times>]   error answer ("-": plain ERROR)
//   MUTE <command> [<times>]              no answer
//   GARBAGE <command> [<times>]           a garbage line before the answer
//   DROP <command> [<times>]              close the line when the command arrives
//   REFUSE <command>              answer that command ERROR from now on (an
//                                 initialisation command the modem refuses)
//   ACCEPT <command>              take it again
//   OPTION <name> <value>         strictness: prefix ignore|refuse (bytes before
//                                 "AT"), unquoted accept|refuse (+CMGS number),
//                                 lf text|drop (LF after the +CMGS line's CR)
//   SEND <text>                   write bytes to the modem line now
//   HANGUP                        close the line now -> PORT <new name>
//   SETTINGS                      -> the modem settings in force
//   HOLD CMGS [on|off]            take SMS texts but never answer the +CMGS
//                                 nor send them (the owner went away first)
//   HELD                          -> HELD <number> <raw text>, one per text held
//
// <command> "*" matches every command. Texts use the escapes \r \n \t \\ and
// \xHH; other bytes (UTF-8 included) stand for themselves.
namespace gsmsim {

std::string Escape(const std::string& bytes);
// Sets one strictness option by its control name ("prefix", "unquoted",
// "lf") and value; false for an unknown name or value.
bool SetStrictOption(Strictness& s, const std::string& name, const std::string& value);
bool Unescape(const std::string& text, std::string& bytes);

// Runs one control line against the simulator; returns the answer lines.
std::vector<std::string> HandleControlLine(Simulator& sim, const std::string& line);

class ControlServer {
public:
  explicit ControlServer(Simulator& sim);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds the socket (a socket left at the path is replaced; the socket is
  // the owner's only, mode 0600) and starts
  // serving on a thread of its own.
  bool Listen(const std::string& path, std::string* error = nullptr);
  void Stop();

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace gsmsim
