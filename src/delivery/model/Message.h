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

// One received report or request.
class TCustomMessage {
public:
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

  void LoadFromString(const QString& Value);
  void CalcUID();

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
