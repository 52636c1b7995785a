#include "host/capture/capture_mac/encoder_lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/vt_au.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/runtime/panic.h"

namespace tavric_host::capture_mac::encoder_lifecycle {
namespace {

class RecordingReceiver final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    if (event.target != "tavric_host::capture_mac::encoder_lifecycle") return;
    std::string payload;
    platform::log::append_payload(payload, event.message, event.fields);
    std::lock_guard lock(mu);
    lines.push_back(payload);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::shared_ptr<RecordingReceiver> log_;
};

// ---- lease ---------------------------------------------------------------------------

TEST(OutputLease, PendingAndDefault) {
  EncoderOutputLease plain;
  EXPECT_TRUE(plain.active.load());
  EXPECT_TRUE(plain.accept_output(0, false));
  auto pending = EncoderOutputLease::pending(nullptr);
  EXPECT_FALSE(pending->active.load());
  EXPECT_TRUE(pending->key_owed.load());
  EXPECT_TRUE(pending->force_once(0, 1));  // a replacement's first submission is forced
}

TEST(OutputLease, KeyOwedUntilAKeyComesOut) {
  const auto losses = std::make_shared<encode_vt_mac::LossBook>();
  constexpr std::uintptr_t kSession = 0x5e55;
  auto lease = EncoderOutputLease::pending(losses);
  lease->activate(50);
  EXPECT_TRUE(lease->active.load());
  EXPECT_EQ(lease->min_fid.load(), 50u);

  // Submissions 50 and 51 go in before any output comes back.
  EXPECT_TRUE(lease->force_once(50, kSession));
  EXPECT_FALSE(lease->force_once(51, kSession));  // forced once only
  EXPECT_FALSE(lease->accept_output(50, false));  // the forced frame came out as a delta
  EXPECT_TRUE(lease->force_once(52, kSession));   // so the next submission is forced again
  EXPECT_FALSE(lease->accept_output(51, false));
  EXPECT_FALSE(lease->accept_output(52, false));
  EXPECT_TRUE(lease->force_once(53, kSession));
  EXPECT_TRUE(lease->accept_output(53, true));
  EXPECT_FALSE(lease->key_owed.load());
  EXPECT_EQ(lease->forced_plus_one.load(), 0u);
  EXPECT_FALSE(lease->force_once(54, kSession));
  EXPECT_TRUE(lease->accept_output(54, false));
  // Refused deltas are charged to the session as lost, never silently dropped.
  EXPECT_TRUE(losses->lost(kSession, 50));
  EXPECT_TRUE(losses->lost(kSession, 51));
  EXPECT_TRUE(losses->lost(kSession, 52));
  EXPECT_FALSE(losses->lost(kSession, 54));
}

TEST(OutputLease, AnOlderDeltaDoesNotReArmTheForce) {
  auto lease = EncoderOutputLease::pending(std::make_shared<encode_vt_mac::LossBook>());
  lease->activate(10);
  ASSERT_TRUE(lease->force_once(12, 7));
  EXPECT_FALSE(lease->accept_output(11, false));  // submitted before the forced frame
  EXPECT_EQ(lease->forced_plus_one.load(), 13u);
  EXPECT_FALSE(lease->force_once(13, 7));
  EXPECT_FALSE(lease->accept_output(12, false));  // the forced frame came out as a delta
  EXPECT_TRUE(lease->force_once(13, 7));
}

// ---- lifecycle slot --------------------------------------------------------------------

TEST(Lifecycle, OneReservationAtATime) {
  EncoderLifecycle lifecycle;
  auto first = lifecycle.try_reserve();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lifecycle.try_reserve());
  EXPECT_FALSE(lifecycle.try_run([] { ADD_FAILURE() << "ran while the slot was taken"; }));

  std::promise<void> gate;
  std::promise<std::string> ran_on;
  std::move(*first).run([&, wait = gate.get_future().share()] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    ran_on.set_value(name);
    wait.wait();
  });
  EXPECT_EQ(ran_on.get_future().get(), "vt-lifecycle");
  EXPECT_TRUE(lifecycle.busy());  // the permit travels with the job
  EXPECT_FALSE(lifecycle.try_reserve());
  gate.set_value();
  lifecycle.wait_until_free();
  std::promise<void> second;
  EXPECT_TRUE(lifecycle.try_run([&] { second.set_value(); }));
  second.get_future().get();
  lifecycle.wait_until_free();
}

TEST(Lifecycle, DroppedPermitFreesTheSlot) {
  EncoderLifecycle lifecycle;
  { auto permit = lifecycle.try_reserve(); }
  EXPECT_FALSE(lifecycle.busy());
  EXPECT_TRUE(lifecycle.try_reserve());
}

TEST_F(LoggingTest, APanickingJobIsUnwoundAndTheWorkerGoesOn) {
  EncoderLifecycle lifecycle;
  struct Owned {
    explicit Owned(std::promise<void>* p) : dropped(p) {}
    Owned(const Owned&) = delete;
    ~Owned() { dropped->set_value(); }
    std::promise<void>* dropped;
  };
  std::promise<void> dropped;
  ASSERT_TRUE(lifecycle.try_run(
      [owned = std::make_shared<Owned>(&dropped)] { platform::runtime::panic("session build exploded"); }));
  dropped.get_future().get();
  lifecycle.wait_until_free();
  std::promise<void> next;
  ASSERT_TRUE(lifecycle.try_run([&] { next.set_value(); }));
  next.get_future().get();
  lifecycle.wait_until_free();
  const auto lines = log_->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("VT lifecycle job panicked; owned resources unwound on worker"), std::string::npos);
  EXPECT_NE(lines[0].find("session build exploded"), std::string::npos);
}

TEST(Lifecycle, FullresBuildAdmission) {
  chain::CaptureChain chain(0);
  EncoderLifecycle lifecycle;
  EXPECT_TRUE(std::holds_alternative<RecoverSource>(admit_fullres_build(chain, 1, lifecycle)));
  EXPECT_FALSE(lifecycle.busy());  // a stale build reserves nothing
  auto admitted = admit_fullres_build(chain, 0, lifecycle);
  ASSERT_TRUE(std::holds_alternative<Build>(admitted));
  EXPECT_TRUE(std::holds_alternative<Deferred>(admit_fullres_build(chain, 0, lifecycle)));
  admitted = Deferred{};
  EXPECT_TRUE(std::holds_alternative<Build>(admit_fullres_build(chain, 0, lifecycle)));
}

// ---- proof -------------------------------------------------------------------------------

TEST(OutputProof, HighestFidsOnlyGrow) {
  BaseOutputProof proof;
  EXPECT_EQ(proof.out_fid(), std::nullopt);
  EXPECT_EQ(proof.key_fid(), std::nullopt);
  proof.note(0, true);
  EXPECT_EQ(proof.out_fid(), 0u);
  EXPECT_EQ(proof.key_fid(), 0u);
  proof.note(9, false);
  proof.note(4, true);  // late and older
  EXPECT_EQ(proof.out_fid(), 9u);
  EXPECT_EQ(proof.key_fid(), 4u);
  proof.note(4294967294u, false);
  EXPECT_EQ(proof.out_fid(), 4294967294u);
}

TEST(OutputProof, TracksOnlyLiveLeases) {
  BaseOutputProof proof;
  auto kept = EncoderOutputLease::pending(nullptr);
  proof.track_lease(kept);
  proof.track_lease(EncoderOutputLease::pending(nullptr));
  const auto live = proof.live_leases();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], kept);
}

TEST_F(LoggingTest, KeyFrameProvenance) {
  chain::CaptureChain chain(0);
  BaseOutputProof proof;
  auto unit = [](std::uint32_t fid, bool key) {
    encode_vt_mac::VtAu au;
    au.fid = fid;
    au.keyframe = key;
    au.data.assign(key ? 1200 : 80, 0);
    return au;
  };
  chain.last_kf_req_fid.store(3);
  note_base_au_provenance_at(unit(3, true), chain, proof, 1'000'000);
  note_base_au_provenance_at(unit(4, false), chain, proof, 1'016'700);
  note_base_au_provenance_at(unit(5, false), chain, proof, 1'033'400);
  note_base_au_provenance_at(unit(6, true), chain, proof, 1'000'000);  // the clock stepped back
  const auto lines = log_->take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("VT: IDR emitted"), std::string::npos);
  EXPECT_NE(lines[0].find("gap_ms=0"), std::string::npos);
  EXPECT_NE(lines[0].find("requested=true"), std::string::npos);
  EXPECT_NE(lines[1].find("VT: first AU after IDR"), std::string::npos);
  EXPECT_NE(lines[1].find("gap_ms=16"), std::string::npos);
  EXPECT_NE(lines[2].find("VT: IDR emitted"), std::string::npos);
  EXPECT_NE(lines[2].find("requested=false"), std::string::npos);
  EXPECT_NE(lines[2].find("gap_ms=0"), std::string::npos);
  EXPECT_EQ(proof.out_fid(), 6u);
  EXPECT_EQ(proof.key_fid(), 6u);
}

// ---- deferred refinement ------------------------------------------------------------------

constexpr RefinementIdentity kId{4, 9};
constexpr std::uintptr_t kSess = 0xabc;

// An idle refresh of fid 10 confirmed at the reduced rate.
DeferredRefinement confirmed_idle() {
  DeferredRefinement r;
  r.mark_low_idle(kId, 10);
  EXPECT_EQ(r.output(kId.gen, 10, false, true, 0), std::nullopt);
  EXPECT_EQ(r.last_idle, kId);
  return r;
}

TEST_F(LoggingTest, RefinementRunsTwoSuccessorsEachAfterTheLastOutput) {
  auto r = confirmed_idle();
  auto wake = r.arm_wake(kId, kSess, 11);
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, std::make_pair(std::uint64_t{1}, RefinementRole::Wake));
  EXPECT_EQ(r.output(kId.gen, 12, false, false, 5'000'000), std::nullopt);  // a later fid is not the output
  EXPECT_EQ(r.output(kId.gen, 11, false, false, 5'000'000), (RefinementTick{1, 1, 5'500'000}));

  EXPECT_EQ(r.arm_successor(kId, kSess, 12, 2, false), std::nullopt);  // another window's token
  EXPECT_EQ(r.arm_successor(kId, kSess, 12, 1, false), std::make_pair(std::uint64_t{1}, RefinementRole::Successor));
  EXPECT_EQ(r.output(kId.gen, 12, false, false, 6'000'000), (RefinementTick{1, 2, 6'500'000}));
  EXPECT_EQ(r.arm_successor(kId, kSess, 13, 1, false), std::make_pair(std::uint64_t{1}, RefinementRole::Successor));
  EXPECT_EQ(r.output(kId.gen, 13, false, false, 7'000'000), std::nullopt);
  EXPECT_FALSE(r.window);
  EXPECT_EQ(r.next_token, 1u);
  const auto lines = log_->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("remaining=1"), std::string::npos);
  EXPECT_NE(lines[1].find("remaining=0"), std::string::npos);
}

TEST(Refinement, RefusalsAndResets) {
  struct Case {
    const char* name;
    std::function<void(DeferredRefinement&)> act;
    bool window_open;
  };
  const std::vector<Case> cases = {
      {"wake of another epoch is refused",
       [](DeferredRefinement& r) {
         EXPECT_FALSE(r.arm_wake({4, 10}, kSess, 11));
       },
       false},
      {"wake of another generation is refused",
       [](DeferredRefinement& r) {
         EXPECT_FALSE(r.arm_wake({5, 9}, kSess, 11));
       },
       false},
      {"a key output of the pending fid closes the window",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         EXPECT_EQ(r.output(kId.gen, 11, true, false, 0), std::nullopt);
       },
       false},
      {"a real frame during the wake closes the window",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         EXPECT_FALSE(r.arm_successor(kId, kSess, 12, std::nullopt, true));
       },
       false},
      {"a staged frame while one is pending is refused",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         EXPECT_FALSE(r.arm_successor(kId, kSess, 12, 1, false));
       },
       true},
      {"a real frame supersedes a pending successor",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         ASSERT_TRUE(r.output(kId.gen, 11, false, false, 0));
         ASSERT_TRUE(r.arm_successor(kId, kSess, 12, 1, false));
         ASSERT_TRUE(r.arm_successor(kId, kSess, 13, std::nullopt, true));
         EXPECT_EQ(r.output(kId.gen, 12, false, false, 0), std::nullopt);  // superseded: not the output
         EXPECT_EQ(r.window->pending->fid, 13u);
       },
       true},
      {"another session is refused",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         ASSERT_TRUE(r.output(kId.gen, 11, false, false, 0));
         EXPECT_FALSE(r.arm_successor(kId, kSess + 1, 12, 1, false));
       },
       true},
      {"an output of another build generation is ignored",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         EXPECT_EQ(r.output(kId.gen + 1, 11, false, false, 0), std::nullopt);
         EXPECT_TRUE(r.window->pending);
       },
       true},
      {"a retry moves the pending fid",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         r.remap_retry(11, 14, false);
         EXPECT_EQ(r.output(kId.gen, 11, false, false, 0), std::nullopt);
         EXPECT_TRUE(r.output(kId.gen, 14, false, false, 0));
       },
       true},
      {"a key retry clears everything",
       [](DeferredRefinement& r) {
         ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
         r.remap_retry(11, 14, true);
       },
       false},
      {"a delta that is not the idle refresh forgets the confirmation",
       [](DeferredRefinement& r) {
         EXPECT_EQ(r.output(kId.gen, 30, false, false, 0), std::nullopt);
         EXPECT_FALSE(r.arm_wake(kId, kSess, 31));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = confirmed_idle();
    c.act(r);
    EXPECT_EQ(r.window.has_value(), c.window_open);
  }
}

TEST(Refinement, IdleConfirmationNeedsTheMarkedFidAndGeneration) {
  DeferredRefinement r;
  r.mark_low_idle(kId, 10);
  EXPECT_EQ(r.output(kId.gen + 1, 10, false, true, 0), std::nullopt);
  EXPECT_FALSE(r.last_idle);
  EXPECT_TRUE(r.pending_low_idle);                                // kept for its own output
  EXPECT_EQ(r.output(kId.gen, 10, true, true, 0), std::nullopt);  // a key is not a reduced-rate refresh
  EXPECT_FALSE(r.last_idle);
  EXPECT_EQ(r.output(kId.gen, 10, false, true, 0), std::nullopt);
  EXPECT_EQ(r.last_idle, kId);
}

TEST(Refinement, DueTimeSaturates) {
  auto r = confirmed_idle();
  ASSERT_TRUE(r.arm_wake(kId, kSess, 11));
  EXPECT_EQ(r.output(kId.gen, 11, false, false, UINT64_MAX - 10), (RefinementTick{1, 1, UINT64_MAX}));
}

}  // namespace
}  // namespace tavric_host::capture_mac::encoder_lifecycle
