#include "StoreHelpers.h"

#include <unistd.h>

#include <QCoreApplication>

std::unique_ptr<TCustomMessage> MakeMessage(TAMessageType Type, const QString& Headers,
                                            const QString& Content, TAMessageStatus Status) {
  auto m = std::make_unique<TCustomMessage>(Type);
  m->LoadFromString(Headers + "\r\n\r\n" + Content);
  m->Status = Status;
  return m;
}

TRawDb::TRawDb(const QString& Path) {
  FDb.Attach(Path);
  FTr.Start(FDb);
}

TRawDb::~TRawDb() {
  try {
    FTr.Commit();
    FDb.Detach();
  } catch (const EStoreError&) {
  }
}

int64_t TRawDb::Scalar(const std::string& Sql) {
  TFbStatement q(FTr, Sql);
  q.Execute();
  int64_t v = q.Fetch() ? q.AsInt64(0) : -1;
  q.CloseCursor();
  return v;
}

void TRawDb::Exec(const std::string& Sql) {
  FbExecuteImmediate(FTr, Sql);
  FTr.CommitRetaining();
}

std::vector<std::vector<QString>> TRawDb::Rows(const std::string& Sql) {
  TFbStatement q(FTr, Sql);
  q.Execute();
  std::vector<std::vector<QString>> rows;
  while (q.Fetch()) {
    std::vector<QString> row;
    for (int c = 0; c < q.ColumnCount(); ++c) {
      if (q.IsNull(c)) {
        row.push_back(QString("NULL"));
        continue;
      }
      switch (q.ColumnType(c)) {
        case SQL_TEXT:
        case SQL_VARYING:
          row.push_back(QString::fromLatin1(q.AsBytes(c)).trimmed());
          break;
        case SQL_BLOB:
          row.push_back(QString::number(q.BlobBytes(c).size()));
          break;
        case SQL_DOUBLE:
        case SQL_FLOAT:
          row.push_back(QString::number(q.AsDouble(c)));
          break;
        default:
          row.push_back(QString::number(q.AsInt64(c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TChildTest::TChildTest(const char* Filter, const char* Name, const QString& Value) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(Name, Value);
  FProcess.setProcessEnvironment(env);
  FProcess.setProcessChannelMode(QProcess::MergedChannels);
  FProcess.start(QCoreApplication::applicationFilePath(), {QString("--gtest_filter=") + Filter});
}

TChildTest::~TChildTest() {
  if (FProcess.state() == QProcess::NotRunning) return;
  if (!Finish()) {
    FProcess.kill();
    FProcess.waitForFinished(10000);
  }
}

QByteArray TChildTest::WaitReady() {
  if (!FProcess.waitForStarted(10000)) return FOutput;
  // Bounded waits for the child's report; the engine start is the slow part.
  for (int i = 0; i < 300 && !FOutput.contains("READY"); ++i) {
    if (!FProcess.waitForReadyRead(100) && FProcess.state() == QProcess::NotRunning) break;
    FOutput += FProcess.readAll();
  }
  return FOutput;
}

bool TChildTest::Finish() {
  FProcess.closeWriteChannel();
  return FProcess.waitForFinished(10000);
}

void WaitForInputEnd() {
  char buf[16];
  while (read(0, buf, sizeof buf) > 0) {
  }
}
