#pragma once
#include "_conn/Automata.h"

enum TGSMCRLFInnerState { gsmCR, gsmLF, gsmSMS1, gsmSMS2 };

// Cuts the output of a GSM modem into lines and also delivers the "> "
// prompt, which has no line ending, as a packet of its own.
class TpaGSMCRLF : public TCustomAutomata {
public:
  TpaGSMCRLF();
  QByteArray FormatCommand(const char* ACommand, int32_t ACommandSize) override;
  using TCustomAutomata::FormatCommand;

protected:
  PPack NewPacket() override;
  void Reset() override;
  void ProcessByte(const char* p, const char* start, const char* end, bool& stop) override;
  QString GetName() const override;
  uint32_t GetVer() const override;

private:
  void Emit();

  TGSMCRLFInnerState FGSMInnerState = gsmCR;
  TLineBuffer FData;
};
