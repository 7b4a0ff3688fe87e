// The secret store against the desktop's keyring daemon that the test services provide (an
// unlocked login keyring on a private session bus). Each test uses accounts of its own, so
// suites running at the same time never see each other's items.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/gtk/secret_keyring.h"

namespace kelo {
namespace {

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no session bus: run under scripts/test-env";
  }
  std::string account(const char* name) const {
    return std::string(name) + "-" + std::to_string(::getpid());
  }
  platform::SecretKeyring keyring_;
  const std::string service_ = "com.voruvudezivev.kelo.test";
};

TEST_F(SharedStoreTest, StoresReplacesAndRemovesOneItemPerAccount) {
  const std::string a = account("a");
  const std::string b = account("b");
  auto none = keyring_.read(service_, a);
  ASSERT_TRUE(none.ok()) << none.error().sentence;
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(keyring_.write(service_, a, "first \"secret\" ünï").ok());
  ASSERT_TRUE(keyring_.write(service_, b, "other").ok());
  EXPECT_EQ(*keyring_.read(service_, a), "first \"secret\" ünï");
  ASSERT_TRUE(keyring_.write(service_, a, "second").ok());
  EXPECT_EQ(*keyring_.read(service_, a), "second");
  EXPECT_EQ(*keyring_.read(service_, b), "other");
  EXPECT_EQ(*keyring_.read("com.voruvudezivev.kelo.other", a), std::nullopt);

  EXPECT_TRUE(keyring_.remove(service_, a).ok());
  EXPECT_EQ(*keyring_.read(service_, a), std::nullopt);
  EXPECT_EQ(*keyring_.read(service_, b), "other");
  EXPECT_TRUE(keyring_.remove(service_, a).ok());  // missing is success
  EXPECT_TRUE(keyring_.remove(service_, b).ok());
}

}  // namespace
}  // namespace kelo
