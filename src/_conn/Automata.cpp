/*
 * Base of the packet automata: OnData hands each byte of a chunk, after the first DataSkip bytes,
 * to the subclass's ProcessByte, which makes packets through NewPacket and sets stray bytes aside
 * through AddUnknown. Flush then gives the chunk's packets to OnPacket, frees them, and passes the
 * stray bytes to OnUnknownData. Packets of one chunk share one clock reading.
 */
#include "_conn/Automata.h"

#include <stdexcept>

#include "server/util/Clock.h"

void AutomataAssertFailed(const char* text) { throw std::logic_error(text); }

TCustomAutomata::TCustomAutomata() { FUnknownData.reserve(1024); }

TCustomAutomata::~TCustomAutomata() { Clear(); }

QString TCustomAutomata::GetName() const { return QStringLiteral("PA_"); }

uint32_t TCustomAutomata::GetVer() const { return 6; }

void TCustomAutomata::SetOnPacket(const TPacketEvent& h) {
  // The bound object is not compared, so the same method bound to another object leaves the old
  // handler in place.
  if (!h.SameCode(FOnPacket)) FOnPacket = h;
}

PPack TCustomAutomata::GetPacket(int index) const {
  if (index < 0 || index >= PacketCount()) return nullptr;
  return FPackets[static_cast<size_t>(index)].get();
}

std::vector<std::unique_ptr<TPack>> TCustomAutomata::TakePackets() {
  std::vector<std::unique_ptr<TPack>> out;
  // The swap leaves FPackets empty, so the FreePackets of Flush frees nothing the caller now owns.
  out.swap(FPackets);
  return out;
}

PPack TCustomAutomata::NewPacket() {
  auto p = std::make_unique<TPack>();
  if (FChunkStamp == 0) FChunkStamp = Now();
  p->TimeStamp = FChunkStamp;
  FPackets.push_back(std::move(p));
  return FPackets.back().get();
}

void TCustomAutomata::AddUnknown(uint8_t b) {
  // Flushed after every chunk, so this holds at most one chunk's bytes.
  if (FUDataPos >= static_cast<int32_t>(FUnknownData.size()))
    FUnknownData.resize(FUnknownData.size() + 1024);
  FUnknownData[static_cast<size_t>(FUDataPos++)] = b;
}

void TCustomAutomata::OnData(const char* AData, int32_t ADataSize) {
  if (!AData || ADataSize <= 0) return;
  const char* end = AData + ADataSize;
  bool stop = false;
  // A stop from ProcessByte drops the chunk's remaining bytes; Flush still runs.
  for (const char* p = AData + FDataSkip; p < end && !stop; ++p) ProcessByte(p, AData, end, stop);
  Flush();
}

void TCustomAutomata::Flush() {
  FChunkStamp = 0;  // the next chunk reads the clock again
  if (!FPackets.empty()) {
    // Packets live only for this call, even when a handler throws.
    struct TFree {
      TCustomAutomata* a;
      ~TFree() { a->FreePackets(); }
    } freeAfter{this};
    if (FOnPacket) FOnPacket(this);
  }
  if (FUDataPos > 0 && FOnUnknownData) {
    const int32_t n = FUDataPos;
    FUDataPos = 0;
    FOnUnknownData(this, reinterpret_cast<const char*>(FUnknownData.data()), n);
  }
  // Without an unknown-data handler the stray bytes are discarded here.
  FUDataPos = 0;
}

void TCustomAutomata::Clear() {
  Reset();
  FreePackets();
}

void TCustomAutomata::FreePackets() { FPackets.clear(); }
