// The secret store against a gnome-keyring daemon of the test's own (see
// private_secret_service.h): the session item itself, a locked login keyring and a desktop
// without one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "platform/gtk/secret_keyring.h"
#include "private_secret_service.h"
#include "state/auth.h"

namespace kelo {
namespace {

using testing::PrivateSecretService;

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

std::string secret_tool_lookup() {
  std::string out;
  FILE* p = ::popen("secret-tool lookup service com.voruvudezivev.kelo account session", "r");
  if (p == nullptr) return out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs `fn` on another thread; a store that waits for a prompt shows up as a failure here
// instead of a test that hangs until ctest kills it.
template <class Fn>
auto without_waiting_for_a_prompt(PrivateSecretService& store, Fn fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the secret store waited (for an unlock prompt?)";
    store.stop();
    // A call waiting for a prompt may not notice that the bus went away: end the process
    // rather than wait for ctest's time limit.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  return result.get();
}

class PrivateStoreTest : public ::testing::Test {
 protected:
  void start(bool login_keyring) {
    store_ = std::make_unique<PrivateSecretService>(login_keyring);
    if (!store_->usable()) GTEST_SKIP() << store_->problem();
  }
  std::unique_ptr<PrivateSecretService> store_;
  platform::SecretKeyring keyring_;
};

TEST_F(PrivateStoreTest, SessionRoundTripInTheLoginKeyring) {
  start(true);
  const auth::Session session{"https://kelo.example.test", "tök\"en"};
  ASSERT_TRUE(auth::save(keyring_, session).ok());

  auto path = store_->find_item("com.voruvudezivev.kelo", "session");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->rfind(std::string(kLogin) + "/", 0), 0u) << *path;
  const std::string compact = R"({"server_url":"https://kelo.example.test","token":"tök\"en"})";
  EXPECT_EQ(secret_tool_lookup(), compact);  // another client finds it by the same attributes

  EXPECT_EQ(auth::load(keyring_), session);
  ASSERT_TRUE(auth::save(keyring_, {"https://b.test", "second"}).ok());
  EXPECT_EQ(auth::load(keyring_), (auth::Session{"https://b.test", "second"}));

  EXPECT_TRUE(auth::clear(keyring_).ok());
  EXPECT_EQ(auth::load(keyring_), std::nullopt);
  EXPECT_FALSE(store_->find_item("com.voruvudezivev.kelo", "session").has_value());
  EXPECT_TRUE(auth::clear(keyring_).ok());  // nothing there is success
}

TEST_F(PrivateStoreTest, ALockedKeyringFailsAtOnceInsteadOfPrompting) {
  start(true);
  ASSERT_TRUE(auth::save(keyring_, {"https://kelo.example.test", "tok"}).ok());
  ASSERT_TRUE(store_->lock(kLogin)) << store_->problem();

  auto read = without_waiting_for_a_prompt(
      *store_, [this] { return keyring_.read("com.voruvudezivev.kelo", "session"); });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().sentence, "the keyring is locked");

  auto written = without_waiting_for_a_prompt(*store_, [this] {
    return auth::save(keyring_, {"https://kelo.example.test", "other"});
  });
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().sentence, "couldn't save to the keychain: the keyring is locked");

  // Clearing would skip the locked item and report success; the sign-in must not look gone.
  auto cleared = without_waiting_for_a_prompt(*store_, [this] { return auth::clear(keyring_); });
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().sentence,
            "Couldn't clear your sign-in from the keychain: the keyring is locked");
  EXPECT_TRUE(store_->find_item("com.voruvudezivev.kelo", "session").has_value());

  auto loaded = without_waiting_for_a_prompt(*store_, [this] { return auth::load(keyring_); });
  EXPECT_EQ(loaded, std::nullopt);  // start-up treats it as signed out
}

TEST_F(PrivateStoreTest, WithoutALoginKeyringTheSessionCollectionHoldsTheSignIn) {
  start(false);
  const auth::Session session{"https://kelo.example.test", "tok"};
  auto saved = without_waiting_for_a_prompt(*store_, [&] { return auth::save(keyring_, session); });
  ASSERT_TRUE(saved.ok()) << saved.error().sentence;
  auto path = store_->find_item("com.voruvudezivev.kelo", "session");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->rfind("/org/freedesktop/secrets/collection/session/", 0), 0u) << *path;
  EXPECT_EQ(auth::load(keyring_), session);
  EXPECT_TRUE(auth::clear(keyring_).ok());
  EXPECT_EQ(auth::load(keyring_), std::nullopt);
}

}  // namespace
}  // namespace kelo
