// nv5200-gsmsim: a GSM modem on a pseudo-terminal for demonstrations and
// tests without modem hardware. Prints the device side relative to /dev
// ("pts/3", what the port setting takes) and serves it until SIGTERM or
// SIGINT. With --control PATH, a Unix-domain socket takes control commands
// (see Control.h; "socat - UNIX-CONNECT:PATH" is a handy client).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Control.h"
#include "Simulator.h"

namespace {

void Usage() {
  fprintf(stderr,
          "usage: nv5200-gsmsim [--control PATH] [--sms NUMBER:TEXT]... [--answer-delay MS]\n"
          "                     [--send-delay MS] [--signal RSSI,BER]\n"
          "                     [--prefix ignore|refuse] [--unquoted accept|refuse] [--lf "
          "text|drop]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string controlPath;
  std::vector<std::pair<std::string, std::string>> preload;
  long answerDelay = 0, sendDelay = 0;
  int rssi = 20, ber = 0;
  gsmsim::Strictness strict;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--control") {
      controlPath = value();
    } else if (a == "--sms") {
      std::string v = value();
      size_t colon = v.find(':');
      if (colon == std::string::npos) {
        Usage();
        return 2;
      }
      preload.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else if (a == "--answer-delay") {
      answerDelay = strtol(value().c_str(), nullptr, 10);
    } else if (a == "--send-delay") {
      sendDelay = strtol(value().c_str(), nullptr, 10);
    } else if (a == "--signal") {
      if (sscanf(value().c_str(), "%d,%d", &rssi, &ber) != 2) {
        Usage();
        return 2;
      }
    } else if (a == "--prefix" || a == "--unquoted" || a == "--lf") {
      if (!gsmsim::SetStrictOption(strict, a.substr(2), value())) {
        Usage();
        return 2;
      }
    } else {
      Usage();
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  gsmsim::Simulator sim;
  sim.SetLineListener([](const std::string& port) {
    printf("%s\n", port.c_str());
    fflush(stdout);
  });
  sim.SetAnswerDelay(std::chrono::milliseconds(answerDelay));
  sim.SetSendDelay(std::chrono::milliseconds(sendDelay));
  sim.SetSignal(rssi, ber);
  sim.SetStrictness(strict);
  for (const auto& [number, text] : preload) sim.AddIncomingSms(number, text);

  std::string error;
  if (!sim.Start(&error)) {
    fprintf(stderr, "nv5200-gsmsim: %s\n", error.c_str());
    return 1;
  }
  gsmsim::ControlServer control(sim);
  if (!controlPath.empty() && !control.Listen(controlPath, &error)) {
    fprintf(stderr, "nv5200-gsmsim: %s\n", error.c_str());
    return 1;
  }
  printf("%s\n", sim.PortName().c_str());
  fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  control.Stop();
  sim.Stop();
  return 0;
}
