// Submission, the output callback's outcomes, long-term references, the
// frame-rate hint and the loss book.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <limits>

#include "host/encode/encode_vt_mac/codec_string.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/frame_trace/frame_trace.h"
#include "host/media/native_source_work/recovery_target.h"
#include "host/policy/recovery_publication/recovery_publication.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::encode_vt_mac {
namespace {
namespace vt = platform::mac::videotoolbox;
namespace rp = recovery_publication;
using rp::testing::ScriptedOwner;
using testing::Collector;
using testing::synthetic_frame;

// A chain owner with a native claim that the encoder has taken.
struct NativeClaim {
  rp::Owner owner;
  rp::NativeReceipt receipt;
  std::optional<rp::Selection> selection;
};

// Claims first and takes the key request second, so the selection handed to the encoder belongs to
// the claim whose receipt the tests inspect afterwards.
NativeClaim native_claim() {
  auto owner = rp::Owner::make();
  auto receipt = owner.claim_native_with_source(1, 0, 15'000'000, {});
  auto selection = owner.take_key_request(1).second;
  return NativeClaim{owner, *receipt, std::move(selection)};
}

// A reference recovery taken by the encoder: the viewer decoded frame 40 and
// lost 45; the encoder's acknowledged reference is frame 30.
std::optional<rp::Selection> reference_selection(const ScriptedOwner& s) {
  // Both facts are reported before the request that depends on them. The reference, 30, is not
  // newer than the decoded frame, 40, so the viewer can still predict from it.
  s.viewer_decoded(7, 1, 1, 2, 40);
  s.owner.reference_fact(1, 9, 30);
  // Checks the setup itself: with another decision the selection would not be a reference one, and
  // the tests using it would run a different path.
  EXPECT_EQ(s.request(1, rp::KeyframeReason::ClientRequest, ScriptedOwner::loss(7, 1, 1, 2, 40, 45)).kind,
            rp::Decision::Kind::Reference);
  return s.owner.take_key_request(1).second;
}

class SubmitTest : public ::testing::Test {
 protected:
  // Faults are set through a free function rather than on an encoder, so they are cleared here to
  // keep them from reaching the next test.
  void TearDown() override { vt::testing::clear_faults(); }
  // Builds a 64×48 encoder at 60 fps that delivers into the fixture's sink and notes losses in its
  // book. The long-term-reference and rate-hint tests pass ll as true.
  std::unique_ptr<VtH264Encoder> make(bool hevc = false, bool ll = false) {
    auto enc =
        VtH264Encoder::new_full(hevc, 64, 48, 1'000'000, 60, std::nullopt, 6000, std::nullopt, ll, sink.sink(), losses);
    EXPECT_TRUE(enc) << enc.error().message;
    return std::move(*enc);
  }
  // The sink and the book belong to the fixture, so they outlive the encoders, which are locals of
  // the test bodies.
  Collector sink;
  std::shared_ptr<LossBook> losses = std::make_shared<LossBook>();
};

struct Outcome {
  const char* name;
  // A plain function pointer, so the scripts must be lambdas without captures.
  void (*script)(vt::testing::Faults&);
  // False only when the session returns an error status; a frame dropped at submit still counts as
  // a successful call.
  bool submit_ok;
  std::optional<rp::NativeFailureKind> failure;  // none: the unit is built
  const char* reason;                            // loss receipt reason, or null
  // Whether frames_dropped goes up. In the cases below that happens for a drop reported in the
  // callback and for a null sample, not for a drop at submit.
  bool counts_as_dropped;
};

class Outcomes : public SubmitTest, public ::testing::WithParamInterface<Outcome> {};

// Sends one key frame with a recovery selection, source work and a sample time through each
// scripted outcome, then checks that the books are empty, the loss is noted and the recovery claim
// has learned the result.
TEST_P(Outcomes, EachOutcomeLandsInTheLossBookRecoveryAndCounters) {
  const auto& c = GetParam();
  vt::testing::Faults f;
  c.script(f);
  vt::testing::set_faults(f);
  auto enc = make();
  auto claim = native_claim();
  auto pb = synthetic_frame(64, 48, 0);
  const auto dropped_before = losses->frames_dropped();
  // fid 77 and work id 5 are the marks looked for below, in the loss book or on the delivered
  // unit.
  auto r = enc->submit_with_sample_time(pb.get(), 1000, 77, true, std::move(claim.selection), {{5}}, std::nullopt,
                                        std::chrono::steady_clock::now());
  EXPECT_EQ(r.has_value(), c.submit_ok);
  if (!c.submit_ok) {
    EXPECT_EQ(r.error().message, "VTCompressionSessionEncodeFrame failed: OSStatus -12911");
  }
  // The outcome may arrive through the callback, so the flush has to come before the sink and the
  // books are read.
  enc->flush();
  auto aus = sink.take();
  EXPECT_EQ(losses->lost(enc->session_tag(), 77), c.reason != nullptr);
  EXPECT_EQ(losses->frames_dropped() - dropped_before, c.counts_as_dropped ? 1u : 0u);
  // Nothing of the frame stays behind in the session's books.
  EXPECT_TRUE(enc->state().sample_times.empty());
  EXPECT_EQ(enc->state().source_work.size(), 0u);
  EXPECT_EQ(enc->state().recovery.size(), 0u);
  if (c.failure) {
    EXPECT_TRUE(aus.empty());
    const auto receipt = claim.receipt.snapshot();
    // One failed attempt exactly: a frame that fails must be reported to the chain once, whichever
    // path noticed it.
    EXPECT_EQ(receipt.failed_attempts, 1u);
    ASSERT_TRUE(receipt.source_diagnostic.last_failure);
    EXPECT_EQ(receipt.source_diagnostic.last_failure->reason.kind, *c.failure);
    EXPECT_EQ(receipt.source_diagnostic.last_failure->reason.session_tag, enc->session_tag());
    // The lost recovery frame asks the chain for a fresh capture.
    EXPECT_TRUE(claim.owner.needs_capture());
  } else {
    ASSERT_EQ(aus.size(), 1u);
    EXPECT_EQ(aus[0].fid, 77u);
    EXPECT_TRUE(aus[0].keyframe);
    EXPECT_TRUE(aus[0].sample_time);
    // The source work and the recovery submission must travel with the unit, having been taken out
    // of the session's books.
    ASSERT_EQ(aus[0].source_work.size(), 1u);
    EXPECT_EQ(aus[0].source_work[0].work_id, 5u);
    ASSERT_TRUE(aus[0].recovery);
    EXPECT_EQ(aus[0].recovery->fid(), 77u);
    EXPECT_TRUE(aus[0].recovery->registered());
    EXPECT_EQ(claim.receipt.snapshot().registered_attempts, 1u);
    EXPECT_FALSE(claim.owner.needs_capture());
  }
  // A refused call takes its count back, so the error case ends at 0; frames lost at submit or
  // later stay at 1.
  EXPECT_EQ(enc->state().submitted.load(), c.submit_ok ? 1u : 0u);
}

// Index 0 in the scripts is the session's first frame, the only one each case submits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outcomes,
    ::testing::Values(Outcome{"built", [](vt::testing::Faults&) {}, true, std::nullopt, nullptr, false},
                      Outcome{"submit_error", [](vt::testing::Faults& f) { f.encode_status[0] = -12911; }, false,
                              rp::NativeFailureKind::SubmitError, "unknown", false},
                      Outcome{"dropped_at_submit", [](vt::testing::Faults& f) { f.drop_at_submit.insert(0); }, true,
                              rp::NativeFailureKind::SubmitDropped, "unknown", false},
                      Outcome{"callback_error", [](vt::testing::Faults& f) { f.callback_status[0] = -12345; }, true,
                              rp::NativeFailureKind::CallbackError, "callback_error", false},
                      Outcome{"dropped_in_callback", [](vt::testing::Faults& f) { f.drop_in_callback.insert(0); }, true,
                              rp::NativeFailureKind::FrameDropped, "frame_dropped", true},
                      Outcome{"null_sample", [](vt::testing::Faults& f) { f.null_sample.insert(0); }, true,
                              rp::NativeFailureKind::NullSample, "null_sample", true},
                      Outcome{"zero_length_prefix",
                              [](vt::testing::Faults& f) {
                                // Four zero bytes in front of the data read as a unit length of 0,
                                // which the access unit builder must refuse.
                                f.mutate_sample = [](std::uint64_t, vt::EncodedSample& s) {
                                  s.data->insert(s.data->begin(), {0, 0, 0, 0});
                                };
                              },
                              true, rp::NativeFailureKind::AuBuildFailed, "au_build_failed", false},
                      Outcome{"overrunning_length",
                              [](vt::testing::Faults& f) {
                                // With the last byte gone, the final length prefix points one byte
                                // past the end of the data.
                                f.mutate_sample = [](std::uint64_t, vt::EncodedSample& s) { s.data->pop_back(); };
                              },
                              true, rp::NativeFailureKind::AuBuildFailed, "au_build_failed", false},
                      Outcome{"no_data_buffer",
                              [](vt::testing::Faults& f) {
                                f.mutate_sample = [](std::uint64_t, vt::EncodedSample& s) { s.data.reset(); };
                              },
                              true, rp::NativeFailureKind::AuBuildFailed, "au_build_failed", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither frame is submitted with a key request, so the second can count as a key only because its
// sample has no attachment saying otherwise.
TEST_F(SubmitTest, SampleWithoutAttachmentsIsAKeyFrameWithParameterSets) {
  vt::testing::Faults f;
  f.mutate_sample = [](std::uint64_t n, vt::EncodedSample& s) {
    if (n == 1) s.attachments.clear();
  };
  vt::testing::set_faults(f);
  auto enc = make();
  for (int i = 0; i < 2; ++i) {
    auto pb = synthetic_frame(64, 48, i);
    ASSERT_TRUE(enc->submit(pb.get(), i, static_cast<std::uint32_t>(i), false));
  }
  enc->flush();
  auto aus = sink.take();
  ASSERT_EQ(aus.size(), 2u);
  EXPECT_TRUE(aus[1].keyframe);
  auto units = testing::annex_b_units(aus[1].data);
  // Two parameter sets and at least one slice.
  ASSERT_GE(units.size(), 3u);
  // The low five bits of the first byte are the H.264 unit type: 7 is the sequence parameter set,
  // 8 the picture parameter set.
  EXPECT_EQ(units[0][0] & 31, 7);
  EXPECT_EQ(units[1][0] & 31, 8);
}

TEST_F(SubmitTest, DeltaBeforeAnyKeyFailsOnHevcAndGuessesTheCodecOnH264) {
  vt::testing::Faults f;
  // Marks each sample as not a sync sample, so the encoder never sees a key frame to take
  // parameter sets from.
  f.mutate_sample = [](std::uint64_t, vt::EncodedSample& s) { s.attachments[0].not_sync = true; };
  vt::testing::set_faults(f);
  for (bool hevc : {false, true}) {
    auto enc = make(hevc);
    auto pb = synthetic_frame(64, 48, 0);
    // The submission succeeds for both codecs; the HEVC failure appears only once the output is
    // built.
    ASSERT_TRUE(enc->submit(pb.get(), 0, 9, false));
    enc->flush();
    auto aus = sink.take();
    if (hevc) {
      // Without parameter sets there is no codec string for HEVC, so no unit comes out and the
      // frame is noted as lost.
      EXPECT_TRUE(aus.empty());
      EXPECT_TRUE(losses->lost(enc->session_tag(), 9));
    } else {
      ASSERT_EQ(aus.size(), 1u);
      // The fixed fallback string, the same one h264_codec_string gives for a parameter set that
      // is too short.
      EXPECT_EQ(aus[0].codec, "avc1.640028");
    }
  }
}

// With the frame trace on, each unit carries when it was submitted and when the
// session handed it back, after its capture time; off, it carries nothing.
TEST_F(SubmitTest, TheFrameTraceCarriesTheEncodersSpanOnEachUnit) {
  for (const bool on : {true, false}) {
    frame_trace::testing::ScopedFrameTrace trace(on);
    auto enc = make();
    auto pb = synthetic_frame(64, 48, 0);
    // Read before the first submission, so it must not be later than the stamps on the units.
    const auto captured = std::chrono::steady_clock::now();
    for (std::uint32_t fid = 1; fid <= 3; ++fid) {
      ASSERT_TRUE(enc->submit_with_sample_time(pb.get(), fid, fid, fid == 1, std::nullopt, {}, std::nullopt, captured));
    }
    // A frame without a capture time has no span either.
    ASSERT_TRUE(enc->submit(pb.get(), 4, 4, false));
    enc->flush();
    const auto aus = sink.take();
    ASSERT_EQ(aus.size(), 4u) << on;
    for (const auto& au : aus) {
      if (!on || au.fid == 4) {
        EXPECT_FALSE(au.encode_times) << on << " fid " << au.fid;
        continue;
      }
      ASSERT_TRUE(au.encode_times) << "fid " << au.fid;
      // The comparisons allow equality, since two readings of the steady clock can be the same.
      EXPECT_LE(captured, au.encode_times->submitted) << au.fid;
      EXPECT_LE(au.encode_times->submitted, au.encode_times->output) << au.fid;
    }
  }
}

// Compares the two limits on frames in flight: a full sample-time map refuses the next frame,
// while a full admission map lets the frame through without its completion.
TEST_F(SubmitTest, SampleTimesAreBoundedWhileAdmissionsOverflowQuietly) {
  auto enc = make();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool first = true;
  std::latch entered(1);
  // Hold the output thread inside the first unit so the rest stay in flight.
  auto held = VtH264Encoder::new_full(
      false, 64, 48, 1'000'000, 60, std::nullopt, 6000, std::nullopt, false,
      [&](VtAu) {
        std::unique_lock lock(mu);
        // Only the first unit blocks. Later ones return at once, so the output thread can finish
        // its backlog after the release.
        if (!first) return;
        first = false;
        entered.count_down();
        // The wait gives up the mutex while it blocks, which lets the test body take it to set
        // release.
        cv.wait(lock, [&] { return release; });
      },
      nullptr);
  ASSERT_TRUE(held);
  auto pb = synthetic_frame(64, 48, 0);
  auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE((*held)->submit_with_sample_time(pb.get(), 0, 0, false, std::nullopt, {}, std::nullopt, now));
  // Needed before the count starts: until the first output has arrived, its sample time still
  // takes up a place, and the last of the 256 frames could be refused.
  entered.wait();
  // The first frame's time was taken when its output arrived: 256 more fit.
  for (std::uint32_t i = 1; i <= 256; ++i) {
    auto r = (*held)->submit_with_sample_time(pb.get(), i, i, false, std::nullopt, {}, std::nullopt, now);
    ASSERT_TRUE(r) << i << " " << r.error().message;
  }
  // The map now holds 256 entries, so one more frame with a sample time must fail.
  auto r = (*held)->submit_with_sample_time(pb.get(), 257, 257, false, std::nullopt, {}, std::nullopt, now);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VT sample timing capacity exhausted");
  // Without a sample time, an admission completion beyond the bound is dropped and the frame goes on.
  for (std::uint32_t i = 0; i < 300; ++i) {
    admission::Completion c{1, 1, {}};
    // No sample time is passed, because the timing map is still full and would refuse the frame
    // before the admission is reached.
    ASSERT_TRUE((*held)->submit_with_sample_time(pb.get(), 300 + i, 300 + i, false, std::nullopt, {}, c, std::nullopt));
  }
  {
    std::lock_guard lock((*held)->state().admissions_mu);
    // 300 completions were offered and 256 kept, yet each of the 300 submissions succeeded.
    EXPECT_EQ((*held)->state().admissions.size(), kInFlightBound);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Destroyed after the release, while the mutex, the condition variable and the flag that the
  // callback captures by reference still exist.
  held->reset();
}

TEST_F(SubmitTest, RecoveryTargetsAreAppliedBeforeSubmissionAndRefusalsStopIt) {
  auto enc = make(false, true);
  auto pb = synthetic_frame(64, 48, 0);
  int calls = 0;
  // Answers 3,000,000 to the first question and 2,000,000 to the second, which is the drop between
  // applying and checking that must refuse the frame.
  native_source_work::RecoveryTargetResolver resolver = [&](const std::vector<native_source_work::Encoding>&,
                                                            std::optional<std::uint64_t>, std::uint64_t) {
    ++calls;
    return native_source_work::RecoveryTarget(std::optional<std::uint32_t>(calls == 1 ? 3'000'000 : 2'000'000));
  };
  auto r = enc->submit_with_sample_time(pb.get(), 0, 1, true, native_claim().selection, {{1}}, std::nullopt,
                                        std::nullopt, resolver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recovery encoder target reduced during apply");
  // The rate set before the second check stays in force; the refusal stops the frame but does not
  // restore the earlier bitrate.
  EXPECT_EQ(enc->applied_average_bps(), 3'000'000u);

  // An error from the resolver ends the attempt before a bitrate is set, and its text reaches the
  // caller unchanged.
  resolver = [](const std::vector<native_source_work::Encoding>&, std::optional<std::uint64_t>, std::uint64_t) {
    return native_source_work::RecoveryTarget(std::unexpected(std::string("recovery encoder target is zero")));
  };
  r = enc->submit_with_sample_time(pb.get(), 0, 2, true, native_claim().selection, {{1}}, std::nullopt, std::nullopt,
                                   resolver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recovery encoder target is zero");

  // A retired selection with a finite target is refused; without one the frame goes on alone.
  resolver = [](const std::vector<native_source_work::Encoding>&, std::optional<std::uint64_t>, std::uint64_t) {
    return native_source_work::RecoveryTarget(std::optional<std::uint32_t>(1'500'000));
  };
  auto retired = native_claim();
  // Retires the selection while the test still holds it, so begin_submission turns it down.
  retired.owner.invalidate();
  r = enc->submit_with_sample_time(pb.get(), 0, 3, true, std::move(retired.selection), {{1}}, std::nullopt,
                                   std::nullopt, resolver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "finite recovery selection retired before VT submission");
  enc->queue_ltr_refresh();
  ScriptedOwner reference;
  auto stale = reference_selection(reference);
  reference.owner.invalidate();
  // No resolver is passed and no target applies, so the retired selection is dropped and the frame
  // is sent without it.
  ASSERT_TRUE(enc->submit_with_sample_time(pb.get(), 0, 4, false, std::move(stale), {}, std::nullopt, std::nullopt));
  enc->flush();
  auto aus = sink.take();
  // The three refused submissions stopped before the session was called, which leaves one unit.
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_FALSE(aus[0].recovery);  // nothing of the retired recovery follows the frame
  // The retired reference selection cleared the pending refresh.
  auto frames = vt::testing::submitted_frames(enc->session());
  // With no key requested, no tokens queued and the refresh taken back, the frame carries no
  // options at all.
  EXPECT_FALSE(frames.back().options);
}

TEST_F(SubmitTest, LtrRefreshAndAcknowledgedTokensTravelWithTheNextFrame) {
  auto enc = make(false, true);
  ASSERT_TRUE(enc->ltr_enabled());
  auto pb = synthetic_frame(64, 48, 0);
  ASSERT_TRUE(enc->submit(pb.get(), 0, 0, false));
  enc->flush();
  auto first = sink.take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].ltr_token);

  EXPECT_FALSE(enc->confirmed_reference());
  EXPECT_FALSE(enc->reference_confirmed_by(100));
  // A real token from the first unit and a made-up one; the encoder passes both on as given.
  const std::int64_t tokens[] = {*first[0].ltr_token, 99};
  enc->queue_confirmed_ack_tokens(tokens, 10);
  enc->queue_confirmed_ack_tokens(std::span<const std::int64_t>(tokens, 1), 4);  // never lowers the reference
  // Two tokens from the first call and one from the second. Repeats are counted.
  EXPECT_EQ(enc->acked_token_count(), 3u);
  auto confirmed = enc->confirmed_reference();
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->first, enc->state().recovery.encoder_identity());
  // Confirming frame 4 after frame 10 leaves the reference at 10.
  EXPECT_EQ(confirmed->second, 10u);
  EXPECT_TRUE(enc->reference_confirmed_by(10));
  EXPECT_FALSE(enc->reference_confirmed_by(9));

  ScriptedOwner owner;
  enc->queue_ltr_refresh();
  // The queued refresh, the three tokens and the reference selection all leave with this one
  // frame.
  ASSERT_TRUE(
      enc->submit_with_sample_time(pb.get(), 1, 50, false, reference_selection(owner), {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(enc->submit(pb.get(), 2, 51, false));
  enc->flush();
  auto frames = vt::testing::submitted_frames(enc->session());
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_TRUE(frames[1].options);
  EXPECT_TRUE(frames[1].options->force_ltr_refresh);
  EXPECT_FALSE(frames[1].options->force_key_frame);
  // Tokens keep the order in which they were queued, with the repeated one sent twice.
  EXPECT_EQ(frames[1].options->acknowledged_ltr_tokens, (std::vector<std::int64_t>{tokens[0], 99, tokens[0]}));
  EXPECT_FALSE(frames[2].options);  // tokens and refresh were taken once
  auto aus = sink.take();
  // The first frame's unit was already taken from the sink above.
  ASSERT_EQ(aus.size(), 2u);
  EXPECT_FALSE(aus[0].keyframe);
  EXPECT_TRUE(aus[0].ltr_token);
  ASSERT_TRUE(aus[0].recovery);
  // True because the frame was sent with the refresh and without a key request.
  EXPECT_TRUE(aus[0].recovery->was_reference());

  // Without LTR nothing is queued and no reference is confirmed.
  auto plain = make(false, false);
  plain->queue_confirmed_ack_tokens(tokens, 10);
  EXPECT_EQ(plain->acked_token_count(), 0u);
  EXPECT_FALSE(plain->confirmed_reference());
}

TEST_F(SubmitTest, DecimationHintWritesRoundedRatesAndClearsTo30) {
  auto enc = make(false, true);
  EXPECT_EQ(enc->apply_decimation_hint(40'000), 25u);
  EXPECT_EQ(enc->apply_decimation_hint(40'000), std::nullopt);  // unchanged
  // The interval works out to 100 fps and is capped at 60.
  EXPECT_EQ(enc->apply_decimation_hint(10'000), 60u);
  EXPECT_EQ(enc->apply_decimation_hint(2'000'000), 1u);
  // Returns 0 for a cleared hint, although the rate written to the session is 30.
  EXPECT_EQ(enc->apply_decimation_hint(std::nullopt), 0u);
  EXPECT_EQ(enc->applied_expected_fps(), 30u);
  EXPECT_EQ(enc->apply_decimation_hint(0), std::nullopt);  // nothing to clear
  vt::testing::Faults f;
  // The session now refuses the property. The hint must report no change and keep its old state,
  // so that the same interval succeeds once the fault is gone.
  f.refuse_set[vt::Property::ExpectedFrameRate] = -12902;
  vt::testing::set_faults(f);
  EXPECT_EQ(enc->apply_decimation_hint(33'333), std::nullopt);
  EXPECT_EQ(enc->applied_expected_fps(), 30u);
  vt::testing::clear_faults();
  EXPECT_EQ(enc->apply_decimation_hint(33'333), 30u);
  testing::ScopedSwitches off(std::nullopt, false);
  // With the hint working, this interval would give 60 instead of the current 30, so nullopt here
  // can only come from the switch.
  EXPECT_EQ(enc->apply_decimation_hint(10'000), std::nullopt);
}

TEST_F(SubmitTest, DecimationHintRoundsAndClampsEveryInterval) {
  struct Case {
    std::uint64_t interval_us;
    std::uint32_t fps;
  };
  // The largest interval has a quotient of 0 and a remainder of 1,000,000; doubled, that is still
  // below the interval, so the rate is 0 before the clamp makes it 1.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {1, 60},                      // far above the cap
      {16'667, 60},                 // 59.9988
      {22'222, 45},                 // 45.0004
      {28'572, 35},                 // 34.9993
      {80'000, 13},                 // 12.5: halves round up
      {400'000, 3},                 // 2.5
      {2'000'000, 1},               // 0.5
      {2'000'001, 1},               // below 0.5: clamped up
      {std::uint64_t{1} << 62, 1},  // huge intervals must not overflow
      {std::uint64_t{1} << 63, 1},
      {(std::uint64_t{1} << 63) + 1, 1},
      {kMax, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_us);
    // A new encoder for each case, because a rate equal to the previous hint returns nullopt and
    // several neighbouring cases expect 1.
    auto enc = make(false, true);
    EXPECT_EQ(enc->apply_decimation_hint(c.interval_us), c.fps);
    EXPECT_EQ(enc->applied_expected_fps(), c.fps);
  }
}

TEST_F(SubmitTest, LumaIsSubmittedAsAFullRangePlane) {
  auto enc = make();
  std::vector<std::uint8_t> luma(std::size_t{64} * 48, 90);
  // 100 bytes are fewer than the 64 × 48 = 3072 needed, so the call fails before a pixel buffer is
  // created.
  auto short_r = enc->submit_luma(std::span(luma).first(100), 0, 0, false);
  ASSERT_FALSE(short_r);
  EXPECT_EQ(short_r.error().message, "submit_luma: luma 100 < 64×48");
  ASSERT_TRUE(enc->submit_luma(luma, 0, 0, true));
  enc->flush();
  EXPECT_EQ(sink.take().size(), 1u);
}

// Passes the time in through log_output_row_at, so the window can be tested to the millisecond
// without waiting.
TEST_F(SubmitTest, OutputRowOpensAWindowAtMostEvery2Seconds) {
  auto enc = make();
  auto pb = synthetic_frame(64, 48, 0);
  ASSERT_TRUE(enc->submit(pb.get(), 0, 0, true));
  ASSERT_TRUE(enc->submit(pb.get(), 1, 1, false));
  enc->flush();
  auto& st = enc->state();
  EXPECT_EQ(st.key_aus.load(), 1u);
  // One key and one delta unit are counted apart; these values show below whether a row was
  // written, since writing one resets them.
  EXPECT_EQ(st.delta_aus.load(), 1u);
  // Within the window nothing is logged and the counters keep running.
  const std::uint64_t start = st.row_window_start_ms.load();
  enc->log_output_row_at(start + 1, 1, "full", 1'000'000, 16'667);
  EXPECT_EQ(st.key_aus.load(), 1u);
  // One millisecond short of the 2000 that open a new window.
  enc->log_output_row_at(start + 1999, 1, "full", 1'000'000, 16'667);
  EXPECT_EQ(st.key_aus.load(), 1u);
  enc->log_output_row_at(start + 2000, 1, "full", 1'000'000, 16'667);
  // The new window starts at the time passed in, not at the old start plus a fixed step.
  EXPECT_EQ(st.row_window_start_ms.load(), start + 2000);
  EXPECT_EQ(st.key_aus.load(), 0u);
  EXPECT_EQ(st.delta_aus.load(), 0u);
  EXPECT_EQ(st.delta_bytes.load(), 0u);
  ASSERT_TRUE(enc->submit(pb.get(), 2, 2, false));
  enc->flush();
  // 3999 is more than 2000 past the first start but only 1999 past the second, so the new unit
  // stays counted.
  enc->log_output_row_at(start + 3999, 1, "full", 1'000'000, std::nullopt);  // within the new window
  EXPECT_EQ(st.delta_aus.load(), 1u);
}

TEST(LossBook, KeepsTheNewest64AndForgetsASessionOnClear) {
  LossBook book;
  // 70 notes for session 1 and one for session 2 make 71. With room for 64 the oldest seven go,
  // fids 0 to 6, so 7 is the oldest one left.
  for (std::uint32_t fid = 0; fid < 70; ++fid) book.note_lost(1, fid);
  book.note_lost(2, 3);
  EXPECT_EQ(book.size(), kLossBookBound);
  EXPECT_FALSE(book.lost(1, 6));
  EXPECT_TRUE(book.lost(1, 7));
  EXPECT_TRUE(book.lost(2, 3));
  EXPECT_FALSE(book.lost(2, 4));
  // Clearing takes out one session's entries and leaves the other's.
  book.clear(1);
  EXPECT_FALSE(book.lost(1, 69));
  EXPECT_TRUE(book.lost(2, 3));
}

// Each chain's encoders note into that chain's book: a drop of one chain's
// session is never seen in another's, and an encoder given no book keeps
// its losses in its own.
TEST_F(SubmitTest, LossesLandInTheBookTheEncoderWasGivenOnly) {
  vt::testing::Faults f;
  f.drop_in_callback.insert(0);  // each session's first frame
  vt::testing::set_faults(f);
  const auto other = std::make_shared<LossBook>();
  // A book that no encoder was given. Its single entry must still be the only one at the end.
  other->note_lost(7, 7);
  auto enc = make();
  // Given no book, so its losses must not reach the fixture's, even though both encoders deliver
  // into the same sink.
  auto own = VtH264Encoder::new_full(false, 64, 48, 1'000'000, 60, std::nullopt, 6000, std::nullopt, false, sink.sink(),
                                     nullptr);
  ASSERT_TRUE(own) << own.error().message;
  auto pb = synthetic_frame(64, 48, 0);
  ASSERT_TRUE(enc->submit(pb.get(), 0, 5, false));
  ASSERT_TRUE((*own)->submit(pb.get(), 0, 6, false));
  enc->flush();
  (*own)->flush();
  EXPECT_EQ(&enc->losses(), losses.get());
  EXPECT_TRUE(losses->lost(enc->session_tag(), 5));
  EXPECT_FALSE(losses->lost((*own)->session_tag(), 6));
  EXPECT_TRUE((*own)->losses().lost((*own)->session_tag(), 6));
  // Both sessions dropped a frame, yet each book counts one, which shows that the two do not share
  // a counter.
  EXPECT_EQ(losses->frames_dropped(), 1u);
  EXPECT_EQ((*own)->losses().frames_dropped(), 1u);
  EXPECT_EQ(other->size(), 1u);
}

TEST(CodecString, H264AndHevcForms) {
  // Three bytes end before the level, so the fixed fallback string comes back.
  EXPECT_EQ(h264_codec_string(std::vector<std::uint8_t>{0x67, 0x64, 0x00}), "avc1.640028");
  // The three bytes after the header, 4D 40 1F, are written as hex; what follows them is ignored.
  EXPECT_EQ(h264_codec_string(std::vector<std::uint8_t>{0x67, 0x4D, 0x40, 0x1F, 0xAA}), "avc1.4D401F");
  // Header 42 01; payload: 01, profile byte, 4 compatibility bytes, 6 constraint bytes, level.
  std::vector<std::uint8_t> sps{0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x00,
                                0xB0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5D, 0xA0};
  // Profile 1; the compatibility bits 60 00 00 00 in reverse order give 6; 5D is level 93; of the
  // constraint bytes B0 is kept and the trailing zeros are left out.
  EXPECT_EQ(hevc_codec_string(sps), "hvc1.1.6.L93.B0");
  std::vector<std::uint8_t> zero = sps;
  zero[8] = 0;
  // When the constraint bytes are all zero, one 00 is still written.
  EXPECT_EQ(hevc_codec_string(zero), "hvc1.1.6.L93.00");
  std::vector<std::uint8_t> high = sps;
  high[3] = 0x62;  // profile space 1, high tier, Main 10
  // The third constraint byte. The zero between it and B0 must now be written out, since only
  // trailing zeros are dropped.
  high[10] = 0x04;
  EXPECT_EQ(hevc_codec_string(high), "hvc1.A2.6.H93.B0.00.04");
  // One byte shorter than the parameter set accepted above.
  EXPECT_FALSE(hevc_codec_string(std::span(sps).first(15)));
  std::vector<std::uint8_t> pps = sps;
  // The unit type sits in bits 1 to 6 of the first byte: 42 gives 33, a sequence parameter set,
  // and 44 gives 34, a picture parameter set, which is refused.
  pps[0] = 0x44;
  EXPECT_FALSE(hevc_codec_string(pps));
}

}  // namespace
}  // namespace tavric_host::encode_vt_mac
