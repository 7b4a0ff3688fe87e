#include "state/requests.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "state/app_state.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"

namespace kelo {
namespace {

using testing::FakePlatform;
using testing::TempDir;

TEST(Requests, StopOrAReplacementAbortsTheRequestsTransferAtOnce) {
  requests::Requests r;
  r.begin("a");
  auto a = r.abort_of("a");
  EXPECT_FALSE(a->aborted());
  r.begin("a");  // the same id again keeps its transfer going
  EXPECT_FALSE(a->aborted());
  EXPECT_EQ(r.abort_of("a"), a);

  r.begin("b");  // a replacement ends the old transfer
  EXPECT_TRUE(a->aborted());
  auto b = r.abort_of("b");
  EXPECT_FALSE(b->aborted());
  EXPECT_TRUE(r.abort_of("a")->aborted());  // not current: nothing to wait for

  EXPECT_EQ(r.cancel(), "b");  // Stop
  EXPECT_TRUE(b->aborted());

  r.begin("c");
  auto c = r.abort_of("c");
  EXPECT_TRUE(r.clear("c"));  // finished: nothing to abort
  EXPECT_FALSE(c->aborted());
}

TEST(Requests, OneCurrentIdAtATime) {
  requests::Requests r;
  EXPECT_EQ(r.begin("a"), std::nullopt);
  EXPECT_TRUE(r.current("a"));
  EXPECT_EQ(r.begin("b"), "a");
  EXPECT_FALSE(r.current("a"));

  EXPECT_FALSE(r.clear("a"));  // not current: b stays
  EXPECT_TRUE(r.current("b"));
  EXPECT_FALSE(r.current("B"));  // exact text
  EXPECT_TRUE(r.clear("b"));
  EXPECT_FALSE(r.clear("b"));  // empty record

  r.begin("c");
  EXPECT_EQ(r.cancel(), "c");
  EXPECT_EQ(r.cancel(), std::nullopt);
  EXPECT_FALSE(r.current("c"));

  int runs = 0;
  EXPECT_FALSE(r.if_current("c", [&] { ++runs; }));
  r.begin("d");
  EXPECT_TRUE(r.if_current("d", [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(Requests, IfCurrentHoldsTheSlotWhileItsActionRuns) {
  requests::Requests r;
  r.begin("mine");
  std::thread newer;
  std::atomic<bool> begun{false};
  EXPECT_TRUE(r.if_current("mine", [&] {
    // A newer request arriving now waits until this reply has been applied.
    newer = std::thread([&] {
      r.begin("newer");
      begun = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(begun);
  }));
  newer.join();
  EXPECT_TRUE(r.current("newer"));
}

TEST(Requests, IdsAreVersionFourUuidTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = requests::new_id();
    ASSERT_TRUE(id.ok());
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(s[pos], '-') << s;
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    for (char ch : s) {
      if (ch != '-') {
        EXPECT_NE(std::string("0123456789abcdef").find(ch), std::string::npos) << s;
      }
    }
    EXPECT_TRUE(seen.insert(s).second) << "repeated " << s;
  }

  auto fixed = [](std::uint8_t byte) {
    return requests::new_id([byte](std::span<std::uint8_t> out) {
      std::fill(out.begin(), out.end(), byte);
      return true;
    });
  };
  EXPECT_EQ(*fixed(0x00), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(*fixed(0xff), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  auto failed = requests::new_id([](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().sentence, "Couldn't start a new conversation turn.");
}

// A server that answers every cancellation with an error status, and what it was asked.
class CancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_.Post(R"(/chat/requests/([^/]+)/cancel)",
               [](const httplib::Request&, httplib::Response& res) {
                 res.status = 500;
                 res.set_content(R"({"detail":"Busy."})", "application/json");
               });
    http_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req.method + " " + req.path);
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    app_.runtime().drain();
    http_.stop();
    thread_.join();
  }

  AppState& use_state(std::optional<auth::Session> session) {
    state_ = std::make_shared<AppState>(app_, dir_ / "state.json", prefs::Prefs{},
                                        std::move(session), testing::FakeSubsystems{}.record());
    return *state_;
  }
  auth::Session session() const { return {"http://127.0.0.1:" + std::to_string(port_), "tok"}; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  TempDir dir_;
  std::shared_ptr<AppState> state_;  // outlives the platform's runtime
  FakePlatform app_{dir_.path()};
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(CancelTest, SignedOutSendsNothing) {
  use_state(std::nullopt);
  cancel_remote(*state_, "r1");
  app_.runtime().drain();
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(app_.emitted().empty());
}

TEST_F(CancelTest, AnUnconfirmedCancellationEmitsOneVoiceError) {
  auto& state = use_state(session());
  cancel_remote(*state_, "r1");
  app_.runtime().drain();

  auto errors = app_.emitted("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload,
            Json({{"message",
                   "The reply stopped here, but Kelo couldn't confirm that server work stopped. "
                   "Check Activity before retrying an action."}}));
  EXPECT_EQ(app_.emitted().size(), 1u);
  // At most the one request, to the request's own cancel path.
  auto asked = seen();
  EXPECT_LE(asked.size(), 1u);
  for (const auto& s : asked) EXPECT_EQ(s, "POST /chat/requests/r1/cancel");
  // The user stays signed in.
  EXPECT_TRUE(state.session.get().has_value());
}

TEST_F(CancelTest, CancelCurrentClearsTheSlotAndCancelsOnce) {
  auto& state = use_state(session());
  cancel_current(*state_);  // nothing current: nothing happens
  app_.runtime().drain();
  EXPECT_TRUE(app_.emitted().empty());

  state.requests.begin("r2");
  cancel_current(*state_);
  EXPECT_FALSE(state.requests.current("r2"));
  cancel_current(*state_);
  app_.runtime().drain();
  EXPECT_EQ(app_.emitted("voice-error").size(), 1u);
  for (const auto& s : seen()) EXPECT_EQ(s, "POST /chat/requests/r2/cancel");
}

}  // namespace
}  // namespace kelo
