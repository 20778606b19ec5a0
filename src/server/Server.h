#pragma once
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "_conn/devGSM.h"
#include "_conn/devPop3.h"
#include "_conn/devSMTP.h"
#include "delivery/GsmText.h"
#include "delivery/Messenger.h"
#include "delivery/auth/ServerConnect.h"
#include "delivery/model/Directory.h"
#include "delivery/model/Message.h"
#include "server/Log.h"
#include "server/MainView.h"
#include "server/MaintList.h"
#include "settings/record/ConfigData.h"

class TDBM;
class TCustomMessage;
class TMessageViewModel;
class TUserStatsModel;
using TMessageList = std::vector<std::unique_ptr<TCustomMessage>>;

// Poll bookkeeping of one modem, shared by intake, the scheduler and the
// service wiring.
struct TGSMStatusRec {
  TDateTime LastSMSListRequest = 0;
  bool SMSListSent = false;  // a listing is in the modem's queue, not finished
  TDateTime LastStatusRequest = 0;
  bool StatusSent = false;   // a signal query is outstanding
  bool Initialized = false;  // the initialisation list has run through
};

// The alarm server: owns every long-lived object (the data module, the
// settings record, the log channels and the services) and runs the life cycle.
// The window is its view; tests give it a recording view and run it headless.
// Everything here runs on the main thread.
//
// The handlers are spread over files by concern: Server.cpp (state, commands,
// status texts), ServerLifeCycle.cpp (start-up and shutdown), ServerIntake.cpp
// (what the mailboxes and modems deliver), ServerNotify.cpp (the notification
// step and the SMTP sender's report), ServerWiring.cpp (device settings,
// status handlers, modem initialisation, traces) and ServerScheduler.cpp (the
// two one-second ticks, Started, the force buttons and the status displays).
class TServer {
public:
  // root: the folder holding conf/, logs/, backup/ ...; empty means AppFolder().
  explicit TServer(IMainView& view, const QString& root = QString());
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // --- life cycle ---------------------------------------------------------
  // Opens the store, loads the settings and builds the services. On an
  // incompatible database, or one that cannot be opened, it tells the
  // operator and closes the window.
  void Init();
  // Finishes start-up once the window is visible.
  void PostInit();
  // Tears everything down in order; runs once, later calls do nothing.
  void CleanUp();
  // Hands the settings to the services and stores them.
  void PopulateSettings();

  // --- state --------------------------------------------------------------
  bool Compatible() const { return FCompatible; }
  // The database could not be opened at all: nothing is written or moved,
  // and the process ends with an error (a service manager tries again).
  bool OpenFailed() const { return FOpenFailed; }
  bool Started() const { return FStarted; }
  void SetStarted(bool value);
  bool UnderMaintenance() const { return FUnderMaintenance; }
  void SetUnderMaintenance(bool value);
  bool MinimizeToTray() const { return FMinimizeToTray; }
  TDateTime BeginRun() const { return FBeginRun; }

  // The database was lost during maintenance (it could not be opened again):
  // the server stays stopped until the program starts again.
  bool StoreLost() const { return FStoreLost; }

  // --- maintenance (ServerMaintenance.cpp) ----------------------------------
  // Stops the services, archives old messages (ADoArchive), backs the
  // database up and rebuilds it from the backup (ADoBackup), and brings the
  // services back to their earlier state. Every failed step is shown in the
  // list and logged to "General" and "Warnings"; the window is usable again
  // afterwards whatever happened.
  void RunMaintenance(bool ADoBackup, bool ADoArchive);
  // "Force Maintenance".
  void DoMaintenanceClick() { RunMaintenance(true, true); }
  // Progress of backup and restore: the maintenance lamp blinks.
  void MaintenanceTick();
  // Progress of archiving: the count on the last line of the list.
  void ArchiveProgress(int64_t count);
  const TMaintLines& MaintLines() const { return FMaintLines; }
  // How long the stop step waits for the services to report themselves
  // disconnected before it goes on with a warning.
  static constexpr uint64_t kStopTimeLimitMs = 60000;
  // One pass of the stop step: asks every connected service to disconnect
  // and answers whether none was connected. Replaces the built-in pass (tests).
  void SetStopServicesPass(std::function<bool()> pass) { FStopServicesPass = std::move(pass); }

  // --- commands -------------------------------------------------------------
  bool CanStartStop() const { return !FUnderMaintenance && !FStoreLost; }
  bool CanEditSettings() const { return !FStarted && !FUnderMaintenance; }
  bool CanExit() const { return !FUnderMaintenance; }
  // Whether the window may close now (never while maintenance runs).
  bool CloseQuery() const { return !FUnderMaintenance; }
  QString ServerActionCaption() const { return FStarted ? "Stop Server" : "Start Server"; }
  int ServerActionImage() const { return FStarted ? 104 : 108; }
  // The start/stop command.
  void ServerStartExecute() { SetStarted(!FStarted); }

  // --- logging and display ----------------------------------------------------
  void Log(const QString& msg, const QStringList& channels) { FLogs.Log(msg, channels); }
  TLogs& Logs() { return FLogs; }
  // A date/time in the operator's format.
  QString FormatDateTime(TDateTime dt, bool showDate = true, bool showTime = true) const;
  // Status bar panels 1 and 2; panel 2 is drawn in red while stopped.
  QString StatusVersionText() const;
  QString StatusServerText() const;
  // The refresh timer's tick: maintenance countdown, directory refresh,
  // mailbox checks, modem connects and polls, buttons, status bar.
  void RefreshTimerTimer();
  // The state of the server and of every service as the Services tab shows
  // it, for a status query from outside (ServerStatus.cpp). "healthy" is true
  // when the server runs and every configured service is up.
  QJsonObject ServiceStatus() const;

  // Runs a handler and reports an error escaping it in the standard error
  // box; the program goes on.
  template <class F>
  void Guard(F&& handler) noexcept {
    try {
      handler();
    } catch (const std::exception& e) {
      ReportError(e);
    } catch (...) {
      ReportUnknownError();
    }
  }
  void ReportError(const std::exception& e) noexcept;
  void ReportUnknownError() noexcept;

  // --- owned objects ------------------------------------------------------------
  TConfigData AppConfig{};
  // The directory as last loaded from the authentication server (replaced
  // whole by each load), and the users of the delivery history (statistics).
  TUserManager UMgr;
  TUserManager UHMgr;
  TDevManager DMgr;
  TRuleManager RMgr;
  TGroupManager GMgr;
  TDBM* DBM() const { return FDBM.get(); }
  IMainView& View() const { return FView; }
  QString Root() const { return FRoot; }

  // Replaces the per-user automatic start (tests keep the session alone).
  void SetAutoStartHandler(std::function<void(const QString&, bool)> handler) {
    FSetAutoStart = std::move(handler);
  }
  // Replaces the data module Init opens over the root folder (tests).
  void SetStoreFactory(std::function<std::unique_ptr<TDBM>(const QString& root)> factory) {
    FStoreFactory = std::move(factory);
  }

  // --- messenger (ServerMessenger.cpp) -------------------------------------------
  // Created in Init with its store and notification handlers bound and its
  // thread started; it works once a directory load has activated it.
  TMessenger* Messenger() const { return FMessenger.get(); }

  // --- devices -------------------------------------------------------------------
  // Created in Init, released in CleanUp (POP31, POP32, GSMin, GSMout, SMTP),
  // each with its connection and framing and with the intake and
  // notification handlers bound. Settings, status handlers and connects
  // belong to the service wiring.
  std::unique_ptr<TDevPop3> POP31;
  std::unique_ptr<TDevPop3> POP32;
  std::unique_ptr<TDevSMTP> SMTP;
  std::unique_ptr<TDevGSM> GSMin;
  std::unique_ptr<TDevGSM> GSMout;
  TGSMStatusRec GSMInStat;
  TGSMStatusRec GSMOutStat;
  // The SMTP server is in error back-off: e-mail notifications are held back.
  bool ErroneousSMTP() const { return FErroneousSMTP; }
  void SetErroneousSMTP(bool value) { FErroneousSMTP = value; }
  TDateTime LastEmailCheck() const { return FLastEmailCheck; }
  void SetLastEmailCheck(TDateTime value) { FLastEmailCheck = value; }
  TDateTime LastSMTPSend() const { return FLastSMTPSend; }
  TDateTime LastSMTPCountCheck() const { return FLastSMTPCountCheck; }

  // The modem's initialisation commands as stored (configuration role 3 for
  // GSM In, 4 for GSM Out; the built-in list when the row is empty). The
  // wiring queues exactly this list, so its last +CSCS is the modem's set.
  TGSMCommandList ModemInitCommands(bool AIn) const;
  // Hands the mail encryption settings (configuration row 5) to the two
  // mailboxes and the SMTP sender; they take effect at their next session.
  void ApplyMailTls();
  // A mail link's encryption warning: logged on the device's channel ("POP3
  // Pri", "POP3 Sec", "SMTP") and "Warnings".
  void MailLinkWarning(TCustomDevice* Sender, const QString& AText);
  TGSMCharset ModemCharset(const TDevGSM* AModem) const;

  // --- intake (ServerIntake.cpp) ----------------------------------------------
  void POP3NewMessage(TDevPop3* Sender, PPop3MSG AMsg, bool& CanDelete);
  void POP3List(TDevPop3* Sender);
  void GSMMessage(TDevGSM* Sender, TGSMFrame* AFrame, PGSMCommand ACmd);
  // Called after intake stored a new message (wakes the messenger).
  void SetOnMessageStored(std::function<void()> hook) { FOnMessageStored = std::move(hook); }

  // --- notification (ServerNotify.cpp) --------------------------------------------
  // The messenger's OnMessageSend: AUsers and ADevice are the caller's copies;
  // ADevice may be null.
  void MessengerMessageSend(const std::vector<TUser>& AUsers, const TDev* ADevice,
                            TCustomMessage& AMsg, TAMessageStatus& AMsgStatus);
  bool IsNumberPermitted(const QString& ANumber) const;
  // Queues the alarm SMS on the modem, writing its history row first; false
  // (logged, nothing written) for a number the modem cannot dial.
  bool SendAlarmSMS(const TUser& AUser, const TDev* ADevice, TDevGSM* AModem,
                    const TCustomMessage& AMsg);
  void SendAlarmEmail(const TUser& AUser, const TDev* ADevice, const TCustomMessage& AMsg);
  // The SMTP sender's report of the messages the server accepted.
  void SMTPMessagesSent(TDevSMTP* Sender, const std::vector<TsmtpMSG*>& AMessages);
  // The messenger's store handlers.
  void MessengerGetMessages(TMessageList* AMessages);
  void MessengerAlterMessage(TCustomMessage* AMsg);
  void MessengerResetStatus(TAMessageStatus AOld, TAMessageStatus ANew);

  // --- authentication server and directory load (ServerAuth.cpp) ------------
  // The client of the authentication server. Created and bound by Init (the
  // service wiring): its OnStatus goes to ServConnStatus.
  std::unique_ptr<TServerConnect> ServConn;
  // The status handler of ServConn: logs every step on "AUTH", drives the
  // Services-tab texts and the lamp, and on a complete answer replaces the
  // directory (LoadDirectoryFrom).
  void ServConnStatus(TSCStatus AStatus, const QString& Cmd, int32_t Reason);
  // Replaces UMgr, DMgr, RMgr and GMgr with the directory in the record
  // stream when it reads completely (for the command "ADMINGA" only), logs
  // the users dropped as expired and calls the loaded hook. A broken stream
  // leaves the directory as it was and throws AuthWire::EAuthFormat.
  void LoadDirectoryFrom(const QByteArray& ARecords, const QString& Cmd);
  // Called after every load that replaced the directory (the messenger takes
  // its copy and becomes active; the statistics view refreshes).
  void SetOnDirectoryLoaded(std::function<void()> hook) { FOnDirectoryLoaded = std::move(hook); }
  // The authentication server's time from the last load (0 before any).
  TDateTime AuthServerTime() const { return FAuthServerTime; }
  // --- message view and statistics (ServerViews.cpp) ----------------------------
  // The two browsing models, built by Init once the store is open; null before.
  TMessageViewModel* MessageView() const { return FMessageView.get(); }
  TUserStatsModel* UserStats() const { return FUserStats.get(); }
  // Refills both tabs: the message list through the window's filter, and the
  // history users (start-up and after maintenance).
  void RefreshViews();
  // Rebuilds UHMgr from the whole delivery history, one user per identifier
  // with all its names, and lets the window show the list.
  void RefreshHistoryUsers();
  // Opens the user's history in UserStats and returns the "User Info:" lines.
  QStringList ShowUserInfo(const TUser& AUser);
  // Writes the user's statistic report under reports/dd_mm_yy/ and returns its
  // path; a failure to write throws.
  QString ExportUserStatistic(const TUser& AUser);
  // The test SMS to ANumber through both modems. The result is the balloon
  // to show; Sent tells whether the number was accepted (the box is cleared).
  struct TTestSMSResult {
    QString Title;
    QString Text;
    bool Accepted = false;
  };
  TTestSMSResult TestSMS(const QString& ANumber);
  // The message reference of a test SMS: no history row belongs to it.
  static constexpr int32_t kTestSMSReference = -255;

private:
  TSCStatus FLastSCStatus = scsUnknown;
  TDateTime FAuthServerTime = 0;
  std::function<void()> FOnDirectoryLoaded;

  void CreateMessenger();
  void ReleaseMessenger();

public:
  // --- service wiring (ServerWiring.cpp) ----------------------------------------
  // The status handler of all five devices: log line, lamps, labels, the SMTP
  // error flag, the modems' initialisation and poll state.
  void DeviceStatus(TCustomDevice* Sender, TConnStatus AStatus);
  // The traffic trace of every device (always lets the bytes through).
  void DeviceData(TCustomDevice* Sender, const char* AData, int32_t ASize, TDataDirection ADir,
                  bool& Proceed);
  void DevicePacket(TCustomDevice*, TCustomAutomata*) {}
  // The SMTP command trace; the client hands over masked copies of secrets.
  void SMTPCommand(TDevSMTP* Sender, const QString& ACmd, bool AIsResponse, TsmtpState AState);
  // A message the SMTP server refused for good: logged with its user and
  // message number on "SMTP" and "Warnings".
  void SMTPMessageRefused(TDevSMTP* Sender, TsmtpMSG* AMsg, const QString& ARecipient,
                          const QString& AReply);
  // The modems' OnError: identification requests may fail; a refused SMS is
  // kept for the following connections.
  void GSMError(TDevGSM* Sender, TGSMFrame* AFrame, PGSMCommand ACmd, bool& isOK);
  // The modems' OnState: the state display; an error or time-out disconnects.
  void GSMState(TDevGSM* Sender, int32_t AState);
  // Queues an SMS and keeps it until the modem confirms it: a disconnect
  // queues it again after the next initialisation, a refusal is tried again
  // on the following connections and then reported on the modem's channel
  // and "Warnings". AID identifies the SMS (its history row), AMsgID the
  // stored message. False (nothing queued) for a number the modem refuses.
  bool QueueSMS(TDevGSM* AModem, const QByteArray& ANumber, const QByteArray& ABody, int32_t AID,
                int32_t AMsgID);
  // The modem confirmed an SMS (its answer to +CMGS was OK).
  void SMSConfirmed(int32_t AID) { FinishSMS(AID); }
  // SMS queued and not yet confirmed by the modem (tests, display).
  int UnconfirmedSMSCount() const { return static_cast<int>(FOutSMS.size()); }
  // Notifications queued for a stored message and not yet confirmed (SMS by
  // the modem, e-mails by the SMTP server). The message stays msSending until
  // the last one is confirmed (or, for an SMS, given up and reported).
  int UnconfirmedNotifications(int32_t AMsgID) const {
    const auto it = FUnconfirmed.find(AMsgID);
    return it == FUnconfirmed.end() ? 0 : static_cast<int>(it->second.Keys.size());
  }
  // How often a refused SMS is offered to the modem in all.
  static constexpr int kSMSTries = 3;
  // Consecutive failed modem initialisations before the reconnects slow down,
  // and the longest pause between two attempts then, in seconds.
  static constexpr int kModemRetriesBeforeBackOff = 3;
  static constexpr int kModemBackOffMax = 60;
  // The baud rate for a table index; an index outside the table gives the
  // default rate (AValid false).
  static int32_t ComSpeed(int32_t AIndex, bool* AValid = nullptr);

  // The authentication client and the messenger as the scheduler and the
  // status handler reach them; bound where each is created. An unbound link
  // does nothing (or answers "not connected").
  struct TServiceLinks {
    std::function<bool()> AuthConnected;
    std::function<void()> AuthRequestDirectory;  // the "ADMINGA" request
    std::function<void()> AuthDisconnect;
    std::function<void()> MessengerReset;
    std::function<void()> MessengerDeactivate;
  };
  TServiceLinks Links;

  // --- scheduler (ServerScheduler.cpp) -------------------------------------------
  void SMTPTimerTimer();
  enum class TForceButton {
    btnForceAuth,
    btnForcePOP3,
    btnGSMInReconnect,
    btnForceGSMIn,
    btnGSMOutReconnect
  };
  // The click handler of the five force buttons (nothing while stopped).
  void ForceClick(TForceButton AButton);
  // The messenger's OnStatus.
  void MessengerStatus(bool AActive, int AQueueCount);
  // r seconds as the time of day after midnight, wrapping at 24 hours both ways.
  static QString CountdownText(int64_t r);
  TDateTime LastAuthCheck() const { return FLastAuthCheck; }

private:
  struct TOutSMS {
    bool In = false;  // queued on GSM In (a forwarded request), else GSM Out
    QByteArray Number;
    QByteArray Body;
    int32_t MsgID = 0;
    int Tries = 1;  // times handed to the modem
  };
  // Reconnect pacing of one modem whose initialisation keeps failing.
  struct TModemRetry {
    int Failures = 0;          // connects in a row that did not end initialised
    bool Attempted = false;    // a connect was asked for since the last success
    uint64_t NextConnect = 0;  // tick before which no connect is asked for
    bool Warned = false;
  };
  void CreateAuth();
  void ReleaseAuth();
  void SafeTraffic(const QString& AChannel, const QByteArray& AData, bool AIncoming) noexcept;
  void BindDevices();
  void PopulateDevices();
  void StartServices();
  void StopServices();
  void ModemStatus(TDevGSM* AModem, TConnStatus AStatus);
  void QueueModemInit(TDevGSM* AModem);
  void RequeueWaitingSMS(TDevGSM* AModem);
  void GiveUpSMS(TDevGSM* AModem, const TOutSMS& ASMS, const QString& AAnswer);
  // The SMS is done with (confirmed, or given up and reported): it leaves the
  // waiting list and no longer holds its message back.
  void FinishSMS(int32_t AID);
  // A notification for the message was queued; AKey names it among the
  // message's notifications.
  void NotificationQueued(int32_t AMsgID, const QString& AKey);
  // The notification is done with; the last one of its message makes the
  // message msSent (and stores the type it was sent as). A key the message
  // does not wait for (queued before a reset) changes nothing.
  void NotificationDone(int32_t AMsgID, const QString& AKey, const QString& AChannel);
  // Before unconfirmed messages go back to msNew: what the SMTP client and
  // the modems still hold for them is dropped, since the messenger queues it
  // again (keeping it as well would send it twice).
  void DropQueuedNotifications();
  // At shutdown: every SMS the modem has not confirmed is reported on its
  // channel and "Warnings"; its message is still msSending and is sent again
  // after the next start.
  void ReturnUnconfirmedSMS();
  void ModemTick(TDevGSM* AModem, TGSMStatusRec& AStat, TModemRetry& ARetry);
  void MailboxCheck(TDevPop3* ABox, bool APrimary, bool& AConfigured);

  void CreateDevices();
  void CreateViews();
  // A history row was written for this pair: the statistics follow.
  void NoteHistoryUser(const QString& AUID, const QString& AName);
  void ReleaseDevices();
  // Intake pieces.
  void ListedSMS(TDevGSM* AModem, const TResponseSMS& ASMS);
  bool StoreReceived(TCustomMessage& AMsg, const QString& AChannel);
  void SaveMessageFile(const QString& AName, const QByteArray& AText);
  void ShowSignal(bool AIn, const QString& AData);
  // Logs to the channels; a log file that fails never stops intake or
  // delivery (the line is lost, the message is not).
  void SafeLog(const QString& msg, const QStringList& channels) noexcept;
  void LogMessenger(const QString& msg) noexcept;
  // The device's first group in the main directory, or null.
  TGroup* FirstGroupOf(const TDev* ADevice) const;

  void ArchiveConfigFiles();
  void SavePlacement();
  // The maintenance schedule of the refresh tick.
  void MaintenanceSchedule();
  bool StopServicesPass();
  void StopServicesForMaintenance();
  void AddMaintLine(const QString& caption, const TInfoObject& info);
  TMaintLine& LastMaintLine();
  // Marks the last line failed and reports the error on "General" and
  // "Warnings".
  void MaintStepFailed(const QString& step, const std::exception& e);

  IMainView& FView;
  QString FRoot;
  TLogs FLogs;
  // Held while the server exists: trace lines handed to the main thread by a
  // device thread look at it before they touch the log channels.
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
  std::unique_ptr<TDBM> FDBM;
  std::unique_ptr<TMessenger> FMessenger;
  std::function<void(const QString&, bool)> FSetAutoStart;
  std::function<std::unique_ptr<TDBM>(const QString&)> FStoreFactory;

  bool FCompatible = false;
  bool FOpenFailed = false;
  bool FStarted = false;
  bool FUnderMaintenance = false;
  bool FMinimizeToTray = false;
  bool FCleanedUp = false;
  bool FStoreLost = false;
  TMaintLines FMaintLines;
  std::function<bool()> FStopServicesPass;
  // Whether AppConfig holds the stored record or the defaults; until then
  // there is nothing that may be written over the stored one.
  bool FSettingsLoaded = false;
  TDateTime FBeginRun = 0;

  // Intake and notification state.
  std::function<void()> FOnMessageStored;
  bool FErroneousSMTP = false;
  TDateTime FLastEmailCheck = 0;
  TDateTime FLastSMTPSend = 0;
  TDateTime FLastSMTPCountCheck = 0;
  // A stored message with notifications queued and not yet confirmed.
  struct TUnconfirmed {
    std::set<QString> Keys;
    // The type stored with the last confirmation: an alarm SMS sent as e-mail
    // becomes e-mail, a request forwarded through GSM In a request. Until
    // then a retry reads the message as the SMS it came in as.
    std::optional<TAMessageType> SentAs;
  };
  std::map<int32_t, TUnconfirmed> FUnconfirmed;

  std::unique_ptr<TMessageViewModel> FMessageView;
  std::unique_ptr<TUserStatsModel> FUserStats;
  // Scheduler and wiring state.
  TDateTime FLastAuthCheck = 0;
  std::map<int32_t, TOutSMS> FOutSMS;
  TModemRetry FInRetry;
  TModemRetry FOutRetry;
  bool FMessengerLamp = false;
};

// The name of the automatic-start entry and of the program in the session.
inline const QString kAutoStartName = "NV5200 Alarm Server";
// The text shown when the database cannot be used.
inline const QString kIncompatibleDBText =
    "Incompatible DataBase! Current Database and all Configuration files will be archived. "
    "After restart all settings will be restored to their default values.";
// The first line of the report when the database cannot be opened; the
// engine's message follows.
inline const QString kDBOpenFailedText =
    "The message database could not be opened. It was left as it is; the program ends.";
