#include "_conn/PACRLF.h"

#include <cstring>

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

void TpaCRLF::ProcessByte(const char* p, const char*, const char*, bool&) { Feed(p, p + 1); }

void TpaCRLF::OnData(const char* AData, int32_t ADataSize) {
  if (!AData || ADataSize <= 0) return;
  if (DataSkip() < ADataSize) Feed(AData + DataSkip(), AData + ADataSize);
  Flush();
}

void TpaCRLF::Feed(const char* p, const char* end) {
  while (p < end) {
    if (FCRLFInnerState == crlfLF) {
      const uint8_t b = static_cast<uint8_t>(*p++);
      if (b == 10) {
        // The CR belongs to the line end, not to the line.
        if (FCRStored) FData.DropLast();
        NewPacket();
        FData.Clear();
      } else {
        // Also a CR: it is data here and does not start a line end. A CR
        // that found the line full was data after all: this byte is dropped
        // too and marks the line.
        FData.Append(b);
      }
      FCRStored = false;
      FCRLFInnerState = crlfCR;
      continue;
    }
    // Everything up to the next CR is line data (a lone LF included).
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    const char* stop = cr ? cr : end;
    FData.Append(p, static_cast<int32_t>(stop - p));
    p = stop;
    if (cr) {
      // Kept while it may still turn out to be data; a full line only
      // keeps it in mind, so that a line of exactly the cap stays whole.
      FCRStored = !FData.Full() && FData.Append(13);
      FCRLFInnerState = crlfLF;
      ++p;
    }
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
