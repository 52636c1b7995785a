#include "host/carriers/carrier_web_dc/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "host/carriers/carrier_web_dc/testing/fakes.h"
#include "host/carriers/carrier_web_dc/testing/in_runtime.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_dc {
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using testing::in_runtime;
using namespace std::chrono_literals;
using testing::FakeFeedback;
using testing::FakePort;

struct Fixture {
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::shared_ptr<FakeFeedback> fb = std::make_shared<FakeFeedback>();
  std::shared_ptr<AssociationAdmission> adm =
      AssociationAdmission::create(port, {.wallclock_us = [] { return std::uint64_t{10'000'000}; }});
  std::shared_ptr<SelectedRoute> route = std::make_shared<SelectedRoute>();
  Fixture() {
    adm->bind_feedback(fb);
    adm->bind_route(route);
  }
};

TEST(AssociationAdmission, MediaLimitFromRateBudgetAndCapacity) {
  struct Case {
    std::uint64_t capacity, rate;
    std::uint16_t budget;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {131072, 1'000'000, 150, 114688},  // min(150000, 114688) + 16384, capped at 114688
      {131072, 100'000, 150, 31384},     // 15000 + 16384
      {131072, 100'000, 1000, 76384},    // the budget counts as 600 ms
      {10000, 1'000'000, 150, 0},        // below the headroom nothing is left
  };
  for (const Case& c : cases) EXPECT_EQ(media_limit(c.capacity, c.rate, c.budget), c.limit) << c.rate;
}

TEST(AssociationAdmission, LargestMessageIsAdmittedOneMoreIsRefused) {
  in_runtime([] {
    Fixture f;
    auto w = f.adm->waiter(LanePriority::Control, false);
    EXPECT_FALSE(w.try_reserve(16385, false, 0));
    EXPECT_EQ(f.adm->counters().pressure_generation, 0u);  // refused outright, not blocked
    auto r = w.try_reserve(16384, false, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(f.adm->counters().reserved_bytes, 16384u);
    r.reset();
    EXPECT_EQ(f.adm->counters().reserved_bytes, 0u);
  });
}

TEST(AssociationAdmission, OnlyTheHeadWaiterReservesAndExpeditedVideoGoesFirst) {
  in_runtime([] {
    Fixture f;
    auto video = f.adm->waiter(LanePriority::Video, false);
    auto control = f.adm->waiter(LanePriority::Control, false);
    EXPECT_FALSE(video.try_reserve(1000, false, 0));
    EXPECT_EQ(f.adm->counters().pressure_generation, 0u);  // not the head: not blocked
    EXPECT_TRUE(control.try_reserve(1000, false, 0));
    {
      auto fast = f.adm->waiter(LanePriority::Video, true);
      auto bulk = f.adm->waiter(LanePriority::Bulk, false);
      auto tmp = std::move(control);
    }
    auto expedited = f.adm->waiter(LanePriority::Video, true);
    EXPECT_FALSE(video.try_reserve(1000, false, 0));
    EXPECT_TRUE(expedited.try_reserve(1000, false, 0));
  });
}

TEST(AssociationAdmission, RefusalBlocksOnceAndBudgetFloorFollowsMediaWaiters) {
  in_runtime([] {
    Fixture f;
    f.port->set_pending(131072 - 1000);
    auto w = f.adm->waiter(LanePriority::Video, false);
    EXPECT_FALSE(w.try_reserve(16384, false, 0));
    EXPECT_EQ(f.adm->counters().budget_floor_ms, 150);  // no budget: 150, floor was 0
    EXPECT_FALSE(w.try_reserve(16384, true, 1000));
    EXPECT_EQ(f.adm->counters().pressure_generation, 1u);  // once, not per refusal
    EXPECT_EQ(f.fb->wakes.load(), 1);
    f.port->set_pending(0);
    EXPECT_TRUE(w.try_reserve(16384, true, 1000));
    EXPECT_EQ(f.fb->wakes.load(), 2);  // unblocked
    auto obs = f.adm->observation();
    ASSERT_TRUE(obs);
    EXPECT_EQ(obs->budget_ms, 150);
    EXPECT_EQ(obs->largest_message, 16384u);
    EXPECT_FALSE(obs->oldest_blocked_since);
  });
}

TEST(AssociationAdmission, FrozenWorkLimitAndReleasesUnderPressureWakeThePolicy) {
  in_runtime([] {
    Fixture f;
    auto first = f.adm->commit(16'000'000, std::nullopt);
    ASSERT_TRUE(first);
    auto second = f.adm->commit(1'000'000, std::nullopt);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "unit exceeds frozen work commitment");
    EXPECT_TRUE(carrier::media_write_retired(second.error()));
    EXPECT_EQ(f.adm->counters().committed_work_bytes, 16'000'000u);

    // Committed while a waiter is blocked: its release wakes the policy even
    // when nobody is blocked any more.
    f.port->set_pending(131072);
    std::optional<WorkReservation> work;
    {
      auto w = f.adm->waiter(LanePriority::Control, false);
      EXPECT_FALSE(w.try_reserve(100, false, 0));
      work.emplace(*f.adm->commit(100, std::nullopt));
    }
    const int before = f.fb->wakes.load();
    work.reset();
    EXPECT_EQ(f.fb->wakes.load(), before + 1);

    carrier::MediaWritePlan expired{.deadline = rt::now()};
    auto late = f.adm->commit(10, expired);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "original media deadline expired");
  });
}

TEST(AssociationAdmission, PauseMovesTheWorkStartLater) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Fixture f;
    const rt::Instant t0 = rt::now();
    auto work = f.adm->commit(100, std::nullopt);
    EXPECT_TRUE(work);
    if (!work) co_return;
    {
      auto pause = work->pause();
      co_await rt::sleep(2s);
      EXPECT_FALSE(f.adm->observation()->oldest_work_start);  // paused: no age
    }
    EXPECT_EQ(f.adm->observation()->oldest_work_start, t0 + 2s);
    co_return;
  }());
}

TEST(AssociationAdmission, ServiceRateSumsFreshLanes) {
  in_runtime([] {
    Fixture f;
    const std::uint64_t now = 10'000'000;
    f.fb->rates = {{now - 6'000'000, 500000.0, true}};
    EXPECT_FALSE(f.adm->service_bytesps());  // 6 s old
    f.fb->rates = {{now - 1'000'000, 500000.0, true}, {0, 250000.9, true}, {now, 1000.0, false}};
    EXPECT_EQ(f.adm->service_bytesps(), 750000u);
  });
}

TEST(PathQuote, OverheadByCandidate) {
  struct Case {
    std::string text;
    std::optional<PathQuote> quote;
  };
  const Case cases[] = {
      {"(local) udp host 127.0.0.1:50000 <-> (remote) udp host 127.0.0.1:4000", PathQuote{5, 28, PathKind::Udp}},
      {"(local) udp host fe80::1:50000 <-> (remote) udp host fe80::2:1", PathQuote{5, 48, PathKind::Udp}},
      {"(local) tcp host 10.0.0.1:9 <-> (remote) tcp host 10.0.0.2:9", PathQuote{5, 82, PathKind::Tcp}},
      {"(local) tcp srflx 2001:db8::1:9 <-> (remote) tcp host 10.0.0.2:9", PathQuote{5, 102, PathKind::Tcp}},
      {"(local) tcp relay 10.0.0.1:9 <-> (remote) udp host 10.0.0.2:9", PathQuote{5, 107, PathKind::Relay}},
      {"(local) udp relay 2001:db8::1:9 <-> (remote) udp host 10.0.0.2:9", PathQuote{5, 107, PathKind::Relay}},
      {"(local) sctp host 10.0.0.1:9 <-> (remote) udp host 10.0.0.2:9", std::nullopt},
      {"udp host 10.0.0.1:9 <-> (remote) udp host 10.0.0.2:9", std::nullopt},
      {"(local) udp host", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_pair_text(c.text, 5), c.quote) << c.text;
}

class Profile final : public FramingOwner {
 public:
  bool retired() const override { return retired_flag; }
  std::uint64_t init_wire_bytes() const override { return 40; }
  bool retired_flag = false;
};

TEST(AssociationAdmission, FramingOwnersAreBoundedAndProjected) {
  in_runtime([] {
    Fixture f;
    std::vector<std::shared_ptr<Profile>> owners;
    for (int i = 0; i < 32; ++i) {
      owners.push_back(std::make_shared<Profile>());
      LaneFraming lf{owners.back(), i == 0 ? 16376u : 16384u, 8, 28, 1132, 37};
      ASSERT_TRUE(f.adm->register_framing(lf));
    }
    auto extra = std::make_shared<Profile>();
    auto refused = f.adm->register_framing({extra, 16384, 8, 28, 1132, 37});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "too many live DC framing owners");
    owners[5]->retired_flag = true;
    EXPECT_TRUE(f.adm->register_framing({extra, 16384, 8, 28, 1132, 37}));

    EXPECT_FALSE(f.adm->framing_projection(30));  // no route quoted yet
    f.route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
    auto framing = f.adm->framing_projection(30);
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->message_payload_bytes, 16376u);
    EXPECT_EQ(framing->unit_header_bytes, 68u);
    EXPECT_EQ(framing->datagram_overhead_bytes, 37u + 28 + 31);
  });
}

TEST(AssociationAdmission, InstalledPreparerRefusesAfterTheRouteMoves) {
  in_runtime([] {
    Fixture f;
    f.adm->refresh_physical_accounting();
    EXPECT_EQ(f.port->installs, 0);  // nothing quoted: nothing installed
    f.route->note_pair("(local) udp host 127.0.0.1:1 <-> (remote) udp host 127.0.0.1:2");
    f.adm->refresh_physical_accounting();
    ASSERT_TRUE(f.port->installed);
    const std::size_t sizes[] = {1200};
    auto quoted = f.port->installed->preparer(sizes);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(*quoted, std::optional<std::uint64_t>(28));
    f.route->note_pair("(local) udp relay 127.0.0.1:3 <-> (remote) udp host 127.0.0.1:2");
    auto moved = f.port->installed->preparer(sizes);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, std::nullopt);
    EXPECT_EQ(f.adm->physical_identity(), (PhysicalIdentity{77, f.adm->association(), 2}));
    EXPECT_EQ(f.adm->physical_counters().route_kind, 1);
  });
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc
