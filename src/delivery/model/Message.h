#pragma once
#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>

#include "server/util/DateTime.h"

// Stored as integers in MSGS.MTYPE; do not reorder.
enum TAMessageType : uint8_t { mtUnknown = 0, mtSMS = 1, mtEmail = 2, mtSMSRequest = 3 };

// Stored as integers in MSGS.MSTATUS; do not reorder.
enum TAMessageStatus : uint8_t {
  msUnknown = 0,
  msNew = 1,
  msSent = 2,
  msUnknownSender = 3,
  msUnknownFreq = 4,
  msNoRecipients = 5,
  msNoService = 6,
  msSending = 7,
  msExpired = 8,
  msInvalidHeaders = 9
};

// Display texts, indexed by the value.
extern const char* const AMessageTypeNames[4];
extern const char* const AMessageStatusNames[10];
// Display text of a stored value; out-of-range values read as "Unknown".
QString MessageTypeText(int type);
QString MessageStatusText(int status);

using T160BitDigest = std::array<uint8_t, 20>;

// An alarm text cut into its parts, for re-sending.
struct TAlarmMessage {
  QString Date;
  QString Time;
  QString Freq;
  QString State;
  QString Body;
};

// One received report or request. The full text is Headers, CR LF CR LF,
// Content; the first line of Content is the sender line.
//   alarm e-mail: Headers is the mail header block, the sender line the
//     receiver's serial number, then "Date:dd.mm.yy; Time:hh:nn:ss", the
//     report line ("... reports <state> alarm ... frequency: <f> MHz!") and
//     the body, lines ending in CR LF;
//   alarm SMS and request: Headers is the service-centre stamp, a comma and
//     the serial of the device owning the number; Content the originating
//     number, CR LF, and the SMS text: "<state>:", a line with the date in
//     characters 1-8 and the time in 10-17, "FREQ:<f>MHz" and the readings,
//     lines ending in LF.
class TCustomMessage {
public:
  // DCR is taken from the process clock.
  explicit TCustomMessage(TAMessageType AType = mtUnknown);

  TAMessageType MType() const { return FType; }
  void SetMType(TAMessageType t) { FType = t; }
  const T160BitDigest& UID() const { return FUID; }
  QString UIDS() const;
  const QString& Sender() const { return FSender; }
  void SetSender(const QString& s) { FSender = s; }
  const QString& Headers() const { return FHeaders; }
  void SetHeaders(const QString& s) { FHeaders = s; }
  const QString& Content() const { return FContent; }
  void SetContent(const QString& s) { FContent = s; }

  // Splits a full text into Headers and Content at the first blank line (both
  // stay empty without one), takes the sender line and recomputes the digest.
  void LoadFromString(const QString& Value);
  // SHA-1 over the code-page bytes of Headers + CR LF CR LF + Content.
  void CalcUID();

  // Whether the report is young enough to deliver. NumDays gets the age in
  // whole days since 01:00 of the reported date, or -1 when the date cannot be
  // read. An alarm SMS is valid for one day whatever Retention says; other
  // types than SMS and e-mail are always valid and leave NumDays alone.
  bool ValidRetention(int Retention, int& NumDays) const;
  // The text between AName (case-sensitive) and the CR LF that ends its line;
  // empty when either is missing, so the last header line always reads empty.
  QString GetHeaderValue(const QString& AName) const;
  // False, with Reason, for a delivery-failure bounce e-mail.
  bool ValidHeaders(QString& Reason) const;
  // Cut an alarm text into its parts.
  void RefineEmail(TAlarmMessage& AMsg) const;
  void RefineSMS(TAlarmMessage& AMsg) const;
  // Rewrites an alarm SMS into the alarm e-mail layout (type becomes e-mail);
  // Sender, Headers and UID stay those of the SMS as received.
  void ConvertToEmail();

  int32_t ID = 0;
  TDateTime DCR = 0;
  TAMessageStatus Status = msUnknown;

private:
  TAMessageType FType = mtUnknown;
  T160BitDigest FUID{};
  QString FSender;
  QString FHeaders;
  QString FContent;
};

// Address checks used when a notification is addressed. Both are false for an
// empty text; ^ and $ match at line breaks, so a text of several lines passes
// when one of its lines does.
bool ValidEmailAddress(const QString& Value);
bool ValidGSMNumber(const QString& Value);
