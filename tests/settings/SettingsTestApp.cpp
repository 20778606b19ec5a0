// Window tests need a QApplication rather than the default core application.
#include <QApplication>

#include "support/TestApp.h"

namespace {
struct TRegisterWidgetsApp {
  TRegisterWidgetsApp() {
    SetTestAppFactory(
        [](int& argc, char** argv) -> QCoreApplication* { return new QApplication(argc, argv); });
  }
} gRegister;
}  // namespace
