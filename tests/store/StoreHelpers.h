#pragma once
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "delivery/model/Message.h"
#include "store/FbApi.h"
#include "support/ChildProcess.h"

// A message as intake makes it: full text, sender line, digest, status msNew.
std::unique_ptr<TCustomMessage> MakeMessage(TAMessageType Type, const QString& Headers,
                                            const QString& Content, TAMessageStatus Status = msNew);

// A second attachment to a database file, to look at what the store wrote or
// to prepare a file the store must judge.
class TRawDb {
public:
  explicit TRawDb(const QString& Path);
  ~TRawDb();
  int64_t Scalar(const std::string& Sql);
  // Every row as texts: numbers in decimal, text trimmed, NULL as "NULL",
  // blobs as their byte count.
  std::vector<std::vector<QString>> Rows(const std::string& Sql);
  void Exec(const std::string& Sql);

private:
  TFbDatabase FDb;
  TFbTransaction FTr;
};

// This test program started again in a child process that runs the one test
// Filter names, with Value in the environment variable Name. Such a child test
// skips itself unless that variable is set, prints "READY" once it holds what
// it should, and then waits until its input ends (WaitForInputEnd).
class TChildTest {
public:
  TChildTest(const char* Filter, const char* Name, const QString& Value);
  // Ends a child still running: its input is closed, then it is killed if it
  // does not leave within a few seconds.
  ~TChildTest();
  // Waits (bounded) until the child reports "READY"; returns its output so far.
  QByteArray WaitReady();
  // Closes the child's input and waits (bounded) for it to leave.
  bool Finish();
  // Kills the child at once (SIGKILL) and reaps it; false when it had
  // already ended by itself.
  bool Kill();
  TChildProcess& Process() { return FProcess; }

private:
  TChildProcess FProcess;
  QByteArray FOutput;
};

// In the child: blocks until the parent closes the input.
void WaitForInputEnd();
