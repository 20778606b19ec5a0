#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "_conn/devGSM.h"
#include "delivery/GsmText.h"

// The pieces of the modem answers that intake reads.

using TResponseSMSList = std::vector<std::unique_ptr<TResponseSMS>>;

// The answer to +CMGL (text mode, full header values): each "+CMGL: ..."
// header line, CR LF, then that message's text as the modem sent it, CR LF.
// A text is taken by the length its header gives (characters of the set in
// force; four hexadecimal digits each in UCS2), so a text may hold CR LF or
// read like a header or a result. When the length does not fit the data, the
// lines after the header are read by the line rule: a line of that length is
// text, a line of four times that length is UCS-2 in hexadecimal. A text
// that fits neither is kept as its lines (never dropped unread).
TResponseSMSList ParseSMSListing(const QByteArray& AData, TGSMCharset ACharset);

// The parts between successive separators; a non-empty rest after the last
// one is a final part; an empty text gives none.
QStringList SplitByText(const QString& AText, const QString& ASeparator);

// The line trimmed of spaces, without the prefix when it begins with it.
QString StripResponsePrefix(const QString& APrefix, const QString& ALine);
