// The status the running server reports to a query from outside: what the
// Services tab shows, read from the view, so that whatever the services put
// on the tab shows up here as well.
#include "server/ServerStatus.h"

#include <QJsonArray>

#include "server/Server.h"
#include "server/util/Clock.h"
#include "server/util/Utils.h"

namespace {

// One service: its name, whether it is set up in the settings, whether it is
// up, and its fields as label/value pairs in display order.
class TServiceEntry {
public:
  // up is stored only for a configured service, so an unconfigured one is never counted as down by
  // the health check.
  TServiceEntry(const QString& name, bool configured, bool up) {
    FObject.insert("name", name);
    FObject.insert("configured", configured);
    FObject.insert("up", configured && up);
  }
  // QJsonObject keeps its keys sorted, so FOrder records the display order. Adding a key twice
  // overwrites its value, but the key is listed twice.
  TServiceEntry& Field(const QString& key, const QJsonValue& value) {
    FObject.insert(key, value);
    FOrder.append(key);
    return *this;
  }
  // Call last: it adds the "fields" list and returns a copy of the finished object.
  QJsonObject Done() {
    FObject.insert("fields", FOrder);
    return FObject;
  }

private:
  QJsonObject FObject;
  QJsonArray FOrder;
};

// Turns one field value into text for ServiceStatusText. Booleans become on/off, numbers are
// printed through toInteger, arrays are joined with "; ", and anything else goes through toString.
QString FieldText(const QJsonValue& v) {
  if (v.isBool()) return v.toBool() ? "on" : "off";
  if (v.isDouble()) return QString::number(v.toInteger());
  if (v.isArray()) {
    QStringList items;
    for (const QJsonValue& i : v.toArray()) items << i.toString();
    return items.join("; ");
  }
  return v.toString();
}

}  // namespace

// Builds the status from the current widget texts and lamps, plus the few values held on the
// server itself. Each service has its configured/up pair. The overall health is derived from all
// of them together.
QJsonObject TServer::ServiceStatus() const {
  IMainView& v = FView;
  const bool run = FStarted;
  QJsonArray services;

  // Counts as up only while the server runs and the connection lamp is lit.
  services.append(
      TServiceEntry("Authentication Server", !AppConfig.AUTH_Host.Get().isEmpty(),
                    run && v.diSC().IsOn())
          .Field("lamp", v.diSC().IsOn())
          .Field("status", v.lbSCStatus().Text())
          .Field("refreshAfter", v.lbAuthAfter().Text())
          .Field("users", v.lbUsers().Text())
          .Field("groups", v.lbGroups().Text())
          .Field("devices", v.lbdevices().Text())
          .Field("lastLoad", FAuthServerTime > 0 ? FormatDateTime(FAuthServerTime) : QString())
          .Done());
  // A mailbox is reached only for each check, so its lamp is no health
  // signal between checks: it counts as up while the server runs.
  services.append(TServiceEntry("POP3 Primary", !AppConfig.POP31_Host.Get().isEmpty(), run)
                      .Field("lamp", v.diPOP31().IsOn())
                      .Field("user", v.lbPOP31User().Text())
                      .Field("pendingMessages", v.lbpop31List().Text())
                      .Field("message", v.lbpop31Message().Text())
                      .Field("checkAfter", v.lbPop31After().Text())
                      .Done());
  // RefreshTimerTimer writes one countdown label for both mailboxes, so the secondary reports the
  // same text as the primary.
  services.append(TServiceEntry("POP3 Secondary", !AppConfig.POP32_Host.Get().isEmpty(), run)
                      .Field("lamp", v.diPOP32().IsOn())
                      .Field("user", v.lbPOP32user().Text())
                      .Field("pendingMessages", v.lbpop32List().Text())
                      .Field("message", v.lbpop32Message().Text())
                      .Field("checkAfter", v.lbPop31After().Text())
                      .Done());
  // Up means running and not in the SMTP back-off set by connect failures, missing settings or an
  // erroneous session.
  services.append(
      TServiceEntry("SMTP", !AppConfig.SMTP_Host.Get().isEmpty(), run && !FErroneousSMTP)
          .Field("lamp", v.diSMTP().IsOn())
          .Field("status", v.lbSMTP().Text())
          .Field("pending", SMTP ? SMTP->Count() : 0)
          .Field("erroneous", FErroneousSMTP)
          .Field("after", v.lbSMTPAfter().Text())
          .Done());
  // Always counted as configured, so a stopped server shows it as down.
  services.append(TServiceEntry("Messenger", true, run)
                      .Field("lamp", v.diMessenger().IsOn())
                      .Field("status", v.lbMessengerStatus().Text())
                      .Field("active", FMessenger && FMessenger->Active())
                      .Field("queue", FMessenger ? FMessenger->MessageQueueCount() : 0)
                      .Done());
  // The modems hold their serial line for the whole run: connected is up.
  services.append(TServiceEntry("GSM In", !AppConfig.COM_IN.Get().isEmpty(), run && v.dii0().IsOn())
                      .Field("connected", v.dii0().IsOn())
                      .Field("initialized", v.diInitI().IsOn())
                      .Field("status", v.lbStatusi().Text())
                      .Field("init", v.lbInitI().Text())
                      .Field("lastResponse", v.lbLastStatIn().Text())
                      .Field("imsi", v.lbIMSIi().Text())
                      .Field("operator", v.lbOperi().Text())
                      .Field("strength", v.ggSTRi().Value())
                      .Field("ber", v.ggBERi().Value())
                      .Field("queue", v.ggQueueIn().Value())
                      .Field("smsIn", v.lbSMSIncIn().Text())
                      .Field("smsOut", v.lbSMSPendingIn().Text())
                      .Field("checkSMSAfter", v.lbSMSAfter().Text())
                      .Done());
  // No SMS-list countdown: ModemTick writes that label only for GSM In.
  services.append(
      TServiceEntry("GSM Out", !AppConfig.COM_OUT.Get().isEmpty(), run && v.dio0().IsOn())
          .Field("connected", v.dio0().IsOn())
          .Field("initialized", v.diInitO().IsOn())
          .Field("status", v.lbStatuso().Text())
          .Field("init", v.lbInitO().Text())
          .Field("lastResponse", v.lbLastStatOut().Text())
          .Field("imsi", v.lbIMSIo().Text())
          .Field("operator", v.lbOpero().Text())
          .Field("strength", v.ggSTRo().Value())
          .Field("ber", v.ggBERo().Value())
          .Field("queue", v.ggQueueOut().Value())
          .Field("smsIn", v.lbSMSIncOut().Text())
          .Field("smsOut", v.lbSMSPendingOut().Text())
          .Done());
  // Maintenance is a task, not a connection: never counted as down.
  services.append(TServiceEntry("Maintenance", true, true)
                      .Field("underway", FUnderMaintenance)
                      .Field("lamp", v.diMaint().IsOn())
                      .Field("status", v.lbMaint().Text())
                      .Field("steps",
                             [this] {
                               // The list of the last run, one "caption: state" per step.
                               QJsonArray steps;
                               // A step that is neither done nor failed reads "running". For
                               // example, a done step with textAfter "2 files" becomes "caption:
                               // done 2 files".
                               for (const TMaintLine& l : FMaintLines)
                                 steps.append(
                                     l.caption + ": " +
                                     (l.info.status == kMaintDone     ? "done"
                                      : l.info.status == kMaintFailed ? "failed"
                                                                      : "running") +
                                     (l.info.textAfter.isEmpty() ? "" : " " + l.info.textAfter));
                               return steps;
                             }())
                      .Done());

  // A database lost during maintenance leaves nothing to run on.
  bool healthy = run && !FStoreLost;
  // A single configured service that is down makes the whole server unhealthy; unconfigured
  // services never count.
  for (const QJsonValue& s : services) {
    const QJsonObject o = s.toObject();
    if (o["configured"].toBool() && !o["up"].toBool()) healthy = false;
  }
  QJsonObject status;
  status.insert("version", GetAppVersion("%d.%d.%d.%d"));
  status.insert("root", FRoot);
  status.insert("started", run);
  status.insert("storeLost", FStoreLost);
  status.insert("server", StatusServerText());
  // Uptime appears only while running; the key is absent when stopped.
  if (run) status.insert("uptimeSeconds", static_cast<qint64>(SecondsBetween(FBeginRun, Now())));
  status.insert("healthy", healthy);
  status.insert("services", services);
  return status;
}

// Prints the server line, then one "name: state" line per service with its fields indented in
// their recorded order. An unconfigured service reads "not configured" whatever its up value.
QString ServiceStatusText(const QJsonObject& status) {
  QString out = status["server"].toString() + "\n";
  for (const QJsonValue& s : status["services"].toArray()) {
    const QJsonObject o = s.toObject();
    const QString state = !o["configured"].toBool() ? "not configured"
                          : o["up"].toBool()        ? "up"
                                                    : "DOWN";
    out += o["name"].toString() + ": " + state + "\n";
    for (const QJsonValue& key : o["fields"].toArray())
      out += "  " + key.toString() + ": " + FieldText(o[key.toString()]) + "\n";
  }
  out += QString("Overall: ") + (status["healthy"].toBool() ? "healthy" : "not healthy") + "\n";
  return out;
}
