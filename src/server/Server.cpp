#include "server/Server.h"

#include "server/AppFolder.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "server/util/Utils.h"
#include "store/DBM.h"

TServer::TServer(IMainView& view, const QString& root)
    : FView(view),
      FRoot(root.isEmpty() ? AppFolder() : (root.endsWith('/') ? root : root + '/')),
      FLogs(FRoot),
      FSetAutoStart(SetAutoStart) {
  FLogs.SetViewHost(&FView);
  FLogs.SetViewStamp([this](TDateTime dt) { return FormatDateTime(dt); });
}

TServer::~TServer() {
  // A server dropped without CleanUp (an error during start-up) still closes
  // its files and its database in order.
  Guard([this] { CleanUp(); });
}

void TServer::SetStarted(bool value) {
  if (value == FStarted) return;
  // Without its database the server would take alarms it cannot keep.
  if (value && FStoreLost) return;
  // The line comes first; a log file that fails must not leave the server
  // half started or half stopped, so its error is raised once the change is done.
  std::exception_ptr logError;
  try {
    Log(value ? "Server Started" : "Server Stopped", {"General"});
  } catch (...) {
    logError = std::current_exception();
  }
  FStarted = value;
  if (value) FBeginRun = Now();
  FView.ActionsChanged();
  FView.RepaintStatusBar();
  if (logError) std::rethrow_exception(logError);
}

void TServer::SetUnderMaintenance(bool value) {
  if (value == FUnderMaintenance) return;
  FUnderMaintenance = value;
  FView.ActionsChanged();
}

QString TServer::FormatDateTime(TDateTime dt, bool showDate, bool showTime) const {
  return FormatDT(AppConfig.DT_USEDEF == 1, AppConfig.DT_FMT, showDate, dt, showTime, false);
}

QString TServer::StatusVersionText() const { return "Ver: " + GetAppVersion("%d.%d.%d.%d"); }

QString TServer::StatusServerText() const {
  if (!FStarted) return "Server Stopped";
  const int64_t up = SecondsBetween(FBeginRun, Now());
  return "Server Started on " + FormatDateTime(FBeginRun) +
         ", Uptime: " + FormatUptime(static_cast<uint32_t>(up));
}

void TServer::RefreshTimerTimer() {
  if (FUnderMaintenance) return;
  MaintenanceSchedule();
  FView.RepaintStatusBar();
}

void TServer::ReportError(const std::exception& e) noexcept {
  try {
    FView.ShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    // Nothing sensible is left to do when even the report fails.
  }
}

void TServer::ReportUnknownError() noexcept {
  try {
    FView.ShowError("Unknown error");
  } catch (...) {
  }
}
