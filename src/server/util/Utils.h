#pragma once
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <cstdint>
#include <ctime>

#include "server/util/DateTime.h"
#include "server/util/FormatDT.h"
#include "settings/record/DateTimeFormat.h"

// Small stateless helpers shared by the whole server.

// The program's file version formatted with four integer placeholders, always
// "%d.%d.%d.%d" here (major, minor, patch, build).
QString GetAppVersion(const char* format = "%d.%d.%d.%d");

// An uptime as "[W week(s), ][D day(s), ]hh:mm:ss".
QString FormatUptime(uint32_t seconds);
// A size as "N bytes", or "N.NN KB/MB/GB" with the locale's decimal separator.
QString FormatByteSize(uint32_t bytes);

// Starts the program with the user's desktop session: an XDG autostart entry
// <config>/autostart/<name>.desktop whose Exec is this executable. Disabling
// removes it. An empty name does nothing; file errors are ignored.
void SetAutoStart(const QString& name, bool enable);
// The Exec value of a desktop entry that starts the program at that path.
QString DesktopEntryExec(const QString& path);
// Where the autostart entry of that name lives ($XDG_CONFIG_HOME or ~/.config).
QString AutoStartEntryPath(const QString& name);

// Inflates one zlib-format stream: everything from the source's current
// position to its end is decompressed and appended to the target, which is then
// rewound to 0. An empty remainder leaves the target's content alone. A corrupt
// or truncated stream throws std::runtime_error with the decompressor's message.
// A positive maxOut refuses (throws) once the inflated data would grow beyond
// that many bytes, so a small hostile stream cannot exhaust memory.
void DecompressStream(QIODevice& source, QIODevice& target, qsizetype maxOut = 0);
// The same on bytes in memory.
QByteArray DecompressBytes(const QByteArray& compressed, qsizetype maxOut = 0);

// The size of the first file matching the path, whose file name may hold the
// wildcards "*" and "?"; -1 when nothing matches.
int64_t GetFileSize64(const QString& path);

// The local time-zone offset. Biases are minutes with UTC = local time + bias;
// Bias is the standard-time bias, StateBias what daylight saving adds to it
// (0 in standard time). Hours/Minutes split the absolute bias; Sign is '+' for
// a negative bias (east of UTC), '-' otherwise.
struct TTimeZoneOffset {
  int32_t Bias = 0;
  int32_t Hours = 0;
  int32_t Minutes = 0;
  char16_t Sign = u'-';
  int32_t StateBias = 0;
  char16_t StateSign = u'-';
  int32_t StateHours = 0;
  int32_t StateMinutes = 0;
};
// The offset at the clock's current time.
void GetTimeZoneOffset(TTimeZoneOffset& offset);
// The offset at a given moment (seconds since 1970 UTC).
void GetTimeZoneOffsetAt(time_t when, TTimeZoneOffset& offset);
