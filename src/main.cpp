#include <QApplication>
#include <QMainWindow>

#include "server/util/MainThread.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  MainThread::Init();
  QMainWindow w;
  w.setWindowTitle("NV5200 Alarm Server");
  w.resize(800, 600);
  w.show();
  return app.exec();
}
