/*
 * Assorted helpers: version, uptime and size text, an autostart desktop entry for the running
 * executable, zlib inflation of a buffer or a device, file sizes with wildcard masks, and the
 * local time-zone offset split into parts. The functions share no state; each reads the
 * environment, file system or C time functions at the time of the call.
 */
#include "server/util/Utils.h"

#include <zlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <string>
#include <cstdlib>
#include <stdexcept>

#include "Version.h"
#include "server/util/Clock.h"

// format receives four int arguments, in the order major, minor, patch, tweak; a format with fewer
// conversions uses only the first ones.
QString GetAppVersion(const char* format) {
  // "+ 0" keeps a version without a fourth part compiling as 0.
  return QString::asprintf(format, NV5200_VERSION_MAJOR + 0, NV5200_VERSION_MINOR + 0,
                           NV5200_VERSION_PATCH + 0, NV5200_VERSION_TWEAK + 0);
}

// Example: 694861 s gives 1 week, a rest of 90061, 1 day and 3661 s, so "1 week, 1 day, 01:01:01".
// A zero week or day count leaves its part out.
QString FormatUptime(uint32_t s) {
  const uint32_t weeks = s / 604800;
  const uint32_t days = s % 604800 / 86400;
  const uint32_t r = s % 604800 % 86400;
  QString text = QString::asprintf("%.2d:%.2d:%.2d", static_cast<int>(r / 3600),
                                   static_cast<int>(r % 3600 / 60), static_cast<int>(r % 60));
  if (days != 0)
    text = QString::number(days) +
           (days == 1 ? QStringLiteral(" day, ") : QStringLiteral(" days, ")) + text;
  if (weeks != 0)
    text = QString::number(weeks) +
           (weeks == 1 ? QStringLiteral(" week, ") : QStringLiteral(" weeks, ")) + text;
  return text;
}

// Binary steps: 1536 gives "1.50 KB", written with a comma where the locale uses one. The type
// caps the input just under 4 GB.
QString FormatByteSize(uint32_t n) {
  if (n < 1024) return QString::asprintf("%d bytes", static_cast<int>(n));
  double value;
  const char* unit;
  if (n < 1048576) {
    value = n / 1024.0;
    unit = "KB";
  } else if (n < 1073741824) {
    value = n / 1048576.0;
    unit = "MB";
  } else {
    value = n / 1073741824.0;
    unit = "GB";
  }
  // asprintf always writes a point; the display uses the locale's separator.
  QString number = QString::asprintf("%.2f", value);
  number.replace(u'.', QLocale().decimalPoint());
  return number + u' ' + QLatin1String(unit);
}

namespace {

QString ExecutablePath() {
  // Without an application object the link target of /proc/self/exe is used, which exists only
  // where procfs is mounted.
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

}  // namespace

// "/opt/a b" becomes "\"/opt/a b\"" because of the space. "100%" becomes "100%%" without quotes,
// since "%" is not in the reserved set. Each backslash becomes four.
QString DesktopEntryExec(const QString& path) {
  // Quoted when the path holds characters a launcher would split or expand;
  // inside the quotes ", `, $ and \ take a backslash, and the backslashes are
  // doubled once more because the value is itself an escaped string. "%" is
  // doubled so it is not read as a field code.
  static const QString reserved = QStringLiteral(" \t\n\r\"'\\><~|&;$*?#()`");
  bool quote = false;
  for (QChar c : path)
    if (reserved.contains(c)) quote = true;
  QString v;
  for (QChar c : path) {
    switch (c.unicode()) {
      case u'%':
        v += QStringLiteral("%%");
        break;
      case u'"':
      case u'`':
      case u'$':
        v += u'\\';
        v += c;
        break;
      case u'\\':
        v += QStringLiteral("\\\\\\\\");
        break;
      case u'\n':
        v += QStringLiteral("\\n");
        break;
      case u'\t':
        v += QStringLiteral("\\t");
        break;
      case u'\r':
        v += QStringLiteral("\\r");
        break;
      default:
        v += c;
        break;
    }
  }
  return quote ? u'"' + v + u'"' : v;
}

QString AutoStartEntryPath(const QString& name) {
  QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  // An empty or relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require; name
  // "x" then gives ~/.config/autostart/x.desktop.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
  return base + "/autostart/" + name + ".desktop";
}

void SetAutoStart(const QString& name, bool enable) {
  if (name.isEmpty()) return;
  const QString path = AutoStartEntryPath(name);
  // Disabling just deletes the entry.
  if (!enable) {
    QFile::remove(path);  // a missing entry is fine
    return;
  }
  QDir().mkpath(QFileInfo(path).path());
  // QSaveFile writes to a temporary file and replaces the entry only on commit, so an old entry is
  // never left half written; a failed open, write or commit is not reported.
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return;
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=") +
                       name + QStringLiteral("\nExec=") + DesktopEntryExec(ExecutablePath()) +
                       QStringLiteral("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  f.write(text.toUtf8());
  f.commit();
}

// Expects a zlib-wrapped stream. Empty input gives empty output without error; maxOut of 0 or less
// sets no limit.
QByteArray DecompressBytes(const QByteArray& compressed, qsizetype maxOut) {
  QByteArray out;
  if (compressed.isEmpty()) return out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error(z.msg ? z.msg : zError(Z_MEM_ERROR));
  struct TEnd {
    z_stream& Z;
    // Runs inflateEnd on every way out of the function, the thrown errors included.
    ~TEnd() { inflateEnd(&Z); }
  } end{z};

  const auto* in = reinterpret_cast<const Bytef*>(compressed.constData());
  qsizetype left = compressed.size();
  char buf[65536];
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (z.avail_in == 0) {
      // avail_in is an unsigned int, so larger input is handed over in pieces of at most 1 GiB.
      const uInt chunk = static_cast<uInt>(std::min<qsizetype>(left, 1 << 30));
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = chunk;
      in += chunk;
      left -= chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // Output comes in steps of at most 64 KiB; bytes after the end of the stream are never read.
    ret = inflate(&z, Z_NO_FLUSH);
    // A stream that asks for a preset dictionary is treated as corrupt data.
    if (ret == Z_NEED_DICT) ret = Z_DATA_ERROR;
    // Z_BUF_ERROR here means the input ended before the stream did.
    if (ret != Z_OK && ret != Z_STREAM_END) throw std::runtime_error(z.msg ? z.msg : zError(ret));
    const auto produced = static_cast<qsizetype>(sizeof buf - z.avail_out);
    // With maxOut 100000, the first step gives 65536 bytes and the second would reach 131072, so
    // it throws before appending.
    if (maxOut > 0 && out.size() + produced > maxOut)
      throw std::runtime_error("inflated data larger than " + std::to_string(maxOut) + " bytes");
    out.append(buf, produced);
  }
  return out;
}

void DecompressStream(QIODevice& source, QIODevice& target, qsizetype maxOut) {
  // The whole source is read into memory. Output is added after the target's current end on a
  // random-access device, and the target is then rewound to its start, even when the source was
  // empty.
  const QByteArray data = source.readAll();
  if (!data.isEmpty()) {
    const QByteArray plain = DecompressBytes(data, maxOut);
    if (!target.isSequential()) target.seek(target.size());
    if (target.write(plain) != plain.size())
      throw std::runtime_error("cannot write the decompressed data: " +
                               target.errorString().toStdString());
  }
  target.seek(0);
}

namespace {
// "*" and "?" as in a file search; every other character stands for itself.
QRegularExpression WildcardRegex(const QString& mask) {
  QString re;
  for (QChar c : mask) {
    if (c == u'*')
      re += QStringLiteral(".*");
    else if (c == u'?')
      re += u'.';
    else
      re += QRegularExpression::escape(QString(c));
  }
  // Anchored, so the whole name must match, case-sensitively: "*.log" matches "a.log" but not
  // "a.log.1".
  return QRegularExpression(QRegularExpression::anchoredPattern(re));
}
}  // namespace

// Gives -1 for an empty path or no match, 0 for a directory, else the size in bytes. Wildcards
// count only in the file name; in the directory part they are taken literally.
int64_t GetFileSize64(const QString& path) {
  if (path.isEmpty()) return -1;
  const QFileInfo info(path);
  const QString mask = info.fileName();
  if (!mask.contains(u'*') && !mask.contains(u'?'))
    return info.exists() ? (info.isDir() ? 0 : info.size()) : -1;
  const QRegularExpression re = WildcardRegex(mask);
  QStringList names =
      QDir(info.path())
          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                     QDir::Name);
  // Names come sorted, so the first match wins: with app1.log and app2.log, "app*.log" gives
  // app1.log's size.
  for (const QString& n : names) {
    if (!re.match(n).hasMatch()) continue;
    const QFileInfo hit(QDir(info.path()).filePath(n));
    return hit.isDir() ? 0 : hit.size();
  }
  return -1;
}

namespace {
// bias is minutes west of UTC; the sign is the one shown before the offset. -330 gives 5, 30 and
// '+'; a zero bias gives '-'.
void SplitBias(int32_t bias, int32_t& hours, int32_t& minutes, char16_t& sign) {
  hours = std::abs(bias / 60);
  minutes = std::abs(bias % 60);
  sign = bias < 0 ? u'+' : u'-';
}
}  // namespace

// Bias is the standard offset in minutes west of UTC, StateBias the extra offset while daylight
// saving is in force. For a zone one hour east of UTC with one hour of saving: in summer Bias -60
// and StateBias -60, in winter Bias -60 and StateBias 0.
void GetTimeZoneOffsetAt(time_t when, TTimeZoneOffset& o) {
  tm now{};
  localtime_r(&when, &now);
  long standardGmtOff = now.tm_gmtoff;
  if (now.tm_isdst > 0) {
    // The standard offset is the one of a moment in standard time this year:
    // early January or early July, whichever is not in daylight saving.
    standardGmtOff = now.tm_gmtoff - 3600;
    for (int mon : {0, 6}) {
      tm probe{};
      probe.tm_year = now.tm_year;
      probe.tm_mon = mon;
      probe.tm_mday = 1;
      probe.tm_hour = 12;
      // -1 lets mktime decide whether daylight saving applies to the probe.
      probe.tm_isdst = -1;
      time_t t = mktime(&probe);
      tm check{};
      if (t != static_cast<time_t>(-1) && localtime_r(&t, &check) && check.tm_isdst == 0) {
        standardGmtOff = check.tm_gmtoff;
        break;
      }
    }
  }
  o.Bias = static_cast<int32_t>(-standardGmtOff / 60);
  o.StateBias = now.tm_isdst > 0 ? static_cast<int32_t>(-(now.tm_gmtoff - standardGmtOff) / 60) : 0;
  SplitBias(o.Bias, o.Hours, o.Minutes, o.Sign);
  SplitBias(o.StateBias, o.StateHours, o.StateMinutes, o.StateSign);
}

void GetTimeZoneOffset(TTimeZoneOffset& o) {
  // Now() is local time, turned into seconds since the epoch for localtime_r.
  GetTimeZoneOffsetAt(static_cast<time_t>(DateTimeToQDateTime(Now()).toSecsSinceEpoch()), o);
}
