#include "_conn/PACRLF.h"

TpaCRLF::TpaCRLF() {
  if ((TpaCRLF::GetVer() & 0xFF) != 6) AutomataAssertFailed("Ancestor Version Differs");
}

QString TpaCRLF::GetName() const { return TCustomAutomata::GetName() + QStringLiteral("CRLF_"); }

uint32_t TpaCRLF::GetVer() const { return TCustomAutomata::GetVer() | 0x100; }

void TpaCRLF::Reset() {
  FCRLFInnerState = crlfCR;
  FCRStored = false;
  FData.Clear();
}

PPack TpaCRLF::NewPacket() {
  PPack p = TCustomAutomata::NewPacket();
  p->Data = FData.Bytes();
  p->Truncated = FData.Truncated();
  return p;
}

void TpaCRLF::ProcessByte(const char* p, const char*, const char*, bool&) {
  const uint8_t b = static_cast<uint8_t>(*p);
  switch (FCRLFInnerState) {
    case crlfCR:
      if (b == 13) {
        FCRStored = FData.Append(b);
        FCRLFInnerState = crlfLF;
      } else {
        FData.Append(b);
      }
      break;
    case crlfLF:
      if (b == 10) {
        // The CR belongs to the line end, not to the line.
        if (FCRStored) FData.DropLast();
        NewPacket();
        FData.Clear();
      } else {
        FData.Append(b);
      }
      FCRStored = false;
      FCRLFInnerState = crlfCR;
      break;
  }
}

QByteArray TpaCRLF::FormatCommand(const char* ACommand, int32_t ACommandSize) {
  return AppendCRLF(ACommand, ACommandSize);
}

QByteArray AppendCRLF(const char* ACommand, int32_t ACommandSize) {
  QByteArray out;
  if (ACommand && ACommandSize > 0) {
    out.reserve(ACommandSize + 2);
    out.append(ACommand, ACommandSize);
  }
  out.append("\r\n", 2);
  return out;
}
