// Feedback discovery inside the release tick: admission under the
// allowance, one committed packet per 250 ms slot, skipped slots and
// retirement when the allowance's epoch goes.
#include <gtest/gtest.h>

#include "googcc/src/session_test_support.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "host/policy/native_googcc_release/testing/padding_fixture.h"

namespace tavric_host::native_googcc_release {
namespace {

using namespace std::chrono_literals;
namespace gs = tavric_googcc::session;
namespace nsw = native_source_work;
using platform::runtime::Task;
using tavric_googcc::Response;

// A send context that answers what each template recorded.
struct RecordedContext final : native_padding_policy::SendContext {
  std::optional<native_padding_policy::SourceIdentity> primary_source(
      const native_padding_policy::Entry& entry) const override {
    return native_padding_policy::SourceIdentity::of(entry.parent.context);
  }
  bool game_mode() const override { return false; }
  std::optional<bool> source_work_closed() const override { return false; }
  std::optional<native_padding_policy::PaddingBinding> padding_binding() const override {
    return native_padding_policy::PaddingBinding{nullptr, 0xB, 0xA, 97};
  }
  std::optional<std::array<std::uint64_t, 4>> ledger_binding() const override { return std::nullopt; }
  std::optional<std::uint64_t> route_generation(platform::runtime::Instant) const override { return 0; }
};

struct OpenPorts final : DiscoveryPorts {
  std::shared_ptr<const native_padding_policy::SendContext> context = std::make_shared<RecordedContext>();
  bool primary_owner(const nsw::Work&) override { return true; }
  bool authority_current() override { return true; }
  bool candidate_current(const native_padding_policy::TemplateLease&, const SessionStatistics&) override {
    return true;
  }
  std::optional<DiscoveryTemplate> discovery_template(const native_padding_policy::TemplateLease& lease,
                                                      const SessionStatistics&, platform::runtime::Instant deadline,
                                                      std::function<bool()> admission) override {
    return lease.discovery(context, deadline, std::move(admission), platform::runtime::now());
  }
  bool parent_current(const DiscoveryTemplate&) override { return true; }
};

struct DiscoveryFixture : testing::PaddingFixture {
  std::shared_ptr<testing::Rows> rows = std::make_shared<testing::Rows>();
  nsw::Instant t0{};
  nsw::Work work;
  std::shared_ptr<nsw::testing::FakeReceipt> receipt;
  std::optional<ReleaseOwner> owner;

  nsw::Instant starts() const { return t0 + 1s; }

  Task<void> start() {
    t0 = platform::runtime::now();
    gs::Session session = co_await gs::testing::Scripted(script);
    Response first;
    first.next_send_time_us = 1'000'000'000;
    owner.emplace(session, first, nullptr);
    owner->set_timeline(7, rows);
    owner->set_discovery_ports(std::make_shared<OpenPorts>());
    owner->set_optional_quote([](const nsw::Snapshot&, platform::runtime::Instant) {
      return std::optional<std::uint64_t>(~std::uint64_t{0});
    });
    EXPECT_TRUE(owner->enable_probe_transactions(first, stats, testing::kTwccId, 28, 1'500).has_value());
    owner->set_source_work(work);
    nsw::testing::publish_allowance(work, nsw::testing::allowance(t0 - 1s, starts(), 4'000'000, 3'000'000), 2'000'000);
    nsw::testing::publish_service(work, t0, 2'000'000, 2'000'000);
    native_padding_policy::ParentDescriptor d = retained_parent(40, 1, 1'000, t0, 30s);
    d.context.source_id = 7;  // the source the plan's receipt binds
    EXPECT_TRUE(slot->publish_kind(d, true).has_value());
  }
  void bind() {
    receipt = std::make_shared<nsw::testing::FakeReceipt>(1, nsw::ReceiptState{3, 7, starts() + 10s, false});
    EXPECT_TRUE(nsw::discovery::bind_receipt(work, receipt));
  }
  Task<void> at(nsw::Instant when) {
    if (when > platform::runtime::now()) co_await platform::runtime::sleep(when - platform::runtime::now());
    nsw::testing::publish_service(work, platform::runtime::now(), 2'000'000, 2'000'000);
  }
  std::vector<std::string> lines(std::string_view letter) {
    std::vector<std::string> out;
    for (const std::string& l : script->lines()) {
      if (l.starts_with(std::string(letter) + " ")) out.push_back(l);
    }
    return out;
  }
  std::vector<std::uint8_t> kinds(std::uint8_t channel) {
    std::vector<std::uint8_t> out;
    for (const auto& r : rows->rows) {
      if (r.channel == channel) out.push_back(r.kind);
    }
    return out;
  }
};

TEST(FeedbackDiscovery, CommitsTheCurrentSlotAndRecordsTheSkippedOnes) {
  testing::run([]() -> Task<void> {
    DiscoveryFixture f;
    co_await f.start();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    CO_ASSERT_TRUE(f.owner->probe_owner()->discovery.has_value());
    EXPECT_EQ(f.kinds(12), std::vector<std::uint8_t>{50});  // admitted, before its start
    EXPECT_EQ(f.work.snapshot().future, 8U * (28U + 20U + 1'002U));
    f.bind();

    co_await f.at(f.starts() + 1'100ms);
    f.owner->probe_owner()->discovery->next_slot = 2;
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    const auto skipped = f.rows->of(14, 60);
    CO_ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].values, (std::vector<std::int64_t>{2, 4}));
    const auto committed = f.rows->of(13, 63);
    CO_ASSERT_EQ(committed.size(), 1U);
    EXPECT_EQ(committed[0].values[1], 4);
    const auto od = f.lines("OD");
    CO_ASSERT_EQ(od.size(), 1U);
    const std::uint64_t deadline = f.owner->session().time_at(f.starts() + 1'250ms)->value();
    EXPECT_EQ(committed[0].values[2], static_cast<std::int64_t>(deadline));
    EXPECT_TRUE(od[0].find(" 0 " + std::to_string(deadline) + " ") != std::string::npos) << od[0];

    // The same slot again: committed still, then released by its padding event, then already used.
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.kinds(12).back(), 51);
    Response padded;
    padded.padding_events.push_back(tavric_googcc::probe::PaddingEvent{0, "expired", 0});
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(f.owner->apply(padded, replies).has_value());
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.kinds(12).back(), 59);
    EXPECT_EQ(f.lines("OD").size(), 1U);

    // The next slot commits the next permit.
    co_await f.at(f.starts() + 1'260ms);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(f.lines("OD").size(), 2U);
    EXPECT_EQ(f.owner->probe_owner()->discovery->permit, 1U);
  });
}

TEST(FeedbackDiscovery, ACommittedDiscoveryWhoseEpochChangesIsRetiredAndItsPermitCancelled) {
  testing::run([]() -> Task<void> {
    DiscoveryFixture f;
    co_await f.start();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    f.bind();
    co_await f.at(f.starts() + 10ms);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    CO_ASSERT_EQ(f.lines("OD").size(), 1U);
    f.work.with_state([](nsw::State& s) { s.discovery_epoch.reset(); });
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_FALSE(f.owner->probe_owner()->discovery.has_value());
    const auto retired = f.rows->of(12, 47);
    CO_ASSERT_EQ(retired.size(), 1U);
    EXPECT_EQ(retired[0].values[0], 1);
    EXPECT_EQ(f.rows->of(13, 64).size(), 1U);
    EXPECT_EQ(f.lines("Q"), std::vector<std::string>{"Q " + std::to_string(f.owner->session().now()) + " 0"});
    EXPECT_EQ(f.work.snapshot().future, 0U);  // the reservation's bytes went back
  });
}

// A committed slot's packet is made under the discovery's own guard: once
// the reservation's admission refuses (here the source service went stale
// after the pacer released the packet), it is refused and its permit
// cancelled rather than written.
TEST(FeedbackDiscovery, AReleasedPacketWhoseAdmissionNoLongerHoldsIsRefused) {
  testing::run([]() -> Task<void> {
    DiscoveryFixture f;
    co_await f.start();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    f.bind();
    co_await f.at(f.starts() + 10ms);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    CO_ASSERT_TRUE(f.owner->probe_owner()->discovery_committed());
    const std::uint64_t permit = f.owner->probe_owner()->discovery->permit;

    tavric_googcc::Emission e;
    e.emission_id = 21;
    e.packet_id = -1;
    e.type = 2;
    e.frame_id = 9;
    e.optional_permit_id = static_cast<std::int64_t>(permit);
    e.rtp_header_bytes = 20;
    e.rtp_payload_bytes = 1'002;
    e.size_ip_bytes = 28 + 20 + 1'002;
    Response released;
    released.emissions = {e};
    ReleaseOwner::Responses replies;
    CO_ASSERT_TRUE(f.owner->apply(released, replies).has_value());
    CO_ASSERT_EQ(f.owner->pending_count(), 1U);

    nsw::testing::publish_service(f.work, platform::runtime::now() - 300ms, 2'000'000, 2'000'000);
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    std::uint64_t fnv = 14'695'981'039'346'656'037ULL;
    for (const char c : std::string_view("padding parent retired or expired")) {
      fnv = (fnv ^ static_cast<std::uint8_t>(c)) * 1'099'511'628'211ULL;
    }
    const auto refused = f.rows->of(25, 69);
    CO_ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].values,
              (std::vector<std::int64_t>{2, 9, static_cast<std::int64_t>(permit), static_cast<std::int64_t>(fnv)}));
    EXPECT_EQ(f.lines("Q").size(), 1U);
    EXPECT_TRUE(f.lines("Q")[0].ends_with(" " + std::to_string(permit))) << f.lines("Q")[0];
    EXPECT_EQ(f.owner->pending_count(), 0U);
  });
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
