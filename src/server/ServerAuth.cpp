// The server's side of the authentication server: the status handler of
// ServConn and the replacement of the directory by a completed load.
#include "delivery/auth/DirectoryLoader.h"
#include "server/Server.h"

namespace {
const QString kAuth = "AUTH";
const QString kWarnings = "Warnings";

QString FailText(int32_t Reason) {
  switch (Reason) {
    case AuthWire::CodeWrongPassword:
      return "Fail: Wrong Password!";
    case AuthWire::CodeRestricted:
      return "Fail: Restricted!";
    case AuthWire::CodeSessionUnderway:
      return "Fail: Another Session Underway!";
    default:
      return "Fail : " + QString::number(Reason);
  }
}
}  // namespace

void TServer::ServConnStatus(TSCStatus AStatus, const QString& Cmd, int32_t Reason) {
  const TSCStatus previous = FLastSCStatus;
  FLastSCStatus = AStatus;
  Guard([&] {
    Log(SCStatusText(AStatus) + ":" + Cmd + ":" + QString::number(Reason), {kAuth});
    auto show = [this](const QString& text) { FView.lbSCStatus().SetText(text); };
    auto fail = [&](const QString& text) {
      FView.diSC().SetOn(false);
      show(text);
    };
    switch (AStatus) {
      case scsConnected:
      case scsBannerOK:
        show(SCStatusText(AStatus) + " : " + QString::number(Reason));
        break;
      case scsConnectFail:
        Log("Unable to Connect to Server!", {kAuth});
        fail("Unable to Connect to Server!");
        break;
      case scsClose:
        // A link that ends before the answer (a server that hung and was
        // dropped, or closed on us) is a failed exchange the operator must see.
        if (previous == scsConnected || previous == scsBannerOK) {
          Log("Connection Closed Before the Answer!", {kAuth});
          fail("Connection Closed Before the Answer!");
        }
        break;
      case scsReady:
        FView.diSC().SetOn(true);
        try {
          LoadDirectoryFrom(ServConn ? ServConn->DataBytes() : QByteArray(), Cmd);
        } catch (const std::exception& e) {
          const QString why = QString::fromStdString(e.what());
          Log("Directory Load Failed: " + why, {kAuth, kWarnings});
          fail(FailText(Reason));
          break;
        }
        FView.lbUsers().SetText(QString::number(UMgr.Count()));
        FView.lbGroups().SetText(QString::number(GMgr.Count()));
        FView.lbdevices().SetText(QString::number(DMgr.Count()));
        break;
      case scsRequestFail:
      case scsFail:
        if (ServConn && !ServConn->LastError().isEmpty())
          Log("Broken Answer: " + ServConn->LastError(), {kAuth, kWarnings});
        fail(FailText(Reason));
        break;
      case scsWrongServer:
        Log("Wrong Server Identification", {kAuth});
        fail("Wrong Server Identification");
        break;
      case scsUnknown:
        break;
    }
  });
}

void TServer::LoadDirectoryFrom(const QByteArray& ARecords, const QString& Cmd) {
  if (Cmd != AuthWire::CmdDirectory) return;
  // Built aside and put in place only once the whole stream has been read:
  // a broken answer leaves the directory (and the messenger's copy) alone.
  TLoadedDirectory loaded;
  LoadDirectory(ARecords, loaded);
  UMgr.Swap(loaded.Users);
  DMgr.Swap(loaded.Devices);
  RMgr.Swap(loaded.Rules);
  GMgr.Swap(loaded.Groups);
  FAuthServerTime = loaded.ServerTime;
  for (const QString& name : loaded.Expired)
    Log("User Licence Expired: " + name, {kAuth, kWarnings});
  if (FOnDirectoryLoaded) FOnDirectoryLoaded();
}
