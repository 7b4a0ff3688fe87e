#include "state/auth.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace kelo {
namespace {

using testing::FakeKeyring;

const std::pair<std::string, std::string> kItem{"com.voruvudezivev.kelo", "session"};

TEST(Auth, SavesCompactJsonAndLoadsItBack) {
  FakeKeyring keyring;
  const auth::Session session{"https://kelo.example.test", "t0k\"en"};
  ASSERT_TRUE(auth::save(keyring, session).ok());
  EXPECT_EQ(keyring.items.at(kItem),
            R"({"server_url":"https://kelo.example.test","token":"t0k\"en"})");
  EXPECT_EQ(auth::load(keyring), session);

  ASSERT_TRUE(auth::save(keyring, {"https://other.test", "new"}).ok());  // replaces
  EXPECT_EQ(auth::load(keyring), (auth::Session{"https://other.test", "new"}));
  EXPECT_EQ(keyring.items.size(), 1u);
}

TEST(Auth, LoadsByTheReadingRules) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<auth::Session> expected;
  };
  const auth::Session s{"https://a.test", "tok"};
  const Case cases[] = {
      {"no item", std::nullopt, std::nullopt},
      {"extra key", R"({"server_url":"https://a.test","token":"tok","user":"x"})", s},
      {"keys in another order", R"({"token":"tok","server_url":"https://a.test"})", s},
      {"array form", R"(["https://a.test","tok"])", s},
      {"array too long", R"(["https://a.test","tok","x"])", std::nullopt},
      {"array too short", R"(["https://a.test"])", std::nullopt},
      {"without token", R"({"server_url":"https://a.test"})", std::nullopt},
      {"key twice", R"({"server_url":"https://a.test","token":"tok","token":"x"})", std::nullopt},
      {"token null", R"({"server_url":"https://a.test","token":null})", std::nullopt},
      {"not JSON", "tok", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeyring keyring;
    if (c.stored) keyring.items[kItem] = *c.stored;
    EXPECT_EQ(auth::load(keyring), c.expected);
  }
}

TEST(Auth, KeychainFailures) {
  FakeKeyring keyring;
  EXPECT_TRUE(auth::clear(keyring).ok());  // nothing stored is success

  keyring.failure = "the keyring is locked";
  auto saved = auth::save(keyring, {"https://a.test", "tok"});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().sentence, "couldn't save to the keychain: the keyring is locked");

  auto cleared = auth::clear(keyring);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().sentence,
            "Couldn't clear your sign-in from the keychain: the keyring is locked");

  EXPECT_EQ(auth::load(keyring), std::nullopt);
  auth::clear_quiet(keyring);  // nothing to report

  keyring.failure.reset();
  keyring.items[kItem] = "x";
  auth::clear_quiet(keyring);
  EXPECT_TRUE(keyring.items.empty());
}

}  // namespace
}  // namespace kelo
