#pragma once
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <cstdint>
#include <stdexcept>

// The line protocol of the authentication server, both directions: the
// identification line, the command line, the answer line and the payload
// that carries the directory (escaped, zlib-compressed, password-scrambled).

// Status of a directory exchange, as reported by TServerConnect.
enum TSCStatus : uint8_t {
  scsUnknown = 0,
  scsConnected = 1,
  scsConnectFail = 2,
  scsBannerOK = 3,
  scsClose = 4,
  scsReady = 5,
  scsRequestFail = 6,
  scsFail = 7,
  scsWrongServer = 8
};
constexpr int SCStatusCount = 9;
extern const char* const SCStatusNames[SCStatusCount];
// Display text; out-of-range values read as "Unknown".
QString SCStatusText(int status);

namespace AuthWire {

// The identification line the server greets with.
inline constexpr char ServerIdent[] = "NV5200SRV5";
// The command that fetches the whole directory.
inline constexpr char CmdDirectory[] = "ADMINGA";
// Answer codes.
constexpr int CodeOK = 200;
constexpr int CodeWrongPassword = 601;
constexpr int CodeRestricted = 602;
constexpr int CodeSessionUnderway = 603;
// The inflated record stream may not grow beyond this (a small hostile
// payload must not exhaust memory).
constexpr qsizetype MaxDirectorySize = 64 * 1024 * 1024;

// A broken answer or payload: the exchange fails, the directory stays.
class EAuthFormat : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Between command and password: a space, U+0402, 0x12 and 0x14, through the
// code page like the rest of the line.
QString Separator();
// The command line without its CR LF: command, separator, password.
QByteArray CommandLine(const QString& Cmd, const QString& Pass);
// Where the password starts in a command line (after the first separator),
// or -1 when the line holds none: what the trace must never show.
qsizetype PasswordOffset(const QByteArray& ALine);

// One answer line read as the client reads it.
struct TAnswer {
  int Code = 0;                   // the number before the first space, 0 when none
  TSCStatus Status = scsUnknown;  // scsReady, scsRequestFail or scsFail
  QByteArray Payload;             // scsReady only: the still-escaped payload
  QString Error;                  // scsFail: what was wrong with the line
};
// Never reads past the line: a line that ends before the bytes to skip, the
// echo's 0x12 or the payload's first byte gives scsFail with its reason.
TAnswer ParseAnswer(const QByteArray& ALine, const QByteArray& ACommand);

// 0x7F pairs: "C" CR, "F" 0x12, "L" LF, "N" NUL, "R" 0x14, 0x7F itself; any
// other second byte stands for itself. A pair cut off at the end throws.
QByteArray Unescape(const QByteArray& AData);
// The inverse for a sending server: every byte that would end or break the
// line (CR, LF, NUL, 0x12, 0x14) and 0x7F becomes a pair.
QByteArray Escape(const QByteArray& AData);
// Combines the bytes in place with the password's code-page bytes, repeated
// from the first. An empty password leaves the bytes as they are.
void Scramble(QByteArray& AData, const QByteArray& APass);

// Payload to record stream: unescape, inflate (at most AMaxSize bytes) into
// ATarget, a QBuffer emptied first, and descramble it. ATarget ends at
// position 0. Any fault throws EAuthFormat and leaves ATarget empty.
void DecodePayload(const QByteArray& APayload, const QByteArray& APass, QIODevice& ATarget,
                   qsizetype AMaxSize = MaxDirectorySize);
// The inverse, for a sending server: scramble, compress, escape.
QByteArray EncodePayload(const QByteArray& ARecords, const QByteArray& APass);

// The answer line (without CR LF) of a server: code, separator, echo, 0x12
// and three bytes, payload. A code other than 200 gives code and separator.
QByteArray AnswerLine(int ACode, const QByteArray& AEcho = QByteArray(),
                      const QByteArray& APayload = QByteArray());

}  // namespace AuthWire
