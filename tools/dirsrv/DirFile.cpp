/*
 * Fills a TDirectoryData from the JSON form of a directory and turns it into the record stream the
 * server sends. ReadDirectoryJson reads the five top-level lists in a fixed order, using small
 * helpers that read and check single values. Every failed check ends in Fail, which throws
 * EDirFile naming the element, such as users[2]. ReadDirectoryFile puts the file name in front of
 * that message. EncodeDirectory writes the managers' records first, then the links whose group was
 * not found.
 */
#include "DirFile.h"

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "delivery/auth/DBRecords.h"
#include "delivery/auth/DirectoryLoader.h"
#include "server/util/AnsiCodec.h"

namespace dirsrv {

namespace {

// Puts where in front of the message so a caller can tell which element broke; the function never
// returns.
[[noreturn]] void Fail(const QString& where, const QString& what) {
  throw EDirFile((where + ": " + what).toStdString());
}

// A missing list counts as empty; any other value that is not an array is an error named after the
// list.
QJsonArray List(const QJsonObject& root, const char* name) {
  const QJsonValue v = root.value(name);
  if (v.isUndefined()) return {};
  if (!v.isArray()) Fail(name, "not a list");
  return v.toArray();
}

int32_t Id(const QJsonObject& o, const char* key, const QString& where) {
  const QJsonValue v = o.value(key);
  const double d = v.toDouble(-1e300);
  if (!v.isDouble() || d != static_cast<double>(static_cast<int32_t>(d)))
    Fail(where, QString("\"%1\" must be a whole number").arg(key));
  return static_cast<int32_t>(d);
}

// A missing value or one that is not a string gives an empty text, never an error.
QString Str(const QJsonObject& o, const char* key) { return o.value(key).toString(); }

// A missing or null "expires" gives 9999-12-31. A given date is stored at 00:00 of that day, and
// nothing checks that it lies ahead.
TDateTime Expiry(const QJsonObject& o, const QString& where) {
  const QJsonValue v = o.value("expires");
  if (v.isUndefined() || v.isNull()) return EncodeDateTime(9999, 12, 31, 0, 0, 0, 0);
  const QDate d = QDate::fromString(v.toString(), Qt::ISODate);
  if (!d.isValid()) Fail(where, "\"expires\" must be a date yyyy-mm-dd");
  return EncodeDateTime(d.year(), d.month(), d.day(), 0, 0, 0, 0);
}

// A number must lie in 0..7. A string may be either the display text from RuleTypeText or the rt
// code name at the same index, both compared exactly.
TRuleType RuleType(const QJsonObject& o, const QString& where) {
  const QJsonValue v = o.value("type");
  if (v.isDouble()) {
    const int t = v.toInt(-1);
    if (t >= 0 && t <= 7) return static_cast<TRuleType>(t);
  } else if (v.isString()) {
    static const char* const codes[8] = {"rtFreq",       "rtFreqRange",    "rtBandScan",
                                         "rtListen",     "rtRDS",          "rtAlarmGSM",
                                         "rtAlarmEmail", "rtAccessLoggers"};
    for (int t = 0; t < 8; ++t)
      if (v.toString() == RuleTypeText(t) || v.toString() == codes[t])
        return static_cast<TRuleType>(t);
  }
  // Every case that did not return ends here, and Fail does not return, so no return value is
  // needed.
  Fail(where, "\"type\" must be a rule type (0..7 or its name)");
}

}  // namespace

// ADir is added to, not cleared, so duplicate ids are also checked against what it already holds.
// After a throw, the entries read so far stay in ADir.
void ReadDirectoryJson(const QByteArray& AJson, TDirectoryData& ADir) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(AJson, &err);
  if (doc.isNull())
    Fail("directory", err.errorString() + " at offset " + QString::number(err.offset));
  if (!doc.isObject()) Fail("directory", "not a JSON object");
  const QJsonObject root = doc.object();

  // Counts the elements of each list so that a fault message can name its place.
  int n = 0;
  for (const QJsonValue& v : List(root, "users")) {
    const QString where = QString("users[%1]").arg(n++);
    // An element that is not an object becomes an empty object and then fails at its id.
    const QJsonObject o = v.toObject();
    const int32_t id = Id(o, "id", where);
    if (ADir.Users.FindUserByDBID(id)) Fail(where, "duplicate id");
    TUser* u = ADir.Users.AddUser(id);
    u->Name = Str(o, "name");
    u->UID = Str(o, "uid");
    u->GSM = Str(o, "gsm");
    u->Email = Str(o, "email");
    u->DTEXPIRE = Expiry(o, where);
  }
  n = 0;
  for (const QJsonValue& v : List(root, "devices")) {
    const QString where = QString("devices[%1]").arg(n++);
    const QJsonObject o = v.toObject();
    const int32_t id = Id(o, "id", where);
    if (ADir.Devices.FindDeviceByDBID(id)) Fail(where, "duplicate id");
    TDev* d = ADir.Devices.AddDevice(id);
    d->Name = Str(o, "name");
    d->SERIAL = Str(o, "serial");
    d->GSM = Str(o, "gsm");
  }
  n = 0;
  for (const QJsonValue& v : List(root, "groups")) {
    const QString where = QString("groups[%1]").arg(n++);
    const QJsonObject o = v.toObject();
    const int32_t id = Id(o, "id", where);
    if (ADir.Groups.FindGroupByDBID(id)) Fail(where, "duplicate id");
    ADir.Groups.AddGroup(id)->Name = Str(o, "name");
  }
  n = 0;
  // Links are read after groups so that FindGroupByDBID can place each one under its group; the
  // device number is not looked up among the devices.
  for (const QJsonValue& v : List(root, "links")) {
    const QString where = QString("links[%1]").arg(n++);
    const QJsonObject o = v.toObject();
    auto link = std::make_unique<TGroupRule>();
    link->ID = Id(o, "id", where);
    link->GID = Id(o, "group", where);
    link->DID = Id(o, "device", where);
    // Sent as written, also a second link of one number: the file may hold
    // what a faulty server would send.
    if (TGroup* g = ADir.Groups.FindGroupByDBID(link->GID))
      g->AppendNew(std::move(link));
    else
      ADir.LooseLinks.push_back(std::move(link));
  }
  n = 0;
  for (const QJsonValue& v : List(root, "rules")) {
    const QString where = QString("rules[%1]").arg(n++);
    const QJsonObject o = v.toObject();
    const int32_t id = Id(o, "id", where);
    // Rules have no lookup by id, so each new rule is checked against all earlier ones.
    for (int i = 0; i < ADir.Rules.Count(); ++i)
      if (ADir.Rules.GetRule(i)->ID == id) Fail(where, "duplicate id");
    TRule* r = ADir.Rules.AddRule(id);
    r->UID = Id(o, "user", where);
    r->GID = Id(o, "group", where);
    r->RTYPE = RuleType(o, where);
    // The value is stored as code-page bytes, not as Qt text.
    r->VALUE = Ansi::Encode(Str(o, "value"));
  }
}

// Rethrows a parse fault with the file path in front, e.g. "directory.json: users[2]: duplicate
// id".
void ReadDirectoryFile(const QString& APath, TDirectoryData& ADir) {
  QFile f(APath);
  if (!f.open(QIODevice::ReadOnly)) Fail(APath, f.errorString());
  try {
    ReadDirectoryJson(f.readAll(), ADir);
  } catch (const EDirFile& e) {
    Fail(APath, QString::fromStdString(e.what()));
  }
}

// Each loose link is written as a GRID, GRGID and GRDID record after all other records, so the
// client reads them last.
QByteArray EncodeDirectory(const TDirectoryData& ADir, TDateTime ANow) {
  QByteArray s = DirectoryRecords(ADir.Users, ADir.Devices, ADir.Groups, ADir.Rules, ANow);
  for (const auto& l : ADir.LooseLinks) {
    AppendDBRecord(s, "GRID", QByteArray::number(l->ID));
    AppendDBRecord(s, "GRGID", QByteArray::number(l->GID));
    AppendDBRecord(s, "GRDID", QByteArray::number(l->DID));
  }
  return s;
}

}  // namespace dirsrv
