#include "host-control/model/host/host.h"

#include <gtest/gtest.h>

#include "host-control/fault/fault.h"
#include "host-control/fault/testing.h"

namespace tavric_host_control::model::host {
namespace {

BootFacts facts(std::uint32_t max_streams) {
  return BootFacts{std::nullopt, "Main display", max_streams, true, std::nullopt};
}

TEST(HostStateTest, BootHasOnlyThePrimaryRow) {
  const HostState state(facts(4));
  ASSERT_EQ(state.streams.size(), 1u);
  const auto& primary = state.primary();
  EXPECT_EQ(primary.sid, ids::kPrimaryStream);
  EXPECT_FALSE(primary.owner.has_value()) << "host-owned";
  EXPECT_EQ(primary.generation, ids::Generation{0});
  EXPECT_EQ(primary.label, "Main display");
  EXPECT_EQ(primary.source, stream::SourceSel::display(0));
  const auto* detached = primary.phase.get_if<stream::phase::PrimaryDetached>();
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->desired, stream::SourceClaim::unspecified());
  EXPECT_TRUE(detached->desired.automatic);
  EXPECT_FALSE(detached->last_failure.has_value());
  EXPECT_FALSE(primary.phase.secondary());

  EXPECT_TRUE(state.sessions.empty());
  EXPECT_EQ(state.next_stream_id.peek(), ids::StreamId{1});
  EXPECT_EQ(state.secondary_in_use, 0u);
  EXPECT_EQ(state.next_authority_epoch.peek(), ids::AuthorityEpoch{1});
  EXPECT_EQ(state.next_effect_id.peek(), ids::EffectId{0});
}

TEST(HostStateTest, SecondaryCapacityIsTheMaximumLessThePrimary) {
  EXPECT_EQ(HostState(facts(0)).secondary_capacity, 0u);
  EXPECT_EQ(HostState(facts(1)).secondary_capacity, 0u);
  EXPECT_EQ(HostState(facts(4)).secondary_capacity, 3u);
}

TEST(HostStateTest, BootSelectionIsAnExplicitClaim) {
  const HostState state(BootFacts{stream::SourceSel::window(12), "w", 2, false, std::nullopt});
  const auto* detached = state.primary().phase.get_if<stream::phase::PrimaryDetached>();
  EXPECT_EQ(detached->desired, stream::SourceClaim::of(stream::SourceSel::window(12), false));
  EXPECT_EQ(state.primary().source, stream::SourceSel::window(12));
}

TEST(HostStateTest, RemovingARowClearsSessionReferences) {
  HostState state(facts(4));
  state.streams.emplace(
      ids::StreamId{3},
      stream::StreamRecord{
          ids::SessionId{1}, stream::SourceSel::window(1), stream::phase::Active{}, "w", ids::StreamId{3}, {}});
  session::SessionRecord focused;
  focused.focus = ids::StreamId{3};
  focused.hidden_streams[ids::StreamId{3}] = ids::Generation{0};
  focused.hidden_streams[ids::StreamId{4}] = ids::Generation{0};
  session::SessionRecord elsewhere;
  elsewhere.focus = ids::StreamId{0};
  state.sessions[ids::SessionId{1}] = focused;
  state.sessions[ids::SessionId{2}] = elsewhere;

  state.remove_stream_row(ids::StreamId{3});
  EXPECT_FALSE(state.streams.contains(ids::StreamId{3}));
  EXPECT_FALSE(state.sessions[ids::SessionId{1}].focus.has_value());
  EXPECT_EQ(state.sessions[ids::SessionId{1}].hidden_streams.size(), 1u);
  EXPECT_EQ(state.sessions[ids::SessionId{2}].focus, ids::StreamId{0}) << "other sessions keep their focus";

  // A sid no row has still clears session-side references.
  state.sessions[ids::SessionId{2}].focus = ids::StreamId{8};
  state.remove_stream_row(ids::StreamId{8});
  EXPECT_FALSE(state.sessions[ids::SessionId{2}].focus.has_value());

  EXPECT_THROW(state.remove_stream_row(ids::kPrimaryStream), fault::FatalAssertion);
}

TEST(HostStateTest, DroppingTheStateReleasesNativeStartups) {
  command::NativeStartupLease lease;
  ASSERT_TRUE(lease.is_live());
  {
    HostState state(facts(2));
    state.native_startups.push_back(
        {ids::SessionId{1}, {7, 2'000'000}, stream::SourceSel::display(0), ids::Generation{0}, lease});
    EXPECT_TRUE(lease.is_live());
  }
  EXPECT_FALSE(lease.is_live());
}

TEST(HostStateTest, MultistreamSwitch) {
  EXPECT_TRUE(workspace_switch_enabled("1"));
  EXPECT_FALSE(workspace_switch_enabled("true"));
  EXPECT_FALSE(workspace_switch_enabled(""));
  EXPECT_FALSE(workspace_switch_enabled(nullptr));
}

}  // namespace
}  // namespace tavric_host_control::model::host
