// Everything a store call wrote survives the process dying right after it,
// without any close. The writer is this test program itself, started again
// in a child process with the folder in its environment and killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "StoreHelpers.h"
#include "store/DBMFB.h"
#include "support/TempDir.h"

namespace {

const char kChildEnv[] = "NV5200_STORE_DURABILITY_DIR";
const QString kSender = "SN-DURABLE";

std::unique_ptr<TCustomMessage> DurableMessage() {
  return MakeMessage(mtEmail, "Subject: survives", kSender + "\r\nDate:01.01.15; Time:10:00:00");
}

QByteArray SettingsBytes() {
  QByteArray b(1819, '\0');
  for (int i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 1);
  return b;
}

// The child: writes, says so, and waits to be killed (or for its input to end).
TEST(StoreDurabilityChild, WritesAndWaits) {
  const char* dir = getenv(kChildEnv);
  if (!dir) GTEST_SKIP() << "runs only as the child of StoreDurability";
  auto store = std::make_unique<TDBMFB>(QString::fromLocal8Bit(dir));
  store->OpenDB();
  ASSERT_TRUE(store->Compatible());
  auto m = DurableMessage();
  store->AddMessage(m.get());
  store->AlterMessage(m->ID, msSending);
  store->AddHistory("u-durable", "Durable User", m->ID);
  TDBConfig c(cfgSettings);
  c.VBlob = SettingsBytes();
  store->WriteConfig(&c);
  printf("\nREADY %d\n", m->ID);
  fflush(stdout);
  WaitForInputEnd();
  // Never closed: the store is abandoned while attached.
  (void)store.release();
  _exit(0);
}

TEST(StoreDurability, WritesSurviveAKilledProcess) {
  TTempDir dir;
  TChildTest child("StoreDurabilityChild.WritesAndWaits", kChildEnv, dir.Path());
  const QByteArray out = child.WaitReady();
  ASSERT_TRUE(out.contains("\nREADY 1\n")) << out.toStdString();
  ASSERT_TRUE(child.Kill());

  TDBMFB store(dir.Path());
  store.OpenDB();
  ASSERT_TRUE(store.Compatible());
  auto rows = store.QueryMessages({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, 1);
  EXPECT_EQ(rows[0].MUID, DurableMessage()->UIDS());
  EXPECT_EQ(rows[0].MSTATUS, msSending);
  EXPECT_EQ(rows[0].cSender, kSender);
  THistoryUserList users = store.GetHistoryUsers(1);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]->UID, "u-durable");
  EXPECT_EQ(users[0]->Name, "Durable User");
  TDBConfig c(cfgSettings);
  store.ReadConfig(&c);
  EXPECT_EQ(c.VBlob, SettingsBytes());
  // And the same message is still refused.
  auto again = DurableMessage();
  store.AddMessage(again.get());
  EXPECT_EQ(again->ID, -1);
}

}  // namespace
