/*
 * Parses the program's command line into TProgramOptions and checks that a data folder can hold
 * the server's files. ParseProgramOptions walks the arguments once and rejects unknown or repeated
 * options, then refuses combinations that make no sense. It also makes the data folder absolute
 * with a trailing slash. DataFolderProblem only inspects the file system and returns the first
 * problem it finds as text.
 */
#include "server/ProgramOptions.h"

#include <unistd.h>

#include <QFile>
#include <QFileInfo>

const char kProgramUsage[] =
    "usage: NV5200ALM [--headless] [--start] [--data DIR]\n"
    "       NV5200ALM --status [--json] [--data DIR]\n"
    "  --headless    run without a window, as a service; stop with SIGTERM or SIGINT\n"
    "  --start       start the server at once, even when it is not set to start by itself\n"
    "  --data DIR    the folder holding conf/, logs/, messages/, reports/ and backup/\n"
    "                (default: the folder of this program); one copy runs per folder\n"
    "  --status      print the state of the running server and of each service;\n"
    "                exit 0 when it runs and every configured service is up,\n"
    "                1 otherwise, 2 when no copy runs\n"
    "  --json        the status as JSON\n"
    "  --help        this text\n";

std::optional<TProgramOptions> ParseProgramOptions(const QStringList& args, QString& error) {
  TProgramOptions o;
  bool dataGiven = false;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--headless")
      o.Headless = true;
    else if (a == "--start")
      o.Start = true;
    else if (a == "--status")
      o.Status = true;
    else if (a == "--json")
      o.Json = true;
    else if (a == "--help" || a == "-h")
      o.Help = true;
    else if (a == "--data" || a.startsWith("--data=")) {
      // Both spellings count as the same option, so "--data a --data=b" is refused rather than
      // letting the last one win.
      if (dataGiven) {
        error = "--data given twice";
        return std::nullopt;
      }
      dataGiven = true;
      if (a == "--data") {
        if (i + 1 >= args.size()) {
          error = "--data needs a folder";
          return std::nullopt;
        }
        o.DataDir = args[++i];
      } else {
        // The part after "--data=", which is seven characters long; "--data=" alone leaves it
        // empty and is refused below.
        o.DataDir = a.mid(7);
      }
      if (o.DataDir.isEmpty()) {
        error = "--data needs a folder";
        return std::nullopt;
      }
    } else {
      error = "unknown option " + a;
      return std::nullopt;
    }
  }
  // Combinations are checked only after every argument is read, so the order of the options does
  // not matter.
  if (o.Json && !o.Status) {
    error = "--json goes with --status";
    return std::nullopt;
  }
  if (o.Status && (o.Headless || o.Start)) {
    error = "--status asks a running copy; it cannot be combined with --headless or --start";
    return std::nullopt;
  }
  if (!o.DataDir.isEmpty()) {
    // A relative folder becomes absolute against the current directory, e.g. "data" run from /srv
    // gives "/srv/data/".
    o.DataDir = QFileInfo(o.DataDir).absoluteFilePath();
    if (!o.DataDir.endsWith('/')) o.DataDir += '/';
  }
  return o;
}

QString DataFolderProblem(const QString& folder) {
  // Without a trailing "/", which would make a plain file look missing.
  QString path = folder;
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  const QFileInfo root(path);
  if (!root.exists()) return "the data folder " + folder + " does not exist";
  if (!root.isDir()) return "the data folder " + folder + " is not a folder";
  // access() asks the kernel with this process's own rights (root included).
  auto writable = [](const QString& path) {
    return ::access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
  };
  // Write rights create files in the folder and search rights reach them, so both are required.
  if (!writable(folder)) return "the data folder " + folder + " is not writable";
  const QString base = folder.endsWith('/') ? folder : folder + '/';
  for (const char* sub : {"conf", "logs", "messages", "reports", "backup"}) {
    const QFileInfo f(base + sub);
    if (!f.exists()) continue;  // made when first needed
    // An entry with a sub-folder's name that is a plain file is reported as not writable as well.
    if (!f.isDir() || !writable(f.filePath()))
      return "the folder " + f.filePath() + " in the data folder is not writable";
  }
  return {};
}
