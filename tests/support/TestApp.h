#pragma once
#include <QCoreApplication>

// A test program that needs widgets registers a factory making a QApplication
// (from a static initialiser in one of its files); the default is a
// QCoreApplication.
using TestAppFactory = QCoreApplication* (*)(int& argc, char** argv);
void SetTestAppFactory(TestAppFactory f);
