/*
 * Implements the settings field table. kFields lists every stored setting with its byte offset in
 * TConfigData, its kind, its limits, its text length and its dialog page. Typed getters and
 * setters read and write raw bytes at those offsets. SettingToText, CheckSettingText and
 * SetSettingFromText build the NAME=value text form on top of them. CopyPageDefaults copies bytes
 * from DefaultConfigData one page at a time. The command-row helpers write and check modem
 * initialisation lists.
 */
#include "settings/record/SettingsFields.h"

#include <cstring>
#include <limits>

#include "server/util/AnsiCodec.h"

namespace {

using P = TSettingsPage;
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

#define OFS(member) offsetof(TConfigData, member)
// DTF and FRM add a member's offset inside the nested record to that record's own offset. For
// example, DT_FMT.DT_ORDER lies 48 bytes past the start of DT_FMT, as the static_assert on
// TCustomDateTimeFormat fixes.
#define DTF(member) (offsetof(TConfigData, DT_FMT) + offsetof(TCustomDateTimeFormat, member))
#define FRM(member) (offsetof(TConfigData, FRM_MAIN) + offsetof(TFormParameters, member))

// A Boolean gets Min 0 and Max 1, but CheckSettingText tests Booleans by their text and never
// consults these limits.
constexpr TSettingField Bool(const char* name, size_t ofs, P page) {
  return {name, TSettingKind::skBool, ofs, 0, 1, 0, page};
}
constexpr TSettingField Int(const char* name, size_t ofs, int32_t min, int32_t max, P page) {
  return {name, TSettingKind::skInt, ofs, min, max, 0, page};
}
constexpr TSettingField Text(const char* name, size_t ofs, int len, P page, bool secret = false) {
  return {name, TSettingKind::skText, ofs, 0, 0, len, page, secret};
}

// MAINT_LastClean is written in brace form without a page, so, like APP_lang and the window
// geometry, it sits on spNone and CopyPageDefaults never resets it. The positional brace form also
// gives COM_IN and COM_OUT KeepOnDefault and gives GSM_PERMIT DigitsOnly.
const TSettingField kFields[] = {
    Text("APP_lang", OFS(APP_lang), 5, P::spNone),
    Bool("APP_AutoStart", OFS(APP_AutoStart), P::spGeneral),
    Bool("APP_MinimizeToTray", OFS(APP_MinimizeToTray), P::spGeneral),
    Bool("APP_StartMinimized", OFS(APP_StartMinimized), P::spGeneral),
    Bool("Serv_Autostart", OFS(Serv_Autostart), P::spGeneral),
    Int("FRM_MAIN.X", FRM(X), kIntMin, kIntMax, P::spNone),
    Int("FRM_MAIN.Y", FRM(Y), kIntMin, kIntMax, P::spNone),
    Int("FRM_MAIN.Width", FRM(Width), kIntMin, kIntMax, P::spNone),
    Int("FRM_MAIN.Height", FRM(Height), kIntMin, kIntMax, P::spNone),
    Bool("FRM_MAIN.Maximized", FRM(Maximized), P::spNone),
    Bool("MAINT_DoClean", OFS(MAINT_DoClean), P::spGeneral),
    Int("MAINT_CleanDays", OFS(MAINT_CleanDays), 1, 30, P::spGeneral),
    {"MAINT_LastClean", TSettingKind::skDateTime, OFS(MAINT_LastClean)},
    Bool("MAINT_ArchMsgs", OFS(MAINT_ArchMsgs), P::spGeneral),
    Int("MAINT_ArchDays", OFS(MAINT_ArchDays), 1, 365, P::spGeneral),
    Int("DT_USEDEF", OFS(DT_USEDEF), 0, 1, P::spDateTime),
    Int("DT_FMT.TH", DTF(TH), 0, 4, P::spDateTime),
    Int("DT_FMT.TM", DTF(TM), 0, 2, P::spDateTime),
    Int("DT_FMT.TS", DTF(TS), 0, 2, P::spDateTime),
    Int("DT_FMT.TAMPM", DTF(TAMPM), 0, 1, P::spDateTime),
    Int("DT_FMT.TSEP", DTF(TSEP), 0, 4, P::spDateTime),
    Int("DT_FMT.DD", DTF(DD), 0, 2, P::spDateTime),
    Int("DT_FMT.DM", DTF(DM), 0, 4, P::spDateTime),
    Int("DT_FMT.DY", DTF(DY), 0, 2, P::spDateTime),
    Int("DT_FMT.DSEP", DTF(DSEP), 0, 3, P::spDateTime),
    Int("DT_FMT.DO1", DTF(DO1), 0, 3, P::spDateTime),
    Int("DT_FMT.DO2", DTF(DO2), 0, 3, P::spDateTime),
    Int("DT_FMT.DO3", DTF(DO3), 0, 3, P::spDateTime),
    Int("DT_FMT.DT_ORDER", DTF(DT_ORDER), 0, 1, P::spDateTime),
    Text("DT_FMT.DT_ORDER_SEP", DTF(DT_ORDER_SEP), 5, P::spDateTime),
    Text("AUTH_Host", OFS(AUTH_Host), 15, P::spAuthServer),
    Int("AUTH_Port", OFS(AUTH_Port), 1024, 65000, P::spAuthServer),
    Text("AUTH_Pass", OFS(AUTH_Pass), 40, P::spAuthServer, true),
    Int("AUTH_RECHECK", OFS(AUTH_RECHECK), 1800, 3600, P::spAuthServer),
    Text("POP31_User", OFS(POP31_User), 128, P::spPOP3Servers),
    Text("POP31_Pass", OFS(POP31_Pass), 128, P::spPOP3Servers, true),
    Text("POP31_Host", OFS(POP31_Host), 128, P::spPOP3Servers),
    Int("POP31_Port", OFS(POP31_Port), 0, 65000, P::spPOP3Servers),
    Text("POP32_User", OFS(POP32_User), 128, P::spPOP3Servers),
    Text("POP32_Pass", OFS(POP32_Pass), 128, P::spPOP3Servers, true),
    Text("POP32_Host", OFS(POP32_Host), 128, P::spPOP3Servers),
    Int("POP32_Port", OFS(POP32_Port), 0, 65000, P::spPOP3Servers),
    Int("POP3_RECHECK", OFS(POP3_RECHECK), 1, 3600, P::spPOP3Servers),
    Int("POP3_Max_Session_Msg", OFS(POP3_Max_Session_Msg), 20, 255, P::spPOP3Servers),
    Int("POP3_MessageRetention", OFS(POP3_MessageRetention), 0, 7, P::spPOP3Servers),
    Bool("MSG_Save_Local", OFS(MSG_Save_Local), P::spGeneral),
    Text("MSG_Save_Folder", OFS(MSG_Save_Folder), 255, P::spGeneral),
    Text("SMTP_Host", OFS(SMTP_Host), 128, P::spSMTPServer),
    Text("SMTP_Pass", OFS(SMTP_Pass), 128, P::spSMTPServer, true),
    Int("SMTP_Port", OFS(SMTP_Port), 0, 65000, P::spSMTPServer),
    Text("SMTP_User", OFS(SMTP_User), 128, P::spSMTPServer),
    Text("SMTP_Reply", OFS(SMTP_Reply), 128, P::spSMTPServer),
    Int("SMTP_Min_Msg", OFS(SMTP_Min_Msg), 5, 255, P::spSMTPServer),
    Int("SMTP_Wait", OFS(SMTP_Wait), 1, 1200, P::spSMTPServer),
    Int("SMTP_Delay", OFS(SMTP_Delay), 1, 1200, P::spSMTPServer),
    Int("SMTP_Max_Session_Msg", OFS(SMTP_Max_Session_Msg), 20, 255, P::spSMTPServer),
    {"COM_IN", TSettingKind::skText, OFS(COM_IN), 0, 0, 10, P::spGSM, false, false, true},
    Int("COM_IN_SPEED", OFS(COM_IN_SPEED), 0, 11, P::spGSM),
    {"COM_OUT", TSettingKind::skText, OFS(COM_OUT), 0, 0, 10, P::spGSM, false, false, true},
    Int("COM_OUT_SPEED", OFS(COM_OUT_SPEED), 0, 11, P::spGSM),
    Int("GSM_STATUS_RECHECK", OFS(GSM_STATUS_RECHECK), 5, 3600, P::spGSM),
    Int("GSM_SMS_RECHECK", OFS(GSM_SMS_RECHECK), 1, 3600, P::spGSM),
    {"GSM_PERMIT", TSettingKind::skText, OFS(GSM_PERMIT), 0, 0, 20, P::spGSM, false, true},
    Bool("SMS2EMAIL", OFS(SMS2EMAIL), P::spGSM),
};

#undef OFS
#undef DTF
#undef FRM

// The field's bytes start Offset bytes into the record, whatever their type, so every typed
// accessor goes through this byte pointer.
const char* At(const TConfigData& c, const TSettingField& f) {
  return reinterpret_cast<const char*>(&c) + f.Offset;
}
char* At(TConfigData& c, const TSettingField& f) { return reinterpret_cast<char*>(&c) + f.Offset; }

}  // namespace

std::span<const TSettingField> SettingFields() { return std::span<const TSettingField>(kFields); }

// Linear, case-sensitive scan in table order. The returned pointer points into the static table
// and stays valid for the whole run.
const TSettingField* FindSettingField(QStringView name) {
  for (const TSettingField& f : SettingFields())
    if (name == QLatin1StringView(f.Name)) return &f;
  return nullptr;
}

bool GetBoolSetting(const TConfigData& c, const TSettingField& f) { return *At(c, f) != 0; }
void SetBoolSetting(TConfigData& c, const TSettingField& f, bool value) {
  *At(c, f) = value ? 1 : 0;
}

int32_t GetIntSetting(const TConfigData& c, const TSettingField& f) {
  int32_t v;
  // memcpy reads the four bytes without needing the offset to be aligned for int32_t.
  std::memcpy(&v, At(c, f), sizeof v);
  return v;
}
void SetIntSetting(TConfigData& c, const TSettingField& f, int32_t value) {
  std::memcpy(At(c, f), &value, sizeof value);
}

// Text fields have the short-string layout: a length byte, then MaxLength
// bytes; the same rules as TShortString (a damaged length reads as the maximum).
QString GetTextSetting(const TConfigData& c, const TSettingField& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(At(c, f));
  // Example: for AUTH_Host (MaxLength 15), a length byte of 200 reads 15 characters.
  const int len = p[0] > f.MaxLength ? f.MaxLength : p[0];
  return Ansi::Decode(reinterpret_cast<const char*>(p + 1), len);
}
void SetTextSetting(TConfigData& c, const TSettingField& f, const QString& value) {
  const QByteArray bytes = Ansi::Encode(value);
  // The cut counts encoded bytes. For example, MaxLength 5 and "abcdefg" store "abcde" with length
  // 5.
  const int n = bytes.size() > f.MaxLength ? f.MaxLength : static_cast<int>(bytes.size());
  char* p = At(c, f);
  std::memcpy(p + 1, bytes.constData(), static_cast<size_t>(n));
  // Clearing the unused tail leaves no earlier, longer text behind in the stored bytes, just as
  // TShortString::SetBytes does.
  std::memset(p + 1 + n, 0, static_cast<size_t>(f.MaxLength - n));
  p[0] = static_cast<char>(n);
}

double GetDateTimeSetting(const TConfigData& c, const TSettingField& f) {
  double v;
  std::memcpy(&v, At(c, f), sizeof v);
  return v;
}
void SetDateTimeSetting(TConfigData& c, const TSettingField& f, double value) {
  // Stored byte for byte, like the integer setter, without needing an aligned offset.
  std::memcpy(At(c, f), &value, sizeof value);
}

QString SettingToText(const TConfigData& c, const TSettingField& f) {
  switch (f.Kind) {
    case TSettingKind::skBool:
      return GetBoolSetting(c, f) ? "1" : "0";
    case TSettingKind::skInt:
      return QString::number(GetIntSetting(c, f));
    case TSettingKind::skText:
      return GetTextSetting(c, f);
    case TSettingKind::skDateTime:
      // Seventeen significant digits are enough to write any double and read it back unchanged, so
      // a stored date survives the text form.
      return QString::number(GetDateTimeSetting(c, f), 'g', 17);
  }
  // Reached only when Kind holds a value outside its enumerators.
  return {};
}

QString CheckSettingText(const TSettingField& f, const QString& text) {
  switch (f.Kind) {
    case TSettingKind::skBool:
      // Boolean text is not trimmed, so " 1" is refused, while true and false pass in any letter
      // case.
      if (text == "0" || text == "1" || text.compare("true", Qt::CaseInsensitive) == 0 ||
          text.compare("false", Qt::CaseInsensitive) == 0)
        return {};
      return "must be 0 or 1";
    case TSettingKind::skInt: {
      bool ok = false;
      // The text is parsed as 64-bit, so a value such as 3000000000 is reported as out of range
      // rather than as not a number. WithinLimits then compares it with the field's 32-bit limits.
      const qlonglong v = text.trimmed().toLongLong(&ok);
      const QString range = QString("a whole number from %1 to %2").arg(f.Min).arg(f.Max);
      if (!ok) return "must be " + range;
      if (!WithinLimits(f, v)) return "is out of range: must be " + range;
      return {};
    }
    case TSettingKind::skText: {
      for (const QChar ch : text)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f) return "must not hold control characters";
      if (!Ansi::CanEncode(text))
        return QString("holds characters the code page (%1) cannot store").arg(Ansi::CharsetName());
      // One code-page byte per character.
      if (text.size() > f.MaxLength)
        return QString("is too long: at most %1 characters").arg(f.MaxLength);
      // This check runs last, so an over-long text reports its length first. An empty text passes,
      // because the loop has nothing to test.
      if (f.DigitsOnly)
        for (const QChar ch : text)
          if (ch < '0' || ch > '9') return "must hold digits only";
      return {};
    }
    case TSettingKind::skDateTime: {
      bool ok = false;
      const double v = text.trimmed().toDouble(&ok);
      // qIsFinite also refuses infinite or NaN results that the parse accepted.
      if (!ok || !qIsFinite(v)) return "must be a date/time number (days since 1899-12-30)";
      return {};
    }
  }
  // Reached only for a Kind value outside the enumerators.
  return "is of an unknown kind";
}

QString SetSettingFromText(TConfigData& c, const TSettingField& f, const QString& text) {
  // Every check happens before any write, so the record changes only when the whole text is valid.
  QString error = CheckSettingText(f, text);
  if (!error.isEmpty()) return error;
  switch (f.Kind) {
    case TSettingKind::skBool:
      // The check has already narrowed the text to 0, 1, true or false, so anything other than 1
      // or true stores false.
      SetBoolSetting(c, f, text == "1" || text.compare("true", Qt::CaseInsensitive) == 0);
      break;
    case TSettingKind::skInt:
      // The cast cannot lose digits, because the check put the value within the field's 32-bit
      // Min..Max.
      SetIntSetting(c, f, static_cast<int32_t>(text.trimmed().toLongLong()));
      break;
    case TSettingKind::skText:
      SetTextSetting(c, f, text);
      break;
    case TSettingKind::skDateTime:
      SetDateTimeSetting(c, f, text.trimmed().toDouble());
      break;
  }
  return {};
}

void CopyPageDefaults(TConfigData& c, TSettingsPage page) {
  // Fields without a page have no Default button, so this returns without touching the record.
  if (page == TSettingsPage::spNone) return;
  for (const TSettingField& f : SettingFields()) {
    // Fields marked KeepOnDefault, COM_IN and COM_OUT, keep their current value even though they
    // sit on the GSM page.
    if (f.Page != page || f.KeepOnDefault) continue;
    size_t size = 0;
    switch (f.Kind) {
      case TSettingKind::skBool:
        size = 1;
        break;
      case TSettingKind::skInt:
        size = 4;
        break;
      case TSettingKind::skText:
        // A text field spans its length byte plus MaxLength character bytes. For example,
        // SMTP_Host takes 129 bytes.
        size = static_cast<size_t>(f.MaxLength) + 1;
        break;
      case TSettingKind::skDateTime:
        size = 8;
        break;
    }
    // Raw copy from the built-in record at the same offset, so each reset field gets exactly the
    // default's bytes.
    std::memcpy(At(c, f), reinterpret_cast<const char*>(&DefaultConfigData) + f.Offset, size);
  }
}

QByteArray CommandRowsToBlob(const std::vector<TCommandRow>& rows) {
  QByteArray blob;
  // With no rows the loop adds nothing and the blob stays empty, which is the form that stands for
  // the default list.
  for (const TCommandRow& r : rows)
    blob += Ansi::Encode(ModemCommandLine(r.Command, r.Timeout, r.Comment)) + "\r\n";
  return blob;
}

QString CheckCommandRow(const TCommandRow& row) {
  // The checks run in this order and the first failure is returned. A time-out of zero is
  // accepted.
  if (row.Command.isEmpty()) return "has no command";
  // The modem set-up reads the comment only up to a further ';'.
  if (row.Command.contains(';') || row.Comment.contains(';')) return "has a ';' in a field";
  for (const QString* s : {&row.Command, &row.Comment})
    if (s->contains('\r') || s->contains('\n')) return "has a line break";
  if (row.Timeout < 0) return "has a negative time-out";
  if (!Ansi::CanEncode(row.Command) || !Ansi::CanEncode(row.Comment))
    return QString("holds characters the code page (%1) cannot store").arg(Ansi::CharsetName());
  return {};
}
