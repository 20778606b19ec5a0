/*
 * Converts the packed configuration record to and from its raw stored bytes, compares two records
 * byte by byte, and looks up serial speeds and modem command text.
 */
#include "settings/record/ConfigData.h"

#include <cstring>

QByteArray ConfigToBlob(const TConfigData& config) {
  return QByteArray(reinterpret_cast<const char*>(&config), ConfigDataSize);
}

TConfigData ConfigFromBlob(const QByteArray& blob) {
  TConfigData c;
  std::memset(&c, 0, sizeof c);
  // At most ConfigDataSize bytes are copied; a 1000-byte blob fills bytes 0 to 999 of the zeroed
  // record.
  const qsizetype n = blob.size() < ConfigDataSize ? blob.size() : ConfigDataSize;
  std::memcpy(&c, blob.constData(), static_cast<size_t>(n));
  return c;
}

bool SameConfig(const TConfigData& a, const TConfigData& b) {
  return std::memcmp(&a, &b, sizeof(TConfigData)) == 0;
}

int32_t ComSpeedOf(int32_t index) {
  if (index < 0 || index >= static_cast<int32_t>(ComSpeedTable.size())) return 0;
  return ComSpeedTable[static_cast<size_t>(index)];
}

QString ModemCommandLine(const QString& command, int timeoutMs, const QString& comment) {
  return command + ';' + QString::number(timeoutMs) + ';' + comment;
}

QByteArray DefaultGSMCommandsBlob() {
  // Subtracting one drops the array's closing NUL, so the blob ends at the last CR LF.
  return QByteArray(DefaultGSMCommands, sizeof DefaultGSMCommands - 1);
}
