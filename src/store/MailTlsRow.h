#pragma once
#include <QStringList>

#include "settings/record/MailTls.h"
#include "store/DBConfig.h"

// Reads and writes the mail encryption settings (configuration row 5) of any
// store with ReadConfig/WriteConfig. A missing row reads as the defaults.
template <class TStore>
TMailTlsSettings ReadMailTls(TStore& store, QStringList* problems = nullptr) {
  TDBConfig row(cfgMailTls);
  store.ReadConfig(&row);
  return MailTlsFromText(row.VBlob, problems);
}

template <class TStore>
void WriteMailTls(TStore& store, const TMailTlsSettings& s) {
  TDBConfig row(cfgMailTls);
  row.VBlob = MailTlsToText(s);
  store.WriteConfig(&row);
}
