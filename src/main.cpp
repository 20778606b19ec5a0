// The server process: one copy per session, a splash while it starts, the
// operator window while it runs, and an ordered shutdown on Exit, SIGTERM or
// SIGINT.
#include <QApplication>
#include <cstdlib>
#include <exception>
#include <memory>

#include "server/SingleInstance.h"
#include "server/TermSignals.h"
#include "server/util/MainThread.h"
#include "settings/SettingsForm.h"
#include "store/DBM.h"
#include "ui/Artwork.h"
#include "ui/MainForm.h"
#include "ui/Splash.h"

int main(int argc, char** argv) {
  // Started by a service manager without any desktop, the window still
  // exists, drawn off screen.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  MainThread::Init();

  TSingleInstance instance;
  switch (instance.Acquire()) {
    case TSingleInstance::TResult::Other:
      return 0;  // the running copy comes forward
    case TSingleInstance::TResult::Failed:
      return 1;  // silently, as without a lock nothing is safe
    case TSingleInstance::TResult::First:
      break;
  }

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
    TMainForm main(QString(), &splash);
    form = &main;
    instance.SetOnComeForward([&main] { main.ComeForward(); });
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
      if (!main.Server().AppConfig.APP_StartMinimized) main.ComeForward();
      QCoreApplication::processEvents();  // a stop asked during start-up lands now
      if (stopAsked) main.RequestClose();
      if (!main.Closed()) rc = app.exec();
    }
    main.hide();
    instance.SetOnComeForward(nullptr);
    form = nullptr;
    // Leaving the block tears the server down, the splash reporting each step.
  }
  splash.close();
  return rc;
}
