#include "host/chains/chain_registry/au_bridge/registry_chains.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_core/testing/virtual_clock.h"
#include "host/chains/chain_registry/registry.h"
#include "host/chains/chain_spawn/testing/fake_spawner.h"
#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::chain_registry::au_bridge {
namespace {

namespace bc = platform::runtime::broadcast;
namespace sm = stream_mgr;

video_au::BaseAu delta_unit(std::uint32_t fid) {
  video_au::BaseAu au;
  au.fid = fid;
  au.codec = "avc1.640028";
  return au;
}

TEST(RegistryChains, TheSupervisorsSourceReachesRegisteredChainsAndThePrimaryHook) {
  auto fake = std::make_shared<chain_spawn::testing::FakeSpawner>();
  sm::testing::reset();
  sm::StreamDesc row;
  row.source = sm::SourceSel::window(77);
  row.label = "Notes";
  row.state = sm::StreamState::active();
  row.chain_gen = 9;
  row.sid = sm::StreamId(350);
  row.confirm_gen = 3;
  sm::testing::insert_row(row);
  auto registry = std::make_shared<Registry>();
  auto live = registry->spawn(sm::StreamId(350), row.source, 1'000'000, fake,
                              std::make_shared<chain_core::testing::VirtualClock>());
  ASSERT_TRUE(live.has_value());

  auto [primary_tx, primary_rx] = bc::channel<video_au::BaseAu>(4);
  auto chains = std::make_shared<RegistryChains>(
      registry, [tx = primary_tx]() -> std::optional<BaseReceiver> { return tx.subscribe(); }, fake->chains());
  stream_supervisor::ChainAuSource source(chains);

  auto sub = source.subscribe_bound(350, 3);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->gen, 3u);
  EXPECT_EQ(sub->source_gen, 9u);
  EXPECT_EQ(fake->chains()->chain(350)->audience(), 1u);
  ASSERT_TRUE(fake->send(350, delta_unit(11)));
  auto got = sub->base.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->fid, 11u);

  // No chain registered, or a stale generation: nothing is subscribed.
  EXPECT_EQ(source.subscribe(351), std::nullopt);
  EXPECT_EQ(source.subscribe_bound(350, 2), std::nullopt);
  EXPECT_EQ(fake->chains()->chain(350)->audience(), 1u);

  // The primary comes from the media start's broadcast.
  auto primary = source.subscribe(0);
  ASSERT_TRUE(primary.has_value());
  ASSERT_TRUE(primary_tx.send(delta_unit(5)).has_value());
  EXPECT_EQ(primary->try_recv()->fid, 5u);
  EXPECT_EQ(RegistryChains(registry).subscribe_base(0), std::nullopt);

  fake->release_all();
  while (!(*live)->chain()->producer_finished()) std::this_thread::yield();
  EXPECT_TRUE(registry->teardown(sm::StreamId(350)));
  sm::testing::reset();
}

}  // namespace
}  // namespace tavric_host::chain_registry::au_bridge
