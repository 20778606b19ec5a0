/*
 * Creates a fresh, empty message database at Path (and its parent folders), then sets the role-1
 * CONFIG row's DATAI to 2 and commits.
 */
#include "support/store/StoreFixtures.h"

#include <QDir>
#include <QFileInfo>

#include "store/FbApi.h"
#include "store/FbSchema.h"

void MakeIncompatibleDatabase(const QString& Path) {
  QDir().mkpath(QFileInfo(Path).absolutePath());
  FbSchema::CreateEmptyDatabase(Path);
  TFbDatabase db;
  db.Attach(Path);
  TFbTransaction tr;
  tr.Start(db);
  FbExecuteImmediate(tr, "UPDATE CONFIG SET DATAI = 2 WHERE CFGROLE = 1");
  tr.Commit();
  db.Detach();
}
