// nv5200-dirsrv: an authentication directory server for operators, demos and
// tests. Reads a directory from a JSON file (see DirFile.h and the sample
// directory.json beside this file), listens on a TCP port and answers the
// alarm server's directory requests until SIGTERM or SIGINT. Each request is
// logged on stderr, never with its password.
#include <signal.h>

#include <QDateTime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DirServer.h"
#include "server/util/AnsiCodec.h"

namespace {

// Prints the synopsis to stderr; callers then exit with 2.
void Usage() {
  fprintf(stderr,
          "usage: nv5200-dirsrv --directory FILE [--listen ADDR] [--port N]\n"
          "                     [--password-file FILE]\n"
          "                     [--answer CODE | --banner TEXT | --echo TEXT | --hang]\n"
          "The password is the first line of --password-file, or the environment\n"
          "variable NV5200_DIRSRV_PASSWORD; there is no built-in one.\n");
}

// Reads only the first line, at most 255 bytes, strips trailing CR and LF, and turns its UTF-8
// text into code-page bytes. A file that cannot be opened, or an empty one, gives false.
bool ReadPasswordFile(const char* path, QByteArray& out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[256] = {};
  const bool ok = fgets(buf, sizeof buf, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  QByteArray line(buf);
  while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
  out = Ansi::Encode(QString::fromUtf8(line));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dirsrv::TOptions opt;
  // The default port, replaced by --port; with --port 0 the kernel picks a port, which the
  // listening line then prints.
  opt.Port = 2106;
  std::string dirPath;
  bool havePassword = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option; an option at the end of the command line prints the
    // usage and exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--directory") {
      dirPath = value();
    } else if (a == "--listen") {
      opt.Address = value();
    } else if (a == "--port") {
      opt.Port = static_cast<uint16_t>(strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--password-file") {
      if (!ReadPasswordFile(value().c_str(), opt.Password)) {
        fprintf(stderr, "nv5200-dirsrv: cannot read the password file\n");
        return 2;
      }
      havePassword = true;
    } else if (a == "--answer") {
      // The mode options overwrite each other, so the last one given wins.
      opt.Mode = dirsrv::TMode::Code;
      opt.Code = atoi(value().c_str());
    } else if (a == "--banner") {
      opt.Mode = dirsrv::TMode::Banner;
      opt.Banner = Ansi::Encode(QString::fromLocal8Bit(value().c_str()));
    } else if (a == "--echo") {
      opt.Mode = dirsrv::TMode::Echo;
      opt.Echo = Ansi::Encode(QString::fromLocal8Bit(value().c_str()));
    } else if (a == "--hang") {
      opt.Mode = dirsrv::TMode::Hang;
    } else {
      Usage();
      return 2;
    }
  }
  // The environment variable is read only when no --password-file was given.
  if (!havePassword) {
    if (const char* env = getenv("NV5200_DIRSRV_PASSWORD")) {
      opt.Password = Ansi::Encode(QString::fromLocal8Bit(env));
      havePassword = true;
    }
  }
  // Both a directory and a password are required. Exit code 2 marks a usage fault, and 1 a fault
  // in loading or listening.
  if (dirPath.empty() || !havePassword) {
    Usage();
    return 2;
  }

  dirsrv::TDirectoryData dir;
  try {
    dirsrv::ReadDirectoryFile(QString::fromLocal8Bit(dirPath.c_str()), dir);
  } catch (const std::exception& e) {
    fprintf(stderr, "nv5200-dirsrv: %s\n", e.what());
    return 1;
  }

  // Only sigwait below receives the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // The mask is set before TDirServer creates its thread, which inherits it. If it were set later,
  // that thread could take a signal and end the process through the default action.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    dirsrv::TDirServer server(opt, dir);
    server.SetLog([](const std::string& line) {
      const QByteArray stamp =
          QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz").toLatin1();
      fprintf(stderr, "[%s] %s\n", stamp.constData(), line.c_str());
    });
    server.Start();
    printf("listening on %s:%u (%d users, %d devices, %d groups, %d rules)\n", opt.Address.c_str(),
           server.Port(), dir.Users.Count(), dir.Devices.Count(), dir.Groups.Count(),
           dir.Rules.Count());
    // Flushed so that a script reading stdout through a pipe sees the line at once.
    fflush(stdout);
    int sig = 0;
    // Returns on the first SIGTERM or SIGINT; Stop then ends the server thread before server is
    // destroyed.
    sigwait(&stopSignals, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    fprintf(stderr, "nv5200-dirsrv: %s\n", e.what());
    return 1;
  }
  return 0;
}
