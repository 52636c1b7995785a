#include "host/capture/capture_mac/ladder_ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host/capture/capture_mac/chain.h"
#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::capture_mac::chain {
namespace {

// Every test takes ids nobody used before.
std::uint32_t fresh_sid() {
  static std::atomic<std::uint32_t> next{5000};
  return next.fetch_add(1);
}

// The table's idle publication reaches the capture chain: a served chain
// whose every session ended idles its capture run, and the next session's
// allocation wakes it again.
TEST(LadderPorts, ServingMovesTheCaptureChainsIdleFlag) {
  const auto chains = ChainRegistry::make();
  const std::uint32_t sid = fresh_sid();
  const auto chain = chains->chain(sid);
  ladder_alloc::AllocRegistry registry;
  auto table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<LadderPorts>(chains));
  table->ensure(sid, 8'000'000, 0);
  const std::uint64_t now = media_core::frame::wallclock_us();
  const auto serve = [&](ladder_alloc::SessionAllocator& a) {
    a.publish_inner_with_intent(3'000'000, {{sid, 1}}, sid, 8'000'000, false, false, true, now, 0, std::nullopt);
    table->tick_all(now);
  };

  auto first = std::make_unique<ladder_alloc::SessionAllocator>(registry, now);
  serve(*first);
  EXPECT_FALSE(chain->run_gate().should_idle());
  first.reset();
  table->tick_all(now);
  EXPECT_TRUE(chain->run_gate().should_idle());

  ladder_alloc::SessionAllocator second(registry, now);
  serve(second);
  EXPECT_FALSE(chain->run_gate().should_idle());
}

// A forced key arms the stream's own chain and no other; a stream without a
// chain gets none made for it.
TEST(LadderPorts, ForcedKeyArmsOnlyAnExistingChain) {
  const auto chains = ChainRegistry::make();
  const std::uint32_t sid = fresh_sid();
  const std::uint32_t other = fresh_sid();
  const auto chain = chains->chain(sid);
  const auto neighbour = chains->chain(other);
  (void)chain->take_force_kf();
  (void)neighbour->take_force_kf();
  LadderPorts ports(chains);
  ports.force_keyframe(sid, "chain-ladder-codec");
  EXPECT_TRUE(chain->force_kf());
  EXPECT_FALSE(neighbour->force_kf());

  const std::uint32_t absent = fresh_sid();
  ports.force_keyframe(absent, "chain-ladder-codec");
  ports.set_chain_idle(absent, true);
  EXPECT_EQ(chains->existing(absent), nullptr);
}

// The run's owner hands its ladders down to a chain the registry built
// without any: the capture run then reads the owner's published targets.
TEST(LadderPorts, HandedDownLaddersReachTheChain) {
  const auto chains = ChainRegistry::make();
  const std::uint32_t sid = fresh_sid();
  const auto chain = chains->chain(sid);
  EXPECT_EQ(chain->ladders().targets(sid).bps, 0u);
  ladder_alloc::AllocRegistry registry;
  auto table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<LadderPorts>(chains));
  chain->hand_down({}, chain_ladder::ChainLadders(table), nullptr);
  chain->ladders().ensure(sid, 6'000'000, 0);
  EXPECT_EQ(chain->ladders().targets(sid).bps, 6'000'000u);
}

// An armed ladder begins the stream's chroma offer owner, and the registry's
// chain scopes its chroma key requests by whoever owns the record now: a
// request made for an owner the chroma worker has since replaced is not
// honoured, one made for the current owner is, and once the ladder retires
// the record the chain answers "registry, no owner" (the worker's retired
// chain).
TEST(LadderPorts, ArmedLadderOwnsTheChromaOfferTheChainsRequestsFollow) {
  const auto chains = ChainRegistry::make();
  const std::uint32_t sid = fresh_sid();
  const auto chain = chains->chain(sid);
  EXPECT_EQ(chain->chroma_key().chroma_offer_owner(), (ChromaOwnerLookup{true, std::nullopt}));
  // The host's offers, which its ports write and its chain's run hands the chain.
  const auto offers = std::make_shared<adaptive::ChromaOfferRegistry>();
  chain->hand_chroma_offers(offers);
  ladder_alloc::AllocRegistry registry;
  auto table = chain_ladder::ChainLadderTable::make(registry, std::make_shared<LadderPorts>(chains, offers));
  table->ensure(sid, 8'000'000, 2'000'000);
  const auto armed = offers->owner(sid);
  ASSERT_TRUE(armed);
  EXPECT_EQ(chain->chroma_key().chroma_offer_owner(), (ChromaOwnerLookup{true, armed}));

  chain->chroma_key().request_chroma_keyframe();
  EXPECT_TRUE(chain->chroma_key().chroma_keyframe_pending());
  const std::uint64_t epoch = offers->begin_owner(sid);  // the worker's next epoch
  EXPECT_NE(epoch, *armed);
  EXPECT_FALSE(chain->chroma_key().chroma_keyframe_pending()) << "a request for the replaced owner";
  EXPECT_FALSE(chain->chroma_key().take_chroma_keyframe());
  chain->chroma_key().request_chroma_keyframe();
  EXPECT_TRUE(chain->chroma_key().take_chroma_keyframe());

  table->retire(sid);
  EXPECT_EQ(offers->owner(sid), std::nullopt);
  EXPECT_EQ(chain->chroma_key().chroma_offer_owner(), (ChromaOwnerLookup{true, std::nullopt}));
}

}  // namespace
}  // namespace tavric_host::capture_mac::chain
