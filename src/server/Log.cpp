#include "server/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>

#include "server/AppFolder.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"

namespace {

QString SysError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString DefaultViewStamp(TDateTime dt) {
  const TDateTimeParts p = DecodeDateTime(dt);
  return QString::asprintf("%02d:%02d:%02d, %02d-%02d-%04d", p.hour, p.minute, p.second, p.day,
                           p.month, p.year);
}

}  // namespace

// ---------------------------------------------------------------------------

TLogFile::TLogFile(const QString& path) : FFileName(path) {
  const QByteArray native = QFile::encodeName(path);
  FFd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (FFd < 0)
    throw ELogFileError(
        QString("Cannot open file \"%1\". %2").arg(path, SysError(errno)).toStdString());
  // Another writer holding the file keeps us out rather than interleaving lines.
  if (::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(FFd);
    FFd = -1;
    throw ELogFileError(QString("Cannot open file \"%1\". %2")
                            .arg(path, err == EWOULDBLOCK
                                           ? QString("The file is in use by another process.")
                                           : SysError(err))
                            .toStdString());
  }
  if (::lseek(FFd, 0, SEEK_END) < 0) {
    const int err = errno;
    ::close(FFd);
    FFd = -1;
    throw ELogFileError(
        QString("Cannot open file \"%1\". %2").arg(path, SysError(err)).toStdString());
  }
}

TLogFile::~TLogFile() {
  if (FFd >= 0) ::close(FFd);  // closing drops the lock too
}

void TLogFile::Append(const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(FFd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ELogFileError(QString("Stream write error on \"%1\". %2")
                              .arg(FFileName, SysError(errno))
                              .toStdString());
    }
    p += n;
    left -= n;
  }
}

// ---------------------------------------------------------------------------

TLogs::TLogs(const QString& root) : FRoot(root.isEmpty() ? AppFolder() : root) {
  if (!FRoot.endsWith('/')) FRoot += '/';
}

TLogSection* TLogs::Find(const QString& channel) const {
  const QString key = channel.startsWith('_') ? channel.mid(1) : channel;
  for (const auto& s : FLogs) {
    if (s->name.compare(channel, Qt::CaseInsensitive) == 0 ||
        s->name.compare(key, Qt::CaseInsensitive) == 0)
      return s.get();
  }
  return nullptr;
}

TLogSection& TLogs::Section(const QString& channel, const QString& key) {
  if (TLogSection* s = Find(channel)) return *s;
  auto s = std::make_unique<TLogSection>();
  s->name = key;
  s->tab = channel;  // the tab keeps the underscore of a file-only first use
  if (FHost) s->memo = FHost->AddLogTab(channel);
  FLogs.push_back(std::move(s));
  return *FLogs.back();
}

void TLogs::Log(const QString& msg, const QStringList& channels) {
  for (const QString& c : channels) {
    const bool fileOnly = c.startsWith('_');
    const QString key = fileOnly ? c.mid(1) : c;
    TLogSection& s = Section(c, key);
    const TDateTime now = Now();

    if (!fileOnly && s.memo) {
      s.memo->BeginUpdate();
      // One line out per line in keeps a view of single-line messages at 101;
      // messages of several lines would otherwise make it grow for ever.
      while (s.memo->LineCount() > kLogViewLines) s.memo->DeleteFirstLine();
      s.memo->AddLine("[" + (FViewStamp ? FViewStamp(now) : DefaultViewStamp(now)) + "] " + msg);
      s.memo->EndUpdate();
    }

    const QString folder = GetDayFolder(FRoot, "logs/");
    if (folder.isEmpty()) continue;  // no folder, no file; the view still has the line
    const QString fileName = folder + s.name + ".log";
    if (s.f && s.f->FileName() != fileName) s.f.reset();  // a new day
    if (!s.f) s.f = std::make_unique<TLogFile>(fileName);
    s.f->Append((LogFileStamp(now) + msg + "\r\n").toUtf8());
  }
}

void TLogs::CloseAll(const QString& msg) {
  for (const auto& s : FLogs) {
    try {
      Log(msg, {s->name});
    } catch (const ELogFileError&) {
      // Going down anyway: the other channels still get their last line.
    }
    s->f.reset();
  }
}

// ---------------------------------------------------------------------------

QString LogFileStamp(TDateTime dt) { return FormatDateTime("[dd-mmm-yyyy hh:nn:ss.zzz] ", dt); }

QString TrafficTraceText(const QByteArray& data, bool incoming) {
  // "<<<" hex dump CR LF "<<<[" bytes "]" CR LF, written in place: a long
  // answer is traced a read at a time, so this runs over every byte received.
  const char16_t dir = incoming ? u'<' : u'>';
  const qsizetype n = data.size();
  QString out(4 * n + 12, Qt::Uninitialized);
  char16_t* p = reinterpret_cast<char16_t*>(out.data());
  static const char16_t kDigits[] = u"0123456789abcdef";
  *p++ = dir, *p++ = dir, *p++ = dir;
  for (char ch : data) {
    const auto b = static_cast<unsigned char>(ch);
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
    *p++ = u' ';
  }
  *p++ = u'\r', *p++ = u'\n';
  *p++ = dir, *p++ = dir, *p++ = dir, *p++ = u'[';
  // Every byte becomes the character of the same code, control characters too.
  for (char ch : data) *p++ = static_cast<unsigned char>(ch);
  *p++ = u']', *p++ = u'\r', *p++ = u'\n';
  return out;
}

void LogTraffic(TLogs& logs, const QString& channel, const QByteArray& data, bool incoming) {
  logs.Log(TrafficTraceText(data, incoming),
           {"_" + (channel.isEmpty() ? QString("RAW") : channel)});
}

void LogSMTPCommand(TLogs& logs, const QString& cmd, bool isResponse, const QString& stateName) {
  logs.Log((isResponse ? "State Res:" : "State Req:") + stateName, {"_SMTP"});
  if (!cmd.isEmpty()) logs.Log((isResponse ? "<<<" : ">>>") + cmd, {"_SMTP"});
}
