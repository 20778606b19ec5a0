#pragma once
#include <QString>
#include <memory>

#include "store/CustomDataBaseModule.h"

// The data module: owns the store for the whole run and forwards every call
// to it. Exactly one exists at a time, reached through DBM().
class TDBM final : public ICustomDataBaseModule {
public:
  // The Firebird store over conf/NV5200ALM.fdb under ABaseDir (empty: the
  // executable's folder), opened at once.
  explicit TDBM(const QString& ABaseDir = {});
  // Another store behind the same front (tests of its users).
  explicit TDBM(std::unique_ptr<ICustomDataBaseModule> AModule);
  ~TDBM() override;
  TDBM(const TDBM&) = delete;
  TDBM& operator=(const TDBM&) = delete;

  ICustomDataBaseModule& CDBM() { return *FModule; }
  // The error that stopped the opening at creation, empty when none. The
  // store is then not usable and the file was left as it is; the owner shows
  // the text and ends without writing anything.
  const QString& OpenError() const { return FOpenError; }

  bool Compatible() const override { return FModule->Compatible(); }
  void OpenDB() override { FModule->OpenDB(); }
  void CloseDB() override { FModule->CloseDB(); }
  void ReadConfig(TDBConfig* DBC) override { FModule->ReadConfig(DBC); }
  void WriteConfig(TDBConfig* DBC) override { FModule->WriteConfig(DBC); }
  void AddMessage(TCustomMessage* AMsg) override { FModule->AddMessage(AMsg); }
  void GetMessages(TMessageList* AMessages) override { FModule->GetMessages(AMessages); }
  void AlterMessage(TCustomMessage* AMsg) override { FModule->AlterMessage(AMsg); }
  void AlterMessage(int32_t AMsgID, TAMessageStatus AMsgStatus) override {
    FModule->AlterMessage(AMsgID, AMsgStatus);
  }
  void AlterMessage(int32_t AMsgID, TAMessageType AMsgType) override {
    FModule->AlterMessage(AMsgID, AMsgType);
  }
  void ResetStatus(TAMessageStatus AOld, TAMessageStatus ANew) override {
    FModule->ResetStatus(AOld, ANew);
  }
  std::vector<TMessageRow> QueryMessages(const TMessageFilter& Filter) override {
    return FModule->QueryMessages(Filter);
  }
  std::vector<TUserMessageRow> QueryUserMessages(const QString& UserUID) override {
    return FModule->QueryUserMessages(UserUID);
  }
  int32_t AddHistory(const QString& UID, const QString& UNAME, int32_t MID) override {
    return FModule->AddHistory(UID, UNAME, MID);
  }
  THistoryUserList GetHistoryUsers(int32_t MSGID) override {
    return FModule->GetHistoryUsers(MSGID);
  }
  void SetOnDateTimeFormat(TOnDateTimeFormat ODTF) override {
    FModule->SetOnDateTimeFormat(std::move(ODTF));
  }
  QString ArchieveMessages(int OlderThan, TDateTime FromDate,
                           const TMaintProgress& Progress) override {
    return FModule->ArchieveMessages(OlderThan, FromDate, Progress);
  }
  QString BackupDatabase(const TMaintProgress& Progress) override {
    return FModule->BackupDatabase(Progress);
  }
  void RestoreDatabase(const QString& BackupFile, const TMaintProgress& Progress,
                       bool DoClearBackup) override {
    FModule->RestoreDatabase(BackupFile, Progress, DoClearBackup);
  }

private:
  void Init();

  std::unique_ptr<ICustomDataBaseModule> FModule;
  QString FOpenError;
};

// The one data module, or nullptr while none exists.
TDBM* DBM();
