#pragma once
#include <QByteArray>

// A plain quoted-printable decoder, to prove the encoder (and the server on
// the other end) loses nothing.
inline QByteArray QpDecode(const QByteArray& in) {
  QByteArray out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out += in[i];
    } else if (in.mid(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out += static_cast<char>(in.mid(i + 1, 2).toInt(nullptr, 16));
      i += 2;
    }
  }
  return out;
}
