// Shared entry point of every test program: a Qt application object on the
// main thread (widgets only where the program links them), the main-thread
// hand-over bound to it, and the offscreen platform for window tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <cstdlib>
#include <memory>

#include "server/util/MainThread.h"
#include "support/TestApp.h"

namespace {
TestAppFactory gFactory = nullptr;
}

void SetTestAppFactory(TestAppFactory f) { gFactory = f; }

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // A private runtime folder keeps Qt quiet when tests run as root without a session.
  QString runtime = QDir::tempPath() + "/nv5200-runtime-" + QString::number(getuid());
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 0);
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QCoreApplication> app(gFactory ? gFactory(argc, argv)
                                                 : new QCoreApplication(argc, argv));
  MainThread::Init();
  return RUN_ALL_TESTS();
}
