/*
 * Implements the real and manual clocks and the process-wide pointer that picks one: Clock() loads
 * it, SetClock swaps it, and null falls back to the static real clock. The manual clock keeps wall
 * time and tick under one mutex, so Advance moves both together.
 */
#include "server/util/Clock.h"

#include <chrono>

TDateTime TRealClock::Now() const { return QDateTimeToDateTime(QDateTime::currentDateTime()); }

uint64_t TRealClock::TickMs() const {
  using namespace std::chrono;
  // steady_clock keeps the tick monotonic even when the wall clock is reset.
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TManualClock::TManualClock(TDateTime start, uint64_t tick) : FNow(start), FTick(tick) {}

TDateTime TManualClock::Now() const {
  std::lock_guard<std::mutex> g(FLock);
  return FNow;
}
uint64_t TManualClock::TickMs() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTick;
}
void TManualClock::SetNow(TDateTime now) {
  std::lock_guard<std::mutex> g(FLock);
  FNow = now;
}
void TManualClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> g(FLock);
  FNow += ms / MSecsPerDay;
  FTick += ms;
}

namespace {
TRealClock gRealClock;
std::atomic<IClock*> gClock{&gRealClock};
}  // namespace

IClock& Clock() { return *gClock.load(std::memory_order_acquire); }
void SetClock(IClock* clock) { gClock.store(clock ? clock : &gRealClock, std::memory_order_release); }
