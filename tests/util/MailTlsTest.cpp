/*
 * Tests the NAME=value text form of the mail TLS settings, which hold a mode and a verify flag for
 * POP31, POP32 and SMTP plus a CA file path. MailTlsFromText parses line by line and reports bad
 * lines, MailTlsToText writes the lines back, and SetMailTlsValue returns an error text for a
 * rejected single value.
 */
#include <gtest/gtest.h>

#include "settings/record/MailTls.h"

namespace {

// Empty text yields the default-constructed settings: no encryption and certificate checking on.
TEST(MailTlsTest, EmptyTextIsNoEncryptionWithCertificatesChecked) {
  const TMailTlsSettings s = MailTlsFromText({});
  EXPECT_EQ(s, TMailTlsSettings{});
  EXPECT_EQ(s.SMTP.Mode, TMailTlsMode::None);
  EXPECT_TRUE(s.POP31.Verify);
  EXPECT_TRUE(s.CaFile.isEmpty());
}

TEST(MailTlsTest, TextRoundTripsEveryValue) {
  TMailTlsSettings s;
  s.POP31 = {TMailTlsMode::StartTls, true};
  s.POP32 = {TMailTlsMode::Implicit, false};
  s.SMTP = {TMailTlsMode::StartTls, false};
  // A non-ASCII path with spaces must survive the text form unchanged.
  s.CaFile = QString::fromUtf8("/etc/nv5200/Zertifikate für Mail.pem");
  const QByteArray text = MailTlsToText(s);
  EXPECT_TRUE(text.startsWith("POP31_TLS=starttls\r\nPOP31_TLS_VERIFY=1\r\nPOP32_TLS=implicit\r\n"))
      << text.toStdString();
  QStringList problems;
  EXPECT_EQ(MailTlsFromText(text, &problems), s);
  EXPECT_TRUE(problems.isEmpty()) << problems.join("; ").toStdString();
  // Bare LF line ends read the same.
  QByteArray lf = text;
  lf.replace("\r\n", "\n");
  // LF alone is accepted as a line end as well as CRLF.
  EXPECT_EQ(MailTlsFromText(lf), s);
}

// Each bad line adds one message in input order and leaves its setting at the default, while valid
// lines around it are still applied.
TEST(MailTlsTest, BadLinesAreReportedAndLeaveTheirDefaults) {
  QStringList problems;
  const TMailTlsSettings s = MailTlsFromText(
      "SMTP_TLS=ssl\r\nPOP31_TLS=implicit\r\nPOP31_TLS_VERIFY=yes\r\nFOO=1\r\nno equals\r\n",
      &problems);
  EXPECT_EQ(s.SMTP.Mode, TMailTlsMode::None);
  EXPECT_EQ(s.POP31.Mode, TMailTlsMode::Implicit);
  EXPECT_TRUE(s.POP31.Verify);
  EXPECT_EQ(problems, (QStringList{"SMTP_TLS must be none, starttls or implicit",
                                   "POP31_TLS_VERIFY must be 0 or 1", "FOO is not a setting",
                                   "no equals is not NAME=value"}));
  TMailTlsSettings t;
  // A newline in the CA path is rejected, since it would break the line-based text.
  EXPECT_FALSE(SetMailTlsValue(t, "TLS_CA_FILE", "a\nb").isEmpty());
  EXPECT_FALSE(SetMailTlsValue(t, "pop31_tls", "none").isEmpty());  // names are exact
}

}  // namespace
