#pragma once
#include <QByteArray>
#include <QString>
#include <limits>

// The one position-and-copy rule of the alarm-text parsers, in the style the
// receivers' text layouts are written in:
// - positions are 1-based and an absent marker has position 0;
// - a copy starting below 1 starts at 1, a copy shorter than 1 is empty and a
//   copy never runs past the end of the text;
// - "after a marker" (also "remove everything up to and including it") copies
//   from the marker's position plus its length, so with an absent CR LF the
//   first character goes and with an absent LF nothing goes;
// - "up to a marker" copies from 1 with the length position - 1, so it is empty
//   when the marker is absent.
// Every parser goes through these calls so that they all cut texts alike.
// Overloads for 8-bit (code-page) text and for UTF-16 text share one
// implementation. Case-insensitive means ASCII letters only: every marker is
// ASCII, and folding never changes a text's length, so positions stay valid.
namespace TextPos {

constexpr qsizetype kToEnd = std::numeric_limits<qsizetype>::max();

qsizetype Pos(const QByteArray& Marker, const QByteArray& Text,
              Qt::CaseSensitivity cs = Qt::CaseSensitive);
qsizetype Pos(const QString& Marker, const QString& Text,
              Qt::CaseSensitivity cs = Qt::CaseSensitive);

QByteArray Copy(const QByteArray& Text, qsizetype Start, qsizetype Count = kToEnd);
QString Copy(const QString& Text, qsizetype Start, qsizetype Count = kToEnd);

// The text after the first Marker (everything up to and including it removed).
QByteArray After(const QByteArray& Text, const QByteArray& Marker,
                 Qt::CaseSensitivity cs = Qt::CaseSensitive);
QString After(const QString& Text, const QString& Marker,
              Qt::CaseSensitivity cs = Qt::CaseSensitive);

// The text before the first Marker; empty when the marker is absent.
QByteArray UpTo(const QByteArray& Text, const QByteArray& Marker,
                Qt::CaseSensitivity cs = Qt::CaseSensitive);
QString UpTo(const QString& Text, const QString& Marker,
             Qt::CaseSensitivity cs = Qt::CaseSensitive);

// Replaces the first (or, with All, every) occurrence of Old by New.
QByteArray Replace(const QByteArray& Text, const QByteArray& Old, const QByteArray& New, bool All,
                   Qt::CaseSensitivity cs = Qt::CaseSensitive);
QString Replace(const QString& Text, const QString& Old, const QString& New, bool All,
                Qt::CaseSensitivity cs = Qt::CaseSensitive);

// Removes characters up to and including the space from both ends.
QByteArray Trim(const QByteArray& Text);
QString Trim(const QString& Text);

}  // namespace TextPos
