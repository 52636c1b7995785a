/*
 * Checks on a dedicated thread that a scoped name is cut, inherited by threads started inside the
 * scope, and undone afterwards.
 */
#include "platform/runtime/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "platform/runtime/thread.h"

namespace platform::runtime {
namespace {

std::string current_name() {
  // Room for 15 bytes and the terminator.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ScopedThreadName, ThreadsStartedInTheScopeCarryTheNameAndTheThreadGetsItsOwnBack) {
  // The join result is true only if the body ended without a panic; "opener" gives the final check
  // a known name to return to.
  ASSERT_TRUE(spawn_thread("opener", [] {
                std::string worker;
                {
                  const ScopedThreadName naming("an-encoder-with-a-long-name");
                  EXPECT_EQ(current_name(), "an-encoder-with") << "cut to the 15 bytes the kernel keeps";
                  // Started the way a library starts its workers, inheriting the name.
                  std::thread([&worker] { worker = current_name(); }).join();
                }
                EXPECT_EQ(worker, "an-encoder-with");
                EXPECT_EQ(current_name(), "opener");
              }).join());
}

}  // namespace
}  // namespace platform::runtime
