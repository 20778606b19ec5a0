// The message view, the user statistics and the test SMS.
#include <QFile>

#include "server/AppFolder.h"
#include "server/Server.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "store/DBM.h"
#include "store/MessageViewModel.h"
#include "store/UserStatsModel.h"

void TServer::CreateViews() {
  FMessageView = std::make_unique<TMessageViewModel>(*FDBM);
  FUserStats = std::make_unique<TUserStatsModel>(*FDBM);
}

void TServer::RefreshViews() {
  if (!FMessageView) return;
  // Each tab on its own: a failing list must not keep the other one empty.
  Guard([this] { FView.ApplyMessageFilter(); });
  Guard([this] { RefreshHistoryUsers(); });
}

void TServer::RefreshHistoryUsers() {
  UHMgr.Clear();
  // The window drops its entries (they point into UHMgr) before anything
  // else can fail.
  FView.HistoryUsersRebuilt();
  if (!FDBM) return;
  for (const auto& u : FDBM->GetHistoryUsers(0)) ::NoteHistoryUser(UHMgr, u->UID, u->Name);
  FView.HistoryUsersRebuilt();
}

void TServer::NoteHistoryUser(const QString& AUID, const QString& AName) {
  TUser* added = nullptr;
  const QString before = UHMgr.FindUserByUID(AUID) ? UHMgr.FindUserByUID(AUID)->Name : QString();
  TUser* u = ::NoteHistoryUser(UHMgr, AUID, AName, &added);
  if (u && (added || u->Name != before)) FView.HistoryUserNoted(u, added != nullptr);
}

namespace {
std::function<QString(TDateTime)> DateOnly(const TServer& S) {
  return [&S](TDateTime dt) { return S.FormatDateTime(dt, true, false); };
}
}  // namespace

QStringList TServer::ShowUserInfo(const TUser& AUser) {
  QStringList lines = UserInfoLines(AUser, UMgr, DateOnly(*this));
  if (FUserStats) FUserStats->SetUser(AUser.UID);
  return lines;
}

QString TServer::ExportUserStatistic(const TUser& AUser) {
  if (!FUserStats) throw std::runtime_error("The message database is not open");
  FUserStats->SetUser(AUser.UID);
  const QString text = UserReportText(
      AUser, FormatDateTime(Now()), UserDirectoryLines(AUser, UMgr, DateOnly(*this)), *FUserStats);
  // A report that cannot go into its day folder is an error the operator
  // sees, not a file left in whatever folder the process runs in.
  const QString folder = GetDayFolder(FRoot, "reports");
  if (folder.isEmpty()) throw std::runtime_error("Cannot create the reports folder");
  const QString path = folder + "rep_" + ::FormatDateTime("ddmmyyyy_hhnnss_zzz", Now()) + ".txt";
  QFile f(path);
  const QByteArray bytes = text.toUtf8();
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() ||
      !f.flush())
    throw std::runtime_error(("Cannot write " + path + ": " + f.errorString()).toStdString());
  f.close();
  return path;
}

TServer::TTestSMSResult TServer::TestSMS(const QString& ANumber) {
  if (!ValidGSMNumber(ANumber))
    return {"Erroneous Input", "This is not a valid number!\r\nFormat:+XXXNNNNNNNNN", false};
  if (!IsNumberPermitted(ANumber))
    return {"Erroneous Input",
            "Only numbers starting with +" + AppConfig.GSM_PERMIT.Get() + " are permited!", false};
  QString status;
  struct TModemCase {
    TDevGSM* Modem;
    const TGSMStatusRec& Stat;
    const char* Prefix;
    const char* Channel;
    const char* Label;
  };
  const TModemCase cases[] = {
      {GSMin.get(), GSMInStat, "IN GSM", "GSM In", "GSM IN"},
      {GSMout.get(), GSMOutStat, "OUT GSM", "GSM Out", "GSM OUT"},
  };
  for (const TModemCase& c : cases) {
    if (!c.Modem || !c.Stat.Initialized) {
      status += QString("%1 not initialized!\r\n").arg(c.Label);
      continue;
    }
    {
      const QString body =
          QString(c.Prefix) + "\nTest Message From:\nNV5200 Alarm Server\n" + FormatDateTime(Now());
      // The modem takes only "+" and digits; a number spread over lines
      // passes the format check but not the modem.
      if (c.Modem->AddSMS(Ansi::Encode(ANumber),
                          GsmText::EncodeSMSBody(body, ModemCharset(c.Modem)), kTestSMSReference)) {
        SafeLog("Test SMS to " + ANumber + " from " + c.Channel, {c.Channel});
        status += QString("Test Message sent from %1.\r\n").arg(c.Label);
      } else {
        status += QString("%1 refused the number!\r\n").arg(c.Label);
      }
    }
  }
  return {"Status", status, true};
}
