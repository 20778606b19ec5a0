/*
 * Tests the 1819-byte stored form of TConfigData. ConfigToBlob and ConfigFromBlob must put each
 * field at a fixed offset, keep the default values, round-trip bytes exactly, cut long text to
 * each field's capacity, and cope with damaged, short or long input. The COM speed table and the
 * default modem command text are checked as well. Text fields are stored as a length byte followed
 * by a fixed run of character bytes, integers as four little-endian bytes, booleans as one byte,
 * and the clean time as an eight-byte double. Most tests start from Zeroed or DefaultConfigData,
 * change one thing and compare whole blobs.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <cstring>
#include <functional>

#include "settings/record/ConfigData.h"

namespace {

// Reading an empty blob leaves every byte of the record zero, as ShortBlobFillsFromStartRestZero
// shows for length 0, so each case starts from an all-zero record.
TConfigData Zeroed() { return ConfigFromBlob(QByteArray()); }

// Builds the expected stored bytes of an int field, lowest byte first: 768 (0x300) gives 00 03 00
// 00, and -2 as 0xFFFFFFFE gives FE FF FF FF.
QByteArray Le32(uint32_t v) {
  QByteArray b(4, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

// Each field written alone into a zeroed record must land at its stored offset
// with exactly these bytes, and nowhere else.
struct FieldCase {
  const char* Name;
  int Offset;
  std::function<void(TConfigData&)> Set;
  QByteArray Bytes;
};

// The offsets follow from packed sizes. APP_lang takes 1+5 bytes (0–5), so the next field starts
// at 6. The FRM_MAIN ints sit at 10, 14, 18 and 22, with Maximized at 26. The 13 DT_FMT ints span
// 49–100, so DT_ORDER_SEP (1+5) starts at 101 and AUTH_Host at 107.
TEST(ConfigData, EveryFieldAtItsStoredOffset) {
  double when = 46000.5;
  // The double is compared in the host's in-memory byte order, which is the order ConfigToBlob
  // must write it in.
  QByteArray whenBytes(reinterpret_cast<const char*>(&when), 8);
  const FieldCase cases[] = {
      {"APP_lang", 0, [](TConfigData& c) { c.APP_lang = "de"; },
       QByteArray("\x02"
                  "de",
                  3)},
      {"APP_AutoStart", 6, [](TConfigData& c) { c.APP_AutoStart = true; }, QByteArray("\x01")},
      {"APP_MinimizeToTray", 7, [](TConfigData& c) { c.APP_MinimizeToTray = true; }, "\x01"},
      {"APP_StartMinimized", 8, [](TConfigData& c) { c.APP_StartMinimized = true; }, "\x01"},
      {"Serv_Autostart", 9, [](TConfigData& c) { c.Serv_Autostart = true; }, "\x01"},
      {"FRM_MAIN.X", 10, [](TConfigData& c) { c.FRM_MAIN.X = -2; }, Le32(0xFFFFFFFE)},
      {"FRM_MAIN.Height", 22, [](TConfigData& c) { c.FRM_MAIN.Height = 768; }, Le32(768)},
      {"FRM_MAIN.Maximized", 26, [](TConfigData& c) { c.FRM_MAIN.Maximized = true; }, "\x01"},
      {"MAINT_DoClean", 27, [](TConfigData& c) { c.MAINT_DoClean = true; }, "\x01"},
      {"MAINT_CleanDays", 28, [](TConfigData& c) { c.MAINT_CleanDays = 0x0A0B0C0D; },
       Le32(0x0A0B0C0D)},
      {"MAINT_LastClean", 32, [when](TConfigData& c) { c.MAINT_LastClean = when; }, whenBytes},
      {"MAINT_ArchMsgs", 40, [](TConfigData& c) { c.MAINT_ArchMsgs = true; }, "\x01"},
      {"MAINT_ArchDays", 41, [](TConfigData& c) { c.MAINT_ArchDays = 365; }, Le32(365)},
      {"DT_USEDEF", 45, [](TConfigData& c) { c.DT_USEDEF = 1; }, Le32(1)},
      {"DT_FMT.TH", 49, [](TConfigData& c) { c.DT_FMT.TH = 4; }, Le32(4)},
      {"DT_FMT.DO3", 49 + 44, [](TConfigData& c) { c.DT_FMT.DO3 = 3; }, Le32(3)},
      {"DT_FMT.DT_ORDER", 49 + 48, [](TConfigData& c) { c.DT_FMT.DT_ORDER = 1; }, Le32(1)},
      {"DT_FMT.DT_ORDER_SEP", 49 + 52, [](TConfigData& c) { c.DT_FMT.DT_ORDER_SEP = " | "; },
       QByteArray("\x03 | ", 4)},
      {"AUTH_Host", 107, [](TConfigData& c) { c.AUTH_Host = "10.0.0.1"; },
       QByteArray("\x08"
                  "10.0.0.1")},
      {"AUTH_Port", 123, [](TConfigData& c) { c.AUTH_Port = 2106; }, Le32(2106)},
      {"AUTH_Pass", 127, [](TConfigData& c) { c.AUTH_Pass = "pw"; }, QByteArray("\x02pw")},
      {"AUTH_RECHECK", 168, [](TConfigData& c) { c.AUTH_RECHECK = 1800; }, Le32(1800)},
      {"POP31_User", 172, [](TConfigData& c) { c.POP31_User = "u1"; }, QByteArray("\x02u1")},
      {"POP31_Pass", 301, [](TConfigData& c) { c.POP31_Pass = "p1"; }, QByteArray("\x02p1")},
      {"POP31_Host", 430, [](TConfigData& c) { c.POP31_Host = "h1"; }, QByteArray("\x02h1")},
      {"POP31_Port", 559, [](TConfigData& c) { c.POP31_Port = 110; }, Le32(110)},
      {"POP32_User", 563, [](TConfigData& c) { c.POP32_User = "u2"; }, QByteArray("\x02u2")},
      {"POP32_Pass", 692, [](TConfigData& c) { c.POP32_Pass = "p2"; }, QByteArray("\x02p2")},
      {"POP32_Host", 821, [](TConfigData& c) { c.POP32_Host = "h2"; }, QByteArray("\x02h2")},
      {"POP32_Port", 950, [](TConfigData& c) { c.POP32_Port = 995; }, Le32(995)},
      {"POP3_RECHECK", 954, [](TConfigData& c) { c.POP3_RECHECK = 30; }, Le32(30)},
      {"POP3_Max_Session_Msg", 958, [](TConfigData& c) { c.POP3_Max_Session_Msg = 50; }, Le32(50)},
      {"POP3_MessageRetention", 962, [](TConfigData& c) { c.POP3_MessageRetention = 7; }, Le32(7)},
      {"MSG_Save_Local", 966, [](TConfigData& c) { c.MSG_Save_Local = true; }, "\x01"},
      {"MSG_Save_Folder", 967, [](TConfigData& c) { c.MSG_Save_Folder = "m"; },
       QByteArray("\x01m")},
      {"SMTP_Host", 1223, [](TConfigData& c) { c.SMTP_Host = "s"; }, QByteArray("\x01s")},
      {"SMTP_Pass", 1352, [](TConfigData& c) { c.SMTP_Pass = "p"; }, QByteArray("\x01p")},
      {"SMTP_Port", 1481, [](TConfigData& c) { c.SMTP_Port = 587; }, Le32(587)},
      {"SMTP_User", 1485, [](TConfigData& c) { c.SMTP_User = "u"; }, QByteArray("\x01u")},
      {"SMTP_Reply", 1614, [](TConfigData& c) { c.SMTP_Reply = "r"; }, QByteArray("\x01r")},
      {"SMTP_Min_Msg", 1743, [](TConfigData& c) { c.SMTP_Min_Msg = 5; }, Le32(5)},
      {"SMTP_Wait", 1747, [](TConfigData& c) { c.SMTP_Wait = 20; }, Le32(20)},
      {"SMTP_Delay", 1751, [](TConfigData& c) { c.SMTP_Delay = 21; }, Le32(21)},
      {"SMTP_Max_Session_Msg", 1755, [](TConfigData& c) { c.SMTP_Max_Session_Msg = 60; }, Le32(60)},
      {"COM_IN", 1759, [](TConfigData& c) { c.COM_IN = "ttyS0"; }, QByteArray("\x05ttyS0")},
      {"COM_IN_SPEED", 1770, [](TConfigData& c) { c.COM_IN_SPEED = 7; }, Le32(7)},
      {"COM_OUT", 1774, [](TConfigData& c) { c.COM_OUT = "ttyS1"; }, QByteArray("\x05ttyS1")},
      {"COM_OUT_SPEED", 1785, [](TConfigData& c) { c.COM_OUT_SPEED = 11; }, Le32(11)},
      {"GSM_STATUS_RECHECK", 1789, [](TConfigData& c) { c.GSM_STATUS_RECHECK = 5; }, Le32(5)},
      {"GSM_SMS_RECHECK", 1793, [](TConfigData& c) { c.GSM_SMS_RECHECK = 31; }, Le32(31)},
      {"GSM_PERMIT", 1797, [](TConfigData& c) { c.GSM_PERMIT = "359"; },
       QByteArray("\x03"
                  "359")},
      {"SMS2EMAIL", 1818, [](TConfigData& c) { c.SMS2EMAIL = true; }, "\x01"},
  };
  // The struct must have no padding, so its size equals the stored record length and every offset
  // above is also a member offset.
  EXPECT_EQ(sizeof(TConfigData), 1819u);
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.Name);
    TConfigData c = Zeroed();
    fc.Set(c);
    QByteArray blob = ConfigToBlob(c);
    ASSERT_EQ(blob.size(), 1819);
    // Hex strings are compared so that a failure prints readable byte values.
    EXPECT_EQ(blob.mid(fc.Offset, fc.Bytes.size()).toHex(), fc.Bytes.toHex());
    QByteArray rest = blob;
    // Blanks out the expected field bytes; anything non-zero left over was written outside the
    // field.
    rest.replace(fc.Offset, fc.Bytes.size(), QByteArray(fc.Bytes.size(), 0));
    EXPECT_EQ(rest, QByteArray(1819, 0)) << "bytes written outside the field";
  }
}

TEST(ConfigData, DefaultRecordValues) {
  const TConfigData& d = DefaultConfigData;
  EXPECT_EQ(d.APP_lang.Get(), "en");
  EXPECT_FALSE(d.APP_AutoStart);
  EXPECT_FALSE(d.APP_MinimizeToTray);
  EXPECT_FALSE(d.APP_StartMinimized);
  EXPECT_FALSE(d.Serv_Autostart);
  EXPECT_EQ(d.FRM_MAIN.X, -1);
  EXPECT_EQ(d.FRM_MAIN.Y, -1);
  EXPECT_EQ(d.FRM_MAIN.Width, -1);
  EXPECT_EQ(d.FRM_MAIN.Height, -1);
  EXPECT_FALSE(d.FRM_MAIN.Maximized);
  EXPECT_TRUE(d.MAINT_DoClean);
  EXPECT_EQ(d.MAINT_CleanDays, 1);
  EXPECT_EQ(d.MAINT_LastClean, 0.0);
  EXPECT_TRUE(d.MAINT_ArchMsgs);
  EXPECT_EQ(d.MAINT_ArchDays, 30);
  EXPECT_EQ(d.DT_USEDEF, 0);
  // The 13 DT_FMT ints in declaration order, matched one by one against fmtWant, with the index in
  // the failure message.
  const int32_t fmt[] = {d.DT_FMT.TH,      d.DT_FMT.TM,  d.DT_FMT.TS,  d.DT_FMT.TAMPM,
                         d.DT_FMT.TSEP,    d.DT_FMT.DD,  d.DT_FMT.DM,  d.DT_FMT.DY,
                         d.DT_FMT.DSEP,    d.DT_FMT.DO1, d.DT_FMT.DO2, d.DT_FMT.DO3,
                         d.DT_FMT.DT_ORDER};
  const int32_t fmtWant[] = {2, 2, 2, 0, 1, 2, 2, 2, 1, 1, 2, 3, 1};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(fmt[i], fmtWant[i]) << "DT_FMT field " << i;
  EXPECT_EQ(d.DT_FMT.DT_ORDER_SEP.Get(), ", ");
  EXPECT_EQ(d.AUTH_Host.Get(), "127.0.0.1");
  EXPECT_EQ(d.AUTH_Port, 2106);
  EXPECT_EQ(d.AUTH_Pass.Get(), "5820739146285730196473185290649051738246");
  EXPECT_EQ(d.AUTH_RECHECK, 1800);
  for (const QString& s :
       {d.POP31_User.Get(), d.POP31_Pass.Get(), d.POP31_Host.Get(), d.POP32_User.Get(),
        d.POP32_Pass.Get(), d.POP32_Host.Get(), d.MSG_Save_Folder.Get(), d.SMTP_Host.Get(),
        d.SMTP_Pass.Get(), d.SMTP_User.Get(), d.SMTP_Reply.Get(), d.COM_IN.Get(), d.COM_OUT.Get(),
        d.GSM_PERMIT.Get()})
    EXPECT_TRUE(s.isEmpty());
  EXPECT_EQ(d.POP31_Port, 110);
  EXPECT_EQ(d.POP32_Port, 110);
  EXPECT_EQ(d.POP3_RECHECK, 30);
  EXPECT_EQ(d.POP3_Max_Session_Msg, 50);
  EXPECT_EQ(d.POP3_MessageRetention, 1);
  EXPECT_TRUE(d.MSG_Save_Local);
  EXPECT_EQ(d.SMTP_Port, 25);
  EXPECT_EQ(d.SMTP_Min_Msg, 5);
  EXPECT_EQ(d.SMTP_Wait, 20);
  EXPECT_EQ(d.SMTP_Delay, 20);
  EXPECT_EQ(d.SMTP_Max_Session_Msg, 50);
  EXPECT_EQ(d.COM_IN_SPEED, 7);
  EXPECT_EQ(d.COM_OUT_SPEED, 7);
  // Speed index 7 is the default for both ports and maps to 9600 bps through the table tested in
  // SpeedTable.
  EXPECT_EQ(ComSpeedOf(d.COM_IN_SPEED), 9600);
  EXPECT_EQ(d.GSM_STATUS_RECHECK, 5);
  EXPECT_EQ(d.GSM_SMS_RECHECK, 30);
  EXPECT_FALSE(d.SMS2EMAIL);
}

TEST(ConfigData, WrittenAndReadBackByteForByte) {
  // The default record must survive write, read and write again unchanged, both as values
  // (SameConfig) and as bytes.
  const QByteArray stored = ConfigToBlob(DefaultConfigData);
  EXPECT_EQ(stored.size(), ConfigDataSize);
  TConfigData back = ConfigFromBlob(stored);
  EXPECT_TRUE(SameConfig(back, DefaultConfigData));
  EXPECT_EQ(ConfigToBlob(back), stored);

  // Whatever follows the text of a short string survives the round trip, and
  // does not change the text that is read.
  QByteArray dirty = stored;
  for (int i = 0; i < 13; ++i) dirty[107 + 1 + 9 + i % 6] = static_cast<char>(0xA0 + i);
  // APP_lang's text starts at 1, and "en" uses 1–2, so byte 3 is unused capacity that the length
  // byte hides.
  dirty[0 + 1 + 2] = 'X';
  TConfigData c = ConfigFromBlob(dirty);
  EXPECT_EQ(c.AUTH_Host.Get(), "127.0.0.1");
  EXPECT_EQ(c.APP_lang.Get(), "en");
  // Bytes past a string's length are kept as read rather than zeroed, so the blob comes back
  // identical.
  EXPECT_EQ(ConfigToBlob(c), dirty);
}

// Each case stores text through the field's assignment and reads it back. The capacities are 5 for
// APP_lang and DT_ORDER_SEP, 15 for AUTH_Host, 20 for GSM_PERMIT, 255 for MSG_Save_Folder and 10
// for COM_IN.
TEST(ConfigData, TextLongerThanFieldIsCutToN) {
  struct Case {
    std::function<QString(TConfigData&, const QString&)> Store;
    QString Text;
    QString Want;
    QByteArray WantBytes;
  } cases[] = {
      {[](TConfigData& c, const QString& t) {
         c.APP_lang = t;
         return c.APP_lang.Get();
       },
       "english", "engli", "engli"},
      {[](TConfigData& c, const QString& t) {
         c.AUTH_Host = t;
         return c.AUTH_Host.Get();
       },
       "255.255.255.255:2106", "255.255.255.255", "255.255.255.255"},
      {[](TConfigData& c, const QString& t) {
         c.GSM_PERMIT = t;
         return c.GSM_PERMIT.Get();
       },
       "1234567890123456789012", "12345678901234567890", "12345678901234567890"},
      {[](TConfigData& c, const QString& t) {
         c.MSG_Save_Folder = t;
         return c.MSG_Save_Folder.Get();
       },
       QString(300, u'f'), QString(255, u'f'), QByteArray(255, 'f')},
      // Characters count in the code page: one byte each, unmappable ones as '?'.
      {[](TConfigData& c, const QString& t) {
         c.COM_IN = t;
         return c.COM_IN.Get();
       },
       QString::fromUtf8("€äÖ😀ß-tty-long"), QString::fromUtf8("€äÖ?ß-tty-"),
       QByteArray("\x80\xE4\xD6?\xDF-tty-")},
      {[](TConfigData& c, const QString& t) {
         c.DT_FMT.DT_ORDER_SEP = t;
         return c.DT_FMT.DT_ORDER_SEP.Get();
       },
       " -- at -- ", " -- a", " -- a"},
  };
  // The cut must already hold in memory and must also survive the stored form unchanged.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Text.toStdString());
    TConfigData c = DefaultConfigData;
    EXPECT_EQ(tc.Store(c, tc.Text), tc.Want);
    // And it stays cut after a trip through the stored form.
    TConfigData back = ConfigFromBlob(ConfigToBlob(c));
    EXPECT_TRUE(SameConfig(back, c));
  }
  // The emoji is one unmappable character and becomes a single '?', so € ä Ö ? ß - t t y - fill
  // exactly the 10 bytes.
  TConfigData c = Zeroed();
  c.COM_IN = QString::fromUtf8("€äÖ😀ß-tty-long");
  EXPECT_EQ(c.COM_IN.Bytes(), QByteArray("\x80\xE4\xD6?\xDF-tty-"));
  EXPECT_EQ(c.COM_IN.Len, 10);
}

TEST(ConfigData, DamagedLengthOrBooleanBytesReadSafely) {
  QByteArray blob = ConfigToBlob(DefaultConfigData);
  // A length byte of 200 cannot be trusted; Length() and Bytes() must clamp it to the 5-byte
  // capacity.
  blob[0] = static_cast<char>(200);  // length beyond the 5 characters of APP_lang
  blob[9] = 2;                       // Serv_Autostart neither 0 nor 1
  TConfigData c = ConfigFromBlob(blob);
  EXPECT_EQ(c.APP_lang.Length(), 5);
  EXPECT_EQ(c.APP_lang.Bytes().size(), 5);
  // Both the value and its negation are checked, so a stored 2 must behave as an ordinary true.
  EXPECT_TRUE(c.Serv_Autostart);
  EXPECT_FALSE(!c.Serv_Autostart);
}

TEST(ConfigData, ShortBlobFillsFromStartRestZero) {
  const QByteArray full = ConfigToBlob(DefaultConfigData);
  struct Case {
    int Length;
  } cases[] = {{0}, {3}, {27}, {107}, {1000}, {1818}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Length);
    TConfigData c = ConfigFromBlob(full.left(tc.Length));
    // The bytes that were present are kept verbatim, and the rest up to 1819 must be zero.
    QByteArray want = full.left(tc.Length) + QByteArray(1819 - tc.Length, 0);
    EXPECT_EQ(ConfigToBlob(c), want);
  }
  // A record cut after FRM_MAIN: the earlier fields hold, the later are zero.
  TConfigData c = ConfigFromBlob(full.left(27));
  EXPECT_EQ(c.APP_lang.Get(), "en");
  EXPECT_EQ(c.FRM_MAIN.Width, -1);
  // MAINT_DoClean sits at offset 27, just past the cut, so its default true reads back as false.
  EXPECT_FALSE(c.MAINT_DoClean);
  EXPECT_EQ(c.AUTH_Port, 0);
  EXPECT_EQ(c.AUTH_Host.Get(), "");
  // A longer blob: only the record's bytes count.
  EXPECT_EQ(ConfigToBlob(ConfigFromBlob(full + "trailing")), full);
}

// Indices 0–11 map to rates from 75 to 115200 bps, and any index outside that range, negative or
// large, gives 0.
TEST(ConfigData, SpeedTable) {
  const struct {
    int Index;
    int Bps;
  } cases[] = {{0, 75},     {1, 150},     {2, 300},  {3, 600},   {4, 1200},
               {5, 2400},   {6, 4800},    {7, 9600}, {8, 19200}, {9, 38400},
               {10, 57600}, {11, 115200}, {-1, 0},   {12, 0},    {1000, 0}};
  for (const auto& tc : cases) EXPECT_EQ(ComSpeedOf(tc.Index), tc.Bps) << tc.Index;
}

TEST(ConfigData, DefaultModemCommandListText) {
  const struct {
    const char* Command;
    const char* Comment;
  } rows[] = {
      {"V1", "set Response Format to Verbose"},
      {"E0", "Echo=OFF"},
      {"S0=0", "Number of rings before auto answer - 0=never"},
      {"+CMEE=1", "enable +CME ERROR:<err> reports, with <err> in numeric format"},
      {"+CMGF=1",
       "Set command selects the format of messages used with send, list, read and write commands "
       "- 1=text mode"},
      {"+CSDH=1", "show the values in result codes"},
      {"+CSCS=\"PCCP437\"", "sets the current character set used by the device"},
      {"+CNMI=2,0,0,0,0",
       "selects the behaviour of the device on how the receiving of new messages from the network "
       "is indicated to the DTE"},
      {"+COPS=3,0",
       "sets network operator format=0 (alphanumeric long form (max length 16 digits))"},
  };
  // Each row becomes ModemCommandLine's "command;number;comment" text, encoded as Latin-1 and
  // ended with CRLF, so nine rows give nine CRLFs.
  QByteArray want;
  for (const auto& r : rows)
    want += ModemCommandLine(QString::fromLatin1(r.Command), 0, QString::fromLatin1(r.Comment))
                .toLatin1() +
            "\r\n";
  EXPECT_EQ(DefaultGSMCommandsBlob(), want);
  EXPECT_EQ(QByteArray(DefaultGSMCommands), want);
  EXPECT_EQ(want.count("\r\n"), 9);
  EXPECT_TRUE(want.startsWith("V1;0;set Response Format to Verbose\r\nE0;0;Echo=OFF\r\n"));
  // The number is written as plain decimal between the two semicolons.
  EXPECT_EQ(ModemCommandLine("+CSQ", 1500, "signal"), "+CSQ;1500;signal");
}

}  // namespace
