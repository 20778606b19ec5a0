/*
 * Builds a TServer over a wrapped file-backed store in a temporary folder, with a pinned clock and
 * a recording view, so each fixture derived from ServerRig gets an initialised, compatible server
 * in S before its body runs. The store factory given to the server wraps each new store in
 * TBreakableStore and keeps a raw pointer to it in Store, so a test can set FailAdd or FailAlter
 * during a run. The helpers read back the day's log lines, the files saved under messages/, and
 * message rows queried through the server's own data module.
 */
#pragma once
// A headless server over a real store in a scratch folder, with a manual
// clock and a recording view, for the intake and notification handlers.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <memory>

#include "RecordingView.h"
#include "server/Server.h"
#include "server/util/Clock.h"
#include "store/DBM.h"
#include "store/DBMFB.h"
#include "support/TempDir.h"

// The real store, with switches that make a call fail the way a full disk
// or a lost database file would.
class TBreakableStore final : public ICustomDataBaseModule {
public:
  // Every call is passed to the owned TDBMFB on the same root; only the two switched methods can
  // behave differently from it.
  explicit TBreakableStore(const QString& root) : FInner(std::make_unique<TDBMFB>(root)) {}
  // When true, AddMessage throws EStoreError before reaching the inner store, so nothing is
  // written.
  bool FailAdd = false;
  // When true, only the status overload of AlterMessage throws; the whole-message and type
  // overloads still pass through.
  bool FailAlter = false;

  bool Compatible() const override { return FInner->Compatible(); }
  void OpenDB() override { FInner->OpenDB(); }
  void CloseDB() override { FInner->CloseDB(); }
  void ReadConfig(TDBConfig* c) override { FInner->ReadConfig(c); }
  void WriteConfig(TDBConfig* c) override { FInner->WriteConfig(c); }
  void AddMessage(TCustomMessage* m) override {
    if (FailAdd) throw EStoreError("I/O error during write: disk full");
    FInner->AddMessage(m);
  }
  void GetMessages(TMessageList* l) override { FInner->GetMessages(l); }
  void AlterMessage(TCustomMessage* m) override { FInner->AlterMessage(m); }
  void AlterMessage(int32_t id, TAMessageStatus s) override {
    if (FailAlter) throw EStoreError("lock conflict on no wait transaction");
    FInner->AlterMessage(id, s);
  }
  void AlterMessage(int32_t id, TAMessageType t) override { FInner->AlterMessage(id, t); }
  void ResetStatus(TAMessageStatus o, TAMessageStatus n) override { FInner->ResetStatus(o, n); }
  std::vector<TMessageRow> QueryMessages(const TMessageFilter& f) override {
    return FInner->QueryMessages(f);
  }
  std::vector<TUserMessageRow> QueryUserMessages(const QString& u) override {
    return FInner->QueryUserMessages(u);
  }
  int32_t AddHistory(const QString& uid, const QString& name, int32_t mid) override {
    return FInner->AddHistory(uid, name, mid);
  }
  THistoryUserList GetHistoryUsers(int32_t mid) override { return FInner->GetHistoryUsers(mid); }
  void SetOnDateTimeFormat(TOnDateTimeFormat f) override {
    FInner->SetOnDateTimeFormat(std::move(f));
  }

private:
  std::unique_ptr<TDBMFB> FInner;
};

class ServerRig : public ::testing::Test {
protected:
  // FClock is declared before FScoped, so it is built first and the scoped clock can take it; the
  // fixed start time decides every day folder and file name the helpers read, such as 12_02_15.
  ServerRig() : FClock(EncodeDateTime(2015, 2, 12, 7, 47, 41, 123)), FScoped(FClock) {}

  void SetUp() override {
    S = std::make_unique<TServer>(FView, FTmp.Path());
    S->SetAutoStartHandler([](const QString&, bool) {});
    // Store points into the object owned by the returned TDBM, so it is valid only while S keeps
    // its data module.
    S->SetStoreFactory([this](const QString& root) {
      auto store = std::make_unique<TBreakableStore>(root);
      Store = store.get();
      return std::make_unique<TDBM>(std::move(store));
    });
    S->Init();
    // Failing here in SetUp stops the test, so test bodies can rely on a working, compatible
    // store.
    ASSERT_TRUE(S->Compatible());
  }
  // Ending the server here runs its shutdown while the scratch folder, clock and view are still
  // alive.
  void TearDown() override { S.reset(); }

  // Lines of a channel's log file of the test day, without time stamps.
  QStringList LogLines(const QString& channel) const {
    QFile f(FTmp.Path() + "/logs/12_02_15/" + channel + ".log");
    QStringList out;
    // A channel that has never logged has no file, so the result is an empty list rather than an
    // error.
    if (!f.open(QIODevice::ReadOnly)) return out;
    // Lines end in CRLF; each one keeps the text after the first "] ", which drops the bracketed
    // time stamp.
    for (const QString& line : QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts))
      out << line.mid(line.indexOf("] ") + 2);
    return out;
  }
  // The files saved under messages/ for the test day, sorted by name.
  QStringList SavedFiles() const {
    return QDir(FTmp.Path() + "/messages/12_02_15").entryList(QDir::Files, QDir::Name);
  }
  QByteArray SavedFile(const QString& name) const {
    QFile f(FTmp.Path() + "/messages/12_02_15/" + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  std::vector<TMessageRow> Stored() {
    TMessageFilter all;
    all.WithTexts = true;
    return S->DBM()->QueryMessages(all);
  }
  TMessageRow StoredRow(int32_t id) {
    TMessageFilter one;
    one.ID = id;
    one.WithTexts = true;
    auto rows = S->DBM()->QueryMessages(one);
    // An unknown id gives a default-constructed row rather than throwing.
    return rows.empty() ? TMessageRow{} : rows.front();
  }

  TTempDir FTmp;
  TManualClock FClock;
  TScopedClock FScoped;
  TRecordingView FView;
  std::unique_ptr<TServer> S;
  TBreakableStore* Store = nullptr;
};
