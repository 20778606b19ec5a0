#pragma once
#include <QString>
#include <QStringList>
#include <optional>

// The command line of NV5200ALM.
struct TProgramOptions {
  bool Headless = false;  // no window: run as a service
  bool Start = false;     // start the server even without Serv_Autostart
  bool Status = false;    // ask the running copy for its state and end
  bool Json = false;      // the status as JSON
  bool Help = false;
  QString DataDir;  // empty: the executable's folder
};

// Exit codes of the program beyond 0 (done) and 1 (failed or not healthy).
constexpr int kExitUsage = 2;       // a command line that makes no sense
constexpr int kExitNotRunning = 2;  // --status while no copy runs

extern const char kProgramUsage[];

// args without the program name. On a fault returns nothing and says why.
std::optional<TProgramOptions> ParseProgramOptions(const QStringList& args, QString& error);

// Why the data folder cannot hold the server's files (missing, not a folder,
// not writable, or one of its sub-folders not writable); empty when it can.
// Looks only: nothing is created or changed.
QString DataFolderProblem(const QString& folder);
