#pragma once
#include <QByteArray>
#include <QString>

// The one 8-bit "system ANSI code page" of the server (Windows-1252). Every
// conversion between UTF-16 text and 8-bit text goes through these two calls:
// modem text, message digests, the authentication exchange, settings strings,
// POP3 and SMTP lines.
namespace Ansi {
// Characters without a code in the page become '?', the page's substitute.
QByteArray Encode(const QString& text);
QString Decode(const QByteArray& bytes);
QString Decode(const char* data, qsizetype size);
// Decodes onto the end of `out` (no text of its own in between).
void DecodeAppend(QString& out, const char* data, qsizetype size);
// True when every character of the text has a code in the page.
bool CanEncode(const QString& text);
// IANA name of the page, for MIME headers.
const char* CharsetName();
}  // namespace Ansi
