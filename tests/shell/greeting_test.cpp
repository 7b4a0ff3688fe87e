#include "shell/greeting.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_platform.h"
#include "util/clock.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

class GreetingTest : public ::testing::Test {
 protected:
  GreetingTest() {
    app_.use_clock(clock_);
    app_.add_window("main");
    app_.add_window("splash");
  }
  ~GreetingTest() override {
    // Cancel a pending timer so the runtime can drain before the platform goes.
    app_.runtime().shut_down();
    app_.runtime().drain();
  }

  int count(const std::string& call) {
    auto calls = app_.calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  bool visible(const std::string& label) {
    std::lock_guard lock(app_.mutex);
    auto it = app_.windows.find(label);
    return it != app_.windows.end() && it->second.visible;
  }

  FakeClock clock_;
  testing::FakePlatform app_;
  greeting::Greeting greeting_;
};

TEST_F(GreetingTest, ThePageEndsItOnceAndTheTimerFindsNothingToDo) {
  greeting::start(app_, greeting_);
  greeting::greeting_ready(app_, greeting_, "splash");
  EXPECT_TRUE(visible("splash"));

  greeting::finish_greeting(app_, greeting_, "splash");
  EXPECT_FALSE(app_.has_window("splash"));
  EXPECT_TRUE(visible("main"));

  clock_.advance(greeting::kTimeout);
  app_.runtime().drain();
  EXPECT_EQ(count("show_window main"), 1);
  EXPECT_EQ(count("destroy_window splash"), 1);
}

TEST_F(GreetingTest, WithoutAWordFromThePageTheMainWindowAppearsAfterEightSeconds) {
  greeting::start(app_, greeting_);
  clock_.wait_for_sleepers(1);
  clock_.advance(greeting::kTimeout - 1ms);
  EXPECT_FALSE(visible("main"));
  clock_.advance(1ms);
  app_.runtime().drain();
  EXPECT_TRUE(visible("main"));
  EXPECT_FALSE(app_.has_window("splash"));
  // Too late for the page.
  greeting::greeting_ready(app_, greeting_, "splash");
  greeting::finish_greeting(app_, greeting_, "splash");
  EXPECT_EQ(count("show_window main"), 1);
}

TEST_F(GreetingTest, OnlyTheSplashWindowMaySpeakForIt) {
  greeting::start(app_, greeting_);
  for (const char* window : {"main", "overlay"}) {
    greeting::greeting_ready(app_, greeting_, window);
    greeting::finish_greeting(app_, greeting_, window);
  }
  EXPECT_FALSE(visible("splash"));
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(app_.has_window("splash"));
  EXPECT_TRUE(greeting_.pending);
}

TEST_F(GreetingTest, WithoutAGreetingTheCommandsDoNothing) {
  // Started with "--hidden": no greeting was started.
  greeting::greeting_ready(app_, greeting_, "splash");
  greeting::finish_greeting(app_, greeting_, "splash");
  greeting::finish(app_, greeting_);
  EXPECT_FALSE(visible("splash"));
  EXPECT_FALSE(visible("main"));
  EXPECT_TRUE(app_.has_window("splash"));
}

}  // namespace
}  // namespace kelo
