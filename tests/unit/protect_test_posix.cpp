#include <sys/stat.h>

#include <gtest/gtest.h>

#include "setup/keystore.h"
#include "setup/protect_posix.h"
#include "subprocess.h"

namespace trovane {
namespace {

TEST(ProtectPosix, BlobOpensOnlyForItsOwner) {
  KeyOwner owner{.machineID = "0123456789abcdef0123456789abcdef", .uid = 1000};
  auto blob = sealFor(owner, "tr_sk_abcdEFGH1234");
  ASSERT_TRUE(blob.has_value()) << blob.error().text();
  EXPECT_EQ(openFor(owner, *blob), "tr_sk_abcdEFGH1234");

  KeyOwner otherMachine = owner, otherUser = owner;
  otherMachine.machineID[0] = '1';
  otherUser.uid = 1001;
  EXPECT_FALSE(openFor(otherMachine, *blob).has_value());
  EXPECT_FALSE(openFor(otherUser, *blob).has_value());
  EXPECT_FALSE(sealFor(KeyOwner{}, "x").has_value()) << "no machine id, no key";

  // Two seals of the same text differ: every blob has its own nonce.
  EXPECT_NE(sealFor(owner, "tr_sk_abcdEFGH1234").value(), *blob);
}

TEST(ProtectPosix, StateFolderAndKeyFileAreOwnerOnly) {
  testing::TempDir tmp;
  std::string dir = tmp.str() + "/a/trovane-setup";
  ASSERT_TRUE(SaveKey(dir, "tr_sk_abcdEFGH1234").has_value());
  struct stat st {};
  for (const std::string& folder : {tmp.str() + "/a", dir}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_EQ(stat((dir + "/key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace trovane
