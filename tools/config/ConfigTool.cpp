/*
 * Command-line tool that shows, sets, exports and imports the server's settings and modem command
 * lists directly in the server's database while the server is stopped. Run parses the arguments,
 * checks the folder and opens the store through TStoreSession, which refuses when a lock shows a
 * running server, then dispatches to one command. Set, Import and Commands check every input line
 * or assignment first and write only if all of them pass, so a refused run leaves the database
 * unchanged. Passwords are masked on output unless --reveal is given, and the masked text given as
 * input keeps the stored value.
 */
#include "ConfigTool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "_conn/devGSM.h"
#include "server/SingleInstance.h"
#include "server/util/Clock.h"
#include "settings/record/SettingsFields.h"
#include "store/DBMFB.h"
#include "store/MailTlsRow.h"

namespace ConfigTool {
namespace {

// Printed to out for --help, and to err after every argument error.
const char kUsage[] =
    "usage: nv5200-config [--data DIR] [--reveal] COMMAND\n"
    "  show                    print every setting as NAME=value\n"
    "  set NAME=value...       check and store the given settings (all or none)\n"
    "  export FILE             write every setting as NAME=value lines\n"
    "  import FILE             check and store the settings of such a file (all or none)\n"
    "  commands in|out [FILE]  print a modem command list, or replace it from FILE\n"
    "                          (one COMMAND;TIMEOUT;COMMENT line per command;\n"
    "                          an empty FILE restores the default list)\n"
    "  --data DIR   the server's folder (default: the folder of this program)\n"
    "  --reveal     show passwords instead of "
    "********"
    "\n"
    "FILE - is the standard input or output. The server must be stopped.\n";

// True when another process holds a lock on the file (flock, as the engine
// and the single-instance lock use). A shared lock is taken only for the
// probe and dropped at once.
bool HeldByAnother(const QString& path) {
  // A file that is missing or cannot be opened counts as not held. The probe uses a fresh
  // descriptor, so a lock taken through any other open of the file conflicts; only EWOULDBLOCK
  // means held, and any other error gives false.
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK;
  else
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

// Engine messages that mean "another process has the file".
bool LooksHeld(const QString& engineMessage) {
  // A case-insensitive match on any of these fragments turns an open failure into the
  // running-server message.
  for (const char* hint : {"already opened", "lock", "in use", "being used"})
    if (engineMessage.contains(QLatin1String(hint), Qt::CaseInsensitive)) return true;
  return false;
}

QString RunningText() {
  return "the server is running on this folder; stop it first (nothing was changed)";
}
QString SessionText() {
  return "a server is running in this session; stop it first (nothing was changed)";
}

struct TCommandLine {
  QString DataDir;
  bool Reveal = false;
  QString Command;
  QStringList Args;
};

// Options are read until the first word that is not one; that word is the command and the rest are
// its arguments. A lone "-" also ends the options, so it becomes the command and is refused as
// unknown. Then the argument count is checked: "set" needs at least one argument, each containing
// '=', and "commands" needs "in" or "out" plus an optional file.
std::optional<TCommandLine> Parse(const QStringList& args, QString& error) {
  TCommandLine cl;
  int i = 0;
  for (; i < args.size(); ++i) {
    const QString& a = args[i];
    if (a == "--reveal") {
      cl.Reveal = true;
    } else if (a == "--data") {
      if (i + 1 >= args.size()) {
        error = "--data needs a folder";
        return std::nullopt;
      }
      // The next word is taken as the folder even if it looks like an option, as in "--data
      // --reveal".
      cl.DataDir = args[++i];
    } else if (a.startsWith("--data=")) {
      // "--data=" alone leaves DataDir empty, so Run falls back to the default folder.
      cl.DataDir = a.mid(7);
    } else if (a.startsWith("-") && a != "-") {
      error = "unknown option " + a;
      return std::nullopt;
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    error = "no command given";
    return std::nullopt;
  }
  cl.Command = args[i];
  cl.Args = args.mid(i + 1);
  const qsizetype n = cl.Args.size();
  bool ok = false;
  if (cl.Command == "show")
    ok = n == 0;
  else if (cl.Command == "set")
    ok = n > 0 && std::all_of(cl.Args.begin(), cl.Args.end(),
                              [](const QString& a) { return a.contains('='); });
  else if (cl.Command == "export" || cl.Command == "import")
    ok = n == 1;
  else if (cl.Command == "commands")
    ok = (n == 1 || n == 2) && (cl.Args[0] == "in" || cl.Args[0] == "out");
  else {
    error = "unknown command " + cl.Command;
    return std::nullopt;
  }
  if (!ok) {
    error = "wrong arguments for " + cl.Command;
    return std::nullopt;
  }
  return cl;
}

// The store of the folder, opened only when no server holds it. A store whose
// opening failed, or that is not this server's, is closed without setting its
// file aside (the server's own close would).
class TStoreSession {
public:
  // Only a store that failed to open or is not compatible is closed with CloseKeepingFile; a
  // healthy store goes through TDBMFB's normal teardown when FStore is destroyed.
  ~TStoreSession() {
    if (FStore && !FHealthy) FStore->CloseKeepingFile();
  }
  // Returns an empty string on success, or else the text to report. The lock check comes before
  // TDBMFB is created, and if the engine still refuses the file, its message is matched against
  // the lock hints so the user sees the same wording.
  QString Open(const QString& root) {
    if (QString running = RunningServer(root); !running.isEmpty()) return running;
    FStore = std::make_unique<TDBMFB>(root);
    try {
      FStore->OpenDB();
    } catch (const std::exception& e) {
      const QString msg = QString::fromLocal8Bit(e.what());
      if (LooksHeld(msg)) return RunningText();
      return "cannot open the database: " + msg;
    }
    // FHealthy stays false, so the destructor closes the store while keeping its file.
    if (!FStore->Compatible())
      return "the database " + FStore->DatabasePath() +
             " is not one of this server (nothing was changed)";
    FHealthy = true;
    return {};
  }
  // Valid only after Open has returned an empty string; before that FStore may be null.
  TDBMFB& Store() { return *FStore; }

private:
  std::unique_ptr<TDBMFB> FStore;
  bool FHealthy = false;
};

TConfigData ReadRecord(TDBMFB& store) {
  TDBConfig row(cfgSettings);
  store.ReadConfig(&row);
  if (!row.VBlob.isEmpty()) return ConfigFromBlob(row.VBlob);
  // A new server: its first start would take the defaults and start the
  // maintenance clock now.
  TConfigData c = DefaultConfigData;
  // This time is stored by the next WriteRecord, so any successful set on a new folder fixes it.
  c.MAINT_LastClean = Now();
  return c;
}

// The whole record is replaced; there is no per-field write.
void WriteRecord(TDBMFB& store, const TConfigData& c) {
  TDBConfig row(cfgSettings);
  row.VBlob = ConfigToBlob(c);
  store.WriteConfig(&row);
}

// Everything the tool shows and sets: the record and the mail encryption row.
struct TAllSettings {
  TConfigData Record;
  TMailTlsSettings Tls;
};

TAllSettings ReadAll(TDBMFB& store) { return {ReadRecord(store), ReadMailTls(store)}; }

QStringList AllLines(const TAllSettings& a, bool reveal);

// A secret is replaced by kMasked only when it has a value, so an empty password is still shown as
// empty.
QString ShownValue(const TConfigData& c, const TSettingField& f, bool reveal) {
  const QString v = SettingToText(c, f);
  return f.Secret && !reveal && !v.isEmpty() ? QString(kMasked) : v;
}

// Applies NAME=value assignments to c; every refusal goes to err with where
// it came from. Returns whether all of them were accepted.
bool Apply(TAllSettings& c, const QStringList& assignments, const QStringList& origins,
           QTextStream& err) {
  // Works on a copy so that any refusal leaves c as it was, yet every assignment is still checked
  // so all errors appear in one run. origins needs one entry per assignment. A later assignment to
  // the same name overrides an earlier one.
  TAllSettings next = c;
  bool ok = true;
  for (qsizetype i = 0; i < assignments.size(); ++i) {
    const QString& a = assignments[i];
    const qsizetype eq = a.indexOf('=');
    // Without '=' the whole text is reported as the name.
    const QString name = eq < 0 ? a : a.left(eq);
    const TSettingField* f = FindSettingField(name);
    QString why;
    if (eq < 0)
      why = "is not NAME=value";
    else if (IsMailTlsName(name))
      why = SetMailTlsValue(next.Tls, name, a.mid(eq + 1));
    else if (!f)
      why = "is not a setting";
    else if (f->Secret && a.mid(eq + 1) == kMasked)
      continue;  // the masked form keeps the stored password
    else
      why = SetSettingFromText(next.Record, *f, a.mid(eq + 1));
    if (!why.isEmpty()) {
      // Never the value: it may be a password.
      err << origins[i] << name << " " << why << "\n";
      ok = false;
    }
  }
  if (ok) c = next;
  return ok;
}

// Reads a whole file ("-": the input stream) as text.
std::optional<QString> ReadText(const QString& file, QTextStream& in, QTextStream& err) {
  // A file's bytes are decoded as UTF-8; "-" reads everything left on the input stream.
  if (file == "-") return in.readAll();
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) {
    err << "cannot read " << file << ": " << f.errorString() << "\n";
    return std::nullopt;
  }
  return QString::fromUtf8(f.readAll());
}

// CRLF becomes LF before splitting, and only the one empty piece after a final newline is dropped.
// So "a\nb\n" gives two lines, and blank lines inside are kept so line numbers match the file.
QStringList Lines(const QString& text) {
  QString t = text;
  t.replace("\r\n", "\n");
  QStringList lines = t.split('\n');
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines;
}

// Record fields come in SettingFields() order, followed by the mail encryption names, as
// NAME=value lines that Import can read back.
QStringList AllLines(const TAllSettings& a, bool reveal) {
  QStringList lines;
  for (const TSettingField& f : SettingFields())
    lines << QString("%1=%2").arg(f.Name, ShownValue(a.Record, f, reveal));
  for (const QString& name : MailTlsNames())
    lines << QString("%1=%2").arg(name, MailTlsValue(a.Tls, name));
  return lines;
}

int Show(TDBMFB& store, const TCommandLine& cl, QTextStream& out) {
  for (const QString& line : AllLines(ReadAll(store), cl.Reveal)) out << line << "\n";
  return ecOk;
}

// "-" prints Show's lines without the comment header. QSaveFile replaces the target only on
// commit, so a failed write leaves any existing file as it was.
int Export(TDBMFB& store, const TCommandLine& cl, QTextStream& out, QTextStream& err) {
  const QString file = cl.Args[0];
  if (file == "-") return Show(store, cl, out);
  QByteArray text = "# NV5200 Alarm Server settings\n";
  for (const QString& line : AllLines(ReadAll(store), cl.Reveal)) text += line.toUtf8() + "\n";
  QSaveFile f(file);
  // It may hold passwords: the owner's alone.
  if (!f.open(QIODevice::WriteOnly) ||
      !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(text) < 0 ||
      !f.commit()) {
    err << "cannot write " << file << ": " << f.errorString() << "\n";
    return ecRefused;
  }
  return ecOk;
}

int Set(TDBMFB& store, const QStringList& assignments, const QStringList& origins, QTextStream& out,
        QTextStream& err) {
  // The record is always rewritten, but the mail row only when it differs from what was read. The
  // count printed is of assignments given, including masked ones that changed nothing.
  const TAllSettings before = ReadAll(store);
  TAllSettings c = before;
  if (!Apply(c, assignments, origins, err)) {
    err << "nothing was changed\n";
    return ecRefused;
  }
  WriteRecord(store, c.Record);
  if (!(c.Tls == before.Tls)) WriteMailTls(store, c.Tls);
  out << assignments.size() << " setting(s) stored\n";
  return ecOk;
}

int Import(TDBMFB& store, const TCommandLine& cl, QTextStream& in, QTextStream& out,
           QTextStream& err) {
  const std::optional<QString> text = ReadText(cl.Args[0], in, err);
  if (!text) return ecRefused;
  QStringList assignments, origins;
  const QStringList lines = Lines(*text);
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    // Skipped lines are still counted, so each origin gives the file's own line number.
    if (line.isEmpty() || line.startsWith('#')) continue;
    assignments << line;
    origins << QString("line %1: ").arg(i + 1);
  }
  return Set(store, assignments, origins, out, err);
}

int Commands(TDBMFB& store, const TCommandLine& cl, QTextStream& in, QTextStream& out,
             QTextStream& err) {
  // "in" and "out" select one of two config rows; Parse has already refused any other word.
  const int role = cl.Args[0] == "in" ? cfgGSMInCommands : cfgGSMOutCommands;
  if (cl.Args.size() == 1) {
    TDBConfig row(role);
    store.ReadConfig(&row);
    // An empty list stands for the default one, which the modem then gets.
    const QByteArray blob = row.VBlob.isEmpty() ? DefaultGSMCommandsBlob() : row.VBlob;
    for (const auto& c : TDevGSM::CommandsFromBytes(blob))
      out << ModemCommandLine(Ansi::Decode(c->Data), c->Timeout, c->Comment) << "\n";
    return ecOk;
  }
  const std::optional<QString> text = ReadText(cl.Args[1], in, err);
  if (!text) return ecRefused;
  std::vector<TCommandRow> rows;
  bool ok = true;
  const QStringList lines = Lines(*text);
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    // Each line is parsed on its own, and anything other than exactly one command, including an
    // empty line, is refused.
    const TGSMCommandList parsed = TDevGSM::CommandsFromText(line);
    QString why;
    if (parsed.size() != 1) {
      why = "is empty";
    } else {
      const TCommandRow row{Ansi::Decode(parsed[0]->Data), parsed[0]->Timeout, parsed[0]->Comment};
      why = CheckCommandRow(row);
      // The modem set-up must read back exactly what was given.
      if (why.isEmpty() && ModemCommandLine(row.Command, row.Timeout, row.Comment) != line)
        why =
            "is not COMMAND;TIMEOUT;COMMENT (a whole number of milliseconds, no ';' in the "
            "command or before the comment)";
      // A row is collected even if its check failed; nothing is written when any line fails.
      rows.push_back(row);
    }
    if (!why.isEmpty()) {
      err << "line " << (i + 1) << " " << why << "\n";
      ok = false;
    }
  }
  if (!ok) {
    err << "nothing was changed\n";
    return ecRefused;
  }
  TDBConfig row(role);
  // An empty file gives no rows, and the empty blob makes readers fall back to the default list.
  row.VBlob = CommandRowsToBlob(rows);
  store.WriteConfig(&row);
  if (rows.empty())
    out << "the default command list is used\n";
  else
    out << rows.size() << " command(s) stored\n";
  return ecOk;
}

}  // namespace

QString RunningServer(const QString& root) {
  // The server keeps its database open for its whole run (the engine locks
  // the file) and holds the single-instance lock from its first moment to its
  // last, also while maintenance has the database closed.
  if (HeldByAnother(TSingleInstance().LockPath())) return SessionText();
  // A copy started with --data (a service) holds its lock in that folder.
  if (TSingleInstance(kInstanceName, root).Running()) return RunningText();
  // An open database in this folder is the last sign checked; a file that cannot be probed counts
  // as not running.
  if (HeldByAnother(TDBMFB(root).DatabasePath())) return RunningText();
  return {};
}

// --help or -h anywhere in the arguments takes precedence. ecUsage covers bad arguments or a
// missing folder, and ecRefused covers a store that cannot be opened and failed commands.
int Run(const QStringList& args, QTextStream& out, QTextStream& err, QTextStream& in) {
  if (args.contains("--help") || args.contains("-h")) {
    out << kUsage;
    return ecOk;
  }
  QString error;
  const std::optional<TCommandLine> cl = Parse(args, error);
  if (!cl) {
    err << "nv5200-config: " << error << "\n" << kUsage;
    return ecUsage;
  }
  // The folder must already exist; the tool never creates one.
  const QString root = cl->DataDir.isEmpty() ? TDBMFB::DefaultBaseDir() : cl->DataDir;
  if (!QFileInfo(root).isDir()) {
    err << "nv5200-config: no folder " << root << "\n";
    return ecUsage;
  }
  TStoreSession session;
  if (QString why = session.Open(root); !why.isEmpty()) {
    err << "nv5200-config: " << why << "\n";
    return ecRefused;
  }
  try {
    TDBMFB& store = session.Store();
    if (cl->Command == "show") return Show(store, *cl, out);
    if (cl->Command == "export") return Export(store, *cl, out, err);
    if (cl->Command == "import") return Import(store, *cl, in, out, err);
    if (cl->Command == "commands") return Commands(store, *cl, in, out, err);
    QStringList origins;
    // Plain "set" arguments have empty origins, so each error line starts with the setting's name.
    for (qsizetype i = 0; i < cl->Args.size(); ++i) origins << QString();
    return Set(store, cl->Args, origins, out, err);
  } catch (const std::exception& e) {
    err << "nv5200-config: " << QString::fromLocal8Bit(e.what()) << "\n";
    return ecRefused;
  }
}

}  // namespace ConfigTool
