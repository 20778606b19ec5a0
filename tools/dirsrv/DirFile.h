#pragma once
#include <QByteArray>
#include <QString>
#include <memory>
#include <stdexcept>
#include <vector>

#include "delivery/model/Directory.h"
#include "server/util/DateTime.h"

namespace dirsrv {

// A directory as the server holds it, read from a readable JSON file:
//
//   { "users":   [ {"id": 1, "name": "...", "uid": "...", "gsm": "+49...",
//                   "email": "...", "expires": "2030-12-31"} ],
//     "devices": [ {"id": 1, "name": "...", "serial": "...", "gsm": "+49..."} ],
//     "groups":  [ {"id": 1, "name": "NORTH"} ],
//     "links":   [ {"id": 1, "group": 1, "device": 1} ],
//     "rules":   [ {"id": 1, "user": 1, "group": 1, "type": "Allow Frequency",
//                   "value": "9850"} ] }
//
// "expires" is a date (yyyy-mm-dd, valid through that day); without it the
// account never expires. A rule's "type" is its number (0..7) or its name
// ("Allow Alarm via GSM" or "rtAlarmGSM"). A link may name a group the file
// does not hold; it is sent all the same (the client discards it).
struct TDirectoryData {
  TUserManager Users;
  TDevManager Devices;
  TGroupManager Groups;  // groups with their links
  TRuleManager Rules;
  // Links whose group is not in the file, sent after the others.
  std::vector<std::unique_ptr<TGroupRule>> LooseLinks;
};

class EDirFile : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Throws EDirFile with the place of the fault.
void ReadDirectoryJson(const QByteArray& AJson, TDirectoryData& ADir);
void ReadDirectoryFile(const QString& APath, TDirectoryData& ADir);

// The record stream the server sends for this directory at time ANow.
QByteArray EncodeDirectory(const TDirectoryData& ADir, TDateTime ANow);

}  // namespace dirsrv
