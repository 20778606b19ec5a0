#pragma once
#include <cstddef>
#include <cstdint>

#include "settings/record/ShortString.h"

// The operator's date/time display format, stored inside the settings record
// (DT_FMT). The numbers select tokens of the date/time pattern language:
//   TH 1 "h", 2 "hh", 3 "H", 4 "HH"; TM 1 "n", 2 "nn"; TS 1 "s", 2 "ss";
//   TAMPM 1 appends " ampm"; TSEP 0 " ", 1 ":", 2 ".", 3 "-", 4 "/" (else ":");
//   DD 1 "d", 2 "dd"; DM 1 "m", 2 "mm", 3 "mmm", 4 "mmmm"; DY 1 "yy", 2 "yyyy";
//   DSEP 0 " ", 1 "-", 2 "/", 3 "." (else "-"); DO1..DO3 1 day, 2 month, 3 year;
//   DT_ORDER 0 date first, 1 time first (else nothing is shown).
// Any other value of a part adds no token for it.
struct __attribute__((packed)) TCustomDateTimeFormat {
  int32_t TH;
  int32_t TM;
  int32_t TS;
  int32_t TAMPM;
  int32_t TSEP;
  int32_t DD;
  int32_t DM;
  int32_t DY;
  int32_t DSEP;
  int32_t DO1;
  int32_t DO2;
  int32_t DO3;
  int32_t DT_ORDER;
  TShortString<5> DT_ORDER_SEP;
};
static_assert(sizeof(TCustomDateTimeFormat) == 58);
static_assert(offsetof(TCustomDateTimeFormat, DT_ORDER) == 48);
static_assert(offsetof(TCustomDateTimeFormat, DT_ORDER_SEP) == 52);

// The built-in format: time "hh:nn:ss", date "dd-mm-yyyy", time first, ", " between.
constexpr TCustomDateTimeFormat DefaultDateTimeFormat() {
  TCustomDateTimeFormat f{};
  f.TH = 2;
  f.TM = 2;
  f.TS = 2;
  f.TAMPM = 0;
  f.TSEP = 1;
  f.DD = 2;
  f.DM = 2;
  f.DY = 2;
  f.DSEP = 1;
  f.DO1 = 1;
  f.DO2 = 2;
  f.DO3 = 3;
  f.DT_ORDER = 1;
  f.DT_ORDER_SEP = TShortString<5>::Of(", ");
  return f;
}
