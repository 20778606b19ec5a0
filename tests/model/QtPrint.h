#pragma once
#include <QByteArray>
#include <QString>
#include <ostream>

// Readable failure output for Qt strings (found by the test framework by name).
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
