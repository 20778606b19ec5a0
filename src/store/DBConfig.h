#pragma once
#include <QByteArray>
#include <QString>
#include <cstdint>

// Configuration roles of the CONFIG table.
enum TConfigRole : int32_t {
  cfgCompatibility = 1,   // DATAI = 1 in every database this program can use
  cfgSettings = 2,        // DATAB: the settings record, byte for byte
  cfgGSMInCommands = 3,   // DATAB: GSM In initialisation commands as text
  cfgGSMOutCommands = 4,  // DATAB: the same for GSM Out
  cfgMailTls = 5,         // DATAB: encryption of the mail links, NAME=value lines (MailTls.h)
};

// One configuration value, addressed by its role. The caller makes one for the
// wanted role and hands it to ReadConfig or WriteConfig.
class TDBConfig {
public:
  explicit TDBConfig(int32_t ID) : FID(ID) {}
  int32_t ID() const { return FID; }

  int32_t VInt = 0;
  double VDouble = 0;
  QByteArray VBlob;
  // Cleared by ReadConfig, never stored.
  QString VString;

private:
  int32_t FID;
};
