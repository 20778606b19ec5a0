/*
 * Builds and reads the authentication server's lines. A command line is the command, a separator
 * and the password, all in the code page. An answer line is checked by its code and its echo
 * before its payload is cut out. DecodePayload unescapes, inflates and descrambles that payload
 * into a memory buffer, and EncodePayload and AnswerLine do the reverse for a sending server.
 * Escape and Unescape are inverses, and Scramble undoes itself, so the same call both scrambles
 * and descrambles.
 */
#include "delivery/auth/AuthWire.h"

#include <zlib.h>

#include <QBuffer>

#include "server/util/AnsiCodec.h"
#include "server/util/Utils.h"

const char* const SCStatusNames[SCStatusCount] = {"Unknown",      "Connected", "Connect Failed",
                                                  "Server OK",    "Close",     "Ready",
                                                  "Request Fail", "Fail",      "Wrong Server"};

// Names are indexed by the enum value, so their order must follow TSCStatus; a negative or too
// large value shows as the first name.
QString SCStatusText(int status) {
  if (status < 0 || status >= SCStatusCount) status = scsUnknown;
  return QString::fromLatin1(SCStatusNames[status]);
}

namespace AuthWire {

namespace {
constexpr char kEsc = 0x7F;
constexpr char kEchoEnd = 0x12;
constexpr char kPayloadEnd2 = 0x14;
// Bytes skipped from the space after the code, and from the 0x12 after the echo.
constexpr qsizetype kSkip = 4;

// Whole decimal number as the server writes it; anything else reads as 0.
int CodeOf(const QByteArray& text) {
  bool ok = false;
  const int v = text.toInt(&ok, 10);
  // Comparing with the trimmed text rejects a number with spaces around it, and a failed parse
  // gives 0, which never equals CodeOK.
  return ok && !text.isEmpty() && text.trimmed() == text ? v : 0;
}
}  // namespace

QString Separator() { return QString(QChar(u' ')) + QChar(0x0402) + QChar(0x12) + QChar(0x14); }

QByteArray CommandLine(const QString& Cmd, const QString& Pass) {
  return Ansi::Encode(Cmd + Separator() + Pass);
}

// Take "ADMINGA", a space, one code-page byte, 0x12, 0x14 and the password: the space sits at 7
// and 0x12 at 9, so the loop matches at i = 9 and returns 11, the password's first byte; starting
// at 2 keeps i - 2 inside the line.
qsizetype PasswordOffset(const QByteArray& ALine) {
  // The separator's second byte depends on the code page; 0x12 0x14 after a
  // space and one byte mark it.
  for (qsizetype i = 2; i + 1 < ALine.size(); ++i)
    if (ALine[i] == kEchoEnd && ALine[i + 1] == kPayloadEnd2 && ALine[i - 2] == ' ') return i + 2;
  return -1;
}

TAnswer ParseAnswer(const QByteArray& ALine, const QByteArray& ACommand) {
  TAnswer a;
  const qsizetype space = ALine.indexOf(' ');
  // A line without a space has no code and gets 0, so it fails as scsRequestFail like any code
  // other than 200.
  a.Code = CodeOf(space < 0 ? QByteArray() : ALine.left(space));
  if (a.Code != CodeOK) {
    a.Status = scsRequestFail;
    return a;
  }
  // From here on a fault is scsFail: the code was 200 but the rest of the line is malformed.
  a.Status = scsFail;
  // For "200" the space is at 3, so the echo starts at 7, after the space and three more separator
  // bytes.
  const qsizetype echo = space + kSkip;
  if (echo >= ALine.size()) {
    a.Error = "answer ends before the echoed command";
    return a;
  }
  // The echo's first byte is always taken, even a 0x12.
  const qsizetype echoEnd = ALine.indexOf(kEchoEnd, echo + 1);
  if (echoEnd < 0) {
    a.Error = "answer has no end mark after the echoed command";
    return a;
  }
  // The echo must equal the command bytes sent, so an answer to another request is refused.
  if (ALine.mid(echo, echoEnd - echo) != ACommand) {
    a.Error = "answer echoes another command";
    return a;
  }
  // Four bytes from the echo's 0x12 are skipped; AnswerLine writes 0x12, a space, '?' and 0x14
  // there, so the payload starts right after them.
  const qsizetype payload = echoEnd + kSkip;
  if (payload >= ALine.size()) {
    a.Error = "answer ends before the payload";
    return a;
  }
  // The payload runs to the next 0x12 or 0x14, or to the end of the line; its first byte is kept
  // even when it is one of those.
  qsizetype end = payload + 1;
  while (end < ALine.size() && ALine[end] != kEchoEnd && ALine[end] != kPayloadEnd2) ++end;
  a.Payload = ALine.mid(payload, end - payload);
  a.Status = scsReady;
  return a;
}

QByteArray Unescape(const QByteArray& AData) {
  QByteArray out;
  out.reserve(AData.size());
  for (qsizetype i = 0; i < AData.size(); ++i) {
    const char c = AData[i];
    if (c != kEsc) {
      out.append(c);
      continue;
    }
    // A lone 0x7F as the last byte has no partner, so the whole payload is refused.
    if (++i >= AData.size()) throw EAuthFormat("escape pair cut off at the end of the payload");
    switch (AData[i]) {
      case 'C':
        out.append('\r');
        break;
      case 'F':
        out.append('\x12');
        break;
      case 'L':
        out.append('\n');
        break;
      case 'N':
        out.append('\0');
        break;
      case 'R':
        out.append('\x14');
        break;
      default:
        out.append(AData[i]);
        break;  // 0x7F and any other byte stand for themselves
    }
  }
  return out;
}

QByteArray Escape(const QByteArray& AData) {
  QByteArray out;
  out.reserve(AData.size() + AData.size() / 16 + 8);
  for (const char c : AData) {
    char pair = 0;
    switch (c) {
      case '\r':
        pair = 'C';
        break;
      case '\x12':
        pair = 'F';
        break;
      case '\n':
        pair = 'L';
        break;
      case '\0':
        pair = 'N';
        break;
      case '\x14':
        pair = 'R';
        break;
      // 0x7F is escaped too, or Unescape would take a literal one as the start of a pair.
      case kEsc:
        pair = kEsc;
        break;
      default:
        break;
    }
    if (pair) {
      out.append(kEsc);
      out.append(pair);
    } else {
      out.append(c);
    }
  }
  return out;
}

// Byte i is XORed with password byte i mod n. A 2-byte password covers 5 bytes as p0 p1 p0 p1 p0,
// and applying it again restores them.
void Scramble(QByteArray& AData, const QByteArray& APass) {
  const qsizetype n = APass.size();
  if (n == 0) return;
  char* d = AData.data();
  const char* p = APass.constData();
  for (qsizetype i = 0, k = 0; i < AData.size(); ++i) {
    d[i] = static_cast<char>(d[i] ^ p[k]);
    if (++k == n) k = 0;
  }
}

void DecodePayload(const QByteArray& APayload, const QByteArray& APass, QIODevice& ATarget,
                   qsizetype AMaxSize) {
  auto reset = [&] {
    if (auto* b = qobject_cast<QBuffer*>(&ATarget)) {
      b->buffer().clear();
      b->seek(0);
    }
  };
  // The target is emptied first so an earlier record stream never mixes with this one.
  reset();
  QByteArray compressed = Unescape(APayload);
  QBuffer src(&compressed);
  src.open(QIODevice::ReadOnly);
  try {
    DecompressStream(src, ATarget, AMaxSize);
  } catch (const std::runtime_error& e) {
    // A partly inflated stream is cleared before the format error is raised, so the caller never
    // reads half a directory.
    reset();
    throw EAuthFormat(std::string("payload does not inflate: ") + e.what());
  }
  // Descrambling works on the buffer's bytes in memory, so a target of another kind throws here,
  // after inflation.
  if (auto* b = qobject_cast<QBuffer*>(&ATarget))
    Scramble(b->buffer(), APass);
  else
    throw EAuthFormat("payload target must be a memory buffer");
  // Rewound so the reader takes the record stream from its start.
  ATarget.seek(0);
}

QByteArray EncodePayload(const QByteArray& ARecords, const QByteArray& APass) {
  QByteArray plain = ARecords;
  // Scrambled before compression, the reverse of DecodePayload, which inflates first and
  // descrambles after.
  Scramble(plain, APass);
  // compressBound gives the worst-case size; the buffer is trimmed to what compress2 actually
  // wrote.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  QByteArray packed(static_cast<qsizetype>(size), Qt::Uninitialized);
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(plain.constData()), static_cast<uLong>(plain.size()),
                Z_BEST_SPEED) != Z_OK)
    throw std::runtime_error("cannot compress the directory");
  packed.resize(static_cast<qsizetype>(size));
  // Escaping last keeps CR, LF, NUL, 0x12 and 0x14 out of the compressed bytes, any of which would
  // cut the answer line.
  return Escape(packed);
}

QByteArray AnswerLine(int ACode, const QByteArray& AEcho, const QByteArray& APayload) {
  // The bytes after the code and after the echo are skipped unread by the
  // client; the server fills them with the separator's last three bytes.
  QByteArray line = QByteArray::number(ACode) + Ansi::Encode(Separator());
  // When the separator encodes to four bytes, "200" plus those bytes puts the echo at 7, where
  // ParseAnswer looks for it.
  if (ACode != CodeOK) return line;
  line += AEcho;
  line += QByteArray("\x12 ?\x14", 4);
  line += APayload;
  return line;
}

}  // namespace AuthWire
