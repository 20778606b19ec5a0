#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "server/MainView.h"
#include "server/Server.h"
#include "ui/ActionsForm.h"
#include "ui/Artwork.h"
#include "ui/DualImage.h"
#include "ui/Splash.h"
#include "ui/StatusBar1.h"
#include "ui/ViewAdapters.h"

// The operator window of the server: the view of TServer, with the Services,
// Logs, Message View, Statistic and (hidden) Debug tabs, the status bar, the
// tray icon and the commands.
class TMainForm : public QMainWindow, public IMainView {
public:
  // root: the folder of conf/, logs/ ... (empty: the executable's folder).
  // splash: the start-up splash window the server reports its steps on.
  explicit TMainForm(const QString& root = QString(), TSplash* splash = nullptr);
  // Tears the server down first, while every control still exists.
  ~TMainForm() override;

  // The life cycle, called by the program's entry in this order.
  void Init();
  void PostInit();
  void CleanUp();

  TServer& Server() { return *FServer; }
  const TImageLists& Images() const { return FImages; }
  // Whether the window was closed (also before the message loop ran).
  bool Closed() const { return FClosed; }

  // The settings editor: fills the dialog from the record, writes the record
  // back on OK and returns whether OK was chosen. Without one the Settings
  // command stays disabled.
  void SetSettingsEditor(std::function<bool(TConfigData&)> editor);
  // Replaces the message boxes (tests; headless runs write them to stderr).
  void SetMessageHook(std::function<void(const QString&, TMsgDlgType)> hook) {
    FMessageHook = std::move(hook);
  }
  // The help file: the executable's path with the extension ".chm".
  static QString HelpFilePath();

  // The commands.
  void ServerStartExecute();
  void SettingsExecute();
  void HelpExecute();
  void AboutExecute();
  void RestoreExecute();
  // Brings the window forward (tray click, a second start of the program).
  void ComeForward();
  // A stop asked from outside (the service manager): closes like Exit, or as
  // soon as a running maintenance ends.
  void RequestClose();

  // --- IMainView ----------------------------------------------------------
#define MF_DECLARE(n, type, ref) \
  ref F_##n;                     \
  type& n() override { return F_##n; }
#define MF_LABEL(n) MF_DECLARE(n, IViewLabel, TLabelRef)
#define MF_LAMP(n) MF_DECLARE(n, IViewLamp, TLampRef)
#define MF_BUTTON(n) MF_DECLARE(n, IViewButton, TButtonRef)
#define MF_GAUGE(n) MF_DECLARE(n, IViewGauge, TGaugeRef)
  NV5200_VIEW_LABELS(MF_LABEL)
  NV5200_VIEW_LAMPS(MF_LAMP)
  NV5200_VIEW_BUTTONS(MF_BUTTON)
  NV5200_VIEW_GAUGES(MF_GAUGE)
#undef MF_LABEL
#undef MF_LAMP
#undef MF_BUTTON
#undef MF_GAUGE
#undef MF_DECLARE

  ILogView* AddLogTab(const QString& caption) override;
  void SplashText(const QString& text) override;
  void HideSplash() override;
  void ShowMessage(const QString& text, TMsgDlgType type) override;
  void ShowError(const QString& text) override;
  void CloseWindow() override;
  QSize ScreenSize() const override;
  QSize MinimumSize() const override { return minimumSize(); }
  QRect Geometry() const override { return geometry(); }
  bool IsMaximized() const override { return isMaximized(); }
  void SetGeometry(const QRect& rect) override;
  void SetMaximized(bool maximized) override;
  void ShowUp() override;
  void MinimizeApp() override;
  void SetMinimizeToTray(bool toTray) override { FMinimizeToTray = toTray; }
  void SetTrayAnimation(int intervalMs) override;
  void ActionsChanged() override;
  void RepaintStatusBar() override;
  void EnableTimers() override;
  void MaintListChanged() override;
  void SetMaintenanceLayout(bool underway) override;
  void ProcessEvents() override;

  // --- controls -------------------------------------------------------------
  TActionsForm* ActionsForm;
  TStatusBar1* StatusBar1;
  QTabWidget* pcMain;
  QWidget* tabServices;
  QWidget* tabLogs;
  QWidget* tabMessages;
  QWidget* tabStatistic;
  QWidget* tabDebug;
  // Logs
  QPushButton* btnLogFolder;
  QTabWidget* pcLogs;
  // Services (the rest are reached through the view members)
  QListWidget* lbxMaint;
  QLineEdit* edTestNumber;
  // Message View
  QLabel* lbMsgCount;
  QPushButton* btnMsgFolder;
  QTableView* DBGridEh1;
  QStandardItemModel* dsMessages;
  QPlainTextEdit* memMsgSentTo;
  QPlainTextEdit* memMsgView;
  QGroupBox* gbFilter;
  QComboBox* cbMsgType;
  QComboBox* cbMsgStatus;
  QCheckBox* cbDateFrom;
  QDateEdit* dtpMsgDateFrom;
  QCheckBox* cbDateTo;
  QDateEdit* dtpMsgDateTo;
  QDoubleSpinBox* edSearchID;
  QPushButton* btnFindID;
  QPushButton* btnRefreshFilter;
  // Statistic
  QPushButton* btnRefreshUsers;
  QPushButton* btnExportFullStatistic;
  QPushButton* btnExportUserStatistic;
  QPushButton* btnViewSelectedMessage;
  QListWidget* lbxUsers;
  QPlainTextEdit* memUser;
  QLabel* lbTotals;
  QTableView* dbgUserMessages;
  QStandardItemModel* dsUserMessages;
  // Debug
  QPlainTextEdit* Memo1;
  QPlainTextEdit* Memo2;
  // Timers
  QTimer* RefreshTimer;
  QTimer* SMTPTimer;
  // Tray
  QSystemTrayIcon* CoolTrayIcon;
  QMenu* popTray;
  QTimer* TrayAnimation;

protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void BuildServicesTab();
  void BuildLogsTab();
  void BuildMessagesTab();
  void BuildStatisticTab();
  void BuildDebugTab();
  void BuildTray();
  QLabel* MakeLabel(TLabelRef& ref, const char* name, const QString& text);
  TDualImage1* MakeLamp(TLampRef& ref, const char* name);
  QPushButton* MakeButton(const char* name, const QString& caption, int glyph);
  QPushButton* MakeButton(TButtonRef& ref, const char* name, const QString& caption, int glyph,
                          bool enabled);
  QProgressBar* MakeGauge(TGaugeRef& ref, const char* name, int max);
  QWidget* GsmGroup(bool in);
  bool Headless() const;

  const TImageLists& FImages;
  TSplash* FSplash;
  // The views of the log channels; declared before the server, which writes
  // to them up to its very end.
  std::vector<std::unique_ptr<TLogMemo>> FLogMemos;
  std::unique_ptr<TServer> FServer;
  std::function<bool(TConfigData&)> FSettingsEditor;
  std::function<void(const QString&, TMsgDlgType)> FMessageHook;
  QPointer<QMessageBox> FErrorBox;
  std::unique_ptr<TAboutBox> FAbout;
  int FTrayFrame = 0;
  // The tab shown when maintenance began, shown again when it ends.
  int FTabBeforeMaintenance = -1;
  bool FMinimizeToTray = false;
  bool FClosed = false;
  bool FCloseWhenIdle = false;
};
