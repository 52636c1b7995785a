// The discovery side of the padding slot: a discovery template is current
// only while every part of the send context it was made in still holds, and
// its guard re-checks that, its deadline and its admission at each use.
#include "host/platform/native_padding_policy/discovery.h"

#include <gtest/gtest.h>

namespace tavric_host::native_padding_policy {
namespace {

using namespace std::chrono_literals;
namespace rtp = platform::webrtc::rtp;

constexpr Instant kStart = Instant(1h);
// These values must equal the source fields that `parent` puts in the template's context. The rows
// that expect a match depend on it, so changing one side alone makes them fail.
constexpr SourceIdentity kSource{.kind = 1, .id = 7, .generation = 3, .epoch = 2};

// A session whose every answer a test can change.
struct FakeContext final : SendContext {
  std::optional<SourceIdentity> source = kSource;
  bool game = false;
  // False means source work is bound and open. An empty optional means none is bound, and the
  // table below expects a refusal for that just as for true.
  std::optional<bool> closed = false;
  // Starts empty because it needs the live flag of a published parent, which exists only once
  // `SetUp` has run.
  std::optional<PaddingBinding> binding;
  std::optional<std::array<std::uint64_t, 4>> ledger = std::array<std::uint64_t, 4>{1, 2, 3, 4};
  std::optional<std::uint64_t> route = 5;

  std::optional<SourceIdentity> primary_source(const Entry&) const override { return source; }
  bool game_mode() const override { return game; }
  std::optional<bool> source_work_closed() const override { return closed; }
  std::optional<PaddingBinding> padding_binding() const override { return binding; }
  std::optional<std::array<std::uint64_t, 4>> ledger_binding() const override { return ledger; }
  std::optional<std::uint64_t> route_generation(Instant) const override { return route; }
};

// Fixture with one published discovery template and a context that agrees with it. The members are
// public because the table's lambdas reach `history_` through a plain fixture reference, which
// protected access refuses even inside a derived test.
class DiscoveryTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(slot_->configure_rtx(3).has_value());
    history_.bind(slot_);
    auto published = slot_->publish_kind(parent(40, 1), /*discovery=*/true);
    ASSERT_TRUE(published.has_value());
    lease_.emplace(*published);
    // The binding holds the parent's own flag object. A row below swaps in another flag that is
    // also true and expects a refusal, so what counts is which flag it is, not its value.
    context_->binding = PaddingBinding{lease_->entry().parent.live, 0xB, 0xA, 99};
  }

  // The recorded fields and `media_ssrc` must repeat the header's values, or `publish_kind`
  // refuses the descriptor and `SetUp` stops there.
  ParentDescriptor parent(std::uint16_t seq, std::uint64_t owner) {
    ParentDescriptor d;
    d.owner = owner;
    d.live = *history_.parent(seq, owner);
    d.packet.header = {.payload_type = 98, .sequence_number = seq, .timestamp = 9000, .ssrc = 0xA};
    d.packet.payload = rtp::share(rtp::Bytes(100, 0x5A));
    d.recorded_ssrc = 0xA;
    d.recorded_seq = seq;
    d.recorded_timestamp = 9000;
    d.created_at = kStart;
    d.expires_at = kStart + 10s;
    d.media_ssrc = 0xA;
    d.rtx_ssrc = 0xB;
    d.rtx_payload_type = 99;
    d.context = {.source_kind = 1,
                 .source_id = 7,
                 .source_generation = 3,
                 .source_epoch = 2,
                 .ledger_binding = {1, 2, 3, 4},
                 .route_generation = 5};
    return d;
  }

  // Copies the template's exact sizes, since materialising refuses any others: the 100-byte
  // payload gives 102 RTX payload bytes once the two sequence bytes are added.
  PaddingRequest request() const {
    const Entry& e = lease_->entry();
    return {.parent_owner = e.parent.owner,
            .rtx_header_bytes = e.rtx_header_bytes,
            .rtx_payload_bytes = e.rtx_payload_bytes,
            .total_bytes = e.rtx_header_bytes + e.rtx_payload_bytes};
  }

  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  History history_;
  std::optional<TemplateLease> lease_;
  std::shared_ptr<FakeContext> context_ = std::make_shared<FakeContext>();
  std::function<std::uint16_t()> next_rtx_ = [] { return std::uint16_t{77}; };
};

TEST_F(DiscoveryTest, EveryPartOfTheSendContextMustStillHold) {
  struct Case {
    const char* name;
    std::function<void(FakeContext&, DiscoveryTest&)> change;
  };
  // Row order carries the expected answer: the first three rows must hold and the rest must not.
  // An absent ledger binding or live flag is no mismatch, while a present one that differs is.
  const Case cases[] = {
      {"nothing changed", [](FakeContext&, DiscoveryTest&) {}},
      {"ledger keeps no binding values", [](FakeContext& c, DiscoveryTest&) { c.ledger.reset(); }},
      {"binding names the stream only", [](FakeContext& c, DiscoveryTest&) { c.binding->live = nullptr; }},
      {"source switched", [](FakeContext& c, DiscoveryTest&) { c.source->id = 8; }},
      {"source generation moved", [](FakeContext& c, DiscoveryTest&) { c.source->generation = 4; }},
      {"source epoch moved", [](FakeContext& c, DiscoveryTest&) { c.source->epoch = 3; }},
      {"source unreadable", [](FakeContext& c, DiscoveryTest&) { c.source.reset(); }},
      {"game mode", [](FakeContext& c, DiscoveryTest&) { c.game = true; }},
      {"source work closed", [](FakeContext& c, DiscoveryTest&) { c.closed = true; }},
      {"no source work bound", [](FakeContext& c, DiscoveryTest&) { c.closed.reset(); }},
      {"no padding binding", [](FakeContext& c, DiscoveryTest&) { c.binding.reset(); }},
      {"binding resends another original",
       [](FakeContext& c, DiscoveryTest&) { c.binding->live = std::make_shared<std::atomic<bool>>(true); }},
      {"binding on another RTX SSRC", [](FakeContext& c, DiscoveryTest&) { c.binding->rtx_ssrc = 0xC; }},
      {"binding for another media SSRC", [](FakeContext& c, DiscoveryTest&) { c.binding->media_ssrc = 0xD; }},
      {"binding under another payload type", [](FakeContext& c, DiscoveryTest&) { c.binding->rtx_payload_type = 100; }},
      {"ledger binding changed", [](FakeContext& c, DiscoveryTest&) { (*c.ledger)[3] = 9; }},
      {"route changed", [](FakeContext& c, DiscoveryTest&) { c.route = 6; }},
      {"ledger gone", [](FakeContext& c, DiscoveryTest&) { c.route.reset(); }},
      {"parent retired", [](FakeContext&, DiscoveryTest& t) { t.history_.retire(40); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    slot_ = std::make_shared<Slot>();
    // The old slot died with the assignment above, so `bind` would find nothing bound and clear
    // nothing. Without this call the row would get the flag already recorded for sequence 40 and
    // owner 1.
    history_.clear();
    context_ = std::make_shared<FakeContext>();
    SetUp();
    // Applied after `SetUp`, which fills in `binding`; a row writing through `c.binding->` any
    // earlier would dereference an empty optional.
    cases[i].change(*context_, *this);
    const bool holds = i < 3;
    EXPECT_EQ(lease_->discovery_candidate_current(*context_, kStart), holds);
    EXPECT_EQ(lease_->discovery_parent_current(*context_, kSource, kStart), holds);
    EXPECT_EQ(lease_->discovery(context_, kStart + 2s, nullptr, kStart).has_value(), holds);
  }
}

TEST_F(DiscoveryTest, OnlyADiscoveryTemplateOfTheGivenAndCurrentSourceIsCurrent) {
  auto padding = slot_->publish_kind(parent(41, 2), /*discovery=*/false);
  ASSERT_TRUE(padding.has_value());
  EXPECT_FALSE(TemplateLease(*padding).discovery_candidate_current(*context_, kStart));
  // Given a source other than the current one (which the template recorded).
  EXPECT_FALSE(lease_->discovery_parent_current(*context_, SourceIdentity{1, 7, 3, 1}, kStart));
  // Current and given agree, but the template was made for another source.
  context_->source = SourceIdentity{1, 7, 4, 2};
  EXPECT_FALSE(lease_->discovery_parent_current(*context_, SourceIdentity{1, 7, 4, 2}, kStart));
}

TEST_F(DiscoveryTest, TheGuardHoldsTheDeadlineTheAdmissionTheContextAndTheSourceItWasMadeFor) {
  bool admits = true;
  // The deadline lies 8 seconds before the parent's expiry at `kStart + 10s`, so the refusals at 2
  // seconds come from the deadline and not from the parent.
  auto made = lease_->discovery(
      context_, kStart + 2s, [&admits] { return admits; }, kStart);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->source(), kSource);
  EXPECT_FALSE(lease_->discovery(context_, kStart, nullptr, kStart).has_value());  // already at its deadline

  auto packet = made->materialize(request(), kStart + 1s, next_rtx_);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->header.ssrc, 0xBU);
  EXPECT_EQ(packet->header.sequence_number, 77);

  EXPECT_FALSE(made->release_check(kStart + 2s));
  // A passed deadline and a lost context give the same error text, so a caller cannot tell them
  // apart by it.
  EXPECT_EQ(made->materialize(request(), kStart + 2s, next_rtx_).error().message, "padding parent retired or expired");
  // The admission is asked again at each check, so flipping the captured flag acts on a template
  // already made.
  admits = false;
  EXPECT_FALSE(made->release_check(kStart + 1s));
  admits = true;

  // The source moved on and back: the guard follows the source it was made
  // for, `parent_current` the source as it is now.
  context_->source->generation = 4;
  EXPECT_FALSE(made->release_check(kStart + 1s));
  EXPECT_FALSE(made->parent_current(kStart + 1s));
  context_->source->generation = 3;
  // A refusal is not remembered: once the source is back at generation 3, the same template passes
  // again.
  EXPECT_TRUE(made->release_check(kStart + 1s));
  EXPECT_TRUE(made->parent_current(kStart + 1s));

  // The context is held weakly: a session that ended retires the template.
  context_.reset();
  // The parent is still live and the deadline a second away, so only the lost context explains
  // these refusals.
  EXPECT_FALSE(made->release_check(kStart + 1s));
  EXPECT_FALSE(made->parent_current(kStart + 1s));
  EXPECT_EQ(made->materialize(request(), kStart + 1s, next_rtx_).error().message, "padding parent retired or expired");
}

}  // namespace
}  // namespace tavric_host::native_padding_policy
