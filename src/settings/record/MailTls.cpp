/*
 * Maps the seven mail TLS names onto TMailTlsSettings and back. SplitName turns a per-server name
 * into its server prefix and a verify flag, and Server picks the matching member. MailTlsValue and
 * SetMailTlsValue then read, or check and write, one value, with TLS_CA_FILE handled apart before
 * any splitting. MailTlsToText writes every name in MailTlsNames order, and MailTlsFromText feeds
 * each line back through SetMailTlsValue, so both directions share the same checks.
 */
#include "settings/record/MailTls.h"

namespace {

// Returns nullptr for any other prefix. Callers pass only prefixes SplitName has accepted, and
// every listed name other than TLS_CA_FILE starts with one of these three.
TMailTlsServer* Server(TMailTlsSettings& s, const QString& prefix) {
  if (prefix == QLatin1String("POP31")) return &s.POP31;
  if (prefix == QLatin1String("POP32")) return &s.POP32;
  if (prefix == QLatin1String("SMTP")) return &s.SMTP;
  return nullptr;
}

// Splits "POP31_TLS_VERIFY" into the server's prefix and the rest.
bool SplitName(const QString& name, QString* prefix, bool* verify) {
  // TLS_CA_FILE is in the list but has no server part, so it is refused here and both callers
  // handle it first. Example: "SMTP_TLS" gives prefix "SMTP" and verify false.
  if (!MailTlsNames().contains(name) || name == QLatin1String("TLS_CA_FILE")) return false;
  *prefix = name.section('_', 0, 0);
  *verify = name.endsWith(QLatin1String("_VERIFY"));
  return true;
}

}  // namespace

const QStringList& MailTlsNames() {
  static const QStringList names = {"POP31_TLS",        "POP31_TLS_VERIFY", "POP32_TLS",
                                    "POP32_TLS_VERIFY", "SMTP_TLS",         "SMTP_TLS_VERIFY",
                                    "TLS_CA_FILE"};
  return names;
}

bool IsMailTlsName(const QString& name) { return MailTlsNames().contains(name); }

// Any mode other than StartTls and Implicit, None included, reads as "none". SetMailTlsValue
// matches input against these texts, so they are also the only accepted spellings.
QString MailTlsModeText(TMailTlsMode mode) {
  switch (mode) {
    case TMailTlsMode::StartTls:
      return QStringLiteral("starttls");
    case TMailTlsMode::Implicit:
      return QStringLiteral("implicit");
    default:
      return QStringLiteral("none");
  }
}

QString MailTlsValue(const TMailTlsSettings& s, const QString& name) {
  if (name == QLatin1String("TLS_CA_FILE")) return s.CaFile;
  QString prefix;
  bool verify = false;
  if (!SplitName(name, &prefix, &verify)) return {};
  const TMailTlsServer* server = Server(const_cast<TMailTlsSettings&>(s), prefix);
  return verify ? QString::number(server->Verify ? 1 : 0) : MailTlsModeText(server->Mode);
}

QString SetMailTlsValue(TMailTlsSettings& s, const QString& name, const QString& value) {
  if (name == QLatin1String("TLS_CA_FILE")) {
    if (value.contains('\r') || value.contains('\n')) return QStringLiteral("must be one line");
    s.CaFile = value;
    return {};
  }
  QString prefix;
  bool verify = false;
  if (!SplitName(name, &prefix, &verify)) return QStringLiteral("is not a setting");
  TMailTlsServer* server = Server(s, prefix);
  if (verify) {
    if (value != QLatin1String("0") && value != QLatin1String("1"))
      return QStringLiteral("must be 0 or 1");
    server->Verify = value == QLatin1String("1");
    return {};
  }
  // Values are compared exactly, so "StartTLS" or " starttls" is refused.
  for (TMailTlsMode m : {TMailTlsMode::None, TMailTlsMode::StartTls, TMailTlsMode::Implicit})
    if (value == MailTlsModeText(m)) {
      server->Mode = m;
      return {};
    }
  return QStringLiteral("must be none, starttls or implicit");
}

QByteArray MailTlsToText(const TMailTlsSettings& s) {
  QByteArray text;
  for (const QString& name : MailTlsNames())
    text += (name + '=' + MailTlsValue(s, name)).toUtf8() + "\r\n";
  return text;
}

TMailTlsSettings MailTlsFromText(const QByteArray& text, QStringList* problems) {
  TMailTlsSettings s;
  // A later line for the same name overwrites an earlier one. A value may itself hold '=', because
  // only the first '=' splits the line.
  for (QByteArray line : text.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.isEmpty()) continue;
    const QString l = QString::fromUtf8(line);
    const qsizetype eq = l.indexOf('=');
    const QString name = eq < 0 ? l : l.left(eq);
    const QString why =
        eq < 0 ? QStringLiteral("is not NAME=value") : SetMailTlsValue(s, name, l.mid(eq + 1));
    // A refused line leaves that setting as it was and adds, for example, "SMTP_TLS must be none,
    // starttls or implicit".
    if (!why.isEmpty() && problems) *problems << name + ' ' + why;
  }
  return s;
}
