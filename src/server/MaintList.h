#pragma once
#include <QString>
#include <cstdint>
#include <vector>

// One line of the maintenance list: a step and how far it got.
struct TInfoObject {
  TInfoObject(const QString& TA = QString(), int32_t ACounter = 0, int32_t AStatus = 0)
      : status(AStatus), counter(ACounter), textAfter(TA) {}
  int32_t status;  // one of the kMaint* values below
  int32_t counter;
  QString textAfter;
};

// Line states: running and done as drawn by every maintenance list; failed
// marks a step that did not do its work (drawn with a warning lamp).
inline constexpr int32_t kMaintRunning = 0;
inline constexpr int32_t kMaintDone = 1;
inline constexpr int32_t kMaintFailed = 2;

struct TMaintLine {
  QString caption;
  TInfoObject info;
};
using TMaintLines = std::vector<TMaintLine>;
