/*
 * Runs the server without widgets: the view owns the TServer it was built with, and its two
 * one-second timers call the server's refresh and SMTP handlers through Guard. Shutdown goes
 * through CleanUp, which stops both timers before the server is cleaned up and released. As a
 * result, no tick reaches a torn-down server, and a second call, as from the destructor, does
 * nothing.
 */
#include "server/HeadlessView.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

class TDiscardLogView : public ILogView {
public:
  int LineCount() const override { return 0; }
  void DeleteFirstLine() override {}
  void AddLine(const QString&) override {}
};

void ToStderr(const char* kind, const QString& text) {
  std::fprintf(stderr, "%s%s\n", kind, text.toLocal8Bit().constData());
  // Flushed at once so each line reaches the journal even if the process ends soon after.
  std::fflush(stderr);
}

}  // namespace

THeadlessView::THeadlessView(const QString& root) {
  RefreshTimer.setInterval(1000);
  SMTPTimer.setInterval(1000);
  FServer = std::make_unique<TServer>(*this, root);
  QObject::connect(&RefreshTimer, &QTimer::timeout,
                   [this] { FServer->Guard([this] { FServer->RefreshTimerTimer(); }); });
  QObject::connect(&SMTPTimer, &QTimer::timeout,
                   [this] { FServer->Guard([this] { FServer->SMTPTimerTimer(); }); });
}

THeadlessView::~THeadlessView() { CleanUp(); }

void THeadlessView::Init() { FServer->Init(); }

void THeadlessView::PostInit() { FServer->PostInit(); }

void THeadlessView::CleanUp() {
  if (!FServer) return;
  RefreshTimer.stop();
  SMTPTimer.stop();
  FServer->CleanUp();
  FServer.reset();
}

void THeadlessView::RequestClose() {
  FCloseWhenIdle = true;
  if (FServer && !FServer->CloseQuery()) return;  // ActionsChanged ends it later
  Quit();
}

void THeadlessView::Quit() {
  FClosed = true;
  QCoreApplication::quit();
}

ILogView* THeadlessView::AddLogTab(const QString&) {
  // The view is kept here, so the returned pointer stays valid for the life of this object.
  FLogViews.push_back(std::make_unique<TDiscardLogView>());
  return FLogViews.back().get();
}

void THeadlessView::ShowMessage(const QString& text, TMsgDlgType type) {
  switch (type) {
    case TMsgDlgType::mtError:
      ToStderr("Error: ", text);
      break;
    case TMsgDlgType::mtWarning:
      ToStderr("Warning: ", text);
      break;
    default:
      ToStderr("", text);
  }
}

void THeadlessView::ShowError(const QString& text) { ToStderr("Error: ", text); }

void THeadlessView::CloseWindow() { Quit(); }

void THeadlessView::ActionsChanged() {
  // A stop asked during maintenance is carried out once it ends.
  if (FCloseWhenIdle && FServer && FServer->CloseQuery()) QTimer::singleShot(0, [this] { Quit(); });
}

void THeadlessView::EnableTimers() {
  RefreshTimer.start();
  SMTPTimer.start();
}

void THeadlessView::ProcessEvents() { QCoreApplication::processEvents(); }
