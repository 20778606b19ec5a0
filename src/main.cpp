// The server process: one copy per session (or per data folder), a splash
// while it starts, the operator window while it runs, and an ordered shutdown
// on Exit, SIGTERM or SIGINT. With --headless the same server runs without a
// window, as a service; --status asks the running copy for its state.
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "server/AppFolder.h"
#include "server/HeadlessView.h"
#include "server/ProgramOptions.h"
#include "server/ServerStatus.h"
#include "server/SingleInstance.h"
#include "server/TermSignals.h"
#include "server/util/MainThread.h"
#include "settings/SettingsForm.h"
#include "store/DBM.h"
#include "ui/Artwork.h"
#include "ui/MainForm.h"
#include "ui/Splash.h"

namespace {

void Say(const QString& text) {
  std::fprintf(stderr, "NV5200ALM: %s\n", text.toLocal8Bit().constData());
}

// One copy per session; with a data folder of its own, one per folder: the
// lock and the socket live in that folder, where a status query finds them.
std::unique_ptr<TSingleInstance> MakeInstance(const TProgramOptions& options) {
  if (options.DataDir.isEmpty()) return std::make_unique<TSingleInstance>();
  return std::make_unique<TSingleInstance>(kInstanceName, options.DataDir);
}

QByteArray StatusReply(TServer& server) {
  return QJsonDocument(server.ServiceStatus()).toJson(QJsonDocument::Compact) + "\n";
}

int RunStatus(const TProgramOptions& options) {
  auto instance = MakeInstance(options);
  if (!instance->Running()) {
    Say("no server is running" +
        (options.DataDir.isEmpty() ? QString(" in this session") : " on " + options.DataDir));
    return kExitNotRunning;
  }
  QByteArray reply;
  if (!instance->QueryStatus(reply)) {
    Say("the running server did not answer");
    return 1;
  }
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(reply, &parseError);
  if (!doc.isObject()) {
    Say("the running server gave no status (" + parseError.errorString() + ")");
    return 1;
  }
  const QJsonObject status = doc.object();
  const QByteArray out =
      options.Json ? doc.toJson(QJsonDocument::Indented) : ServiceStatusText(status).toLocal8Bit();
  std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
  return status["healthy"].toBool() ? 0 : 1;
}

int RunHeadless(const TProgramOptions& options, TSingleInstance& instance) {
  THeadlessView view(options.DataDir);
  bool stopAsked = false;
  TTermSignals termSignals([&](int) {
    stopAsked = true;
    view.RequestClose();
  });
  instance.SetOnStatus([&view] { return StatusReply(view.Server()); });
  int rc = 0;
  try {
    view.Init();
  } catch (const std::exception& e) {
    view.ShowError(QString::fromUtf8(e.what()));
    view.CloseWindow();
    rc = 1;
  }
  if (view.Server().OpenFailed()) rc = 1;
  if (!view.Closed()) {
    view.Server().Guard([&view] { view.PostInit(); });
    if (options.Start && !view.Server().Started())
      view.Server().Guard([&view] { view.Server().ServerStartExecute(); });
    QCoreApplication::processEvents();  // a stop asked during start-up lands now
    if (stopAsked) view.RequestClose();
    if (!view.Closed()) rc = QCoreApplication::exec();
  }
  instance.SetOnStatus(nullptr);
  view.CleanUp();
  return rc;
}

int RunWindow(const TProgramOptions& options, TSingleInstance& instance, QApplication& app) {
  TMainForm* form = nullptr;
  bool stopAsked = false;
  TTermSignals termSignals([&](int) {
    stopAsked = true;
    if (form) form->RequestClose();
  });

  TStartSplash splash(PaintAboutImage());
  splash.ShowSplash();
  QCoreApplication::processEvents();

  int rc = 0;
  {
    TMainForm main(options.DataDir, &splash);
    form = &main;
    instance.SetOnComeForward([&main] { main.ComeForward(); });
    instance.SetOnStatus([&main] { return StatusReply(main.Server()); });
    try {
      main.Init();
    } catch (const std::exception& e) {
      // Without its store or settings the server cannot run: say why and end.
      main.ShowError(QString::fromUtf8(e.what()));
      main.CloseWindow();
      rc = 1;
    }
    // A database that could not be opened stays as it is; the error exit lets
    // a service manager try again later.
    if (main.Server().OpenFailed()) rc = 1;
    if (!main.Closed()) {
      // The Settings command: the dialog edits the record and the command
      // lists of the open store.
      main.SetSettingsEditor([&main](TConfigData& config) {
        TDBM* store = main.Server().DBM();
        return store && EditSettings(&main, *store, config);
      });
      main.show();
      splash.HideSplash(0);
      main.repaint();
      main.Server().Guard([&main] { main.PostInit(); });
      if (options.Start && !main.Server().Started()) main.ServerStartExecute();
      if (!main.Server().AppConfig.APP_StartMinimized) main.ComeForward();
      QCoreApplication::processEvents();  // a stop asked during start-up lands now
      if (stopAsked) main.RequestClose();
      if (!main.Closed()) rc = app.exec();
    }
    main.hide();
    instance.SetOnComeForward(nullptr);
    instance.SetOnStatus(nullptr);
    form = nullptr;
    // Leaving the block tears the server down, the splash reporting each step.
  }
  splash.close();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QString error;
  const std::optional<TProgramOptions> options = ParseProgramOptions(args, error);
  if (!options) {
    Say(error);
    std::fputs(kProgramUsage, stderr);
    return kExitUsage;
  }
  if (options->Help) {
    std::fputs(kProgramUsage, stdout);
    return 0;
  }

  if (options->Status || options->Headless) {
    // No window, so no display connection either.
    QCoreApplication app(argc, argv);
    MainThread::Init();
    if (options->Status) return RunStatus(*options);
    return [&] {
      if (!options->DataDir.isEmpty()) SetAppFolder(options->DataDir);
      // Checked before anything is written there, the lock file included.
      if (QString problem = DataFolderProblem(AppFolder()); !problem.isEmpty()) {
        Say(problem + "; nothing was started");
        return 1;
      }
      auto instance = MakeInstance(*options);
      switch (instance->Acquire()) {
        case TSingleInstance::TResult::Other:
          Say("a server is already running on " + AppFolder() + "; this copy ends");
          return 1;
        case TSingleInstance::TResult::Failed:
          Say("the single-instance lock " + instance->LockPath() + " could not be taken");
          return 1;
        case TSingleInstance::TResult::First:
          break;
      }
      return RunHeadless(*options, *instance);
    }();
  }

  // Started by a service manager without any desktop, the window still
  // exists, drawn off screen.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  MainThread::Init();
  if (!options->DataDir.isEmpty()) SetAppFolder(options->DataDir);
  if (QString problem = DataFolderProblem(AppFolder()); !problem.isEmpty()) {
    Say(problem + "; nothing was started");
    return 1;
  }

  auto instance = MakeInstance(*options);
  switch (instance->Acquire()) {
    case TSingleInstance::TResult::Other:
      return 0;  // the running copy comes forward
    case TSingleInstance::TResult::Failed:
      return 1;  // silently, as without a lock nothing is safe
    case TSingleInstance::TResult::First:
      break;
  }
  return RunWindow(*options, *instance, app);
}
