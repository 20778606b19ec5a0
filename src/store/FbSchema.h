#pragma once
#include <QString>
#include <QStringList>

class TFbDatabase;

// The schema of the message database.
namespace FbSchema {
// Creates an empty message database at Path: page size 4096, dialect 3,
// character set NONE, forced writes; tables MSGS, HIST, STRCACHE and CONFIG,
// their generators and before-insert triggers, and CONFIG row 1 (role 1,
// DATAI 1). With WithIndexes, also the look-up indexes. Nothing stays attached.
void CreateEmptyDatabase(const QString& Path, bool WithIndexes = true);

// Names of the look-up indexes: MSGS by MUID and by MSTATUS, HIST by HM_ID and
// by HUID_SID.
QStringList IndexNames();
// The look-up indexes the database lacks.
QStringList MissingIndexes(TFbDatabase& Db);
// Adds the missing look-up indexes in a transaction of their own. No other
// transaction of this attachment may be active.
void AddMissingIndexes(TFbDatabase& Db);
}  // namespace FbSchema
