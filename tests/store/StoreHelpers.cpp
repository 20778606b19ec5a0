/*
 * Builds test messages, opens a second attachment to a store file, and runs a chosen test of this
 * same program as a child process. TRawDb starts one transaction when constructed and keeps it
 * until destruction; Exec commits after each statement while Scalar and Rows read in that same
 * transaction. The parent starts a TChildTest, waits for its READY line, then either closes the
 * child's input so WaitForInputEnd returns there, or kills it.
 */
#include "StoreHelpers.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

std::unique_ptr<TCustomMessage> MakeMessage(TAMessageType Type, const QString& Headers,
                                            const QString& Content, TAMessageStatus Status) {
  auto m = std::make_unique<TCustomMessage>(Type);
  // Headers and content form one text separated by an empty line, CR LF twice.
  m->LoadFromString(Headers + "\r\n\r\n" + Content);
  m->Status = Status;
  return m;
}

TRawDb::TRawDb(const QString& Path) {
  FDb.Attach(Path);
  FTr.Start(FDb);
}

TRawDb::~TRawDb() {
  // Commits what is left and detaches; store errors are swallowed so destruction does not throw.
  try {
    FTr.Commit();
    FDb.Detach();
  } catch (const EStoreError&) {
  }
}

int64_t TRawDb::Scalar(const std::string& Sql) {
  TFbStatement q(FTr, Sql);
  q.Execute();
  // Only the first column of the first row counts; -1 when there is no row.
  int64_t v = q.Fetch() ? q.AsInt64(0) : -1;
  q.CloseCursor();
  return v;
}

void TRawDb::Exec(const std::string& Sql) {
  FbExecuteImmediate(FTr, Sql);
  // CommitRetaining makes the statement durable while the same transaction stays usable for later
  // calls.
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
          // Read as Latin-1 and trimmed, so CHAR padding disappears.
          row.push_back(QString::fromLatin1(q.AsBytes(c)).trimmed());
          break;
        case SQL_BLOB:
          // A blob becomes its byte count: "SN0001" at two bytes per character reads "12".
          row.push_back(QString::number(q.BlobBytes(c).size()));
          break;
        case SQL_DOUBLE:
        case SQL_FLOAT:
          row.push_back(QString::number(q.AsDouble(c)));
          break;
        default:
          // Every remaining type, the integers among them, goes through AsInt64.
          row.push_back(QString::number(q.AsInt64(c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TChildTest::TChildTest(const char* Filter, const char* Name, const QString& Value) {
  TChildProcess::TOptions options;
  options.StdinPipe = true;
  options.Environment = {QString(Name) + "=" + Value};
  QString error;
  // A failed start leaves the reason in FOutput, so WaitReady returns it and the caller's READY
  // check shows it.
  if (!FProcess.Start(QCoreApplication::applicationFilePath(),
                      {QString("--gtest_filter=") + Filter}, options, &error))
    FOutput = "cannot start the child: " + error.toLocal8Bit();
}

TChildTest::~TChildTest() {
  if (!FProcess.Running()) return;
  // The input is closed first; only a child still running after Finish's wait is stopped at once.
  if (!Finish()) FProcess.Stop(std::chrono::milliseconds(0));
}

QByteArray TChildTest::WaitReady() {
  // Bounded waits for the child's report; the engine start is the slow part.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in 100 ms steps for at most 30 seconds; output read earlier stays in FOutput across
  // calls.
  while (!FOutput.contains("READY") && std::chrono::steady_clock::now() < deadline) {
    const bool ready = FProcess.WaitReadyRead(std::chrono::milliseconds(100));
    FOutput += FProcess.ReadAll();
    if (ready) continue;
    // Nothing came: the child is busy, or its output has closed and it is
    // on its way out.
    if (FProcess.WaitFinished(std::chrono::milliseconds(100))) {
      FOutput += FProcess.ReadAll();
      break;
    }
  }
  return FOutput;
}

bool TChildTest::Finish() {
  FProcess.CloseStdin();
  return FProcess.WaitFinished(std::chrono::seconds(10));
}

bool TChildTest::Kill() {
  const int64_t pid = FProcess.Pid();
  // Pid 0: no process to kill.
  if (pid == 0) return false;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // True only when the child is reaped within ten seconds and was ended by SIGKILL rather than by
  // itself.
  return FProcess.WaitFinished(std::chrono::seconds(10)) && FProcess.ExitSignal() == SIGKILL;
}

void WaitForInputEnd() {
  char buf[16];
  // Returns at end of file or on a read error.
  while (read(0, buf, sizeof buf) > 0) {
  }
}
