#pragma once
#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/record/ConfigData.h"

// The settings as named, typed and limited values: the one table both the
// settings dialog and the command-line tool take their names, limits and field
// lengths from, so the two can never accept different values.

// The pages of the settings dialog, in their order; the index is the page's.
enum class TSettingsPage : int {
  spNone = -1,  // not edited in the dialog
  spGeneral = 0,
  spAuthServer = 1,
  spPOP3Servers = 2,
  spSMTPServer = 3,
  spGSM = 4,
  spDateTime = 5,
};

enum class TSettingKind {
  skBool,      // one byte, 0 or 1
  skInt,       // 32-bit signed, within Min..Max
  skText,      // short string of at most MaxLength code-page characters
  skDateTime,  // a date/time double
};

struct TSettingField {
  const char* Name;  // as in the record; parts of nested records as "DT_FMT.TH"
  TSettingKind Kind;
  size_t Offset;  // in TConfigData
  int32_t Min = 0;
  int32_t Max = 0;
  int MaxLength = 0;  // skText: the field's length in characters
  TSettingsPage Page = TSettingsPage::spNone;
  bool Secret = false;         // a password: masked when shown, never logged
  bool DigitsOnly = false;     // skText holding digits only
  bool KeepOnDefault = false;  // on its page, but the Default button leaves it
};

// Every field of the record, in record order.
std::span<const TSettingField> SettingFields();
// The field of that name (exact spelling), or nullptr.
const TSettingField* FindSettingField(QStringView name);

// Typed access at the field's offset.
bool GetBoolSetting(const TConfigData& c, const TSettingField& f);
void SetBoolSetting(TConfigData& c, const TSettingField& f, bool value);
int32_t GetIntSetting(const TConfigData& c, const TSettingField& f);
void SetIntSetting(TConfigData& c, const TSettingField& f, int32_t value);
QString GetTextSetting(const TConfigData& c, const TSettingField& f);
// Converted to the code page (unrepresentable characters become its
// substitute) and cut to the field's length, as the dialog stores text.
void SetTextSetting(TConfigData& c, const TSettingField& f, const QString& value);
double GetDateTimeSetting(const TConfigData& c, const TSettingField& f);
void SetDateTimeSetting(TConfigData& c, const TSettingField& f, double value);

// The value as the text form NAME=value carries: Booleans 0/1, numbers in
// decimal, dates as the full-precision double, text as it is.
QString SettingToText(const TConfigData& c, const TSettingField& f);
// Checks a text form against the field's kind, limits and length; returns
// what is wrong (without repeating the value), or an empty text when it fits.
QString CheckSettingText(const TSettingField& f, const QString& text);
// Checks, then stores; on a refusal returns the reason and leaves c alone.
QString SetSettingFromText(TConfigData& c, const TSettingField& f, const QString& text);

// Copies the built-in defaults of every field the Default button of that page
// resets, and of no other field.
void CopyPageDefaults(TConfigData& c, TSettingsPage page);

// Whether a value lies within the field's limits (skInt only).
inline bool WithinLimits(const TSettingField& f, int64_t v) { return v >= f.Min && v <= f.Max; }

// One row of a modem initialisation list: the command without "AT", its
// time-out in milliseconds and a comment.
struct TCommandRow {
  QString Command;
  int32_t Timeout = 0;
  QString Comment;
  bool operator==(const TCommandRow&) const = default;
};
// The stored form of a list (configuration rows 3 and 4): one "%s;%d;%s"
// line per row, each ended by CR LF, in the code page. No rows give the empty
// blob, which stands for the default list.
QByteArray CommandRowsToBlob(const std::vector<TCommandRow>& rows);
// Checks a row before it goes into a stored list: a ';' or a line break in a
// field would split the stored line, a negative time-out means
// nothing, and every character must have a code in the code page. Returns
// what is wrong, or an empty text.
QString CheckCommandRow(const TCommandRow& row);
