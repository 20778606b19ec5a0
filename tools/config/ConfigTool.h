#pragma once
#include <QString>
#include <QStringList>
#include <QTextStream>

// nv5200-config: the settings of a stopped server from the command line.
//
//   nv5200-config [--data DIR] [--reveal] show
//   nv5200-config [--data DIR] set NAME=value...
//   nv5200-config [--data DIR] [--reveal] export FILE
//   nv5200-config [--data DIR] import FILE
//   nv5200-config [--data DIR] commands in|out [FILE]
//
// FILE "-" is the standard input or output.
namespace ConfigTool {

enum TExitCode : int {
  ecOk = 0,
  ecRefused = 1,  // a value, the store or a running server stopped it; nothing changed
  ecUsage = 2,    // the command line itself is wrong
};

// What a secret field shows instead of its text; given back to set or
// import, it keeps the stored value.
inline constexpr char kMasked[] = "********";

// Runs one command line (without the program name). in serves FILE "-".
int Run(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream& in);

// Why the server's data under root cannot be changed now (its server runs),
// or an empty text. Looks at the server's single-instance lock and at the
// engine's lock on the database file, without taking either for longer than
// a probe.
QString RunningServer(const QString& root);

}  // namespace ConfigTool
