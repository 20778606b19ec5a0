#pragma once
#include <QString>

// The folder every file of the server lives under (conf/, logs/, backup/,
// messages/, reports/): the executable's folder unless a test or the start-up
// code chose another. Always ends in "/".
QString AppFolder();
// An empty text restores the executable's folder.
void SetAppFolder(const QString& folder);

// Returns root + baseName + today's date as "dd_mm_yy" + "/", creating every
// missing folder on the way; an empty text when the folder cannot be made.
// baseName is relative and ends in "/" ("logs/", "messages/", "reports/").
QString GetDayFolder(const QString& root, const QString& baseName);
// The same under AppFolder().
QString GetDayFolder(const QString& baseName);
