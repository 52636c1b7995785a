// Warm native start-up: what the preparation answers, the proof it opens,
// and the fence that accepts only the key proven for its viewer.
#include "host/capture/capture_mac/warm_prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/capture/capture_mac/base_au_sink.h"
#include "host/capture/capture_mac/internal/build.h"
#include "host/capture/capture_mac/rate.h"
#include "host/capture/capture_mac/startup_cache.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/policy/native_policy/testing/fake_native_policy.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::capture_mac::warm_startup::prepare_test {
namespace {

using capture_mac::testing::test_chains;

namespace hc = tavric_host_control;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using native_policy::NativeCodec;
// The key under which reset_world attaches a viewer in the fake policy; cases detach it or change
// its budget through this same entry.
constexpr std::uint64_t kReservation = 77;
// Serves as both the reservation's budget and the hooks' target bitrate, since a budget of
// 2'000'000 against a target of 2'000'001 is answered `Unsupported`.
constexpr std::uint32_t kBudget = 2'000'000;

// Stands in for the joining viewer. The claim shares this object, so a field changed after the
// claim was made still shows through the claim and the fence.
struct FakeView final : WarmStartupView {
  std::uint64_t id() const override { return 5; }
  bool is_current() const override { return current; }
  std::optional<std::pair<hc::model::stream::SourceSel, std::uint32_t>> bound_primary_source() const override {
    return bound;
  }
  // Compares the authority number and not the id, which is 5 for every fake; a view of another
  // type fails the cast and is never the same authority.
  bool same_authority(const WarmStartupView& other) const override {
    const auto* o = dynamic_cast<const FakeView*>(&other);
    return o != nullptr && o->authority == authority;
  }
  bool current = true;
  // Matches the display 1 source that reset_world builds, at generation 0; resetting it models a
  // claim with no primary source.
  std::optional<std::pair<hc::model::stream::SourceSel, std::uint32_t>> bound =
      std::pair{hc::model::stream::SourceSel::display(1), 0U};
  int authority = 1;
};

// Lives outside the claim because the claim is moved into the preparation, and the tests count the
// arms after it is gone.
struct ClaimLog {
  bool arms = true;
  int armed = 0;
};

class FakeClaim final : public WarmClaim {
 public:
  // The log is held by reference, so a claim must not outlive the fixture that owns it.
  FakeClaim(std::shared_ptr<FakeView> view, ClaimLog& log, std::shared_ptr<chain::CaptureChain> chain)
      : view_(std::move(view)), log_(log), chain_(std::move(chain)) {}
  std::shared_ptr<const WarmStartupView> view() const override { return view_; }
  // A refusal returns before the count and before the chain is touched, so `armed` equals the
  // number of times a key was really forced.
  bool arm() override {
    if (!log_.arms) return false;
    ++log_.armed;
    chain_->arm_force_kf();
    return true;
  }

 private:
  std::shared_ptr<FakeView> view_;
  ClaimLog& log_;
  std::shared_ptr<chain::CaptureChain> chain_;
};

// A 64x48 session at the test budget whose output is discarded; `ll` picks the rate mode, the
// property a warm start-up may have to exchange.
std::unique_ptr<encode_vt_mac::VtH264Encoder> session(bool ll) {
  auto made = encode_vt_mac::VtH264Encoder::new_with_sps_patch_and_max_qp(
      64, 48, kBudget, 60, encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt, ll, [](encode_vt_mac::VtAu) {},
      nullptr);
  EXPECT_TRUE(made) << made.error().message;
  return std::move(*made);
}

// Runs the queue's ready work (when given one) 1 ms into virtual time.
rt::Task<void> serve_queue(testing::ManualQueue* queue) {
  // The pause lets the preparation post its stage before the queue runs; with a null queue nothing
  // is run and the preparation has to meet its deadline.
  co_await rt::sleep(1ms);
  if (queue != nullptr) queue->run_ready();
}

// The pump's side while the capture queue serves; the answer's index.
rt::Task<std::size_t> prepare_beside_queue(const chain::CaptureChain& chain, WarmClaimPtr claim, NativeCodec codec,
                                           rt::Duration deadline_in, testing::ManualQueue* queue) {
  // Spawned before the preparation is awaited, because that wait can only end once something else
  // runs the capture queue.
  auto serving = rt::spawn(serve_queue(queue));
  auto prepared = prepare_warm_native_startup(chain, std::move(claim), kReservation, codec, rt::now() + deadline_in);
  auto got = co_await std::move(prepared);
  co_await std::move(serving);
  // Only the index leaves here: the answer dies with this frame, and a fence inside it closes its
  // proof, so callers cannot look at the slot afterwards.
  co_return got.index();
}

// Serves the capture queue once the lifecycle worker has queued the install
// wake and the stage behind it (`blocks` of them).
rt::Task<void> serve_after_worker(testing::ManualQueue* queue, std::size_t blocks) {
  co_await rt::sleep(1ms);
  // Measured on the real clock, as the worker is a real thread whose progress virtual time does
  // not track; the 30 s bound keeps a missing block from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (queue->pending() < blocks && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Runs whatever is queued even after giving up, so a failure shows up in the answer.
  queue->run_ready();
}

// Hands back the whole answer, unlike prepare_beside_queue, so the fence stays alive and the
// caller can still inspect the open proof.
rt::Task<WarmStartupPrepare> prepare_beside_worker(const chain::CaptureChain& chain, WarmClaimPtr claim,
                                                   testing::ManualQueue* queue) {
  // Two blocks are expected, the install wake and the stage; running the queue after the first
  // alone would leave the stage unserved.
  auto serving = rt::spawn(serve_after_worker(queue, 2));
  auto prepared =
      prepare_warm_native_startup(chain, std::move(claim), kReservation, NativeCodec::H264, rt::now() + 20s);
  auto got = co_await std::move(prepared);
  co_await std::move(serving);
  co_return got;
}

// Builds a producer, chain and sink that would be answered `Ready`, so each test or case changes
// one thing and the answer can be traced to it.
class WarmStartup : public testing::SinkFixture {
 protected:
  void SetUp() override {
    // Installed before the world is built, at info level, because several tests tell otherwise
    // equal answers apart by counting info lines.
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    reset_world();
  }
  void TearDown() override {
    // The sink goes first, then the wait lets lifecycle work still holding the slot finish before
    // the log receiver is taken away.
    sink_.reset();
    if (producer_) producer_->output_proof->lifecycle.wait_until_free();
    platform::log::testing::reset_global();
    game_->set(false);
  }

  // The primary producer serving display 1 for someone else, its session in
  // the mode the budget wants (`right_mode`), nothing retained yet.
  void reset_world(bool right_mode = true) {
    // Table tests call this once per case, so everything a case may have changed is set back here;
    // the recorded log is not, and its counts add up over a test.
    policy_->codec = NativeCodec::H264;
    // The two values are the budget and the attached flag.
    policy_->reservations[kReservation] = {kBudget, true};
    game_->set(false);
    chain_ = std::make_shared<chain::CaptureChain>(
        0, chain::ChainOptions{.native_policy = native_policy::Policy(policy_),
                               .hints = test_chains()->primary_chain()->shared_hints(),
                               .game_mode = game_});
    chain_->init_source(chain::SourceSel::display(1));
    hooks_->target_bps = kBudget;
    auto slot = std::make_shared<zc_sink::Locked<std::unique_ptr<encode_vt_mac::VtH264Encoder>>>();
    // The mode is derived from the budget as the preparation does it, so the inverted choice is
    // wrong whichever mode the budget calls for.
    const bool ll = rate::ll_for_bitrate(kBudget);
    *slot->lock_or_panic("enc") = session(right_mode ? ll : !ll);
    restart_producer();
    sink_ = build(0, [&](zc_sink::Build& b) {
      b.enc = slot;
      b.cap_dims = {64, 48};
      b.built_source = chain::SourceSel::display(1);
    });
    // The chain must know the sink for the pump's side to find it. Any forced key left over is
    // then taken, so a later one can only come from the claim.
    chain_->set_zc_sink(sink_);
    (void)chain_->take_force_kf();
    // A known position for the frame counter: the proof's floor is read from it, which is why
    // tests expect a `min_fid` of 30.
    sink_->fid->store(30);
    view_ = std::make_shared<FakeView>();
    claim_log_ = {};
  }
  WarmClaimPtr claim() { return std::make_unique<FakeClaim>(view_, claim_log_, chain_); }
  // The image carries the sink's own build generation and the current time, so it counts as a
  // fresh picture of this build.
  void retain_latest() {
    *sink_->base_encoder.ll_swap_latest.lock_or_panic("ll_swap_latest") = std::pair{
        pixels::RetainedPixelBuffer::retain(frame_.get(), 0, sink_->built_gen), media_core::frame::wallclock_us()};
  }
  // Copies the state out under the lock, so callers can examine it while the sink goes on using
  // the slot; empty means no proof is open.
  std::optional<WarmStartupState> slot() { return sink_->base_encoder.startup_au->lock_or_panic("startup_au")->warm; }
  // A unit that passes the fence on kind, build and codec, leaving the fid to the caller; negative
  // cases then spoil a single field.
  video_au::BaseAu key(std::uint32_t fid) const {
    video_au::BaseAu u;
    u.kind = wire::KIND_KEY;
    u.fid = fid;
    u.src_gen = sink_->built_gen;
    u.width = 64;
    u.height = 48;
    u.codec = "avc1.640028";
    return u;
  }
  // The stage as the capture queue runs it, with someone waiting.
  WarmStartupPrepare stage(std::uint64_t epoch, std::uint32_t budget) {
    // The stage runs on the calling thread and must have answered by the time it returns, so
    // try_recv is enough and an empty channel is a failure.
    auto [tx, rx] = rt::oneshot::channel<WarmStartupPrepare>();
    warm_native_stage({.sink = sink_->me,
                       .reservation = kReservation,
                       .codec = NativeCodec::H264,
                       .claim = claim(),
                       .answer = std::move(tx),
                       .vt_epoch = epoch,
                       .budget_bps = budget});
    auto got = rx.try_recv();
    EXPECT_TRUE(got);
    // A missing answer becomes `Refused`, so the test goes on to report a mismatch and does not
    // read an empty optional.
    return got ? std::move(*got) : WarmStartupPrepare{WarmRefused{}};
  }  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the answer moves out whole; the analyzer loses it in the
     // optional
  std::size_t logged(std::string_view text) const { return log_->count(text); }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  // One policy object serves every chain the fixture builds, so edits to its reservations reach
  // proofs that are already open.
  std::shared_ptr<native_policy::testing::FakeNativePolicy> policy_ =
      std::make_shared<native_policy::testing::FakeNativePolicy>();
  std::shared_ptr<zc_sink::ZcSink> sink_;
  std::shared_ptr<FakeView> view_;
  ClaimLog claim_log_;
  // The same 64x48 size as `cap_dims` and the session.
  platform::mac::corevideo::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
};

// The capture queue's transaction: the first check that fails names the
// answer; only `Ready` arms the claim, and only it opens the proof slot.
TEST_F(WarmStartup, TheTransactionAnswersFromTheClaimAndTheProducer) {
  // Compared with the answer variant's index, so the order here has to follow the order of its
  // alternatives.
  enum Want : std::size_t { Ready, Busy, Stale, Unsupported, Refused };
  struct Case {
    const char* name;
    // Runs after reset_world and captures `this`, so it reaches the sink and view of its own case,
    // not those present when the table was built.
    std::function<void()> change;
    Want want;
    bool right_mode = true;
  };
  const std::vector<Case> cases = {
      {"ready", [] {}, Ready},
      {"another viewer's proof is open",
       [this] { sink_->base_encoder.startup_au->lock_or_panic("a")->warm = WarmStartupState{.token = 9}; }, Busy},
      {"budget 0", [this] { policy_->reservations[kReservation].budget_bps = 0; }, Unsupported},
      {"budget not the effective target", [this] { hooks_->target_bps = kBudget + 1; }, Unsupported},
      {"game mode", [this] { game_->set(true); }, Unsupported},
      {"another codec negotiated first", [this] { policy_->codec = NativeCodec::Hevc; }, Unsupported},
      {"reservation detached before the queue", [this] { policy_->reservations[kReservation].attached = false; },
       Stale},
      {"claim bound to no primary source", [this] { view_->bound.reset(); }, Refused},
      {"a window claim on a display build",
       [this] {
         // Number 1 is also the built display's number, so only the kind of source can tell the
         // two apart.
         view_->bound = std::pair{hc::model::stream::SourceSel::window(1), 0U};
       },
       Refused},
      {"display 0 at generation 1",
       [this] {
         view_->bound = std::pair{hc::model::stream::SourceSel::display(0), 1U};
       },
       Refused},
      {"display 0 at generation 0 stands for the resolved display",
       [this] {
         view_->bound = std::pair{hc::model::stream::SourceSel::display(0), 0U};
       },
       Ready},
      {"the claim no longer arms", [this] { claim_log_.arms = false; }, Refused},
      {"the session still in the other mode", [] {}, Busy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_world(c.right_mode);
    c.change();
    // The request carries the reservation's own budget. In the budget 0 case both sides therefore
    // agree on 0, and the answer is `Unsupported` instead of `Stale`.
    auto answer = stage(sink_->base_encoder.vt_epoch.load(), policy_->reservations[kReservation].budget_bps);
    EXPECT_EQ(answer.index(), c.want) << prepare_name(answer);
    EXPECT_EQ(claim_log_.armed, c.want == Ready ? 1 : 0);
    if (c.want == Ready) {
      const auto& fence = std::get<WarmReady>(answer).fence;
      // Read while `answer` is alive, since dropping the fence at the end of the iteration would
      // empty the slot.
      const auto opened = slot();
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->token, fence.token());
      EXPECT_EQ(opened->min_fid, 30u);
      EXPECT_EQ(fence.min_fid(), 30u);
      EXPECT_EQ(opened->budget_bps, kBudget);
      EXPECT_EQ(fence.reservation(), kReservation);
    } else if (c.want != Busy) {
      EXPECT_FALSE(slot());
    }
  }
}

// An epoch or budget that moved between the request and the capture queue
// answers `Stale` with the claim unarmed.
TEST_F(WarmStartup, MovedEpochOrBudgetIsStale) {
  const std::uint64_t epoch = sink_->base_encoder.vt_epoch.load();
  // Each row moves one value: epoch + 1 with a budget of 2'000'000, then the true epoch with
  // 1'999'999.
  for (const auto& [name, e, b] : {std::tuple{"epoch", epoch + 1, kBudget}, std::tuple{"budget", epoch, kBudget - 1}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::holds_alternative<WarmStale>(stage(e, b)));
  }
  EXPECT_EQ(claim_log_.armed, 0);
  // One line for each of the two rows, which shows that both were turned away by the staleness
  // check.
  EXPECT_EQ(logged("warm native proof stale at the capture queue"), 2u);
  EXPECT_FALSE(slot());
}

// The armed key rides the newest retained image, tagged for the proof; a
// newer stashed image carries it instead; before any image it waits.
TEST_F(WarmStartup, TheKeyImageIsTheNewestRetainedOne) {
  auto first = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(first));
  // With no image retained the answer is still `Ready`; only the key has to wait for a picture.
  EXPECT_EQ(logged("warm native startup awaits first source image"), 1u);
  // Closes the first proof, as an open one would make the next stage answer `Busy`.
  std::get<WarmReady>(first).fence.finish();

  retain_latest();
  auto second = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(second));
  EXPECT_EQ(logged("warm native startup current image staged"), 1u);
  // The staged image is held by the decimator, which will submit it without a new capture
  // callback.
  EXPECT_TRUE(sink_->cadence.decim.lock_or_panic("decim")->holds());
  EXPECT_TRUE(warm_startup_token_current(*sink_, std::get<WarmReady>(second).fence.token()));
  // The staged image stays in the stash: the next proof's key rides it.
  std::get<WarmReady>(second).fence.finish();
  // No image is retained in between, so the picture this proof finds is the one the second stage
  // left in the stash.
  auto third = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(third));
  EXPECT_EQ(logged("warm native startup rides newer decimator pixel"), 1u);
  // A finished fence still knows its token, so the two can be compared after the earlier proof has
  // closed.
  EXPECT_GT(std::get<WarmReady>(third).fence.token(), std::get<WarmReady>(second).fence.token()) << "never reused";
}

// The fence takes exactly the key proven for its viewer: a key of its build,
// at or after its floor, of its codec, completed in the current epoch.
TEST_F(WarmStartup, TheFenceAcceptsOnlyTheProvenKey) {
  auto answer = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(answer));
  auto& fence = std::get<WarmReady>(answer).fence;
  // Writes the completion straight into the open proof, in place of an encoder callback; the proof
  // must be open because `warm` is dereferenced unchecked.
  const auto completed = [this](std::uint32_t fid) {
    sink_->base_encoder.startup_au->lock_or_panic("startup_au")->warm->completed_fids.push_back(fid);
  };
  // Fid 29 is marked completed although it lies below the floor of 30, so the case using it can
  // fail on the floor alone. Fid 32 is the reverse: above the floor but never completed.
  completed(29);
  completed(31);
  struct Case {
    const char* name;
    std::function<video_au::BaseAu()> unit;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"the proven key", [&] { return key(31); }, true},
      {"below the floor", [&] { return key(29); }, false},
      {"not completed in the proof", [&] { return key(32); }, false},
      {"a delta",
       [&] {
         auto u = key(31);
         u.kind = wire::KIND_DELTA;
         return u;
       },
       false},
      {"another build",
       [&] {
         auto u = key(31);
         u.src_gen += 1;
         return u;
       },
       false},
      {"another codec",
       [&] {
         auto u = key(31);
         u.codec = "hvc1.1.6.L93.B0";
         return u;
       },
       false},
  };
  // Matching does not use the proof up, so one fence can be asked about every unit and again
  // further down.
  for (const auto& c : cases) EXPECT_EQ(fence.matches(c.unit()), c.matches) << c.name;
  EXPECT_TRUE(fence.owner_current());
  // Taken while the owner is current and called again after the detach, to show that it looks at
  // the owner on each call and does not keep the first result.
  const auto check = fence.release_check();
  EXPECT_TRUE(check());

  sink_->base_encoder.vt_epoch.fetch_add(1);
  EXPECT_FALSE(fence.matches(key(31))) << "an older encoder epoch";
  // Each change is undone before the next, so every refusal below has a single cause.
  sink_->base_encoder.vt_epoch.fetch_sub(1);
  policy_->reservations[kReservation].attached = false;
  EXPECT_FALSE(fence.matches(key(31)));
  EXPECT_FALSE(fence.owner_current());
  EXPECT_FALSE(check()) << "the pacer's check follows the owner";
  policy_->reservations[kReservation].attached = true;
  // The reservation is attached again here, so only game mode can make the match fail while the
  // owner stays current.
  game_->set(true);
  EXPECT_TRUE(fence.owner_current()) << "game mode is looked at once, when the key is selected";
  EXPECT_FALSE(fence.matches(key(31)));
}

// Finishing empties only the fence's own proof; a dropped fence finishes.
TEST_F(WarmStartup, FinishLeavesAnotherProofAlone) {
  {
    // The inner scope ends the answer's life without a call to finish, leaving the destructor as
    // the only thing that can empty the slot.
    auto answer = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
    ASSERT_TRUE(std::holds_alternative<WarmReady>(answer));
    ASSERT_TRUE(slot());
  }
  EXPECT_FALSE(slot()) << "dropped with its answer";

  auto answer = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(answer));
  auto& fence = std::get<WarmReady>(answer).fence;
  // Replaces the open proof behind the fence's back; the fence's token is no longer the one in the
  // slot, so finishing must leave token 99 in place.
  sink_->base_encoder.startup_au->lock_or_panic("startup_au")->warm = WarmStartupState{.token = 99};
  fence.finish();
  ASSERT_TRUE(slot());
  EXPECT_EQ(slot()->token, 99u);
}

// Only a new sink of the same build and owner may take over the proof.
TEST_F(WarmStartup, AReplacementSinkIsWaitedForOrRefused) {
  auto answer = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(answer));
  const auto& fence = std::get<WarmReady>(answer).fence;
  EXPECT_EQ(fence.replacement_state(key(31)), WarmStartupReplacement::Refused) << "its own sink";
  // With the sink gone and the viewer still current a replacement may yet arrive; once the viewer
  // is not current, the same empty chain is refused.
  chain_->set_zc_sink({});
  EXPECT_EQ(fence.replacement_state(key(31)), WarmStartupReplacement::Waiting);
  view_->current = false;
  EXPECT_EQ(fence.replacement_state(key(31)), WarmStartupReplacement::Refused);
  view_->current = true;

  // A different object with equal authority is accepted, so a takeover depends on same_authority
  // and not on the view's address.
  auto other = std::make_shared<FakeView>();
  EXPECT_TRUE(fence.accepts_replacement_claim(*other));
  other->authority = 2;
  EXPECT_FALSE(fence.accepts_replacement_claim(*other));
}

// The pump's side refuses at once what can never be warm, waits for the
// lifecycle slot until the deadline, and for the capture queue's answer.
TEST_F(WarmStartup, ThePumpsSideRefusesEarlyAndWaitsBoundedly) {
  // Defaults describe a run that ends `Ready`, so each row names only what departs from it. In
  // `want`, 0 is `Ready` and 4 is `Refused`.
  struct Case {
    const char* name;
    std::function<void()> change;
    NativeCodec codec = NativeCodec::H264;
    rt::Duration deadline_in = 20s;
    bool cache_on = true;
    bool run_queue = true;
    bool right_mode = true;
    bool hold_lifecycle = false;
    std::size_t want;
    // Every failing row ends in 4, so this count is what sets a queue that never answered apart
    // from the other refusals.
    std::size_t timed_out_lines = 0;
  };
  const std::vector<Case> cases = {
      {.name = "ready", .change = [] {}, .want = 0},
      {.name = "a passed deadline", .change = [] {}, .deadline_in = 0s, .want = 4},
      {.name = "AV1", .change = [] {}, .codec = NativeCodec::Av1, .want = 4},
      {.name = "the start-up cache off", .change = [] {}, .cache_on = false, .want = 4},
      {.name = "no sink", .change = [this] { chain_->set_zc_sink({}); }, .want = 4},
      {.name = "the queue never answers", .change = [] {}, .run_queue = false, .want = 4, .timed_out_lines = 1},
      {.name = "the lifecycle slot busy until the deadline",
       .change = [] {},
       .right_mode = false,
       .hold_lifecycle = true,
       .want = 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_world(c.right_mode);
    c.change();
    // The recorder spans all rows, so each row compares against the count before it ran.
    const std::size_t timed_out = logged("warm native startup capture queue timed out");
    // The cache setting outlives the row, so the earlier override is kept and put back as soon as
    // the answer is in.
    const auto cache = native_startup_au_cache().exchange_override(c.cache_on);
    // Occupies the lifecycle slot for the whole row. The row also starts in the wrong mode, so the
    // preparation needs that slot for an exchange and must wait for it.
    const auto held = c.hold_lifecycle ? producer_->output_proof->lifecycle.try_reserve()
                                       : std::optional<encoder_lifecycle::EncoderLifecyclePermit>{};
    // Virtual time lets the 20 s deadline expire without the test waiting that long.
    auto runtime = rt::Runtime::virtual_time();
    const auto answer = runtime.block_on(
        prepare_beside_queue(*chain_, claim(), c.codec, c.deadline_in, c.run_queue ? queue_.get() : nullptr));
    native_startup_au_cache().exchange_override(cache);
    EXPECT_EQ(answer, c.want);
    EXPECT_EQ(claim_log_.armed, c.want == 0 ? 1 : 0);
    EXPECT_EQ(logged("warm native startup capture queue timed out") - timed_out, c.timed_out_lines);
  }
}

// A session in the other mode is rebuilt at the attached budget on the
// lifecycle worker and swapped in by the in-place install before the stage:
// the proof belongs to the new session's epoch, and the watchdog is told
// which mode now runs.
TEST_F(WarmStartup, ASessionInTheOtherModeIsExchangedFirst) {
  reset_world(false);
  // Read after the reset, because the sink built by SetUp has been replaced along with its epoch.
  const std::uint64_t epoch = sink_->base_encoder.vt_epoch.load();
  auto runtime = rt::Runtime::virtual_time();
  auto answer = runtime.block_on(prepare_beside_worker(*chain_, claim(), queue_.get()));
  ASSERT_TRUE(std::holds_alternative<WarmReady>(answer)) << prepare_name(answer);
  const bool want_ll = rate::ll_for_bitrate(kBudget);
  EXPECT_EQ((*sink_->base_encoder.enc->lock_or_panic("enc"))->is_low_latency(), want_ll);
  // Exactly one swap moves the epoch by one; the proof has to carry the new value, or the fence
  // would reject the new session's keys as an older epoch.
  EXPECT_EQ(sink_->base_encoder.vt_epoch.load(), epoch + 1);
  EXPECT_EQ(slot()->vt_epoch, epoch + 1);
  EXPECT_EQ(sink_->base_encoder.startup_au->lock_or_panic("startup_au")->warm_installed_ll, want_ll);
  EXPECT_EQ(claim_log_.armed, 1);
  EXPECT_EQ(logged("warm native startup installed attached-budget VT before key stage"), 1u);
}

// End to end on the capture queue, over the run's own sink hooks: a viewer
// joining a producer whose last key is already out gets a new key encoded
// at its budget after it attached, and its fence takes that key and never
// the chain's earlier one.
TEST_F(WarmStartup, TheJoiningViewersKeyIsANewOneNeverTheChainsLast) {
  // The hints belong to the shared test chain, so a target left behind would reach other tests;
  // the destructor clears it even when an assertion returns early.
  struct Restore {
    chain_api::ChainHints& hints;
    ~Restore() { hints.target_bitrate.store(0); }
  } restore{chain_->hints()};
  // This sink gets the run's own hooks in place of the fixture's, so the target is set on the
  // chain's hints and not on `hooks_`.
  chain_->hints().target_bitrate.store(kBudget);
  policy_->payload_bps = kBudget;
  auto lease = std::make_shared<encoder_lifecycle::EncoderOutputLease>();
  // Left empty until the sink exists: the encoder's output callback is made from the sink's items,
  // and the sink needs the slot to be built.
  auto slot = std::make_shared<zc_sink::Locked<std::unique_ptr<encode_vt_mac::VtH264Encoder>>>();
  restart_producer();
  sink_ = build(0, [&](zc_sink::Build& b) {
    b.enc = slot;
    b.cap_dims = {64, 48};
    b.built_source = chain::SourceSel::display(1);
    // The same lease goes to the encoder's output sink below, tying that encoder's units to this
    // build.
    b.fullres_output = lease;
    b.hooks = zc_base_run::internal::make_run_hooks(*chain_, nullptr);
  });
  chain_->set_zc_sink(sink_);
  auto made = encode_vt_mac::VtH264Encoder::new_full(
      false, 64, 48, kBudget, 60, std::nullopt, 6000, std::nullopt, rate::ll_for_bitrate(kBudget),
      base_au_sink::make_base_au_sink_leased(sink_->sink_items(lease, 0)), sink_->losses);
  ASSERT_TRUE(made);
  *slot->lock_or_panic("enc") = std::move(*made);
  // Flushes the encoder so that frames in flight come out, then drains the channel; each call
  // returns only the units since the last one.
  const auto units = [&] {
    (*slot->lock_or_panic("enc"))->flush();
    std::vector<video_au::BaseAu> out;
    while (auto au = rx_->try_recv()) out.push_back(std::move(*au));
    return out;
  };
  const auto deliver = [&](int index) {
    platform::mac::corevideo::SampleBuffer sample;
    sample.status = platform::mac::corevideo::FrameStatus::complete;
    sample.image = encode_vt_mac::testing::synthetic_frame(64, 48, index);
    // Goes through the capture queue as a real callback would, and the queue is run at once so the
    // frame is submitted before this returns.
    queue_->async(
        [s = sink_, sample = std::move(sample)] { s->did_output_sample_buffer(sample, zc_sink::OutputType::Screen); });
    queue_->run_ready();
  };
  // The producer runs for someone else: its first unit is the chain's key.
  deliver(1);
  const auto earlier = units();
  ASSERT_FALSE(earlier.empty());
  ASSERT_TRUE(earlier.front().is_key());
  (void)chain_->take_force_kf();

  // The chain's forced key was taken just above, so the key expected below can only come from the
  // arm inside this stage.
  auto answer = stage(sink_->base_encoder.vt_epoch.load(), kBudget);
  ASSERT_TRUE(std::holds_alternative<WarmReady>(answer)) << prepare_name(answer);
  const auto& fence = std::get<WarmReady>(answer).fence;
  EXPECT_FALSE(fence.matches(earlier.front())) << "the chain's last key";
  // No further frame is delivered; moving the queue's clock on by one second lets the held image
  // go out by itself.
  queue_->run_until(queue_->now_us() + 1'000'000);  // the staged image's flush
  const auto after = units();
  // Searches for the key, as the test does not rely on it being the first unit out.
  const auto key = std::find_if(after.begin(), after.end(), [](const video_au::BaseAu& u) { return u.is_key(); });
  ASSERT_NE(key, after.end());
  EXPECT_GE(key->fid, fence.min_fid());
  // No fid is marked by hand here, so this holds only if the encoder's own output path recorded
  // the completion in the proof.
  EXPECT_TRUE(fence.matches(*key));
  EXPECT_EQ(logged("warm native key submitted at attached budget"), 1u);
}

}  // namespace
}  // namespace tavric_host::capture_mac::warm_startup::prepare_test
