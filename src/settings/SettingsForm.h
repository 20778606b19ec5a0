#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <functional>
#include <vector>

#include "settings/CustomSettingsForm.h"
#include "settings/record/MailTls.h"
#include "settings/record/SettingsFields.h"

class ICustomDataBaseModule;
class TImageList;

// A modem initialisation list as a grid: row number, command, time-out,
// comment and three picture columns (move up, move down, delete). Rows may
// be dragged to a new place.
class TCommandGrid : public QTableWidget {
public:
  enum TColumn { colNo, colCommand, colTimeout, colComments, colUp, colDown, colDelete };
  // The tags of the three picture columns.
  static constexpr int TagUp = 1000;
  static constexpr int TagDown = 1001;
  static constexpr int TagDelete = 1002;

  TCommandGrid(const TImageList& editButtons, QWidget* parent = nullptr);

  void SetRows(const std::vector<TCommandRow>& rows);
  std::vector<TCommandRow> Rows() const;
  // Appends a row with an empty command, time-out 0 and an empty comment.
  void AppendRow(const TCommandRow& row = {});
  // Removes a row; the rows after it move up a number.
  void DeleteRow(int row);
  // Moves a row to another place and selects it; out-of-range does nothing.
  void MoveRow(int from, int to);
  // The end of a drag within the grid: the current row goes to the row under
  // pos (below the last row: to the end).
  void DropRowAt(const QPoint& pos);
  // The tag of a column (0 for the columns without one).
  int ColumnTag(int column) const;

protected:
  void dropEvent(QDropEvent* event) override;

private:
  void Renumber();
  void SetPictures(int row);

  const TImageList& FEditButtons;
};

// The Settings window: every setting of the record on six pages, and the two
// modem command lists, which it reads from and writes to the store itself.
class TSettingsForm : public TCustomSettingsForm {
public:
  TSettingsForm(ICustomDataBaseModule& store, QWidget* parent = nullptr);

  void PopulateSettings(TConfigData* AConfig) override;
  void CollectSettings(TConfigData* AConfig) override;
  void DefaultSettings(int APageIndex) override;

  // The serial ports the port boxes offer after "N/A" (tests replace the
  // machine's list).
  void SetPortLister(std::function<QStringList()> lister) { FPortLister = std::move(lister); }
  // The change handler of every date/time control.
  void DateTimeClick(QObject* Sender);

  QString LastStartDir;

  // --- General
  QComboBox* cbLanguages;
  QCheckBox* cbSoftAutoStart;
  QCheckBox* cbMinimizeToTray;
  QCheckBox* cbStartMinimized;
  QCheckBox* cbAutoStart;
  QCheckBox* cbClean;
  QSpinBox* edCleanDays;
  QCheckBox* cbArchLogs;
  QSpinBox* edArchDays;
  QCheckBox* cbSaveMessages;
  QLineEdit* edSaveMessages;
  // --- Auth Server
  QLineEdit* edAuthAddress;
  QSpinBox* edAuthPort;
  QLineEdit* edAuthPassword;
  QSpinBox* edAuthCycle;
  // --- POP3 Servers
  QLineEdit* edPop31User;
  QLineEdit* edpop31password;
  QLineEdit* edpop31Server;
  QSpinBox* edpop31port;
  QLineEdit* edpop32user;
  QLineEdit* edpop32password;
  QLineEdit* edpop32server;
  QSpinBox* edpop32port;
  QSpinBox* edEmailCycle;
  QSpinBox* edPOP3SessionMessages;
  QSpinBox* edPOP3Retention;
  // Encryption of each mailbox: mode (index = TMailTlsMode) and the check of
  // the certificate; the trusted certificates (shared by all mail links).
  QComboBox* cbPop31Tls;
  QCheckBox* cbPop31TlsVerify;
  QComboBox* cbPop32Tls;
  QCheckBox* cbPop32TlsVerify;
  QLineEdit* edPop3TlsCaFile;
  // --- SMTP Server
  QLineEdit* edSMTPhost;
  QLineEdit* edSMTPpass;
  QSpinBox* edSMTPport;
  QLineEdit* edSMTPuser;
  QLineEdit* edSMTPReply;
  QSpinBox* edSMTPPending;
  QSpinBox* edSMTPWait;
  QSpinBox* edSMTPDelay;
  QSpinBox* edSMTPSessionMessages;
  QComboBox* cbSMTPTls;
  QCheckBox* cbSMTPTlsVerify;
  QLineEdit* edSMTPTlsCaFile;  // the same value as edPop3TlsCaFile
  // --- GSM
  QTabWidget* pcGSM;
  QComboBox* cbCOMIn;
  QPushButton* btnRefreshIn;
  QComboBox* cbSpeedIn;
  TCommandGrid* ngGSMIn;
  QPushButton* btnAddCmdIn;
  QPushButton* btnClearCmdIn;
  QComboBox* cbCOMout;
  QPushButton* btnRefreshOut;
  QComboBox* cbSpeedOut;
  TCommandGrid* ngGSMout;
  QPushButton* btnAddCmdOut;
  QPushButton* btnClearCmdOut;
  QSpinBox* edGSMStatusrefresh;
  QSpinBox* edSMScycle;
  QLineEdit* edGSMpermit;
  QCheckBox* cbSMS2Email;
  // --- Date / Time
  QRadioButton* rbDTSystem;
  QRadioButton* rbDTCustom;
  QGroupBox* gbTime;
  QComboBox* cbTH;
  QComboBox* cbTM;
  QComboBox* cbTS;
  QComboBox* cbTAMPM;
  QComboBox* cbTSEP;
  QGroupBox* gbDate;
  QComboBox* cbDD;
  QComboBox* cbDM;
  QComboBox* cbDY;
  QComboBox* cbDSEP;
  QComboBox* cbDO1;
  QComboBox* cbDO2;
  QComboBox* cbDO3;
  QGroupBox* gbOrder;
  QRadioButton* rbOrderDT;
  QRadioButton* rbOrderTD;
  QLineEdit* edDTSep;
  QGroupBox* gbExamples;
  QLineEdit* edTimeEx;
  QLineEdit* edDateEx;
  QLineEdit* edDateTimeEx;

private:
  // How a control edits its field.
  enum class TBindKind { Check, Spin, Edit, Index, PortText };
  struct TBinding {
    const TSettingField* Field;
    TBindKind Kind;
    QWidget* Control;
  };

  QWidget* BuildGeneral();
  QWidget* BuildAuth();
  QWidget* BuildPOP3();
  QWidget* BuildSMTP();
  QWidget* BuildGSM();
  QWidget* BuildGSMPort(bool in);
  QWidget* BuildDateTime();

  QCheckBox* Check(const char* field, const char* name, const QString& caption);
  QSpinBox* Spin(const char* field, const char* name);
  QLineEdit* Edit(const char* field, const char* name);
  // A masked password box with a control beside it that shows the text.
  QWidget* Secret(QLineEdit* edit);
  QComboBox* IndexBox(const char* field, const char* name, const QStringList& items);
  void Bind(const char* field, TBindKind kind, QWidget* control);

  void RefreshPorts();
  void FillGrid(TCommandGrid* grid, int role);
  void StoreGrid(TCommandGrid* grid, int role);
  void GridCellClick(TCommandGrid* grid, int row, int column);
  TCustomDateTimeFormat FormatFromBoxes() const;
  // The encryption controls of one link.
  void TlsControls(QWidget* page, QFormLayout* form, QComboBox*& mode, QCheckBox*& verify,
                   const char* name);
  // The encryption settings (configuration row 5) in the window and back.
  void ShowMailTls(const TMailTlsSettings& s);
  TMailTlsSettings MailTlsFromControls() const;

  ICustomDataBaseModule& FStore;
  std::vector<TBinding> FBindings;
  std::function<QStringList()> FPortLister;
  // The record the Default button collects into and shows again.
  TConfigData FScratch{};
  // CollectSettings stores the encryption row only when not called for the
  // Default button (which must not store anything before OK).
  bool FCollectingDefaults = false;
};

// The Settings command: opens the window filled from config and the store,
// writes the window back into config when it closes with OK, and returns
// whether it did.
bool EditSettings(QWidget* parent, ICustomDataBaseModule& store, TConfigData& config);
