#include "_conn/paGSMCRLF.h"

#include "_conn/PACRLF.h"

TpaGSMCRLF::TpaGSMCRLF() {
  if ((TpaGSMCRLF::GetVer() & 0xFF) != 6) AutomataAssertFailed("Ancestor Version Differs");
}

QString TpaGSMCRLF::GetName() const {
  return TCustomAutomata::GetName() + QStringLiteral("GSMCRLF_");
}

uint32_t TpaGSMCRLF::GetVer() const { return TCustomAutomata::GetVer() | 0x100; }

void TpaGSMCRLF::Reset() {
  FGSMInnerState = gsmCR;
  FData.Clear();
}

PPack TpaGSMCRLF::NewPacket() {
  PPack p = TCustomAutomata::NewPacket();
  p->Data = FData.Bytes();
  return p;
}

void TpaGSMCRLF::Emit() {
  NewPacket();
  FData.Clear();
}

void TpaGSMCRLF::ProcessByte(const char* p, const char*, const char*, bool&) {
  const uint8_t b = static_cast<uint8_t>(*p);
  switch (FGSMInnerState) {
    case gsmCR:
      if (b == 13) {
        FGSMInnerState = gsmLF;  // the CR itself is never stored
      } else if (b == '>') {
        // A prompt can only open a line; inside a line the ">" is dropped.
        if (FData.Size() == 0) {
          FData.Append(b);
          FGSMInnerState = gsmLF;
        }
      } else {
        FData.Append(b);
      }
      break;
    case gsmLF:
      if (b == 10) {
        Emit();
      } else if (b == ' ' && FData.Size() == 1) {
        FData.Append(b);
        Emit();  // "> " needs no line end
      } else {
        FData.Append(b);
      }
      FGSMInnerState = gsmCR;
      break;
    case gsmSMS1:
    case gsmSMS2:
      break;
  }
}

QByteArray TpaGSMCRLF::FormatCommand(const char* ACommand, int32_t ACommandSize) {
  return AppendCRLF(ACommand, ACommandSize);
}
