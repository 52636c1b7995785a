/*
 * Checks who decides a chain's codec by asking a real `HevcRegistry` over each kind of source in
 * turn. The cases go from viewers alone, through a pin and a native policy on the primary chain,
 * to a ladder decision, which here applies to the chain it was made for.
 */
#include "host/encode/chain_ladder/codec_inputs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/native_policy/book.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::chain_ladder {
namespace {

using adaptive::HevcRegistry;
using ladder_alloc::Allocation;

// Serves both as the publication time of the allocations and as the tick time, so the tick sees
// them as just published.
constexpr std::uint64_t kCodecTickUs = 100'000'000;

native_policy::Cells session_cells() {
  return {std::make_shared<std::atomic<std::uint32_t>>(1'000'000),
          std::make_shared<std::atomic<std::uint32_t>>(1'000'000), std::make_shared<std::atomic<bool>>(false)};
}

// A registry over the given sources with one viewer of each kind asked for.
std::shared_ptr<HevcRegistry> registry_over(CodecSources sources, bool hevc_viewer, bool other_viewer) {
  auto registry = std::make_shared<HevcRegistry>(true, codec_inputs(std::move(sources)));
  if (hevc_viewer) registry->register_viewer(true);
  if (other_viewer) registry->register_viewer(false);
  return registry;
}

// One viewer without HEVC is enough to turn the answer to no, on the primary and on other chains.
TEST(CodecInputs, WithNothingBoundTheViewersDecide) {
  const auto hevc = registry_over({}, true, false);
  EXPECT_TRUE(hevc->chain_wants_hevc(0));
  EXPECT_TRUE(hevc->chain_wants_hevc(3));
  const auto mixed = registry_over({}, true, true);
  EXPECT_FALSE(mixed->chain_wants_hevc(0));
  EXPECT_FALSE(mixed->chain_wants_hevc(3));
}

TEST(CodecInputs, AMeasurementPinDecidesThePrimaryOnly) {
  const test_support::ScratchDir dir("codec-inputs");
  struct Case {
    const char* line;
    bool primary;  // what the primary wants; the viewers (all HEVC but none) decide stream 1
  };
  // The file is written before each `MeasurePin` is built, and each case gets a pin and a registry
  // of its own, so no state carries over from the case before.
  for (const Case c : {Case{"hevc 4000000 30 cell\n", true}, Case{"h264 4000000 30 cell\n", false}}) {
    const std::string file = dir.write("pin", c.line);
    auto pin = std::make_shared<measure_pin::MeasurePin>(measure_pin::Config{file, std::nullopt, false});
    const auto registry = registry_over({.pin = pin}, false, false);
    EXPECT_EQ(registry->chain_wants_hevc(0), c.primary) << c.line;
    EXPECT_FALSE(registry->chain_wants_hevc(1)) << c.line << ": no viewer is registered";
  }
}

TEST(CodecInputs, ALiveNativePolicyDecidesThePrimary) {
  auto book = native_policy::Book::make();
  const auto registry = registry_over({.native = book}, true, false);
  // Read before the policy goes live, as the baseline for the last check.
  const std::uint32_t before = registry->chain_codec_gen(0);
  EXPECT_TRUE(registry->chain_wants_hevc(0)) << "no native policy is live yet";

  // The policy is reserved, its audience claimed and a pump attached, in that order. The assertion
  // on `primary_codec` proves it is live before the registry is asked again.
  auto av1 = book->reserve_av1(session_cells());
  ASSERT_TRUE(av1.has_value());
  ASSERT_TRUE(book->mark_av1_audience_claimed(av1->policy()->reservation()));
  auto pump = av1->policy()->attach();
  ASSERT_TRUE(pump.has_value());
  ASSERT_EQ(book->primary_codec(), native_policy::NativeCodec::Av1);
  EXPECT_FALSE(registry->chain_wants_hevc(0)) << "a live AV1 policy, whatever the viewers decode";
  EXPECT_TRUE(registry->chain_wants_hevc(1)) << "other chains still follow their viewers";
  EXPECT_NE(registry->chain_codec_gen(0), before) << "the policy's revision and the answer both moved";
}

TEST(CodecInputs, ADecidedLadderOverridesTheViewers) {
  auto allocations = std::make_shared<ladder_alloc::AllocRegistry>();
  auto table = ChainLadderTable::make(allocations, std::make_shared<testing::FakePorts>());
  table->ensure(1, 20'000'000, 4'000'000);
  table->ensure(2, 20'000'000, 4'000'000);
  const Allocation no_hevc{.sid = 1, .epoch = 1, .bps = 6'000'000, .av1 = true, .hevc = false};
  const Allocation with_hevc{.sid = 2, .epoch = 1, .bps = 6'000'000, .av1 = true, .hevc = true};
  allocations->publish_claimed_intent(1, {no_hevc, with_hevc}, kCodecTickUs, true, std::nullopt, nullptr, std::nullopt);

  // With mixed viewers the fallback answer is no, so a yes for chain 2 can come only from its
  // ladder.
  const auto registry = registry_over({.ladders = table}, true, true);  // the viewers alone: no HEVC
  EXPECT_FALSE(registry->chain_wants_hevc(2)) << "undecided ladders leave it to the viewers";
  // Publishing alone decides nothing: the ladders take up the allocations' HEVC flags in this
  // tick, giving 0 for chain 1 and 1 for chain 2.
  table->tick_all_at(kCodecTickUs, {});
  ASSERT_EQ(table->hevc_ok(1), 0);
  ASSERT_EQ(table->hevc_ok(2), 1);
  EXPECT_FALSE(registry->chain_wants_hevc(1));
  EXPECT_TRUE(registry->chain_wants_hevc(2)) << "the ladder said yes";
  EXPECT_EQ(registry->chain_codec_gen(1), table->codec_gen(1)) << "a decided ladder's generation, not the registry's";

  // Drops the test's reference. Had the inputs held the table strongly, chain 2 would still answer
  // yes here.
  table.reset();
  EXPECT_FALSE(registry->chain_wants_hevc(2)) << "with the ladders gone the viewers decide again";
}

}  // namespace
}  // namespace tavric_host::chain_ladder
