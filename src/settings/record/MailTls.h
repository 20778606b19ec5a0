#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

// Encryption of the mail links (both mailboxes and the SMTP relay). Kept
// apart from the settings record, whose layout never changes, in
// configuration row 5 as text: one line NAME=value per setting, CR LF
// ended, UTF-8. A row that is missing or empty means no encryption
// anywhere (the behaviour of older databases).
//
// Names and values:
//   POP31_TLS, POP32_TLS, SMTP_TLS                 none | starttls | implicit
//   POP31_TLS_VERIFY, POP32_TLS_VERIFY, SMTP_TLS_VERIFY   1 (check the certificate) | 0
//   TLS_CA_FILE   trusted certificates (PEM file) instead of the system's; empty: the system's
enum class TMailTlsMode : int { None = 0, StartTls = 1, Implicit = 2 };

struct TMailTlsServer {
  TMailTlsMode Mode = TMailTlsMode::None;
  bool Verify = true;
  bool operator==(const TMailTlsServer&) const = default;
};

struct TMailTlsSettings {
  TMailTlsServer POP31;
  TMailTlsServer POP32;
  TMailTlsServer SMTP;
  QString CaFile;
  bool operator==(const TMailTlsSettings&) const = default;
};

// The setting names, in the order they are shown and stored.
const QStringList& MailTlsNames();
bool IsMailTlsName(const QString& name);
// The value of a named setting as text (empty for an unknown name).
QString MailTlsValue(const TMailTlsSettings& s, const QString& name);
// Checks and stores one value; returns what is wrong (without the value),
// or an empty text when it was stored.
QString SetMailTlsValue(TMailTlsSettings& s, const QString& name, const QString& value);

// The stored form and back. Lines that are not a known NAME=value with a
// valid value are left out (and listed in *problems); the rest keeps its defaults.
QByteArray MailTlsToText(const TMailTlsSettings& s);
TMailTlsSettings MailTlsFromText(const QByteArray& text, QStringList* problems = nullptr);

// The texts of the modes, by their value (for lists in the dialog).
QString MailTlsModeText(TMailTlsMode mode);
