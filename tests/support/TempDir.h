#pragma once
#include <QDir>
#include <QString>
#include <QTemporaryDir>

// A scratch folder for one test, removed afterwards.
class TTempDir {
public:
  TTempDir() : FDir(QDir::tempPath() + "/nv5200-test-XXXXXX") {}
  QString Path() const { return FDir.path(); }
  QString File(const QString& name) const { return FDir.filePath(name); }
  bool Valid() const { return FDir.isValid(); }

private:
  QTemporaryDir FDir;
};
