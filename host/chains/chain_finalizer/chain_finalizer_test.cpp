#include "host/chains/chain_finalizer/chain_finalizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "host/chains/chain_core/testing/recording_facts.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"

namespace tavric_host::chain_finalizer {
namespace {

using namespace std::chrono_literals;
using chain_core::SourceSel;

// The finalizer is process-wide, so one test walks through its custody.
TEST(ChainFinalizer, KeepsWhatDidNotStopAndJoinsEachOnceItCan) {
  auto spawner = std::make_shared<chain_spawn::testing::FakeSpawner>();
  auto facts = std::make_shared<chain_core::testing::RecordingFacts>();
  auto stuck = *chain_core::construct(7, SourceSel::display(1), 1'000'000, 0, std::nullopt, facts, nullptr, spawner);
  stuck->request_stop();
  ASSERT_FALSE(stuck->join_within(0ms));  // the fake producer ignores its stop
  transfer_chain(stuck);

  std::promise<void> gate;
  auto opened = gate.get_future().share();
  transfer_thread("chain-observer", platform::runtime::spawn_thread("test-helper", [opened] { opened.wait(); }));
  EXPECT_EQ(testing::pending(), 2u);

  // A finished helper is joined although the producer still holds out.
  gate.set_value();
  testing::wait_until_at_most(1);
  EXPECT_FALSE(stuck->is_retired());

  // Once the producer ends it is joined and retired.
  spawner->release(7);
  testing::wait_until_at_most(0);
  EXPECT_TRUE(stuck->is_retired());
  EXPECT_EQ(stuck->producer_state(), chain_core::Producer::State::Joined);
  EXPECT_EQ(spawner->stops(), (std::vector<std::uint32_t>{7}));
}

}  // namespace
}  // namespace tavric_host::chain_finalizer
