// The evidence a capture chain gives for what its encoder produced: answered
// only while every fact behind it still holds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/testing/sink_fixture.h"
#include "host/capture/capture_mac/testing/test_chains.h"
#include "host/media/wire/lane_frame.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/key_budget/evidence.h"
#include "host/policy/key_budget/testing/fake_submissions.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::capture_mac::chain {
namespace {

using capture_mac::testing::test_chains;

constexpr std::uint32_t kRate = 3'000'000;
constexpr std::uint32_t kKeyFid = 10;
constexpr std::uint64_t kAllocation = 77;
const key_budget::SessionKey kSession{0x51, 0};

class ChainBudget : public capture_mac::testing::SinkFixture {
 protected:
  void SetUp() override {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    test_chains()->primary_chain()->hints().active_codec.store(0);
    forget_viewer();
    platform::log::testing::reset_global();
  }

  // A chain of `sid` whose current build's sink submitted fid 10 at 3 Mbps
  // (with protection allocation 77) and whose key of it was recorded.
  // `hevc_wanted` connects one HEVC viewer, so the chain wants HEVC (with no
  // viewer it does not). `registered` takes the registry's chain of `sid`
  // instead of a private one.
  void arm(std::uint32_t sid, const std::string& codec, bool hevc_wanted = false, bool registered = false) {
    forget_viewer();
    if (hevc_wanted) viewer_ = hevc_->register_viewer(true);
    ASSERT_EQ(hevc_->chain_wants_hevc(sid), hevc_wanted);
    chain_ = registered ? test_chains()->chain(sid)
                        : std::make_shared<CaptureChain>(
                              sid, ChainOptions{.hints = test_chains()->primary_chain()->shared_hints()});
    auto book = std::make_unique<key_budget::testing::FakeSubmissions>();
    book_ = book.get();
    book_->record_protected(kKeyFid, kSession, kRate, {native_policy::ProtectionAllocation{.key = kAllocation}});
    auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
    rx_.emplace(std::move(rx));
    producer_.emplace(zc_sink::Producer::create(
        queue_, std::make_shared<encoder_lifecycle::BaseOutputProof>(std::move(book)), std::move(tx)));
    producer_->hevc = hevc_;
    sink_ = build(sid);
    chain_->set_zc_sink(sink_);
    key_ = unit(kKeyFid, codec, wire::KIND_KEY);
    chain_->keyframes().set_last_keyframe(key_);
    chain_->keyframes().record_key_budget(key_, kRate);
  }

  video_au::BaseAu unit(std::uint32_t fid, const std::string& codec, std::uint8_t kind) const {
    video_au::BaseAu u;
    u.fid = fid;
    u.kind = kind;
    u.src_gen = chain_->generation();
    u.codec = codec;
    u.width = 1920;
    u.height = 1080;
    u.data = media_core::frame::SharedBytes(std::vector<std::uint8_t>(100, 0));
    return u;
  }

  key_budget::KeyEvidence expected(const std::string& codec) const {
    return {codec, 100, chain_->generation(), kKeyFid, 1920, 1080, kRate};
  }

  key_budget::FrameIdentity frame(const std::string& codec) const {
    return {codec, chain_->generation(), 100, kKeyFid, 1920, 1080, wire::KIND_DELTA};
  }

  void forget_viewer() {
    if (viewer_) hevc_->deregister_viewer(*std::exchange(viewer_, std::nullopt));
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  std::optional<std::uint64_t> viewer_;
  // The HEVC viewers the chain's sink follows.
  std::shared_ptr<adaptive::HevcRegistry> hevc_ =
      std::make_shared<adaptive::HevcRegistry>(adaptive::hevc_enabled(), nullptr);
  key_budget::testing::FakeSubmissions* book_ = nullptr;
  std::shared_ptr<zc_sink::ZcSink> sink_;
  video_au::BaseAu key_;
};

TEST_F(ChainBudget, KeyEvidenceOnlyWhileEveryFactHolds) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint32_t ask_fid = kKeyFid;
    bool ask_old_generation = false;
    bool answered = false;
  };
  const std::string avc = "avc1.640028";
  const std::vector<Case> cases = {
      {"every fact holds", {}, kKeyFid, false, true},
      {"another frame", {}, kKeyFid + 1},
      {"source switched (old generation asked)", [this] { chain_->set_source(SourceSel::display(9)); }, kKeyFid, true},
      {"chain stopped", [this] { chain_->request_stop(); }},
      {"sink gone", [this] { sink_.reset(); }},
      {"the run restarted its stream (build retired)",
       [this] { producer().output_proof->callback_incarnation.fetch_add(1); }},
      {"coded size moved", [this] { chain_->set_target_dims(chain_->generation(), 1280, 720); }},
      {"ledger holds another rate", [this] { book_->record(kKeyFid, kSession, 2'000'000); }},
      {"ledger's session replaced",
       [this] {
         book_->current = key_budget::SessionKey{0x52, 1};
       }},
      {"AV1 owns the primary wire",
       [] { test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1); }},
      {"the stored key is another frame",
       [this] {
         chain_->keyframes().set_last_keyframe(unit(kKeyFid + 2, "avc1.640028", wire::KIND_KEY));
         chain_->keyframes().record_key_budget(key_, kRate);  // evidence of fid 10 again, key of fid 12 stored
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm(0, avc);
    const std::uint64_t asked_gen = chain_->generation();
    if (c.change) c.change();
    const auto got = chain_->key_budget_for(c.ask_fid, c.ask_old_generation ? asked_gen : chain_->generation());
    if (c.answered) {
      EXPECT_EQ(got, expected(avc));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    test_chains()->primary_chain()->hints().active_codec.store(0);
  }
  // Still stored after the source switch, yet never answered for the old generation.
  arm(0, avc);
  const std::uint64_t old_gen = chain_->generation();
  chain_->set_source(SourceSel::display(9));
  EXPECT_TRUE(chain_->keyframes().last_key_budget().has_value());
  EXPECT_EQ(chain_->key_budget_for(kKeyFid, old_gen), std::nullopt);
}

TEST_F(ChainBudget, HevcEvidenceFollowsTheChainsCodecChoice) {
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "HEVC wanted" : "HEVC not wanted");
    arm(3, "hvc1.1.6.L120.90", wanted);
    EXPECT_EQ(chain_->key_budget_for(kKeyFid, chain_->generation()).has_value(), wanted);
  }
  // An H.264 key on a chain that wants HEVC belongs to an older encoder.
  arm(3, "avc1.640028", true);
  EXPECT_EQ(chain_->key_budget_for(kKeyFid, chain_->generation()), std::nullopt);
}

TEST_F(ChainBudget, Av1EvidenceIsThePrimarysWhileAv1OwnsTheWire) {
  const std::string av1 = "av01.0.08M.08";
  struct Case {
    const char* name;
    std::uint32_t sid;
    bool av1_active;
    bool answered;
  };
  for (const auto& c : std::vector<Case>{{"primary, AV1 active", 0, true, true},
                                         {"primary, AV1 not active", 0, false, false},
                                         {"secondary, AV1 active", 4, true, false}}) {
    SCOPED_TRACE(c.name);
    arm(c.sid, av1);
    book_->invalidate();  // AV1 evidence never asks the VideoToolbox ledger
    if (c.av1_active) test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
    const auto got = chain_->key_budget_for(kKeyFid, chain_->generation());
    if (c.answered) {
      EXPECT_EQ(got, expected(av1));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    test_chains()->primary_chain()->hints().active_codec.store(0);
  }
}

TEST_F(ChainBudget, LateKeyOfASupersededAv1SessionChangesNothing) {
  arm(0, "av01.0.08M.08");
  const std::uint64_t first = chain_->keyframes().begin_av1_budget_session();
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);  // a new encoder starts without evidence
  chain_->keyframes().record_key_budget_session(key_, kRate, first);
  ASSERT_TRUE(chain_->keyframes().last_key_budget().has_value());

  const std::uint64_t second = chain_->keyframes().begin_av1_budget_session();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);
  chain_->keyframes().record_key_budget_session(key_, kRate, first);  // the old encoder's late key
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);
  chain_->keyframes().record_key_budget_session(unit(11, "av01.0.08M.08", wire::KIND_DELTA), kRate, second);
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);  // a delta records nothing
  chain_->keyframes().record_key_budget_session(key_, kRate, second);
  EXPECT_EQ(chain_->keyframes().last_key_budget()->fid, kKeyFid);
  chain_->keyframes().record_key_budget_session(key_, 0, second);  // an unproven rate forgets, never keeps stale
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);
}

TEST_F(ChainBudget, ProtectedKeyNeedsThePrimarysHevcKeyAndItsAllocation) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    const char* codec;
    std::uint64_t allocation;
    bool answered;
  };
  for (const auto& c : std::vector<Case>{{"primary HEVC", 0, "hvc1.1.6.L120.90", kAllocation, true},
                                         {"another allocation", 0, "hvc1.1.6.L120.90", kAllocation + 1, false},
                                         {"secondary HEVC", 2, "hvc1.1.6.L120.90", kAllocation, false},
                                         {"primary H.264", 0, "avc1.640028", kAllocation, false}}) {
    SCOPED_TRACE(c.name);
    const bool hevc = std::string(c.codec).starts_with("hvc1");
    arm(c.sid, c.codec, hevc);
    const auto got = chain_->protected_key_budget_for(kKeyFid, chain_->generation(), c.allocation);
    ASSERT_EQ(got.has_value(), c.answered);
    if (got) {
      EXPECT_EQ(got->key, expected(c.codec));
      EXPECT_EQ(got->protection.allocation.key, kAllocation);
      EXPECT_EQ(got->protection.session, kSession);
      EXPECT_EQ(got->protection.budget_bps, kRate);
    }
  }
}

TEST_F(ChainBudget, ProtectedFrameRefusalsNameTheirReason) {
  const std::string avc = "avc1.640028";
  struct Case {
    const char* name;
    std::uint32_t sid;
    std::function<void(key_budget::FrameIdentity&)> change;
    const char* reason;  // nullptr: answered
  };
  const std::vector<Case> cases = {
      {"proven", 0, {}, nullptr},
      {"secondary chain", 6, {}, "source-context"},
      {"stopped", 0, [this](key_budget::FrameIdentity&) { chain_->request_stop(); }, "source-context"},
      {"no payload", 0, [](key_budget::FrameIdentity& f) { f.bytes = 0; }, "source-context"},
      {"refresh kind", 0, [](key_budget::FrameIdentity& f) { f.kind = wire::KIND_RKEY; }, "source-context"},
      {"AV1 owns the wire", 0,
       [](key_budget::FrameIdentity&) {
         test_chains()->primary_chain()->hints().active_codec.store(chain_api::kActiveCodecAv1);
       },
       "source-context"},
      {"AV1 codec", 0, [](key_budget::FrameIdentity& f) { f.codec = "av01.0.08M.08"; }, "codec"},
      {"HEVC not wanted", 0, [](key_budget::FrameIdentity& f) { f.codec = "hvc1.1.6.L120.90"; }, "codec"},
      {"no sink", 0, [this](key_budget::FrameIdentity&) { sink_.reset(); }, "source-sink"},
      {"another size", 0, [](key_budget::FrameIdentity& f) { f.width = 1280; }, "source-geometry-or-owner"},
      {"build retired", 0,
       [this](key_budget::FrameIdentity&) { producer().output_proof->callback_incarnation.fetch_add(1); },
       "source-geometry-or-owner"},
      {"not on the ledger", 0, [](key_budget::FrameIdentity& f) { f.fid = kKeyFid + 110; }, "submission-or-allocation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm(c.sid, avc);
    auto f = frame(avc);
    f.fid = 240;  // a multiple of 120: refusals are logged
    book_->record_protected(240, kSession, kRate, {native_policy::ProtectionAllocation{.key = kAllocation}});
    if (c.change) c.change(f);
    const auto before = log_->count("optional FEC source proof refused");
    const auto got = chain_->protected_frame_budget_for(f, kAllocation);
    test_chains()->primary_chain()->hints().active_codec.store(0);
    if (c.reason == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->frame, f);
      EXPECT_EQ(got->protection.budget_bps, kRate);
      EXPECT_EQ(log_->count("optional FEC source proof refused"), before);
      continue;
    }
    EXPECT_EQ(got, std::nullopt);
    const auto lines = log_->lines();
    if (f.fid % 120 == 0) {
      ASSERT_EQ(log_->count("optional FEC source proof refused"), before + 1);
      EXPECT_NE(lines.back().find(std::string("reason=\"") + c.reason + "\""), std::string::npos) << lines.back();
    } else {
      EXPECT_EQ(log_->count("optional FEC source proof refused"), before);
    }
  }
  // Only every 120th frame's refusal is logged.
  arm(6, avc);
  const auto before = log_->count("optional FEC source proof refused");
  auto f = frame(avc);
  f.fid = 241;
  EXPECT_EQ(chain_->protected_frame_budget_for(f, kAllocation), std::nullopt);
  EXPECT_EQ(log_->count("optional FEC source proof refused"), before);
  f.fid = 240;
  EXPECT_EQ(chain_->protected_frame_budget_for(f, kAllocation), std::nullopt);
  EXPECT_EQ(log_->count("optional FEC source proof refused"), before + 1);
}

// A granted native receipt reaches the live build's idle refresh, and only a
// live one.
TEST_F(ChainBudget, NativeReceiptReachesTheLiveSink) {
  arm(0, "avc1.640028");
  RecoveryChain& recovery = *chain_;
  recovery.native_receipt_granted();
  EXPECT_EQ(hooks_->refresh_ticks, 1u);
  sink_.reset();
  recovery.native_receipt_granted();  // no live sink: nothing to do
  EXPECT_EQ(hooks_->refresh_ticks, 1u);
}

// The key budget's evidence functions reach the registry's chains, and only
// those that exist.
TEST_F(ChainBudget, EvidenceRoutesToExistingChainsWithoutCreatingThem) {
  const std::string avc = "avc1.640028";
  const std::uint32_t sid = 900'002;
  arm(sid, avc, false, /*registered=*/true);
  EXPECT_EQ(key_budget::recovery_key_evidence(test_chains()->budget_lookup(), sid, kKeyFid, chain_->generation()),
            expected(avc));

  const std::uint32_t unused = 900'001;
  const std::size_t before = test_chains()->secondary_count();
  EXPECT_EQ(key_budget::recovery_key_evidence(test_chains()->budget_lookup(), unused, 1, 0), std::nullopt);
  EXPECT_EQ(
      key_budget::protected_frame_evidence(test_chains()->budget_lookup(), unused, key_budget::FrameIdentity{}, 1),
      std::nullopt);
  EXPECT_EQ(test_chains()->secondary_count(), before);
  EXPECT_EQ(test_chains()->existing(unused), nullptr);
  // The primary always exists; without a key of its own it proves nothing.
  EXPECT_EQ(key_budget::recovery_key_evidence(test_chains()->budget_lookup(), 0, 1,
                                              test_chains()->primary_chain()->generation()),
            std::nullopt);
}

}  // namespace
}  // namespace tavric_host::capture_mac::chain
