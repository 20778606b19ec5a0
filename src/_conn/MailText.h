#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <cstdint>

#include "server/util/DateTime.h"

// Pure pieces of the two mail protocols, kept apart from the devices so that
// they can be checked without a connection: reply codes and positive answers,
// LIST lines, dot-(un)stuffing, Base64, quoted-printable and the text of an
// outgoing e-mail.

// ---- POP3 -----------------------------------------------------------------

// "+OK" alone or "+OK" followed by a space, compared without regard to case.
// Anything else (also "+OKAY") is negative.
bool Pop3Positive(const QString& ALine);

// A LIST line "<number> <size>": the text before the first space is the
// number, the rest the size, each read as decimal (0 when it is no number).
// False when either is 0 (such a line is skipped).
bool Pop3ParseListLine(const QString& ALine, int32_t& ANum, int32_t& ALen);

// A line of a multi-line answer without its transparency dot: a line that
// begins with "." loses that first dot (the terminating "." alone is not
// passed here).
QByteArray Pop3UnstuffLine(const QByteArray& ALine);

// ---- SMTP -----------------------------------------------------------------

// The reply code: the number formed by the first three characters; -1 when
// they are no number.
int32_t GetResCode(const QString& S);
// True when the line is the last of its reply: its first space is its fourth
// character ("250 text"), or it is the code alone ("250"). "250-text" is not.
bool IsLastMultiLine(const QString& S);

// The standard Base64 alphabet (A-Z, a-z, 0-9, "+", "/").
extern const char* const Base64Alphabet;
// Base64 with the given 64-character alphabet, padded with "=" to a multiple
// of four characters. An alphabet of any other length is a programming error:
// throws std::logic_error("Assertion failure").
QByteArray Base64Encode(const QByteArray& AData, const QByteArray& AAlphabet = Base64Alphabet);

// Quoted-printable (RFC 2045) of a text whose lines end with CR LF (a lone LF
// also ends a line). Encoded lines are at most 76 characters, joined by CR LF;
// "=", control bytes, bytes above 126 and a space or tab at a line end are
// written as "=XX".
QByteArray QuotedPrintableEncode(const QByteArray& AText);

// Doubles the leading dot of every CR LF line of the block, so that no line
// of a message can end the data early.
QByteArray DotStuff(const QByteArray& ABlock);

// The local offset from UTC, in minutes, in force at the given local time
// (daylight saving included).
int32_t LocalUtcOffsetMinutes(TDateTime ALocal);
// The Date header value "Ddd, D Mmm YYYY hh:nn:ss +hhmm" with English names
// and colons whatever the locale. The zone is "-" behind UTC, "+" otherwise
// (UTC itself is "+0000"; "-0000" would mean an unknown zone).
QString FormatMailDate(TDateTime ALocal, int32_t AOffsetMinutes);

// A header text as it may stand in a header: ASCII text as it is; text with
// other characters as RFC 2047 encoded words ("=?charset?Q?...?=") in the
// code page, each at most 75 characters, separated by CR LF and a space (a
// folded header line).
QByteArray EncodeHeaderText(const QString& AText);

// One outgoing e-mail.
class TsmtpMSG {
public:
  int32_t mID = 0;  // the alarm message in the store
  QString uUID;     // the addressed user
  QString uName;
  QString hFrom;          // sender address (envelope and header)
  QString hFromAlias;     // display name of the sender; may be empty
  QString hTo;            // recipient addresses separated by ";"
  int32_t hToCnt = 0;     // index of the next recipient to hand out
  QString hReplyTo;       // may be empty
  QString hReplyToAlias;  // may be empty
  QString hSubject;
  QString hID;        // Message-Id without angle brackets; may be empty
  QString Body;       // lines separated by CR LF
  int32_t Tries = 0;  // sessions that ended without a final answer for it (sender's count)

  // The recipient at hToCnt, or an empty string when there is none. Empty
  // elements (as from a trailing ";") are no recipients.
  QString GetRecipient() const;
  int RecipientCount() const;
};

// The lines of the message as they go after DATA, each without its CR LF and
// without the final ".": the headers, an empty line and the body as one
// element (several CR LF lines, quoted-printable). Every line is
// dot-stuffed; header values lose any CR or LF (they could otherwise end the
// header or the data). Text goes through the system code page, whose charset
// the Content-Type names; non-ASCII Subject and display names go as encoded
// words in that charset (a folded header gives more than one element).
QByteArrayList ComposeMessageLines(const TsmtpMSG& AMsg, const QString& AMailAgent,
                                   TDateTime ALocalNow, int32_t AOffsetMinutes);

// A single-line protocol argument (address, header value) with CR and LF
// replaced by spaces.
QString OneLine(const QString& AText);
