#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "server/util/DateTime.h"

// Every "now" of the server goes through this interface, so that schedules,
// time-outs and retention can be tested with a manual clock instead of sleeping.
class IClock {
public:
  virtual ~IClock() = default;
  // Local wall-clock time.
  virtual TDateTime Now() const = 0;
  // Monotonic millisecond tick (arbitrary origin), for time-outs and pacing.
  virtual uint64_t TickMs() const = 0;
};

class TRealClock final : public IClock {
public:
  TDateTime Now() const override;
  uint64_t TickMs() const override;
};

// A clock that moves only when told to. Thread-safe.
class TManualClock final : public IClock {
public:
  explicit TManualClock(TDateTime start = 0, uint64_t tick = 1000);
  TDateTime Now() const override;
  uint64_t TickMs() const override;
  void SetNow(TDateTime now);
  // Moves both the wall clock and the tick.
  void Advance(uint64_t ms);
  void AdvanceSeconds(double s) { Advance(static_cast<uint64_t>(s * 1000)); }

private:
  mutable std::mutex FLock;
  TDateTime FNow;
  uint64_t FTick;
};

// The process-wide clock. Defaults to the real clock.
IClock& Clock();
// Replaces the process-wide clock (tests); nullptr restores the real clock.
// The caller keeps ownership and must keep it alive while installed.
void SetClock(IClock* clock);

// Shortcuts.
inline TDateTime Now() { return Clock().Now(); }
inline uint64_t GetTickMs() { return Clock().TickMs(); }

// RAII installation of a manual clock for a test.
class TScopedClock {
public:
  explicit TScopedClock(IClock& c) { SetClock(&c); }
  ~TScopedClock() { SetClock(nullptr); }
  TScopedClock(const TScopedClock&) = delete;
  TScopedClock& operator=(const TScopedClock&) = delete;
};
