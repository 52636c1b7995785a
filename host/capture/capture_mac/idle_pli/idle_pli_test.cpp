// Idle picture-loss trials on a still primary build: which PLIs may wait for
// a delta, when the delta answers and when the held claim becomes the key.
#include "host/capture/capture_mac/idle_pli/idle_pli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::idle_pli {
namespace {

namespace cv = platform::mac::corevideo;
using encode_vt_mac::VtH264Encoder;

// What the peer's claims share: whether they are current, and every arm.
struct ClaimBook {
  std::atomic<bool> current{true};
  std::atomic<int> arms{0};
  // Runs whenever a view is checked (the checks run with no trial lock held).
  std::function<void()> while_checked;
  std::shared_ptr<chain::CaptureChain> chain;
};

class BookView final : public ClaimView {
 public:
  explicit BookView(std::shared_ptr<ClaimBook> book) : book_(std::move(book)) {}
  bool current() const override {
    if (book_->while_checked) book_->while_checked();
    return book_->current;
  }

 private:
  std::shared_ptr<ClaimBook> book_;
};

class BookClaim final : public TrialClaim {
 public:
  BookClaim(std::shared_ptr<ClaimBook> book, bool primary) : book_(std::move(book)), primary_(primary) {}
  bool primary() const override { return primary_; }
  std::shared_ptr<const ClaimView> view() const override { return std::make_shared<BookView>(book_); }
  bool arm() override {
    ++book_->arms;
    book_->chain->arm_force_kf();
    return true;
  }

 private:
  std::shared_ptr<ClaimBook> book_;
  bool primary_;
};

class ScriptedPresentation final : public Presentation {
 public:
  bool available() const override { return true; }
  std::optional<IdleAnchor> idle_anchor() const override { return anchor; }
  bool presented(std::uint64_t gen, std::uint32_t fid) const override { return shown.contains({gen, fid}); }
  std::optional<std::uint32_t> presented_successor(const IdleAnchor&, std::uint32_t,
                                                   std::span<const std::uint32_t> successors) const override {
    if (!successor_shown || successors.empty()) return std::nullopt;
    return successors.back();
  }
  std::optional<IdleAnchor> anchor;
  std::set<std::pair<std::uint64_t, std::uint32_t>> shown;
  bool successor_shown = false;
};

class ScriptedPorts final : public TrialPorts {
 public:
  std::shared_ptr<zc_sink::ZcSink> primary_sink() override { return sink.lock(); }
  bool chain_hevc(std::uint32_t) override { return false; }
  bool encoder_lost(const VtSession&, std::uint32_t fid) override { return lost.contains(fid); }
  std::weak_ptr<zc_sink::ZcSink> sink;
  std::set<std::uint32_t> lost;
};

class IdlePliTrial : public testing::SinkFixture {
 protected:
  static constexpr std::uint32_t kAnchorFid = 7;

  void SetUp() override {
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
    auto slot = std::make_shared<zc_sink::Locked<std::unique_ptr<VtH264Encoder>>>();
    auto made = VtH264Encoder::new_with_sps_patch_and_max_qp(
        64, 48, 4'000'000, 60, encode_vt_mac::SpsPatchMode::LowLatency, 6000, std::nullopt, false,
        [](encode_vt_mac::VtAu) {}, std::make_shared<encode_vt_mac::LossBook>());
    ASSERT_TRUE(made);
    *slot->lock_or_panic("enc") = std::move(*made);
    sink_ = build(0, [&](zc_sink::Build& b) {
      b.enc = slot;
      b.cap_dims = {64, 48};
    });
    chain_->set_zc_sink(sink_);
    chain_->note_base_subscriber();
    (void)chain_->take_force_kf();
    sink_->output_proof->note(kAnchorFid, true);  // the anchor's AU is the newest output, and a key
    ports_->sink = sink_;
    book_->chain = chain_;
    presentation_->anchor = IdleAnchor{sink_->built_gen, 40, kAnchorFid};
    queue_->run_until(1'000'000);
  }
  void TearDown() override {
    sink_.reset();
    platform::log::testing::reset_global();
    game_->set(false);
  }

  std::shared_ptr<IdlePliSession> session(Settings settings = {true, false}) {
    return IdlePliSession::make(settings, ports_);
  }
  Claim claim(bool primary = true) { return std::make_unique<BookClaim>(book_, primary); }
  pixels::RetainedPixelBuffer image(std::uint32_t fid) {
    return pixels::RetainedPixelBuffer::retain(frame_.get(), fid, sink_->built_gen);
  }
  // A changed image submitted as the encoder's `fid`: true when it is keyed.
  bool submit(std::uint32_t fid) {
    const bool key = before_submit(*sink_, image(fid), fid, false, false);
    sink_->output_proof->note(fid, key);
    return key;
  }
  // Waiting for changed content with the anchor presented.
  std::shared_ptr<IdlePliSession> waiting_trial(Settings settings = {true, false}) {
    auto s = session(settings);
    EXPECT_EQ(s->try_hold(claim(), presentation_), nullptr);
    EXPECT_EQ(s->state_name(), "waiting");
    return s;
  }
  std::shared_ptr<IdlePliSession> active_trial(std::uint32_t trial_fid) {
    auto s = waiting_trial();
    EXPECT_FALSE(submit(trial_fid)) << "the trial goes out as a delta";
    EXPECT_EQ(s->state_name(), "active");
    return s;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  cv::PixelBufferHandle frame_ = encode_vt_mac::testing::synthetic_frame(64, 48, 1);
  std::shared_ptr<zc_sink::ZcSink> sink_;
  std::shared_ptr<ScriptedPorts> ports_ = std::make_shared<ScriptedPorts>();
  std::shared_ptr<ClaimBook> book_ = std::make_shared<ClaimBook>();
  std::shared_ptr<ScriptedPresentation> presentation_ = std::make_shared<ScriptedPresentation>();
};

TEST(IdlePliSwitches, OnlyExactlyOneTurnsTrialsOn) {
  using platform::env::Value;
  EXPECT_TRUE(settings_from(Value::of("1"), Value::of("1")).delta_trial);
  EXPECT_TRUE(settings_from(Value::of("1"), Value::of("1")).repeat);
  for (const char* text : {"true", "0", "", " 1"}) {
    EXPECT_FALSE(settings_from(Value::of(text), Value::of("1")).delta_trial) << text;
    EXPECT_FALSE(settings_from(Value::of(text), Value::of("1")).repeat) << "repeat needs the trial switch";
    EXPECT_FALSE(settings_from(Value::of("1"), Value::of(text)).repeat) << text;
  }
  EXPECT_FALSE(settings_from(Value::of(std::nullopt), Value::of(std::nullopt)).delta_trial);
}

// Switched off, in Game mode or for another stream's claim, a PLI's claim
// comes straight back and the sink gets no owner.
TEST_F(IdlePliTrial, ClaimsComeBackAtOnceWhereTrialsDoNotApply) {
  struct Case {
    const char* name;
    Settings settings;
    bool game;
    bool primary;
  };
  const std::vector<Case> cases = {
      {"switch unset or not exactly 1", settings_from(platform::env::Value::of("true"), {}), false, true},
      {"game mode", {true, false}, true, true},
      {"secondary stream's claim", {true, false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    game_->set(c.game);
    auto s = session(c.settings);
    EXPECT_NE(s->try_hold(claim(c.primary), presentation_), nullptr);
    EXPECT_EQ(s->state_name(), "unused");
    EXPECT_EQ(owner(*sink_), nullptr);
    game_->set(false);
  }
}

// Without a presented anchor the baseline key keeps the PLI: the claim comes
// back, nothing is spent and the sink stays free for a later anchor.
TEST_F(IdlePliTrial, NoPresentedAnchorKeepsTheBaselineKey) {
  presentation_->anchor.reset();
  auto s = session();
  EXPECT_NE(s->try_hold(claim(), presentation_), nullptr);
  EXPECT_EQ(s->state_name(), "unused");
  EXPECT_EQ(owner(*sink_), nullptr);
  EXPECT_EQ(log_->count("native idle PLI delta trial ineligible; baseline key retained"), 1u);
  const auto events = log_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().payload.find("no-presented-anchor"), std::string::npos) << events.back().payload;

  presentation_->anchor = IdleAnchor{sink_->built_gen, 41, kAnchorFid};
  EXPECT_EQ(s->try_hold(claim(), presentation_), nullptr) << "a newly presented anchor may try";
}

// The trial delta is presented before the deadline: no key at all.
TEST_F(IdlePliTrial, ATrialDeltaPresentedInTimeSendsNoKey) {
  auto s = active_trial(8);
  presentation_->shown.insert({sink_->built_gen, 8});
  queue_->run_until(queue_->now_us() + 999'000);
  EXPECT_EQ(s->state_name(), "active") << "decided before its deadline";
  queue_->run_until(queue_->now_us() + 2'000);
  EXPECT_EQ(s->state_name(), "used");
  EXPECT_EQ(log_->count("native idle PLI delta presented; no key needed"), 1u);
  EXPECT_EQ(book_->arms, 0);
  EXPECT_FALSE(chain_->force_kf());
}

// A second PLI during a trial gets its claim back and ends the trial with
// the fallback key now, from the retained image, not at the deadline.
TEST_F(IdlePliTrial, ASecondPliWhileActiveKeysAtOnce) {
  auto s = active_trial(8);
  const auto before_key = std::chrono::steady_clock::now();
  EXPECT_NE(s->try_hold(claim(), presentation_), nullptr);
  queue_->run_until(queue_->now_us() + 5'000);
  EXPECT_EQ(s->state_name(), "used");
  EXPECT_EQ(book_->arms, 1);
  EXPECT_EQ(log_->count("native idle PLI delta trial fallback key armed and latest pixels stashed"), 1u);
  // The stash flush keyed the retained trial image, with no capture callback.
  ASSERT_EQ(hooks_->encoded.size(), 1u);
  EXPECT_TRUE(hooks_->encoded[0].key);
  EXPECT_EQ(hooks_->encoded[0].source_fid, 8u);
  EXPECT_LT(hooks_->encoded[0].now_us, 1'100'000u) << "long before the 1 s deadline";
  // The trial's delta went out at these pixels' capture time: the key repeating
  // them is stamped at its submission, or the native track's clock refuses it.
  EXPECT_GE(hooks_->encoded[0].sample_time, before_key);
}

// The encoder dropped the trial and a later same-session delta was
// presented: that answers the PLI, unless more successors came than the
// trial can keep (then it fails closed into the key).
TEST_F(IdlePliTrial, APresentedSuccessorAnswersUnlessTheListOverflowed) {
  struct Case {
    const char* name;
    std::uint32_t successors;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"64 successors", 64, false},
      {"a 65th successor", 65, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book_->arms = 0;
    (void)chain_->take_force_kf();
    sink_->cadence.decim.lock_or_panic("decim")->clear();
    // Each case is its own peer (trials on a sink belong to one owner), its
    // anchor the newest output so far.
    const std::uint32_t anchor = sink_->output_proof->out_fid().value_or(kAnchorFid);
    presentation_->anchor = IdleAnchor{sink_->built_gen, 40 + anchor, anchor};
    sink_->idle_pli_owner.lock_or_panic("idle_pli_owner")->reset();
    constexpr std::string_view kSuperseded = "native idle PLI dropped trial superseded by presented same-session delta";
    const std::size_t before = log_->count(kSuperseded);
    auto s = active_trial(anchor + 1);
    ports_->lost = {anchor + 1};
    presentation_->successor_shown = true;
    for (std::uint32_t i = 0; i < c.successors; ++i) EXPECT_FALSE(submit(anchor + 2 + i));
    queue_->run_until(queue_->now_us() + 1'002'000);
    EXPECT_EQ(s->state_name(), "used");
    EXPECT_EQ(book_->arms, c.keyed ? 1 : 0);
    EXPECT_EQ(!hooks_->encoded.empty() && hooks_->encoded.back().key, c.keyed);
    hooks_->encoded.clear();
    EXPECT_EQ(log_->count(kSuperseded) - before, c.keyed ? 0u : 1u);
    presentation_->successor_shown = false;
    ports_->lost.clear();
  }
}

// Trials on a sink belong to one peer at a time, and a peer whose trial is
// over does not try again without the repeat switch.
TEST_F(IdlePliTrial, OneOwnerPerSinkAndOneTrialPerPeer) {
  auto first = waiting_trial();
  auto second = session();
  EXPECT_NE(second->try_hold(claim(), presentation_), nullptr) << "another peer owns the sink";
  EXPECT_EQ(second->state_name(), "unused");

  EXPECT_FALSE(submit(8));
  presentation_->shown.insert({sink_->built_gen, 8});
  queue_->run_until(queue_->now_us() + 1'002'000);
  ASSERT_EQ(log_->count("native idle PLI delta presented; no key needed"), 1u);
  presentation_->anchor = IdleAnchor{sink_->built_gen, 50, 8};
  EXPECT_NE(first->try_hold(claim(), presentation_), nullptr) << "repeat is off";
  EXPECT_EQ(first->state_name(), "used");
}

// With repeat on, a peer whose trial was presented may try again for a later
// presented anchor once the cooldown has passed, and not before.
TEST_F(IdlePliTrial, ARepeatRearmsOnlyAfterTheCooldown) {
  auto s = waiting_trial({true, true});
  EXPECT_FALSE(submit(8));
  presentation_->shown.insert({sink_->built_gen, 8});
  presentation_->anchor = IdleAnchor{sink_->built_gen, 41, 8};  // the trial delta is now the presented anchor
  queue_->run_until(queue_->now_us() + 1'002'000);
  ASSERT_EQ(log_->count("native idle PLI delta presented; no key needed"), 1u);
  const auto budget = s->repeat_budget();
  EXPECT_EQ(budget.successful_trials, 1);
  EXPECT_TRUE(budget.ready);

  presentation_->anchor = IdleAnchor{sink_->built_gen, 42, 8};
  queue_->run_until(queue_->now_us() + 500'000);
  EXPECT_NE(s->try_hold(claim(), presentation_), nullptr) << "inside the cooldown";
  queue_->run_until(queue_->now_us() + 500'000);
  EXPECT_EQ(s->try_hold(claim(), presentation_), nullptr);
  EXPECT_EQ(s->state_name(), "waiting");
  EXPECT_EQ(log_->count("native idle PLI bounded repeat rearmed"), 1u);
  EXPECT_FALSE(s->repeat_budget().ready) << "a grant spends the success";
}

// A capture submission already in flight when the PLI is validated keeps the
// claim pending; that capture path resolves it into the ordinary key.
TEST_F(IdlePliTrial, ACaptureInFlightResolvesThePendingClaimIntoAKey) {
  auto s = session();
  {
    const auto guard = sink_->capture_submit_guard();
    EXPECT_NE(s->try_hold(claim(), presentation_), nullptr) << "a capture already in flight takes the baseline key";
  }
  EXPECT_EQ(s->state_name(), "unused");
  EXPECT_EQ(log_->count("native idle PLI claim handed back; a capture submission is in flight"), 1u);

  // The capture begins while the claim is being validated.
  book_->while_checked = [this] { sink_->capture_submit_inflight.store(true); };
  EXPECT_EQ(s->try_hold(claim(), presentation_), nullptr);
  book_->while_checked = nullptr;
  EXPECT_EQ(s->state_name(), "pending") << "left for the capture path";
  EXPECT_EQ(book_->arms, 0);
  sink_->capture_submit_inflight.store(false);
  resolve_pending(*sink_);  // that path's key decision
  EXPECT_EQ(s->state_name(), "used");
  EXPECT_EQ(book_->arms, 1);
  EXPECT_EQ(log_->count("native idle PLI pending claim resolved before capture key check"), 1u);
}

// A known loss ends a waiting trial with the ordinary key at once.
TEST_F(IdlePliTrial, ALossWhileWaitingArmsTheClaim) {
  auto s = waiting_trial();
  s->abort_for_loss();
  EXPECT_EQ(s->state_name(), "used");
  EXPECT_EQ(book_->arms, 1);
  EXPECT_TRUE(chain_->force_kf());
}

// A peer's PLIs and losses race the capture queue's submissions and trial
// timers (the lock order and the token protocol under the race detector):
// nothing deadlocks, and an unpresented trial always ends in a key.
TEST_F(IdlePliTrial, PeerCallsRaceTheCaptureQueue) {
  auto s = session();
  std::thread peer([&] {
    for (int i = 0; i < 300; ++i) {
      if (auto back = s->try_hold(claim(), presentation_)) back->arm();  // the caller arms what comes back
      if (i % 50 == 49) s->abort_for_loss();
    }
  });
  for (std::uint32_t fid = 8; fid < 108; ++fid) {
    (void)submit(fid);
    queue_->run_until(queue_->now_us() + 20'000);
  }
  peer.join();
  queue_->run_until(queue_->now_us() + 2'000'000);
  const auto state = s->state_name();
  EXPECT_TRUE(state == "used" || state == "unused") << state;
  EXPECT_GE(book_->arms.load(), 1);
}

// The repeat budget: four credited trials in all, each re-arm only for a
// later presented anchor of the same source, session and codec, 1 s on.
TEST(IdlePliRepeatBudget, AFifthCreditedTrialIsNeverGranted) {
  IdlePliRepeat r;
  const VtSession vt{0x5E55, 1};
  std::uint64_t now = 10'000'000;
  std::uint64_t ordinal = 10;
  int credited = 0;
  int granted = 0;
  IdleAnchor start{3, ordinal, 7};
  for (int round = 0; round < 8; ++round) {
    r.complete(start, IdleAnchor{3, ordinal + 1, 8}, vt, false, now);
    if (r.ready) ++credited;
    ordinal += 2;
    now += COOLDOWN_US;
    start = IdleAnchor{3, ordinal, 9};
    if (!r.take_rearm(start, vt, false, now)) break;
    ++granted;
  }
  EXPECT_EQ(granted, 3);
  EXPECT_EQ(credited, 4);
  EXPECT_EQ(r.successful_trials, 4);
}

TEST(IdlePliRepeatBudget, ARearmNeedsALaterAnchorOfTheSameSourceSessionAndCodecAfterTheCooldown) {
  const VtSession vt{0x5E55, 1};
  struct Case {
    const char* name;
    IdleAnchor anchor;
    VtSession session;
    bool hevc;
    std::uint64_t after_us;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"later anchor, 1 s on", {3, 20, 9}, vt, false, COOLDOWN_US, true},
      {"within the cooldown", {3, 20, 9}, vt, false, COOLDOWN_US - 1, false},
      {"other source generation", {4, 20, 9}, vt, false, COOLDOWN_US, false},
      {"the anchor of the success itself is not later than the start", {3, 10, 7}, vt, false, COOLDOWN_US, false},
      {"before the presented success", {3, 11, 9}, vt, false, COOLDOWN_US, false},
      {"other encoder session", {3, 20, 9}, {0x5E55, 2}, false, COOLDOWN_US, false},
      {"other codec", {3, 20, 9}, vt, true, COOLDOWN_US, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdlePliRepeat r;
    r.complete({3, 10, 7}, IdleAnchor{3, 12, 8}, vt, false, 5'000'000);
    ASSERT_TRUE(r.ready);
    EXPECT_EQ(r.take_rearm(c.anchor, c.session, c.hevc, 5'000'000 + c.after_us), c.granted);
    if (c.granted) EXPECT_FALSE(r.take_rearm(c.anchor, c.session, c.hevc, 9'000'000)) << "one grant per success";
  }
}

}  // namespace
}  // namespace tavric_host::capture_mac::idle_pli
