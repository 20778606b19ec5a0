// nv5200-config: shows and changes the settings of a stopped server (over SSH,
// on a machine without a screen).
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>

#include "ConfigTool.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTextStream out(stdout);
  QTextStream err(stderr);
  QTextStream in(stdin);
  return ConfigTool::Run(QCoreApplication::arguments().mid(1), out, err, in);
}
