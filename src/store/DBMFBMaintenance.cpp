// Maintenance of the Firebird store: archiving old messages into ZIP files,
// backing the database up and rebuilding it from the backup. None of these
// may lose a message: texts leave the database only once their archive is
// complete on disk, and the live file is replaced only by a checked rebuild.
#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <vector>

#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "store/DBMFB.h"

namespace {

constexpr uint64_t kProgressEveryMs = 500;

// Calls Progress at most once per interval, timed by the process clock.
class TProgressPacer {
public:
  explicit TProgressPacer(const TMaintProgress& Progress)
      : FProgress(Progress), FLast(GetTickMs()) {}
  void Step(int64_t Count) {
    if (!FProgress || GetTickMs() - FLast < kProgressEveryMs) return;
    FProgress(Count);
    FLast = GetTickMs();
  }

private:
  const TMaintProgress& FProgress;
  uint64_t FLast;
};

QString Stamp14(TDateTime dt) { return FormatDateTime("yyyymmddhhnnss", dt); }

QString ArchiveTypeWord(int MType) {
  switch (MType) {
    case 1:
      return "SMS";
    case 2:
      return "EMAIL";
    case 3:
      return "SMSREQ";
    default:
      return "UNK";
  }
}

// Writes the file's data and then its directory entry to disk.
void SyncFile(const QString& Path) {
  const int fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EStoreError("Cannot open " + Path.toStdString() + " to flush it");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw EStoreError("Cannot flush " + Path.toStdString() + " to disk");
}

void SyncDir(const QString& Dir) {
  const int fd = ::open(QFile::encodeName(Dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Renames From over To and makes the change durable.
void DurableRename(const QString& From, const QString& To) {
  if (::rename(QFile::encodeName(From).constData(), QFile::encodeName(To).constData()) != 0)
    throw EStoreError("Cannot rename " + From.toStdString() + " to " + To.toStdString());
  SyncDir(QFileInfo(To).absolutePath());
}

// A raw deflate stream (no zlib header) at the default level.
QByteArray RawDeflate(const QByteArray& Data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw EStoreError("Cannot start the deflate stream");
  QByteArray out(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(Data.size()))),
                 Qt::Uninitialized);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.constData()));
  z.avail_in = static_cast<uInt>(Data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(static_cast<qsizetype>(z.total_out));
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw EStoreError("Cannot deflate an archive entry");
  return out;
}

// A ZIP file written entry by entry into a temporary file beside its final
// name; Commit closes, flushes and renames it into place. Dropped without
// Commit, it leaves nothing behind.
class TZipWriter {
public:
  explicit TZipWriter(const QString& Path) : FPath(Path), FTemp(Path + ".part") {}
  ~TZipWriter() {
    if (FZip) zipClose(FZip, nullptr);
    if (!FCommitted) QFile::remove(FTemp);
  }
  TZipWriter(const TZipWriter&) = delete;
  TZipWriter& operator=(const TZipWriter&) = delete;

  int Count() const { return FCount; }

  void Add(const QByteArray& Name, const QByteArray& Data, TDateTime When) {
    if (!FZip) {
      QFile::remove(FTemp);
      FZip = zipOpen64(QFile::encodeName(FTemp).constData(), APPEND_STATUS_CREATE);
      if (!FZip) throw EStoreError("Cannot create " + FTemp.toStdString());
    }
    zip_fileinfo info{};
    const TDateTimeParts p = DecodeDateTime(When);
    info.tmz_date.tm_sec = p.second;
    info.tmz_date.tm_min = p.minute;
    info.tmz_date.tm_hour = p.hour;
    info.tmz_date.tm_mday = p.day;
    info.tmz_date.tm_mon = p.month - 1;
    info.tmz_date.tm_year = p.year;
    // The entry is deflated here and handed over raw: the library would
    // otherwise mark text entries in the internal attributes, which stay 0.
    // Default level (general flags 0), version made by 20, no extra fields,
    // no comment, no encryption; the sizes go into the local header.
    const QByteArray packed = RawDeflate(Data);
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(Data.constData()),
                            static_cast<uInt>(Data.size()));
    int rc = zipOpenNewFileInZip4_64(FZip, Name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS,
                                     DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 20, 0, 0);
    if (rc == ZIP_OK)
      rc = zipWriteInFileInZip(FZip, packed.constData(), static_cast<unsigned>(packed.size()));
    if (rc == ZIP_OK) rc = zipCloseFileInZipRaw64(FZip, static_cast<ZPOS64_T>(Data.size()), crc);
    if (rc != ZIP_OK) throw EStoreError("Cannot write to " + FTemp.toStdString());
    ++FCount;
  }

  void Commit() {
    if (!FZip) return;
    const int rc = zipClose(FZip, nullptr);
    FZip = nullptr;
    if (rc != ZIP_OK) throw EStoreError("Cannot complete " + FTemp.toStdString());
    SyncFile(FTemp);
    DurableRename(FTemp, FPath);
    FCommitted = true;
  }

private:
  QString FPath;
  QString FTemp;
  zipFile FZip = nullptr;
  int FCount = 0;
  bool FCommitted = false;
};

// The embedded engine runs the backup tool inside this process, and on a
// damaged backup it asks on standard input for the next volume and waits for
// an answer. Standard input reads as empty while an action runs, so that
// question ends the action instead of hanging the server.
class TNoStdin {
public:
  TNoStdin() {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    FSaved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ::dup2(null, 0);
    ::close(null);
    FActive = true;
  }
  ~TNoStdin() {
    if (!FActive) return;
    if (FSaved < 0) {
      ::close(0);
      return;
    }
    ::dup2(FSaved, 0);
    ::close(FSaved);
  }
  TNoStdin(const TNoStdin&) = delete;
  TNoStdin& operator=(const TNoStdin&) = delete;

private:
  int FSaved = -1;
  bool FActive = false;
};

// Runs one service action (backup or restore) to its end. The output is
// asked for line by line, so Progress can be called while the engine works;
// an error of the action comes back from the query that ends it.
void RunServiceAction(const std::string& Spb, const TMaintProgress& Progress) {
  TNoStdin noInput;
  TFbService svc;
  svc.Attach();
  svc.Start(Spb);
  TProgressPacer pacer(Progress);
  const std::string item(1, static_cast<char>(isc_info_svc_line));
  for (;;) {
    std::string r = svc.Query(item);
    pacer.Step(0);
    if (r.empty() || r[0] != isc_info_svc_line) break;
    const int len = static_cast<int>(isc_vax_integer(r.data() + 1, 2));
    if (len <= 0) break;  // the action has ended
  }
  svc.Detach();
}

}  // namespace

int64_t TDBMFB::MessageCount() {
  TFbStatement& q = Stmt("SELECT COUNT(*) FROM MSGS");
  q.Execute();
  int64_t n = q.Fetch() ? q.AsInt64(0) : 0;
  q.CloseCursor();
  return n;
}

void TDBMFB::Reopen() {
  try {
    OpenDB();
  } catch (const std::exception& e) {
    throw EStoreReopenError(std::string("The message database could not be opened again: ") +
                            e.what());
  }
  if (!FCompatible) throw EStoreReopenError("The message database opened again is not compatible");
}

// ------------------------------------------------------------------ archiving

QString TDBMFB::ArchieveMessages(int OlderThan, TDateTime FromDate,
                                 const TMaintProgress& Progress) {
  RequireOpen();
  const QString dir = BackupDir();
  if (!QDir().mkpath(dir)) throw EStoreError("Cannot create folder " + dir.toStdString());
  const QString stamp = Stamp14(Now());
  const QString result = QDir(dir).filePath("Messages." + stamp + ".zip");
  const int64_t limit = DateTimeToDBStamp(FromDate) - int64_t(OlderThan) * 24 * 3600 * 1000;

  // The entries go to a temporary file as they are made, so memory stays flat
  // however many messages are old; only their numbers are kept.
  std::vector<int32_t> ids;
  // A ZIP file without the 64-bit extensions counts its entries in 16 bits:
  // past that many entries the archive goes on in a further file
  // ("Messages.<time>.2.zip", ...), so every file stays a plain one.
  auto zip = std::make_unique<TZipWriter>(result);
  int volume = 1;
  TProgressPacer pacer(Progress);
  RunRead([&] {
    TFbStatement& q = Stmt(
        "SELECT ID, MDTC, MTYPE, MHEADERS, MCONTENT FROM MSGS "
        "WHERE ((MASTATUS <> 1) OR (MASTATUS IS NULL)) AND MSTATUS <> 1 AND MDTC < ? "
        "ORDER BY ID");
    q.SetInt64(0, limit);
    q.Execute();
    while (q.Fetch()) {
      const int32_t id = q.AsInt32(0);
      const TDateTime dtc = DBStampToDateTime(q.AsInt64(1));
      const QString name =
          FormatDateTime("dd_mm_yy", dtc) + "\\" +
          QString::asprintf("%d_%s_%s.txt", id, qPrintable(ArchiveTypeWord(q.AsInt32(2))),
                            qPrintable(FormatDateTime("ddmmyyyy_hhnnss_zzz", dtc)));
      const QByteArray data = BlobBytesToText(q.BlobBytes(3)).toUtf8() + "\r\n\r\n" +
                              BlobBytesToText(q.BlobBytes(4)).toUtf8();
      if (zip->Count() >= FArchiveVolumeEntries) {
        zip->Commit();
        zip = std::make_unique<TZipWriter>(
            QDir(dir).filePath(QString("Messages.%1.%2.zip").arg(stamp).arg(++volume)));
      }
      zip->Add(Ansi::Encode(name), data, Now());
      ids.push_back(id);
      pacer.Step(static_cast<int64_t>(ids.size()));
    }
  });
  // Nothing in the database changes before the archive is on disk under its
  // name; a failure up to here leaves no archive and every text in place.
  zip->Commit();

  if (!ids.empty()) {
    const QString note = "Archieved @ " + (FODTF ? FODTF(Now(), true, true, false)
                                                 : DefaultStampText(DateTimeToDBStamp(Now())));
    const QByteArray noteBytes = TextToBlobBytes(note);
    // One transaction: either every archived message loses its text or none.
    RunDurableWrite([&] {
      TFbStatement& u = Stmt("UPDATE MSGS SET MASTATUS=1, MCONTENT=NULL, MHEADERS=? WHERE ID=?");
      for (size_t i = 0; i < ids.size(); ++i) {
        u.SetBlob(0, noteBytes);
        u.SetInt32(1, ids[i]);
        u.Execute();
        pacer.Step(static_cast<int64_t>(i));
      }
    });
  }
  if (Progress) Progress(static_cast<int64_t>(ids.size()));
  return result;
}

// ------------------------------------------------------- backup and restore

QString TDBMFB::BackupDatabase(const TMaintProgress& Progress) {
  RequireOpen();
  const QString dir = BackupDir();
  if (!QDir().mkpath(dir)) throw EStoreError("Cannot create folder " + dir.toStdString());
  const QString result =
      QDir(dir).filePath(QFileInfo(DatabasePath()).fileName() + "." + Stamp14(Now()) + ".bak");
  // The engine backs up a database that is attached; every call of this store
  // ends its transaction, so the backup sees everything written.
  std::string spb(1, static_cast<char>(isc_action_svc_backup));
  FbSpb::AddString(spb, isc_spb_dbname, QFile::encodeName(DatabasePath()));
  FbSpb::AddString(spb, isc_spb_bkp_file, QFile::encodeName(result));
  FbSpb::AddInt(spb, isc_spb_options, isc_spb_bkp_ignore_limbo);
  spb += static_cast<char>(isc_spb_verbose);
  try {
    RunServiceAction(spb, Progress);
    if (QFileInfo(result).size() <= 0) throw EStoreError("The backup file is empty");
    SyncFile(result);
  } catch (const std::exception& e) {
    // A partial backup must never be taken for a good one.
    QFile::remove(result);
    throw EStoreError(std::string("Backup failed: ") + e.what());
  }
  SyncDir(dir);
  return result;
}

// The engine's restore with "replace" over the live file destroys it when the
// backup is damaged, and may still report success. So the backup is rebuilt
// into a new file beside the live one, checked, and swapped in only while
// nothing is attached; the live file is untouched until then.
void TDBMFB::RestoreDatabase(const QString& BackupFile, const TMaintProgress& Progress,
                             bool DoClearBackup) {
  RequireOpen();
  const QString live = DatabasePath();
  const QString fresh = live + ".restore";
  const QString previous = live + ".previous";
  int64_t expected = 0;
  RunRead([&] { expected = MessageCount(); });

  QFile::remove(fresh);
  try {
    if (!QFileInfo(BackupFile).isFile())
      throw EStoreError("The backup file " + BackupFile.toStdString() + " does not exist");
    std::string spb(1, static_cast<char>(isc_action_svc_restore));
    FbSpb::AddString(spb, isc_spb_bkp_file, QFile::encodeName(BackupFile));
    FbSpb::AddString(spb, isc_spb_dbname, QFile::encodeName(fresh));
    FbSpb::AddInt(spb, isc_spb_options, isc_spb_res_create | isc_spb_res_use_all_space);
    spb += static_cast<char>(isc_spb_verbose);
    RunServiceAction(spb, Progress);

    // The rebuilt file must open as one of ours and hold every message.
    TFbDatabase check;
    check.Attach(fresh);
    TFbTransaction tr;
    tr.Start(check, TFbTransaction::TMode::Read);
    int64_t marker = 0, count = -1;
    {
      TFbStatement m(tr, "SELECT DATAI FROM CONFIG WHERE CFGROLE=1");
      m.Execute();
      while (m.Fetch()) marker = m.AsInt64(0);
      TFbStatement c(tr, "SELECT COUNT(*) FROM MSGS");
      c.Execute();
      if (c.Fetch()) count = c.AsInt64(0);
      c.CloseCursor();
    }
    tr.Commit();
    check.Detach();
    if (marker != 1) throw EStoreError("The rebuilt database is not compatible");
    if (count != expected)
      throw EStoreError("The rebuilt database holds " + std::to_string(count) +
                        " messages instead of " + std::to_string(expected));
    SyncFile(fresh);
  } catch (const std::exception& e) {
    QFile::remove(fresh);
    throw EStoreError(std::string("Restore failed, the database was left as it was: ") + e.what());
  }

  // Swap while detached. The live name always names a whole database: the old
  // file gets a second name (kept until the new one opens), and the rename
  // puts the new one in its place in one step.
  Disconnect();
  QFile::remove(previous);
  try {
    if (::link(QFile::encodeName(live).constData(), QFile::encodeName(previous).constData()) != 0)
      throw EStoreError("Cannot keep the previous database as " + previous.toStdString());
    DurableRename(fresh, live);
  } catch (const std::exception& e) {
    QFile::remove(fresh);
    QFile::remove(previous);
    Reopen();
    throw EStoreError(std::string("Restore failed, the database was left as it was: ") + e.what());
  }
  try {
    Reopen();
  } catch (const EStoreReopenError&) {
    // The rebuilt file does not open: the old one goes back in its place.
    Disconnect();
    try {
      DurableRename(previous, live);
    } catch (const std::exception& e) {
      throw EStoreReopenError(std::string("The message database could not be put back: ") +
                              e.what());
    }
    Reopen();
    throw EStoreError(
        "Restore failed: the rebuilt database did not open; the previous one "
        "was put back");
  }
  QFile::remove(previous);
  if (DoClearBackup) QFile::remove(BackupFile);
}
