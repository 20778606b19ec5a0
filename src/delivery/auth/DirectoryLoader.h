#pragma once
#include <QByteArray>
#include <QStringList>

#include "delivery/model/Directory.h"
#include "server/util/DateTime.h"

// A directory read from the authentication server's record stream, built
// aside so that a broken stream never touches the directory in use.
struct TLoadedDirectory {
  TUserManager Users;
  TDevManager Devices;
  TRuleManager Rules;
  TGroupManager Groups;
  TDateTime ServerTime = 0;  // from "NOW"; 0 when the stream had none
  QStringList Expired;       // names of the users dropped by the expiry test, in order
  int Ignored = 0;           // records with names of no meaning here ("DCONFIG", unknown)
};

// Reads the record stream into ADir (which must be empty):
// - "NOW" sets the server time; "ID", "DID", "RID", "GID" and "GRID" make a new
//   (or the existing) item current; the other known names fill the current one.
// - "UDTEXPIRE" runs the expiry test: a user whose expiry day lies before the
//   server's day is dropped; the user's later records are then ignored.
// - "GRDID" attaches the current link to its group; a link whose group was not
//   sent, or whose number the group already holds, is discarded.
// A broken stream throws AuthWire::EAuthFormat: a record cut off, a number
// that is not a whole decimal number, a date that is not 8 bytes holding a
// finite value, a rule type beyond one byte, or a record that fills an item
// before any item of its kind was named.
void LoadDirectory(const QByteArray& AStream, TLoadedDirectory& ADir);

// The record stream of a directory, in the order a server sends it (NOW,
// users, devices, groups, group links, rules); for servers and tests. Users
// carry ID, UNAME, UID, UGSM, UEMAIL, UDTEXPIRE.
QByteArray DirectoryRecords(const TUserManager& AUsers, const TDevManager& ADevices,
                            const TGroupManager& AGroups, const TRuleManager& ARules,
                            TDateTime ANow);
