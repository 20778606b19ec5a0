/*
 * Holds the server's root folder behind a mutex and builds per-day subfolders under it. AppFolder
 * falls back to the executable's folder, or to the current folder, while none is set.
 */
#include "server/AppFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <mutex>

#include "server/util/Clock.h"

namespace {
std::mutex gLock;
QString gFolder;

QString WithSlash(QString s) {
  // An empty text stays empty, so SetAppFolder with an empty text clears the choice and AppFolder
  // falls back.
  if (!s.isEmpty() && !s.endsWith('/')) s += '/';
  return s;
}
}  // namespace

QString AppFolder() {
  {
    std::lock_guard<std::mutex> g(gLock);
    if (!gFolder.isEmpty()) return gFolder;
  }
  // Before the application object exists there is no reliable executable path.
  if (!QCoreApplication::instance()) return WithSlash(QDir::currentPath());
  return WithSlash(QCoreApplication::applicationDirPath());
}

void SetAppFolder(const QString& folder) {
  std::lock_guard<std::mutex> g(gLock);
  gFolder = WithSlash(folder);
}

QString GetDayFolder(const QString& root, const QString& baseName) {
  const TDateTimeParts p = DecodeDateTime(Now());
  // On 5 March 2024 this gives "05_03_24".
  const QString day = QString::asprintf("%02d_%02d_%02d", p.day, p.month, p.year % 100);
  const QString folder = WithSlash(root) + WithSlash(baseName) + day + "/";
  if (QDir(folder).exists()) return folder;
  if (!QDir().mkpath(folder)) return QString();
  return folder;
}

QString GetDayFolder(const QString& baseName) { return GetDayFolder(AppFolder(), baseName); }
