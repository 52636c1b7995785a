// Many captures deciding at once over shared works, with plans, caps,
// services, pushback and revalidation grants changing under them: whatever
// each decision answers, once every reservation is dropped each ledger is
// back at zero. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/source_admission.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"

namespace tavric_host::native_source_admission {
namespace {

using std::chrono::milliseconds;
namespace nsw_fakes = native_source_work::testing;

constexpr std::uint64_t kSharedSource = 9;
constexpr int kDecidingThreads = 8;
// Eight threads with 400 decisions each make 3200 in all.
constexpr int kDecisionsEach = 400;

// One thread's view: its own ports over the shared works.
std::shared_ptr<testing::FakePorts> ports_for(const std::vector<Work>& pool, std::mt19937& rng) {
  // The ports belong to one decision, while the copied Work handles reach the ledgers all threads
  // share.
  auto ports = std::make_shared<testing::FakePorts>();
  std::vector<Work> works;
  for (const auto& w : pool) {
    // Keeps each work about two times in three, so all four are left out about once in 81 scenes
    // and the list is empty.
    if (rng() % 3 != 0) works.push_back(w);
  }
  if (!works.empty() && rng() % 10 == 0) works.push_back(works.front());  // listed twice
  ports->works = works;
  if (rng() % 8 != 0) {
    SourcePlan plan;
    // One plan in ten names source 10 while the capture asks for 9.
    plan.source = rng() % 10 == 0 ? kSharedSource + 1 : kSharedSource;
    plan.revision = rng() % 4;
    plan.targets.base_bitrate_bps = rng() % 5 == 0 ? 0 : 2'000'000;
    if (rng() % 3 == 0) {
      plan.budget = source_plan::Budget::aggregate(2'000'000, 0);
      // Caps run from 0 to 3,000,000 in steps of a million, so a listed work may have no room at
      // all.
      for (const auto& w : works) ports->caps.push_back({w, (rng() % 4) * 1'000'000});
    }
    ports->plans[0] = plan;
  }
  // Moves the plan's revision in the middle of a decision. The hook is stored in the ports
  // themselves, so it captures a raw pointer; a shared one would form a cycle and never be freed.
  if (rng() % 4 == 0)
    ports->before_plan_read = [p = ports.get()](int n) {
      if (n == 3) p->plans[0].bump_revision();
    };
  return ports;
}

void churn_work(const Work& w, std::mt19937& rng, Instant now) {
  // Draws 3 to 5 fall to the default, so about half the calls leave the work as it is.
  switch (rng() % 6) {
    case 0:
      nsw_fakes::publish_service(w, now - milliseconds(rng() % 400), 1'000'000 + rng() % 4'000'000, 5'000'000);
      break;
    case 1:
      w.with_state([&](native_source_work::State& s) {
        // Divisors run from 0 to 4, which includes 0 and 1, below the smallest real one of 2.
        s.pushback = native_source_work::pushback::Pushback::with_divisor(rng() % 5);
      });
      break;
    case 2: w.with_state([](native_source_work::State& s) { s.source_service.reset(); }); break;
    default: break;
  }
}

TEST(ReserveSourceProperty, EveryLedgerEndsAtZero) {
  // Set before the threads start and undone after they are joined, so no decision sees the switch
  // change.
  platform::env::Switch<bool>::ScopedOverride on(switch_for_tests(), true);
  const Instant now = Instant(std::chrono::seconds(1'000));
  std::vector<Work> pool(4);
  for (const auto& w : pool) nsw_fakes::publish_service(w, now, 2'000'000, 5'000'000);
  // A work whose plan needs a revalidation grant: every thread's ladder
  // installs its own grant over it, so recovery keys reserve on one ledger.
  Work granted;
  SourcePlan grant_plan;
  {
    // The scene's ports end with this block; the granted work and a copy of its plan are all that
    // the threads use.
    testing::FakePorts scene;
    scene.clock = now;
    (void)testing::expired_envelope_scene(scene, granted, kSharedSource);
    grant_plan = scene.plans[0];
  }
  std::atomic<std::uint64_t> reserved{0};
  std::vector<std::thread> threads;
  threads.reserve(kDecidingThreads);
  for (int t = 0; t < kDecidingThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeds 1000 to 1007 give each thread its own repeatable draws; how the threads interleave
      // still varies.
      std::mt19937 rng(static_cast<std::uint32_t>(1'000 + t));
      // Reservations outlive their decision here, so later decisions meet ledgers already partly
      // filled. The vector ends with the thread and releases whatever is left.
      std::vector<native_source_work::Encoding> held;
      for (int i = 0; i < kDecisionsEach; ++i) {
        churn_work(pool[rng() % pool.size()], rng, now);
        std::shared_ptr<testing::FakePorts> ports;
        SelectionHandle selection;
        // About a quarter of the decisions take the recovery route, with a claim and the granted
        // work alone; the rest draw a random scene over the pool.
        if (rng() % 4 == 0) {
          ports = std::make_shared<testing::FakePorts>();
          ports->clock = now + milliseconds(rng() % 50);
          ports->plans[0] = grant_plan;
          ports->works = {granted};
          selection = testing::claim_selection(*ports, kSharedSource);
        } else {
          ports = ports_for(pool, rng);
          ports->clock = now + milliseconds(rng() % 50);
        }
        // One decision in five asks for sid 1, which is not a managed stream.
        auto result = reserve_source(ports, rng() % 5 == 0 ? 1 : 0, kSharedSource, milliseconds(5 + rng() % 30),
                                     std::move(selection));
        if (auto* r = std::get_if<Reserved>(&result.decision)) {
          reserved.fetch_add(1, std::memory_order_relaxed);
          for (auto& e : r->work) held.push_back(std::move(e));
        }
        // Trims to three at most, then keeps dropping on a coin flip. The random index releases
        // reservations out of the order they were made in.
        while (held.size() > 3 || (!held.empty() && rng() % 2 == 0))
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size()));
      }
    });
  }
  // Joining first matters: each thread's held reservations are gone by then, so the ledgers can be
  // read at rest.
  for (auto& th : threads) th.join();
  EXPECT_GT(reserved.load(), 0u) << "the scenes admit some frames";
  EXPECT_TRUE(granted.snapshot().last_admitted_at) << "some recovery keys went through on their grants";
  // Added only now, so churn_work never picked the granted work and the pool did not change while
  // threads were reading it.
  pool.push_back(granted);
  for (const auto& w : pool) {
    const auto s = w.snapshot();
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.open_encodings, 0u);
    EXPECT_EQ(s.unsent_frames, 0u);
  }
}

}  // namespace
}  // namespace tavric_host::native_source_admission
