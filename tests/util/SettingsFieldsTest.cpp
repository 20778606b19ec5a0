/*
 * Tests the settings field table against TConfigData. The table must cover every byte of the
 * record once, in order, with unique names that FindSettingField finds exactly. Int defaults must
 * lie within their limits, CheckSettingText must accept and reject text at the edges,
 * CopyPageDefaults must touch only one page, and command rows must have a fixed stored form and
 * checks.
 */
#include <gtest/gtest.h>

#include <set>

#include "settings/record/SettingsFields.h"

namespace {

// Mirrors the stored sizes: a text field adds one length byte to MaxLength. The final return
// covers a Kind value outside the listed cases.
size_t FieldSize(const TSettingField& f) {
  switch (f.Kind) {
    case TSettingKind::skBool:
      return 1;
    case TSettingKind::skInt:
      return 4;
    case TSettingKind::skText:
      return static_cast<size_t>(f.MaxLength) + 1;
    case TSettingKind::skDateTime:
      return 8;
  }
  return 0;
}

// The table names every byte of the record exactly once, in order: a field
// missing from the dialog and the tool, or a wrong offset, shows here.
TEST(SettingFields, CoverTheWholeRecordInOrder) {
  size_t next = 0;
  std::set<std::string> names;
  // Each offset must equal the end of the previous field, so a gap, an overlap or a wrong order
  // fails here, and the lookup must return the table entry itself.
  for (const TSettingField& f : SettingFields()) {
    EXPECT_EQ(f.Offset, next) << f.Name;
    next = f.Offset + FieldSize(f);
    EXPECT_TRUE(names.insert(f.Name).second) << f.Name;
    EXPECT_EQ(FindSettingField(QString::fromLatin1(f.Name)), &f);
  }
  // The last field must end exactly at the record size.
  EXPECT_EQ(next, sizeof(TConfigData));
  EXPECT_EQ(FindSettingField(u"auth_port"), nullptr);  // names are exact
}

TEST(SettingFields, DefaultsLieWithinTheLimits) {
  for (const TSettingField& f : SettingFields()) {
    if (f.Kind == TSettingKind::skInt) {
      EXPECT_TRUE(WithinLimits(f, GetIntSetting(DefaultConfigData, f))) << f.Name;
    }
  }
}

// An empty result from CheckSettingText means the text is accepted. AUTH_Port is bounded to
// 1024–65000, and empty or overflowing number text fails.
TEST(SettingFields, CheckAtTheEdges) {
  struct Case {
    const char* field;
    QString text;
    bool ok;
  } cases[] = {
      {"AUTH_Port", "1024", true},
      {"AUTH_Port", "65000", true},
      {"AUTH_Port", "1023", false},
      {"AUTH_Port", "65001", false},
      {"AUTH_Port", "99999999999", false},
      {"AUTH_Port", "", false},
      {"POP3_MessageRetention", "0", true},
      {"FRM_MAIN.X", "-2147483648", true},
      {"AUTH_Host", "123456789012345", true},
      {"AUTH_Host", "1234567890123456", false},
      {"AUTH_Host", "", true},
      {"SMTP_User", QString(128, QChar(0xE9)), true},  // one code-page byte each
      {"SMTP_User", QString(129, 'a'), false},
      {"SMTP_User", "a\tb", false},
      {"GSM_PERMIT", "0049", true},
      {"GSM_PERMIT", "49 ", false},
      {"SMS2EMAIL", "true", true},
      {"SMS2EMAIL", "2", false},
      {"MAINT_LastClean", "45000.5", true},
      {"MAINT_LastClean", "nan", false},
  };
  for (const Case& k : cases) {
    const TSettingField* f = FindSettingField(QString::fromLatin1(k.field));
    ASSERT_NE(f, nullptr) << k.field;
    EXPECT_EQ(CheckSettingText(*f, k.text).isEmpty(), k.ok)
        << k.field << " " << k.text.toStdString();
  }
}

TEST(SettingFields, PageDefaultsTouchOnlyTheirPage) {
  // Starts from an all-zero record, so any non-zero value afterwards came from the GSM page
  // defaults.
  TConfigData c{};
  CopyPageDefaults(c, TSettingsPage::spGSM);
  EXPECT_EQ(c.GSM_STATUS_RECHECK, 5);
  EXPECT_EQ(c.COM_IN_SPEED, 7);
  // AUTH_Port belongs to another page and must stay zero.
  EXPECT_EQ(c.AUTH_Port, 0);
  c.COM_IN.Set("ttyS3");
  CopyPageDefaults(c, TSettingsPage::spGSM);
  EXPECT_EQ(c.COM_IN.Get(), "ttyS3");  // the port names stay
  // spNone copies nothing, so FRM_MAIN.X stays 0 rather than taking its default of -1.
  CopyPageDefaults(c, TSettingsPage::spNone);
  EXPECT_EQ(c.FRM_MAIN.X, 0);
}

TEST(CommandRows, StoredFormAndChecks) {
  // Rows are written as "command;number;comment" plus CRLF, with text in single bytes, so ü
  // becomes the byte 0xFC.
  EXPECT_EQ(CommandRowsToBlob({{"+CSQ", 250, "signal"}, {"E0", 0, QString(QChar(0xFC))}}),
            QByteArray("+CSQ;250;signal\r\nE0;0;\xFC\r\n"));
  EXPECT_TRUE(CommandRowsToBlob({}).isEmpty());
  EXPECT_TRUE(CheckCommandRow({"+CMGL=\"ALL\"", 0, "list, all"}).isEmpty());
  // A row is rejected for an empty command, a ';' in the command, a negative number, or a newline
  // or ';' in the comment.
  for (const TCommandRow& bad :
       {TCommandRow{"", 0, ""}, TCommandRow{"E0;V1", 0, ""}, TCommandRow{"E0", -1, ""},
        TCommandRow{"E0", 0, "a\nb"}, TCommandRow{"E0", 0, "a;b"}})
    EXPECT_FALSE(CheckCommandRow(bad).isEmpty()) << bad.Command.toStdString();
}

}  // namespace
