#pragma once
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "delivery/model/Message.h"
#include "store/FbApi.h"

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
