#include "util/threads.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelo {
namespace {

TEST(Threads, ABlockingCallOnTheMainThreadStopsADebugBuild) {
  threads::blocking_call("before any main thread is known");  // no main thread: fine
  threads::set_main_thread(std::this_thread::get_id());
  std::thread([] {
    EXPECT_FALSE(threads::on_main_thread());
    threads::blocking_call("a worker may block");
  }).join();
  EXPECT_TRUE(threads::on_main_thread());
#ifndef NDEBUG
  EXPECT_DEATH(threads::blocking_call("the keychain"),
               "blocking call on the main thread: the keychain");
#endif
  threads::set_main_thread({});
  EXPECT_FALSE(threads::on_main_thread());
}

}  // namespace
}  // namespace kelo
