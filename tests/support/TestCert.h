#pragma once
#include <QString>
#include <QStringList>

#include "ChildProcess.h"

// A self-signed certificate and its key (PEM), made with the openssl tool at
// run time and valid for one day, for the TLS tests. San is the
// subjectAltName, e.g. "IP:127.0.0.1" or "DNS:other.test".
struct TTestCert {
  QString Cert;
  QString Key;

  static bool Make(const QString& dir, const QString& name, const QString& san, TTestCert* out,
                   QString* error) {
    out->Cert = dir + "/" + name + ".crt";
    out->Key = dir + "/" + name + ".key";
    const TChildProcess::TResult r = TChildProcess::Run(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=" + name, "-addext",
                    "subjectAltName=" + san, "-keyout", out->Key, "-out", out->Cert});
    const bool ok = r.Finished && r.ExitCode == 0;
    if (!ok && error) *error = "openssl req failed: " + r.Error + QString::fromLocal8Bit(r.Output);
    return ok;
  }
};
