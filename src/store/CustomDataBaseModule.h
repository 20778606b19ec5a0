#pragma once
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "delivery/model/Directory.h"
#include "delivery/model/Message.h"
#include "server/util/DateTime.h"
#include "store/DBConfig.h"
#include "store/StoreError.h"

// Turns a date-time into display text (the operator's format). The store asks
// for date and time, not as a format string.
using TOnDateTimeFormat =
    std::function<QString(TDateTime DT, bool WantDate, bool WantTime, bool AsFormat)>;

// Progress of a long maintenance operation: the number of messages handled
// so far (archiving) or nothing meaningful (backup and restore). Called at
// most every 500 ms, on the main thread.
using TMaintProgress = std::function<void(int64_t Count)>;

// The store's file could not be opened again after a backup or restore: the
// store is closed and unusable until the program starts again.
class EStoreReopenError : public EStoreError {
public:
  using EStoreError::EStoreError;
};

// Messages handed out by GetMessages; the caller owns the list and its messages.
using TMessageList = std::vector<std::unique_ptr<TCustomMessage>>;

// Users of the delivery history, each holding one (identifier, name) pair
// and its 1-based position as ID; the caller owns the list and the users.
using THistoryUserList = std::vector<std::unique_ptr<TUser>>;

// Which stored messages the message view lists. Every set member narrows the
// result; the store turns them into parameters, never into SQL text.
struct TMessageFilter {
  std::optional<int> MType;     // TAMessageType value
  std::optional<int> MStatus;   // TAMessageStatus value
  std::optional<int64_t> From;  // database stamp, inclusive lower bound of MDTC
  std::optional<int64_t> To;    // database stamp, inclusive upper bound of MDTC
  std::optional<int64_t> ID;    // one message number
  // Also read the header and content texts (costly over many rows).
  bool WithTexts = false;
};

// One row of the message list, oldest first.
struct TMessageRow {
  int32_t ID = 0;
  QString MUID;
  int64_t MDTC = 0;
  int MTYPE = 0;
  int MSTATUS = 0;
  int32_t MSENDER_SID = 0;
  QString MHEADERS;  // only with WithTexts
  QString MCONTENT;  // only with WithTexts
  // Calculated display texts.
  QString cType;    // at most 20 characters
  QString cStatus;  // at most 20
  QString cDTC;     // at most 50
  QString cSender;  // at most 30
};

// One row of a user's delivery history, newest first, then by type.
struct TUserMessageRow {
  int32_t HM_ID = 0;
  int64_t HDTC = 0;
  int MTYPE = 0;
  QString MUID;
  QString cType;  // at most 20 characters
  QString cDTC;   // at most 50
};

// The message store: the only code that issues SQL. Every call runs on the
// main thread. Errors of the database engine come out as EStoreError
// carrying the engine's message; an absent argument does nothing.
class ICustomDataBaseModule {
public:
  virtual ~ICustomDataBaseModule() = default;

  // Whether the open database carries compatibility role 1 with value 1.
  virtual bool Compatible() const = 0;
  // Opens the database, creating an empty one when the file is missing. A
  // database without the compatibility marker leaves Compatible false; a
  // database that cannot be opened throws and is left as it is.
  virtual void OpenDB() = 0;
  // Closes it; an incompatible file is moved to the backup folder.
  virtual void CloseDB() = 0;

  virtual void ReadConfig(TDBConfig* DBC) = 0;
  virtual void WriteConfig(TDBConfig* DBC) = 0;

  // Stores a new message; AMsg->ID becomes the new row's ID, or -1 when the
  // same text is already stored (then nothing is written).
  virtual void AddMessage(TCustomMessage* AMsg) = 0;
  // Appends every message waiting with status msNew.
  virtual void GetMessages(TMessageList* AMessages) = 0;
  virtual void AlterMessage(TCustomMessage* AMsg) = 0;
  virtual void AlterMessage(int32_t AMsgID, TAMessageStatus AMsgStatus) = 0;
  virtual void AlterMessage(int32_t AMsgID, TAMessageType AMsgType) = 0;
  virtual void ResetStatus(TAMessageStatus AOld, TAMessageStatus ANew) = 0;

  // The message list of the message view.
  virtual std::vector<TMessageRow> QueryMessages(const TMessageFilter& Filter) = 0;
  // The delivery history of one user (all users when UserUID is empty). A user
  // identifier never seen before enters the string cache.
  virtual std::vector<TUserMessageRow> QueryUserMessages(const QString& UserUID) = 0;

  // Records that message MID was handed for sending to user UID named UNAME;
  // returns the new history row's ID.
  virtual int32_t AddHistory(const QString& UID, const QString& UNAME, int32_t MID) = 0;
  // Distinct (identifier, name) pairs of one message's history (MSGID > 0) or
  // of all history.
  virtual THistoryUserList GetHistoryUsers(int32_t MSGID) = 0;

  virtual void SetOnDateTimeFormat(TOnDateTimeFormat ODTF) = 0;

  // --- maintenance (run only while nothing else uses the store) ---------------
  // A store without these operations reports that it has none: the
  // maintenance run then shows the step as failed and leaves the data alone.
  //
  // Writes every message that is not archived, not waiting for the messenger
  // (msNew) and older than OlderThan days before FromDate into a new ZIP file
  // in the backup folder, then drops their texts and notes the archiving in
  // their headers. Returns the archive's path (also when nothing was old
  // enough and no file was written). Throws on any failure; the texts stay
  // until the archive is complete on disk.
  virtual QString ArchieveMessages(int OlderThan, TDateTime FromDate,
                                   const TMaintProgress& Progress) {
    (void)OlderThan, (void)FromDate, (void)Progress;
    throw EStoreError("This store cannot archive messages");
  }
  // Backs the database up into a new file in the backup folder and returns
  // its path. Throws when no complete backup was written.
  virtual QString BackupDatabase(const TMaintProgress& Progress) {
    (void)Progress;
    throw EStoreError("This store cannot be backed up");
  }
  // Rebuilds the database from BackupFile. The live file is replaced only by
  // a rebuilt file that has been checked; on any failure it stays as it was
  // and the error is thrown. DoClearBackup deletes BackupFile afterwards.
  virtual void RestoreDatabase(const QString& BackupFile, const TMaintProgress& Progress,
                               bool DoClearBackup) {
    (void)BackupFile, (void)Progress, (void)DoClearBackup;
    throw EStoreError("This store cannot be restored");
  }
};
