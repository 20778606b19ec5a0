/*
 * Checks the dirsrv tool's directory-file reader. The JSON sample shipped with the tool must load
 * with fixed item counts and no loose links. A table of malformed documents must each make
 * ReadDirectoryJson throw EDirFile, and the exception message must name the faulty place.
 */
#include <gtest/gtest.h>

#include "DirFile.h"
#include "support/TempDir.h"

// The sample shipped with the tool reads, and every fault in a directory
// file is refused with its place rather than served half.
TEST(DirFileTest, TheSampleDirectoryReads) {
  dirsrv::TDirectoryData d;
  dirsrv::ReadDirectoryFile(QString(NV5200_SOURCE_DIR) + "/tools/dirsrv/directory.json", d);
  EXPECT_EQ(d.Users.Count(), 4);
  EXPECT_EQ(d.Devices.Count(), 3);
  EXPECT_EQ(d.Groups.Count(), 2);
  EXPECT_EQ(d.Rules.Count(), 11);
  EXPECT_TRUE(d.LooseLinks.empty());
}

TEST(DirFileTest, FaultsAreRefusedWithTheirPlace) {
  const struct {
    const char* Json;
    const char* Place;
  } cases[] = {
      {"[]", "not a JSON object"},
      {"{\"users\": 5}", "users"},
      {"{\"users\": [{\"id\": 1}, {\"id\": 1}]}", "users[1]: duplicate id"},
      {"{\"users\": [{\"id\": 1.5}]}", "users[0]"},
      {"{\"users\": [{\"id\": 1, \"expires\": \"31.12.2030\"}]}", "users[0]: \"expires\""},
      {"{\"devices\": [{\"name\": \"no id\"}]}", "devices[0]"},
      {"{\"links\": [{\"id\": 1, \"group\": 1}]}", "links[0]"},
      {"{\"rules\": [{\"id\": 1, \"user\": 1, \"group\": 1, \"type\": \"Allow Everything\"}]}",
       "rules[0]: \"type\""},
      {"{\"rules\": [{\"id\": 1, \"user\": 1, \"group\": 1, \"type\": 8}]}", "rules[0]"},
      {"{\"users\": [", "directory"},
  };
  // A case passes only when EDirFile is thrown and its message contains the expected place as a
  // substring. If the document is accepted, the case fails. An exception of another type is not
  // caught here and fails the test.
  for (const auto& c : cases) {
    dirsrv::TDirectoryData d;
    try {
      dirsrv::ReadDirectoryJson(c.Json, d);
      ADD_FAILURE() << "accepted: " << c.Json;
    } catch (const dirsrv::EDirFile& e) {
      EXPECT_NE(std::string(e.what()).find(c.Place), std::string::npos) << e.what();
    }
  }
}
