/*
 * Tests the settings dialog against a real store in a temporary folder, with a fixed clock and the
 * C locale so example texts and numbers do not depend on the machine. Most tests fill the form
 * from a config record with PopulateSettings, change widgets or click buttons, then read it back
 * with CollectSettings and compare field by field through SettingFields and SettingToText. The GSM
 * command lists and mail encryption settings live in their own config rows, so tests read and
 * write those rows directly. Modal tests queue a zero-delay timer that finds the running dialog
 * and clicks OK or Cancel, because EditSettings blocks until the dialog closes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QListWidget>
#include <QLocale>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <memory>

#include "_conn/devGSM.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "settings/SettingsForm.h"
#include "store/DBConfig.h"
#include "store/DBM.h"
#include "store/DBMFB.h"
#include "support/TempDir.h"
#include "ui/MainForm.h"

namespace {

// Parses a command-list blob with the device's own parser and turns each command into a grid row,
// decoding the command bytes through Ansi so the rows compare equal to what a grid returns from
// Rows().
std::vector<TCommandRow> RowsOf(const QByteArray& blob) {
  std::vector<TCommandRow> rows;
  for (const auto& c : TDevGSM::CommandsFromBytes(blob))
    rows.push_back({Ansi::Decode(c->Data), c->Timeout, c->Comment});
  return rows;
}
const std::vector<TCommandRow>& DefaultRows() {
  // Built once, on first use; both grids must show exactly these rows after Default on the GSM
  // page and when a stored list is empty.
  static const std::vector<TCommandRow> rows = RowsOf(DefaultGSMCommandsBlob());
  return rows;
}

class SettingsFormTest : public ::testing::Test {
protected:
  SettingsFormTest()
      : FClock(EncodeDateTime(2024, 3, 2, 13, 5, 9, 0)), FScoped(FClock), FStore(FTmp.Path()) {
    // The destructor restores the system locale so later tests in the same process are not
    // affected.
    QLocale::setDefault(QLocale::c());
    FStore.OpenDB();
    FForm = NewForm();
  }
  ~SettingsFormTest() override { QLocale::setDefault(QLocale::system()); }

  // The port lister always returns the same two names, so the port boxes hold "N/A" plus these
  // two, which PortBoxes counts as 3 items, whatever serial ports the machine has.
  std::unique_ptr<TSettingsForm> NewForm() {
    auto f = std::make_unique<TSettingsForm>(FStore);
    f->SetPortLister([] { return QStringList{"ttyS0", "ttyUSB0"}; });
    return f;
  }
  // Reads the config row of the given role straight from the store, bypassing the form, to check
  // what has actually been written.
  QByteArray Stored(int role) {
    TDBConfig c(role);
    FStore.ReadConfig(&c);
    return c.VBlob;
  }
  void Store(int role, const QByteArray& blob) {
    TDBConfig c(role);
    c.VBlob = blob;
    FStore.WriteConfig(&c);
  }

  // Members are built in declaration order, so the folder exists before the store is opened in it
  // and the clock exists before it is made current.
  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  TDBMFB FStore;
  std::unique_ptr<TSettingsForm> FForm;
};

// A valid value other than the default for every field the dialog edits.
TConfigData EditedRecord() {
  // Each field shown on a page gets a value other than its default: bools flip, ints go to Max, or
  // to Min when the default already is Max, and text fields are filled to MaxLength. n counts the
  // shown fields so that texts differ between fields; with MaxLength 4 and n 3, a plain field gets
  // 'd', U+00E9, 'f', 'g' and a digits-only field gets "3456".
  TConfigData c = DefaultConfigData;
  int n = 0;
  for (const TSettingField& f : SettingFields()) {
    // Fields without a page are not on the dialog, so the loop leaves them at their defaults.
    if (f.Page == TSettingsPage::spNone) continue;
    ++n;
    switch (f.Kind) {
      case TSettingKind::skBool:
        SetBoolSetting(c, f, !GetBoolSetting(c, f));
        break;
      case TSettingKind::skInt:
        SetIntSetting(c, f, GetIntSetting(c, f) == f.Max ? f.Min : f.Max);
        break;
      case TSettingKind::skText: {
        QString s;
        // Full length, with a character of the upper half of the code page.
        for (int i = 0; i < f.MaxLength; ++i)
          s += f.DigitsOnly ? QChar('0' + (i + n) % 10)
                            : (i == 1 ? QChar(0xE9) : QChar('a' + (i + n) % 26));
        SetTextSetting(c, f, s);
        break;
      }
      // Date and time fields keep their default values in this record.
      case TSettingKind::skDateTime:
        break;
    }
  }
  // A port offered by the machine and one no longer offered (kept as typed).
  c.COM_IN.Set("ttyUSB0");
  // This name is not returned by the port lister, so the box can hold it only as typed text.
  c.COM_OUT.Set("ttyGone9");
  // The window frame and last-clean value are set by hand, and RoundTripKeepsEveryField copies
  // them into its second record before comparing.
  c.FRM_MAIN = {10, 20, 640, 480, TByteBool{1}};
  c.MAINT_LastClean = 45000.25;
  return c;
}

// Populating and then collecting into the same record must leave every field's text as it was,
// including the 0xE9 character and the port that is not in the list.
TEST_F(SettingsFormTest, RoundTripKeepsEveryField) {
  const TConfigData edited = EditedRecord();
  TConfigData first = edited;
  FForm->PopulateSettings(&first);
  FForm->CollectSettings(&first);
  for (const TSettingField& f : SettingFields())
    EXPECT_EQ(SettingToText(first, f), SettingToText(edited, f)) << f.Name;
  EXPECT_EQ(FForm->cbCOMout->currentIndex(), -1);  // typed, not in the list

  // And again through a new window: nothing drifts.
  auto again = NewForm();
  // The second record starts zeroed and receives only the two values the dialog does not edit, so
  // SameConfig passes only if the dialog rebuilds every other field by itself.
  TConfigData second{};
  second.FRM_MAIN = edited.FRM_MAIN;
  second.MAINT_LastClean = edited.MAINT_LastClean;
  again->PopulateSettings(&first);
  again->CollectSettings(&second);
  EXPECT_TRUE(SameConfig(first, second));
  // The language comes out as "en" even though the record it was collected into started zeroed.
  EXPECT_EQ(second.APP_lang.Get(), "en");
}

// The port field keeps its first 10 characters, and a character with no code in the code page is
// stored as '?'.
TEST_F(SettingsFormTest, CollectCutsAndSubstitutes) {
  TConfigData c = DefaultConfigData;
  FForm->PopulateSettings(&c);
  FForm->cbCOMIn->setEditText("ttyVeryLongPortName");
  FForm->edSMTPuser->setText(QString("ops") + QChar(0x4E2D));  // no code in the page
  FForm->CollectSettings(&c);
  EXPECT_EQ(c.COM_IN.Get(), "ttyVeryLon");
  EXPECT_EQ(c.SMTP_User.Get(), "ops?");
}

// Keeping only the first 120 bytes leaves every later field zero. Each box clamps the stored value
// to its own limits, so Collect writes the clamped value back, for example 1800 for a recheck
// interval stored as zero.
TEST_F(SettingsFormTest, OutOfRangeStoredNumbersShowAsTheNearestLimit) {
  // A short stored blob leaves zeros; the boxes cannot hold values outside
  // their limits, so OK stores the nearest valid one.
  TConfigData c = ConfigFromBlob(ConfigToBlob(DefaultConfigData).left(120));
  FForm->PopulateSettings(&c);
  EXPECT_EQ(FForm->edAuthPort->value(), 1024);
  EXPECT_EQ(FForm->edPOP3Retention->value(), 0);
  EXPECT_EQ(FForm->cbSpeedIn->currentIndex(), 0);
  FForm->CollectSettings(&c);
  EXPECT_EQ(c.AUTH_RECHECK, 1800);
}

// Both lists are stored with one row each, and fields on the GSM page and on other pages are
// edited before Default is pressed on the GSM page.
TEST_F(SettingsFormTest, DefaultOnGsmGivesDefaultListsAndKeepsPorts) {
  Store(cfgGSMInCommands, "AT1;5;one\r\n");
  Store(cfgGSMOutCommands, "AT2;6;two\r\n");
  TConfigData c = DefaultConfigData;
  c.COM_IN.Set("ttyS0");
  c.COM_OUT.Set("ttyGone9");
  c.GSM_STATUS_RECHECK = 60;
  c.SMTP_Port = 2525;
  const TConfigData before = c;
  FForm->PopulateSettings(&c);
  ASSERT_EQ(FForm->ngGSMIn->rowCount(), 1);
  FForm->edGSMpermit->setText("49");
  FForm->cbSpeedOut->setCurrentIndex(11);
  FForm->SetPage(static_cast<int>(TSettingsPage::spGSM));
  FForm->btnD->click();

  // Default replaces both grids with the nine default commands, even though the stored lists held
  // other rows.
  EXPECT_EQ(FForm->ngGSMIn->Rows(), DefaultRows());
  EXPECT_EQ(FForm->ngGSMout->Rows(), DefaultRows());
  EXPECT_EQ(DefaultRows().size(), 9u);
  // Unlike the record fields, the lists are written to the store at once when Default is pressed.
  EXPECT_EQ(Stored(cfgGSMInCommands), DefaultGSMCommandsBlob());
  EXPECT_EQ(Stored(cfgGSMOutCommands), DefaultGSMCommandsBlob());
  // The ports are kept while the rest of the GSM page goes back to its defaults, for example speed
  // index 7 and an empty permit field.
  EXPECT_EQ(FForm->cbCOMIn->currentText(), "ttyS0");
  EXPECT_EQ(FForm->cbCOMout->currentText(), "ttyGone9");
  EXPECT_EQ(FForm->edGSMStatusrefresh->value(), 5);
  EXPECT_EQ(FForm->edGSMpermit->text(), "");
  EXPECT_EQ(FForm->cbSpeedOut->currentIndex(), 7);
  EXPECT_EQ(FForm->edSMTPport->value(), 2525);  // another page
  EXPECT_EQ(FForm->Fpc->currentIndex(), static_cast<int>(TSettingsPage::spGSM));
  // Populate and Default only change widgets; the caller's record changes only through
  // CollectSettings.
  EXPECT_TRUE(SameConfig(c, before));  // the caller's record waits for OK
}

// Default on the Auth Server page resets host, port, password and cycle, but edits on the SMTP and
// General pages stay as typed.
TEST_F(SettingsFormTest, DefaultOnAuthServerLeavesOtherPagesAsEdited) {
  TConfigData c = DefaultConfigData;
  c.AUTH_Host.Set("10.0.0.9");
  c.AUTH_Port = 4000;
  c.AUTH_Pass.Set("secret");
  c.AUTH_RECHECK = 3600;
  FForm->PopulateSettings(&c);
  FForm->edAuthPort->setValue(5000);
  FForm->edSMTPhost->setText("mail.example");
  FForm->edCleanDays->setValue(7);
  FForm->SetPage(static_cast<int>(TSettingsPage::spAuthServer));
  FForm->btnD->click();
  EXPECT_EQ(FForm->edAuthAddress->text(), "127.0.0.1");
  EXPECT_EQ(FForm->edAuthPort->value(), 2106);
  EXPECT_EQ(FForm->edAuthPassword->text(), "5820739146285730196473185290649051738246");
  EXPECT_EQ(FForm->edAuthCycle->value(), 1800);
  EXPECT_EQ(FForm->edSMTPhost->text(), "mail.example");
  EXPECT_EQ(FForm->edCleanDays->value(), 7);
}

// For each page in turn, on a fresh form filled with EditedRecord: a field goes back to its
// default only if it is on that page and does not have KeepOnDefault; every other field must still
// hold its edited value.
TEST_F(SettingsFormTest, DefaultResetsOnlyTheFieldsOfItsPage) {
  for (int page = 0; page <= static_cast<int>(TSettingsPage::spDateTime); ++page) {
    TConfigData c = EditedRecord();
    auto form = NewForm();
    form->PopulateSettings(&c);
    form->SetPage(page);
    form->btnD->click();
    TConfigData after = c;
    form->CollectSettings(&after);
    for (const TSettingField& f : SettingFields()) {
      const bool reset = static_cast<int>(f.Page) == page && !f.KeepOnDefault;
      EXPECT_EQ(SettingToText(after, f), SettingToText(reset ? DefaultConfigData : c, f))
          << "page " << page << " " << f.Name;
    }
  }
}

// The loop runs once without Default and once with it. Cancel never changes the caller's record,
// but Default on any page, here General, writes the grids' current rows, including the appended
// +CSQ row, and Cancel does not undo that.
TEST_F(SettingsFormTest, CancelKeepsStoredListsUnlessDefaultRan) {
  for (bool pressDefault : {false, true}) {
    Store(cfgGSMInCommands, "AT1;5;one\r\nAT2;0;two\r\n");
    TConfigData c = DefaultConfigData;
    const TConfigData before = c;
    // The timer fires inside the modal loop of EditSettings, when the dialog is the active modal
    // widget; an ASSERT here only leaves the lambda.
    QTimer::singleShot(0, [&] {
      auto* form = dynamic_cast<TSettingsForm*>(QApplication::activeModalWidget());
      ASSERT_NE(form, nullptr);
      form->ngGSMIn->AppendRow({"+CSQ", 100, "signal"});
      form->edSMTPport->setValue(2525);
      if (pressDefault) {
        form->SetPage(static_cast<int>(TSettingsPage::spGeneral));
        form->btnD->click();
      }
      form->btnC->click();
    });
    EXPECT_FALSE(EditSettings(nullptr, FStore, c));
    EXPECT_TRUE(SameConfig(c, before));
    const QByteArray expected = pressDefault
                                    ? QByteArray("AT1;5;one\r\nAT2;0;two\r\n+CSQ;100;signal\r\n")
                                    : QByteArray("AT1;5;one\r\nAT2;0;two\r\n");
    EXPECT_EQ(Stored(cfgGSMInCommands), expected) << pressDefault;
  }
}

// OK copies the edited SMTP port into the record and writes both grids. The In grid showed the
// default list because nothing was stored, so the default blob is written.
TEST_F(SettingsFormTest, OkWritesRecordAndLists) {
  TConfigData c = DefaultConfigData;
  QTimer::singleShot(0, [&] {
    auto* form = dynamic_cast<TSettingsForm*>(QApplication::activeModalWidget());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->Fpc->currentIndex(), 0);
    form->edSMTPport->setValue(2525);
    form->ngGSMout->setRowCount(0);
    form->btnO->click();
  });
  EXPECT_TRUE(EditSettings(nullptr, FStore, c));
  EXPECT_EQ(c.SMTP_Port, 2525);
  EXPECT_EQ(Stored(cfgGSMInCommands), DefaultGSMCommandsBlob());
  // An empty grid stores an empty list; the next opening shows the default one.
  EXPECT_TRUE(Stored(cfgGSMOutCommands).isEmpty());
  auto next = NewForm();
  next->PopulateSettings(&c);
  EXPECT_EQ(next->ngGSMout->Rows(), DefaultRows());
}

// Mail encryption is kept as KEY=value lines in the cfgMailTls row, not in the record. A missing
// key shows as index 0 with verification on; in the combo boxes index 1 is starttls and index 2 is
// implicit.
TEST_F(SettingsFormTest, MailEncryptionIsShownAndStoredInItsOwnRow) {
  Store(cfgMailTls,
        "POP32_TLS=implicit\r\nPOP32_TLS_VERIFY=0\r\nSMTP_TLS=starttls\r\n"
        "TLS_CA_FILE=/etc/ca.pem\r\n");
  TConfigData c = DefaultConfigData;
  FForm->PopulateSettings(&c);
  EXPECT_EQ(FForm->cbPop31Tls->currentIndex(), 0);
  EXPECT_TRUE(FForm->cbPop31TlsVerify->isChecked());
  EXPECT_EQ(FForm->cbPop32Tls->currentIndex(), 2);
  EXPECT_FALSE(FForm->cbPop32TlsVerify->isChecked());
  EXPECT_EQ(FForm->cbSMTPTls->currentText(), "STARTTLS");
  EXPECT_EQ(FForm->edSMTPTlsCaFile->text(), "/etc/ca.pem");  // one value on both pages

  // Default on the SMTP page: only its encryption goes back, and nothing is
  // stored before OK.
  FForm->cbPop31Tls->setCurrentIndex(1);
  FForm->SetPage(static_cast<int>(TSettingsPage::spSMTPServer));
  FForm->btnD->click();
  EXPECT_EQ(FForm->cbSMTPTls->currentIndex(), 0);
  EXPECT_EQ(FForm->cbPop31Tls->currentIndex(), 1);
  EXPECT_EQ(FForm->cbPop32Tls->currentIndex(), 2);
  // The stored row is still the one written before Populate, so Default has not written it.
  EXPECT_TRUE(Stored(cfgMailTls).startsWith("POP32_TLS=implicit"));

  // One CA file value serves both pages, so setting it on the POP3 page changes the TLS_CA_FILE
  // line that gets written.
  FForm->edPop3TlsCaFile->setText("/srv/ca.pem");
  const QByteArray record = ConfigToBlob(c);
  FForm->CollectSettings(&c);
  // Collect rewrites the whole TLS row in a fixed key order, with both verify flags, and leaves
  // the record's own bytes unchanged.
  EXPECT_EQ(ConfigToBlob(c), record);
  EXPECT_EQ(
      Stored(cfgMailTls),
      "POP31_TLS=starttls\r\nPOP31_TLS_VERIFY=1\r\nPOP32_TLS=implicit\r\nPOP32_TLS_VERIFY=0\r\n"
      "SMTP_TLS=none\r\nSMTP_TLS_VERIFY=1\r\nTLS_CA_FILE=/srv/ca.pem\r\n");
}

// The subclass collects error texts instead of showing them. With the store closed, the list write
// during Default fails, exactly one error is reported, and no field on the page has been reset
// yet.
TEST_F(SettingsFormTest, AStoreFailureOnDefaultIsReported) {
  struct TRecordingForm : TSettingsForm {
    using TSettingsForm::TSettingsForm;
    void ReportError(const QString& text) override { Errors << text; }
    QStringList Errors;
  } form(FStore);
  form.SetPortLister([] { return QStringList(); });
  TConfigData c = DefaultConfigData;
  form.PopulateSettings(&c);
  form.edAuthPort->setValue(4000);
  FStore.CloseDB();  // the lists cannot be written now
  form.SetPage(static_cast<int>(TSettingsPage::spAuthServer));
  form.btnD->click();
  ASSERT_EQ(form.Errors.size(), 1);
  EXPECT_TRUE(form.Errors[0].contains("not open")) << form.Errors[0].toStdString();
  EXPECT_EQ(form.edAuthPort->value(), 4000);  // nothing was half reset
}

// With the fixed clock, a custom format shows time as hh:mm:ss, date as dd-mm-yyyy and the
// combination time first, joined by ", ". Changing the order and separator updates the combined
// example at once.
TEST_F(SettingsFormTest, DateTimeExamplesAndGreying) {
  TConfigData c = DefaultConfigData;
  FForm->PopulateSettings(&c);
  EXPECT_EQ(FForm->edTimeEx->text(), "13:05:09");
  EXPECT_EQ(FForm->edDateEx->text(), "02-03-2024");
  EXPECT_EQ(FForm->edDateTimeEx->text(), "13:05:09, 02-03-2024");
  EXPECT_TRUE(FForm->cbTH->isEnabled());

  FForm->rbOrderDT->setChecked(true);
  FForm->edDTSep->setText(" @ ");
  EXPECT_EQ(FForm->edDateTimeEx->text(), "02-03-2024 @ 13:05:09");

  // System mode greys the custom format controls but keeps the time group and separator usable,
  // and the examples then come from FormatDT with the record's format at the current time.
  FForm->rbDTSystem->setChecked(true);
  for (QWidget* w :
       std::initializer_list<QWidget*>{FForm->cbTH, FForm->cbTSEP, FForm->cbDD, FForm->cbDO3})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(FForm->gbTime->isEnabled());
  EXPECT_TRUE(FForm->edDTSep->isEnabled());
  const TDateTime now = Now();
  const TCustomDateTimeFormat f = c.DT_FMT;
  EXPECT_FALSE(FForm->edTimeEx->text().isEmpty());
  EXPECT_EQ(FForm->edTimeEx->text(), FormatDT(true, f, false, now, true, false));
  EXPECT_EQ(FForm->edDateEx->text(), FormatDT(true, f, true, now, false, false));

  FForm->rbDTCustom->setChecked(true);
  EXPECT_TRUE(FForm->cbTH->isEnabled());
  EXPECT_TRUE(FForm->cbDO3->isEnabled());

  // A stored "system" setting opens greyed.
  c.DT_USEDEF = 1;
  auto other = NewForm();
  other->PopulateSettings(&c);
  EXPECT_FALSE(other->cbTM->isEnabled());
  EXPECT_TRUE(other->rbDTSystem->isChecked());
}

// Each case clicks one cell and checks the command order after it. Up on the first row and Down on
// the last row do nothing, a click in the command column is not a button, and Delete removes the
// row, giving "AC".
TEST_F(SettingsFormTest, GridButtons) {
  Store(cfgGSMInCommands, "A;0;a\r\nB;1;b\r\nC;2;c\r\n");
  TConfigData c = DefaultConfigData;
  FForm->PopulateSettings(&c);
  TCommandGrid* g = FForm->ngGSMIn;
  auto order = [&] {
    QString s;
    for (const TCommandRow& r : g->Rows()) s += r.Command;
    return s;
  };
  struct Case {
    int row, column;
    const char* after;
  } cases[] = {
      {0, TCommandGrid::colUp, "ABC"},      {2, TCommandGrid::colDown, "ABC"},
      {1, TCommandGrid::colUp, "BAC"},      {0, TCommandGrid::colDown, "ABC"},
      {1, TCommandGrid::colCommand, "ABC"}, {1, TCommandGrid::colDelete, "AC"},
  };
  for (const Case& k : cases) {
    emit g->cellClicked(k.row, k.column);
    EXPECT_EQ(order(), k.after) << k.row << "/" << k.column;
  }
  // After the delete, the row numbers are rewritten so C is numbered 2.
  EXPECT_EQ(g->item(1, TCommandGrid::colNo)->text(), "2");  // numbers close up
  g->selectRow(0);
  emit g->cellClicked(0, TCommandGrid::colDown);
  EXPECT_EQ(g->currentRow(), 1);  // the moved row stays selected
  EXPECT_EQ(g->item(0, TCommandGrid::colNo)->text(), "1");
  EXPECT_EQ(g->item(1, TCommandGrid::colNo)->text(), "2");

  // Add appends an empty row with a timeout of 0, and Clear empties only the In grid; the Out grid
  // still shows its nine default rows.
  FForm->btnAddCmdIn->click();
  ASSERT_EQ(g->rowCount(), 3);
  EXPECT_EQ(g->Rows().back(), (TCommandRow{"", 0, ""}));
  EXPECT_EQ(g->item(2, TCommandGrid::colTimeout)->data(Qt::DisplayRole).toInt(), 0);
  FForm->btnClearCmdIn->click();
  EXPECT_EQ(g->rowCount(), 0);
  EXPECT_EQ(FForm->ngGSMout->rowCount(), 9);  // the other grid is its own
}

// The current row moves to the row under the drop point: A dropped on C's centre goes last, is
// renumbered 3 and stays current. A drop below every row moves the current row, B, to the end.
TEST_F(SettingsFormTest, DraggingARowMovesIt) {
  Store(cfgGSMOutCommands, "A;0;a\r\nB;1;b\r\nC;2;c\r\n");
  TConfigData c = DefaultConfigData;
  FForm->PopulateSettings(&c);
  FForm->show();
  TCommandGrid* g = FForm->ngGSMout;
  auto order = [&] {
    QString s;
    for (const TCommandRow& r : g->Rows()) s += r.Command;
    return s;
  };
  auto centre = [&](int row) {
    return g->visualItemRect(g->item(row, TCommandGrid::colCommand)).center();
  };
  g->setCurrentCell(0, TCommandGrid::colCommand);
  g->DropRowAt(centre(2));
  EXPECT_EQ(order(), "BCA");
  EXPECT_EQ(g->Rows()[2], (TCommandRow{"A", 0, "a"}));
  EXPECT_EQ(g->item(2, TCommandGrid::colNo)->text(), "3");
  EXPECT_EQ(g->currentRow(), 2);
  // Below the last row: to the end.
  g->setCurrentCell(0, TCommandGrid::colNo);
  g->DropRowAt(QPoint(5, g->viewport()->height() - 2));
  EXPECT_EQ(order(), "CAB");
}

// Seven columns: four data columns and three button columns with tags 1000 to 1002, a fixed header
// order, and whole-row selection. The timeout delegate shows values with " ms".
TEST_F(SettingsFormTest, GridColumns) {
  const TCommandGrid* g = FForm->ngGSMIn;
  const struct {
    const char* caption;
    int width, tag;
  } expected[] = {{"No", 25, 0},  {"Command", 70, 0}, {"Timeout", 50, 0}, {"Comments", 128, 0},
                  {"", 20, 1000}, {"", 20, 1001},     {"", 20, 1002}};
  ASSERT_EQ(g->columnCount(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(g->horizontalHeaderItem(i)->text(), expected[i].caption) << i;
    EXPECT_EQ(g->columnWidth(i), expected[i].width) << i;
    EXPECT_EQ(g->ColumnTag(i), expected[i].tag) << i;
  }
  EXPECT_FALSE(g->horizontalHeader()->sectionsMovable());
  EXPECT_EQ(g->selectionBehavior(), QAbstractItemView::SelectRows);
  TConfigData c = DefaultConfigData;
  FForm->PopulateSettings(&c);
  const QModelIndex t = g->model()->index(0, TCommandGrid::colTimeout);
  EXPECT_EQ(static_cast<QStyledItemDelegate*>(g->itemDelegateForColumn(TCommandGrid::colTimeout))
                ->displayText(t.data(), QLocale()),
            "0 ms");
  EXPECT_FALSE(g->item(0, TCommandGrid::colUp)->icon().isNull());
  // A ';' or a line break would split the stored line: the editors refuse them.
  for (int column : {TCommandGrid::colCommand, TCommandGrid::colComments}) {
    const QModelIndex i = g->model()->index(0, column);
    std::unique_ptr<QWidget> editor(
        g->itemDelegateForColumn(column)->createEditor(g->viewport(), QStyleOptionViewItem(), i));
    auto* edit = qobject_cast<QLineEdit*>(editor.get());
    ASSERT_NE(edit, nullptr) << column;
    for (const char* text : {"E0;V1", "a\nb"}) {
      QString t = text;
      int pos = 0;
      EXPECT_EQ(edit->validator()->validate(t, pos), QValidator::Invalid) << column << text;
    }
  }
}

// Each port box lists "N/A" and then the lister's ports, so a stored port that is offered is
// selected at index 2, and a port that is not offered is kept as edit text.
TEST_F(SettingsFormTest, PortBoxes) {
  TConfigData c = DefaultConfigData;
  c.COM_IN.Set("ttyUSB0");
  c.COM_OUT.Set("ttyGone9");
  FForm->PopulateSettings(&c);
  for (QComboBox* box : {FForm->cbCOMIn, FForm->cbCOMout}) {
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemText(0), "N/A");
    EXPECT_EQ(box->itemText(2), "ttyUSB0");
    EXPECT_TRUE(box->isEditable());
  }
  EXPECT_EQ(FForm->cbCOMIn->currentIndex(), 2);
  EXPECT_EQ(FForm->cbCOMout->currentText(), "ttyGone9");
  EXPECT_EQ(FForm->cbSpeedIn->itemText(7), "9600 bps");
  EXPECT_EQ(FForm->cbSpeedIn->count(), 12);
}

// Every password field starts masked and has a child tool button named after it plus "Reveal" that
// toggles between masked and plain text.
TEST_F(SettingsFormTest, PasswordsMaskedWithRevealControl) {
  for (QLineEdit* e :
       {FForm->edAuthPassword, FForm->edpop31password, FForm->edpop32password, FForm->edSMTPpass}) {
    EXPECT_EQ(e->echoMode(), QLineEdit::Password) << e->objectName().toStdString();
    auto* reveal = FForm->findChild<QToolButton*>(e->objectName() + "Reveal");
    ASSERT_NE(reveal, nullptr) << e->objectName().toStdString();
    reveal->click();
    EXPECT_EQ(e->echoMode(), QLineEdit::Normal);
    reveal->click();
    EXPECT_EQ(e->echoMode(), QLineEdit::Password);
  }
  EXPECT_EQ(FForm->edAuthPassword->maxLength(), 40);
  EXPECT_EQ(FForm->edGSMpermit->maxLength(), 20);
  // Digits only in the number prefix.
  for (const char* text : {"12a3", "+49", "123456789012345678901"}) {
    QString t = text;
    int pos = 0;
    EXPECT_EQ(FForm->edGSMpermit->validator()->validate(t, pos), QValidator::Invalid) << text;
  }
  QString digits = "4917";
  int pos = 0;
  EXPECT_EQ(FForm->edGSMpermit->validator()->validate(digits, pos), QValidator::Acceptable);
}

// Checks the window title and font, the six page names and the two GSM tabs, and the disabled
// language box.
TEST_F(SettingsFormTest, Frame) {
  EXPECT_EQ(FForm->windowTitle(), "Settings");
  EXPECT_EQ(FForm->font().family(), "Tahoma");
  EXPECT_EQ(FForm->font().pointSize(), 8);
  const QStringList pages{"General",     "Auth Server", "POP3 Servers",
                          "SMTP Server", "GSM",         "Date / Time"};
  ASSERT_EQ(FForm->Flb->count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(FForm->Flb->item(i)->text(), pages[i]);
  EXPECT_EQ(FForm->pcGSM->tabText(0), "GSM In");
  EXPECT_EQ(FForm->pcGSM->tabText(1), "GSM Out");
  EXPECT_FALSE(FForm->cbLanguages->isEnabled());

  FForm->show();
  // OK, Default, Cancel from left to right, with their widths.
  EXPECT_LT(FForm->btnO->x(), FForm->btnD->x());
  EXPECT_LT(FForm->btnD->x(), FForm->btnC->x());
  EXPECT_EQ(FForm->btnO->size(), QSize(75, 25));
  EXPECT_EQ(FForm->btnD->size(), QSize(85, 25));
  EXPECT_EQ(FForm->btnC->size(), QSize(75, 25));
  // OK, Default and Cancel sit in that order with fixed sizes and a 3-pixel right margin;
  // AddButton puts a new button at or left of OK and appends it to FButtons.
  EXPECT_EQ(FForm->panelBtn->width() - (FForm->btnC->x() + FForm->btnC->width()), 3);
  QPushButton* extra = FForm->AddButton("Extra", 60);
  EXPECT_LT(extra->x() + 0, FForm->btnO->x() + 1);
  EXPECT_EQ(FForm->FButtons.back(), extra);

  // The list drives the pages and follows them.
  FForm->Flb->setCurrentRow(3);
  EXPECT_EQ(FForm->Fpc->currentIndex(), 3);
  FForm->SetPage(5);
  EXPECT_EQ(FForm->Flb->currentRow(), 5);
  FForm->HidePage(2);
  ASSERT_EQ(FForm->Flb->count(), 5);
  EXPECT_EQ(FForm->Flb->item(2)->text(), "SMTP Server");
  EXPECT_EQ(FForm->Flb->currentItem()->text(), "Date / Time");
}

// The main window's Settings command runs the dialog and then applies and
// stores the record.
TEST(SettingsCommand, OkAppliesAndStoresTheRecord) {
  // The message hook and auto-start handler do nothing, so the test neither shows a box nor starts
  // anything. The settings action opens the dialog on the server's own store, and after OK the
  // change must be in the running config and in the stored settings blob.
  TTempDir tmp;
  TManualClock clock(EncodeDateTime(2024, 3, 2, 13, 5, 9, 0));
  TScopedClock scoped(clock);
  TMainForm form(tmp.Path());
  form.Server().SetAutoStartHandler([](const QString&, bool) {});
  form.SetMessageHook([](const QString&, TMsgDlgType) {});
  form.Init();
  form.PostInit();
  form.SetSettingsEditor(
      [&form](TConfigData& config) { return EditSettings(&form, *form.Server().DBM(), config); });
  QTimer::singleShot(0, [] {
    auto* dlg = dynamic_cast<TSettingsForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    dlg->edPop31User->setText("alarms");
    dlg->btnO->click();
  });
  form.ActionsForm->_ac_Settings->trigger();
  EXPECT_EQ(form.Server().AppConfig.POP31_User.Get(), "alarms");
  TDBConfig stored(cfgSettings);
  form.Server().DBM()->ReadConfig(&stored);
  EXPECT_EQ(ConfigFromBlob(stored.VBlob).POP31_User.Get(), "alarms");
  form.CleanUp();
}

}  // namespace
