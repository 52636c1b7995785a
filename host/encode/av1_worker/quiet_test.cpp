// The loop's quiet-period re-encodes of the retained frame: settle refreshes,
// idle keys and cadence frames, on a virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/encode/av1_worker/lifecycle.h"
#include "host/encode/av1_worker/worker.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::av1_worker {
namespace {

constexpr std::uint64_t kGen = 3;
constexpr std::uint32_t kFps = 30;
constexpr std::uint64_t kFrameUs = 1'000'000 / kFps;

media_core::frame::Frame frame_at(std::uint64_t capture_us) {
  media_core::frame::Frame f;
  f.width = 64;
  f.height = 32;
  f.capture_wallclock_us = capture_us;
  return f;
}

class QuietAdapter final : public Av1LoopAdapter {
 public:
  Av1Slot& slot() override { return slot_; }
  std::optional<Av1Work> accept_staged(Av1Work work) override { return work; }
  std::uint64_t current_generation() override { return gen; }
  bool producer_live() override { return true; }
  bool codec_current() override { return codec; }
  void clear_retained() override {
    still.reset();
    ++cleared;
  }
  std::uint64_t last_stage_us() override { return last_stage; }
  void set_last_stage_us(std::uint64_t us) override { last_stage = us; }
  std::uint64_t take_interval_us(const media_core::frame::Frame&) override { return kFrameUs; }
  std::uint64_t now_us() override { return now; }
  std::optional<RetainedAv1Still> retained() override { return still; }
  std::optional<media_core::frame::Frame> readback(const RetainedAv1Still& s) override {
    ++readbacks;
    if (!readable) return std::nullopt;
    return frame_at(s.capture_us);
  }
  std::uint32_t next_fid() override { return fid++; }
  std::uint32_t fps() override { return kFps; }
  GopPolicy gop_policy() override { return gop; }
  bool take_idle_key_arm() override { return std::exchange(forced_key, false); }
  std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner() override { return owner; }

  // A captured frame staged and retained, as the capture callback does.
  void capture(std::uint32_t staged_fid, bool key = false) {
    slot_.stage(key, now, kFrameUs, last_stage, [&] { return Av1Work::normal(staged_fid, frame_at(now), key, gen); });
    still = RetainedAv1Still{staged_fid, gen, now, std::nullopt};
  }

  Av1Slot slot_;
  std::uint64_t gen = kGen;
  bool codec = true;
  bool readable = true;
  bool forced_key = false;
  std::shared_ptr<chain_facts::RecoveryOwner> owner;
  GopPolicy gop = GopPolicy::adaptive_no_periodic();
  std::optional<RetainedAv1Still> still;
  std::uint64_t last_stage = 0;
  std::uint64_t now = 10'000'000;
  std::uint32_t fid = 100;
  int cleared = 0;
  int readbacks = 0;
};

class QuietBackend final : public EncoderBackend {
 public:
  bool prepare(const WorkerInput&) override { return true; }
  SubmitOutcome submit(WorkerInput input) override {
    subs.push_back({input.kind, input.fid, input.want_kf, input.frame.capture_wallclock_us});
    if (!outcomes.empty()) return std::exchange(outcomes, {}).front();
    return SubmitOutcome::submitted();
  }
  void submit_failed(const WorkerInput&, const std::string&) override { ++failed; }
  std::optional<GopPolicy> encoder_gop() override { return gop; }
  void bind_settle_origins(const std::shared_ptr<SettleOrigins>& o) override { origins = o; }
  std::optional<std::uint32_t> settle_phase(std::uint32_t) override { return phase; }
  void set_recovery_owner(std::shared_ptr<chain_facts::RecoveryOwner> o, std::uint64_t generation) override {
    owners.emplace_back(std::move(o), generation);
  }

  struct Sub {
    WorkerInputKind kind;
    std::uint32_t fid;
    bool key;
    std::uint64_t capture_us;
  };
  std::optional<GopPolicy> gop = GopPolicy::adaptive_no_periodic();
  std::optional<std::uint32_t> phase;
  std::vector<SubmitOutcome> outcomes;
  std::vector<Sub> subs;
  std::shared_ptr<SettleOrigins> origins;
  // The owner set before each submission, with its generation.
  std::vector<std::pair<std::shared_ptr<chain_facts::RecoveryOwner>, std::uint64_t>> owners;
  int failed = 0;
};

struct QuietLoop : ::testing::Test {
  void SetUp() override {
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::debug));
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // Captures and encodes one frame at `now`; returns its capture time.
  std::uint64_t encode_captured(Av1Worker& worker, std::uint32_t fid) {
    adapter.capture(fid);
    EXPECT_EQ(worker.turn(), std::nullopt);
    return adapter.now;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
  QuietAdapter adapter;
  QuietBackend backend;
};

TEST(FrameIds, AheadWraps) {
  struct Case {
    std::uint32_t a, b;
    bool ahead;
  };
  for (const Case c : {Case{5, 0xFFFFFFFE, true}, Case{0xFFFFFFFE, 5, false}, Case{5, 5, false}, Case{6, 5, true},
                       Case{0, 0xFFFFFFFF, true}, Case{0x80000000u, 0, false}}) {
    EXPECT_EQ(fid_ahead(c.a, c.b), c.ahead) << c.a << " vs " << c.b;
  }
}

TEST_F(QuietLoop, SettleRefreshComesFourHundredFiftyMillisecondsAfterTheLastCaptureAsAnIdleRefreshDelta) {
  Av1Worker worker(adapter, backend);
  const std::uint64_t captured = encode_captured(worker, 7);
  ASSERT_EQ(backend.subs.size(), 1u);

  adapter.now = captured + kSettleDelayUs - 1;
  const auto wait = worker.turn();
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(wait->count(), 1);  // it waits for the settle's deadline, not the poll
  EXPECT_EQ(backend.subs.size(), 1u);

  adapter.now = captured + kSettleDelayUs;
  EXPECT_EQ(worker.turn(), std::nullopt);
  ASSERT_EQ(backend.subs.size(), 2u);
  const auto& settle = backend.subs[1];
  EXPECT_EQ(settle.kind, WorkerInputKind::Settle);
  EXPECT_EQ(settle.fid, 100u);  // a fresh frame id
  EXPECT_FALSE(settle.key);     // no periodic keys: a delta
  EXPECT_EQ(settle.capture_us, adapter.now);
  // The output path flags its unit as an idle refresh, once.
  ASSERT_TRUE(backend.origins);
  EXPECT_TRUE(backend.origins->consume(settle.fid, false));
  EXPECT_FALSE(backend.origins->consume(7, false));

  // Attempted once: no second settle for the same frame.
  adapter.now += kSettleDelayUs;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.size(), 2u);
}

TEST_F(QuietLoop, SettleAsksAKeyUnderPeriodicPolicies) {
  backend.gop = GopPolicy::default_policy();
  Av1Worker worker(adapter, backend);
  adapter.now = encode_captured(worker, 7) + kSettleDelayUs;
  (void)worker.turn();
  ASSERT_EQ(backend.subs.size(), 2u);
  EXPECT_TRUE(backend.subs[1].key);
  EXPECT_FALSE(backend.origins->consume(backend.subs[1].fid, false));  // a key is no idle refresh
}

TEST_F(QuietLoop, SettleReportSaysWhetherItLandedOnTheBaseLayer) {
  struct Case {
    std::optional<std::uint32_t> phase;
    const char* outcome;
  };
  for (const Case c : {Case{0, "completed on the base layer"}, Case{2, "completed at the bound"},
                       Case{std::nullopt, "completed at the bound"}}) {
    QuietAdapter a;
    QuietBackend b;
    b.phase = c.phase;
    {
      Av1Worker worker(a, b);
      a.capture(7);
      (void)worker.turn();
      a.now += kSettleDelayUs;
      (void)worker.turn();
      ASSERT_EQ(b.subs.size(), 2u);
      b.origins->note_settle_au(30, 500, 10);
      a.now += 1;
      (void)worker.turn();  // the report is logged at the next turn
    }
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    std::size_t reports = 0;
    for (const auto& l : lines) {
      if (!l.starts_with("AV1 settle run")) continue;
      ++reports;
      EXPECT_NE(l.find(std::string("outcome=\"") + c.outcome + "\""), std::string::npos) << l;
      EXPECT_NE(l.find("aus=1"), std::string::npos) << l;
      EXPECT_NE(l.find("qp_min=\"30\""), std::string::npos) << l;
    }
    EXPECT_EQ(reports, 1u);
    platform::log::testing::replace_global(log = std::make_shared<platform::log::testing::RecordingReceiver>(),
                                           platform::log::Filter(platform::log::Level::debug));
  }
}

TEST_F(QuietLoop, UnreadableSettleIsRetriedEachFrameAndDroppedAtItsBound) {
  Av1Worker worker(adapter, backend);
  const std::uint64_t owed = encode_captured(worker, 7) + kSettleDelayUs;
  adapter.readable = false;
  adapter.now = owed;
  (void)worker.turn();
  EXPECT_EQ(adapter.readbacks, 1);
  adapter.now = owed + kFrameUs - 1;
  (void)worker.turn();
  EXPECT_EQ(adapter.readbacks, 1);  // not before the next frame interval
  adapter.now = owed + kFrameUs;
  (void)worker.turn();
  EXPECT_EQ(adapter.readbacks, 2);
  EXPECT_EQ(log->count("AV1 settle refresh dropped"), 0u);
  // Past the bound: dropped with the debug event, and not tried again.
  adapter.now = owed + kSettleDelayUs;
  (void)worker.turn();
  EXPECT_EQ(log->count("AV1 settle refresh dropped: no input by its bound"), 1u);
  const int tried = adapter.readbacks;
  adapter.now += kSettleDelayUs;
  adapter.readable = true;
  (void)worker.turn();
  EXPECT_EQ(adapter.readbacks, tried);
  EXPECT_EQ(backend.subs.size(), 1u);
}

TEST_F(QuietLoop, ForcedKeyOnAStillScreenIsReEncodedFromTheRetainedFrame) {
  Av1Worker worker(adapter, backend);
  (void)encode_captured(worker, 7);
  adapter.now += 10'000;
  adapter.forced_key = true;
  EXPECT_EQ(worker.turn(), std::nullopt);
  ASSERT_EQ(backend.subs.size(), 2u);
  EXPECT_EQ(backend.subs[1].kind, WorkerInputKind::Idle);
  EXPECT_TRUE(backend.subs[1].key);
  EXPECT_FALSE(adapter.forced_key);
  // Accepted: nothing more is owed for that frame, not even its settle.
  adapter.now += kSettleDelayUs;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.size(), 2u);
}

TEST_F(QuietLoop, RefusedIdleKeyIsRetriedNoSoonerThanFourHundredFiftyMilliseconds) {
  Av1Worker worker(adapter, backend);
  (void)encode_captured(worker, 7);
  adapter.forced_key = true;
  adapter.now += 1000;
  backend.outcomes = {SubmitOutcome::skipped()};
  (void)worker.turn();
  ASSERT_EQ(backend.subs.size(), 2u);
  adapter.now += kSettleDelayUs - 1;
  const std::size_t before = backend.subs.size();
  (void)worker.turn();
  // The settle of the captured frame may run, but no idle key yet.
  for (std::size_t i = before; i < backend.subs.size(); ++i) EXPECT_NE(backend.subs[i].kind, WorkerInputKind::Idle);
  adapter.now += 1;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.back().kind, WorkerInputKind::Idle);
  EXPECT_TRUE(backend.subs.back().key);
}

TEST_F(QuietLoop, ForcedKeyWithAFrameStagedEncodesThatFrameAsTheKey) {
  Av1Worker worker(adapter, backend);
  (void)encode_captured(worker, 7);
  adapter.now += 1000;
  adapter.capture(8);  // a delta, too early for the cadence
  adapter.forced_key = true;
  (void)worker.turn();
  ASSERT_EQ(backend.subs.size(), 2u);
  EXPECT_EQ(backend.subs.back().kind, WorkerInputKind::Staged);
  EXPECT_EQ(backend.subs.back().fid, 8u);
  EXPECT_TRUE(backend.subs.back().key);
  // The key disarmed the idle key: no second key from the still.
  adapter.now += 1000;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.size(), 2u);
}

TEST_F(QuietLoop, FiniteNativeKeyPendsUntilTheReservationHadAKey) {
  adapter.gop = GopPolicy::native_finite(7, 239);
  backend.gop = GopPolicy::native_finite(7, 239);
  Av1Worker worker(adapter, backend);
  (void)encode_captured(worker, 7);  // a delta: the reservation has no key yet
  adapter.forced_key = true;
  adapter.now += 1000;
  (void)worker.turn();
  EXPECT_TRUE(adapter.forced_key);  // left pending on the chain
  EXPECT_EQ(backend.subs.size(), 1u);

  adapter.capture(8, true);  // the reservation's own key
  (void)worker.turn();
  ASSERT_EQ(backend.subs.size(), 2u);
  adapter.now += 1000;
  (void)worker.turn();
  EXPECT_FALSE(adapter.forced_key);
  EXPECT_EQ(backend.subs.back().kind, WorkerInputKind::Idle);
}

TEST_F(QuietLoop, CadenceFrameReEncodesANewerRetainedImage) {
  Av1Worker worker(adapter, backend);
  (void)encode_captured(worker, 7);
  // The callback kept a newer image than it staged.
  adapter.still = RetainedAv1Still{9, kGen, adapter.now + 5'000, std::nullopt};
  adapter.now = adapter.last_stage + kFrameUs - 1;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.size(), 1u);
  adapter.now += 1;
  EXPECT_EQ(worker.turn(), std::nullopt);
  ASSERT_EQ(backend.subs.size(), 2u);
  EXPECT_EQ(backend.subs[1].kind, WorkerInputKind::Cadence);
  EXPECT_EQ(backend.subs[1].fid, 9u);  // its own frame id
  EXPECT_FALSE(backend.subs[1].key);
  EXPECT_EQ(adapter.last_stage, adapter.now);
}

TEST_F(QuietLoop, SwitchingAwayFromAv1ClearsTheRetainedFrameAndOwesNothing) {
  Av1Worker worker(adapter, backend);
  const std::uint64_t captured = encode_captured(worker, 7);
  adapter.codec = false;
  EXPECT_EQ(worker.turn(), kWorkerPoll);
  EXPECT_EQ(adapter.cleared, 1);
  adapter.codec = true;
  adapter.still = RetainedAv1Still{7, kGen, captured, std::nullopt};
  adapter.now = captured + kSettleDelayUs;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.size(), 1u);
}

// On a still screen the owner's need for a capture arms the idle key as a
// recovery-only one: the retained frame is re-encoded without a key request
// of its own, and the encoder asks the owner. A forced key asks for its own.
TEST_F(QuietLoop, AnEpisodeWaitingForACaptureArmsAnIdleKey) {
  struct Case {
    const char* what;
    bool forced;
    bool episode;
    bool idle;
    bool key;
  };
  for (const Case& c :
       {Case{"the episode alone", false, true, true, false}, Case{"a forced key", true, false, true, true},
        Case{"both", true, true, true, true}, Case{"neither", false, false, false, false}}) {
    SCOPED_TRACE(c.what);
    QuietAdapter a;
    QuietBackend b;
    recovery_publication::testing::ScriptedOwner scripted;
    a.owner = std::make_shared<chain_facts::ChainRecovery>(scripted.owner);
    Av1Worker worker(a, b);
    a.capture(7);
    (void)worker.turn();
    ASSERT_EQ(b.subs.size(), 1u);
    if (c.episode) ASSERT_TRUE(scripted.owner.claim_native_with_source(kGen, scripted.clock->wall_us, 2'000'000, {}));
    a.forced_key = c.forced;
    a.now += 1000;
    (void)worker.turn();
    ASSERT_EQ(b.subs.size(), c.idle ? 2u : 1u);
    if (!c.idle) continue;
    EXPECT_EQ(b.subs[1].kind, WorkerInputKind::Idle);
    EXPECT_EQ(b.subs[1].key, c.key);
    // The idle key went to the encoder with the chain's owner.
    ASSERT_FALSE(b.owners.empty());
    EXPECT_EQ(b.owners.back().first, a.owner);
    EXPECT_EQ(b.owners.back().second, kGen);
  }
}

// A frame staged while a recovery-only idle key is armed is encoded as it
// came: the owner, not the loop, makes it the key.
TEST_F(QuietLoop, ARecoveryOnlyArmLeavesAStagedFramesKeyToTheOwner) {
  recovery_publication::testing::ScriptedOwner scripted;
  adapter.owner = std::make_shared<chain_facts::ChainRecovery>(scripted.owner);
  adapter.readable = false;  // the idle key cannot be read back: it stays armed
  Av1Worker worker(adapter, backend);
  (void)encode_captured(worker, 7);
  ASSERT_TRUE(scripted.owner.claim_native_with_source(kGen, scripted.clock->wall_us, 2'000'000, {}));
  adapter.now += 1000;
  (void)worker.turn();
  EXPECT_EQ(backend.subs.size(), 1u);
  adapter.now += kFrameUs;
  adapter.capture(8);
  (void)worker.turn();
  ASSERT_EQ(backend.subs.size(), 2u);
  EXPECT_EQ(backend.subs[1].kind, WorkerInputKind::Staged);
  EXPECT_FALSE(backend.subs[1].key);
}

// The owner rides only inputs of the source it serves; a frame of a source
// the chain has left goes to the encoder without it.
TEST_F(QuietLoop, TheOwnerRidesOnlyFramesOfItsSource) {
  adapter.owner = std::make_shared<chain_facts::ChainRecovery>(recovery_publication::testing::ScriptedOwner().owner);
  Av1Worker worker(adapter, backend);
  for (const std::uint64_t gen : {kGen, kGen - 1}) {
    adapter.now += kFrameUs;
    adapter.slot_.stage(false, adapter.now, kFrameUs, adapter.last_stage,
                        [&] { return Av1Work::normal(20, frame_at(adapter.now), false, gen); });
    (void)worker.turn();
    ASSERT_FALSE(backend.owners.empty());
    EXPECT_EQ(backend.owners.back().first, gen == kGen ? adapter.owner : nullptr) << gen;
    EXPECT_EQ(backend.owners.back().second, kGen);
  }
  EXPECT_EQ(backend.subs.size(), 2u);
}

}  // namespace
}  // namespace tavric_host::av1_worker
