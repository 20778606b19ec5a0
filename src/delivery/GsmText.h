#pragma once
#include <QByteArray>
#include <QString>

#include "_conn/devGSM.h"

// The character sets a modem can be told to use with +CSCS. Text mode SMS go
// over the serial line in that set, both ways, so the server must encode what
// it sends and decode what it lists in the set the modem was last told.
enum class TGSMCharset {
  CodePage,  // no +CSCS seen: the system ANSI code page
  GSM,       // 7-bit default alphabet (+ extension table), one septet per byte
  IRA,       // international reference alphabet (ASCII)
  PCCP437,   // PC code page 437
  Latin1,    // "8859-1"
  UCS2       // UTF-16 code units written as four hexadecimal digits each
};

namespace GsmText {

// The set named by a +CSCS argument (quotes allowed, any case); CodePage for
// a name the server does not know.
TGSMCharset CharsetFromName(const QString& name);

// The set the last "+CSCS=" among the commands selects (chained commands
// such as "+CMGF=1;+CSCS=\"GSM\"" count too); CodePage when none does.
TGSMCharset CharsetOfCommands(const TGSMCommandList& commands);

// Characters the set cannot hold become '?'.
QByteArray Encode(const QString& text, TGSMCharset cs);
// ok (optional) is false when the bytes are not valid for the set (UCS2: not
// whole groups of hexadecimal digits); the result then holds what could be
// read, with '?' for the rest.
QString Decode(const QByteArray& bytes, TGSMCharset cs, bool* ok = nullptr);

// Encode for the body of an SMS sent with +CMGS: besides the set's own
// substitutes, a character whose code holds Ctrl-Z or ESC (which would end or
// cancel the text in the modem; in the GSM set the Greek Xi and every
// extension character) becomes '?'.
QByteArray EncodeSMSBody(const QString& text, TGSMCharset cs);

// The number of bytes the first `chars` characters of a text in this set take
// from `from` on in data, or -1 when data ends sooner.
qsizetype BytesForChars(const QByteArray& data, qsizetype from, qsizetype chars, TGSMCharset cs);

}  // namespace GsmText
