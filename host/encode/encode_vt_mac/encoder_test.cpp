// Construction, configuration and runtime properties of the encoder.
#include "host/encode/encode_vt_mac/encoder.h"

#include <gtest/gtest.h>

#include "host/encode/encode_vt_mac/pixel_scaler.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "platform/env/env.h"

namespace tavric_host::encode_vt_mac {
namespace {
namespace vt = platform::mac::videotoolbox;
using testing::Collector;
using testing::synthetic_frame;

class EncoderTest : public ::testing::Test {
 protected:
  // Faults are set through free functions and not through the fixture, so they would carry over
  // into the next test if left in place.
  void TearDown() override { vt::testing::clear_faults(); }
  // Every encoder here is 64x48 at 1 Mbit/s, without an SPS patch and with a loss book of its own,
  // since the book passed is null.
  EncoderResult make(bool hevc, bool ll, std::uint32_t fps = 60, std::int32_t keyint = 6000,
                     std::optional<std::uint32_t> qp = std::nullopt) {
    return VtH264Encoder::new_full(hevc, 64, 48, 1'000'000, fps, std::nullopt, keyint, qp, ll, sink.sink(), nullptr);
  }
  // Belongs to the fixture and so outlives an encoder local to a test body, which may still
  // deliver outputs while it is destroyed.
  Collector sink;
};

// Filters the recorded writes by key and keeps their order, so index 0 is the write made during
// construction.
std::vector<vt::testing::PropertyWrite> writes_of(const VtH264Encoder& e, vt::Property key) {
  std::vector<vt::testing::PropertyWrite> out;
  for (auto& w : vt::testing::property_writes(e.session())) {
    if (w.key == key) out.push_back(w);
  }
  return out;
}

// Throws if the value was written with another type, so it also checks that the property went out
// as a 32-bit integer.
std::int32_t i32(const vt::testing::PropertyWrite& w) { return std::get<std::int32_t>(w.value); }

TEST_F(EncoderTest, ConfiguresARealTimeSessionInOrder) {
  platform::env::ScopedVar fps_hint("TAVRIC_FPSHINT", std::string());
  // Frame rate 0, key-frame interval 0 and ceiling 60 are all outside the accepted range, so that
  // one session shows each clamp.
  auto enc = make(false, false, 0, 0, 60);
  ASSERT_TRUE(enc) << enc.error().message;
  auto& e = **enc;
  auto spec = vt::testing::created_with(e.session());
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->enable_hardware_accelerated_encoder);
  EXPECT_FALSE(spec->require_hardware_accelerated_encoder);
  EXPECT_FALSE(spec->enable_low_latency_rate_control);
  std::vector<vt::Property> keys;
  for (auto& w : vt::testing::property_writes(e.session())) keys.push_back(w.key);
  // Compares the complete list, so an added, missing or reordered write fails. ExpectedFrameRate
  // is in it only because the hint is requested here, and DataRateLimits comes last because this
  // is the default engine.
  EXPECT_EQ(keys,
            (std::vector<vt::Property>{
                vt::Property::RealTime, vt::Property::AllowFrameReordering, vt::Property::ProfileLevel,
                vt::Property::AverageBitRate, vt::Property::ExpectedFrameRate, vt::Property::MaxKeyFrameInterval,
                vt::Property::MaxFrameDelayCount, vt::Property::MaxAllowedFrameQP, vt::Property::DataRateLimits}));
  // fps 0 is taken as 1, a key-frame interval of 0 as 1, a ceiling of 60 as 51.
  EXPECT_EQ(e.fps(), 1u);
  EXPECT_EQ(e.applied_expected_fps(), 1u);
  EXPECT_EQ(i32(writes_of(e, vt::Property::MaxKeyFrameInterval)[0]), 1);
  EXPECT_EQ(i32(writes_of(e, vt::Property::MaxAllowedFrameQP)[0]), 51);
  EXPECT_EQ(e.max_qp(), 51u);
  auto limits = std::get<std::vector<vt::Number>>(writes_of(e, vt::Property::DataRateLimits)[0].value);
  // From 1,000,000 bps: one eighth is 125,000 bytes for a second, and one thirty-second is 31,250
  // bytes for a quarter of it.
  EXPECT_EQ(limits, (std::vector<vt::Number>{std::int32_t{125'000}, 1.0, std::int32_t{31'250}, 0.25}));
  EXPECT_TRUE(e.frame_delay_capped());
  EXPECT_FALSE(e.ltr_enabled());
  EXPECT_TRUE(vt::testing::prepared(e.session()));
}

TEST_F(EncoderTest, LowLatencyRefusalFallsBackToTheDefaultEngineWithoutLtr) {
  vt::testing::Faults f;
  // Only the low-latency creation is refused, so the second attempt on the default engine
  // succeeds.
  f.low_latency_create_status = vt::kErrCouldNotFindVideoEncoder;
  vt::testing::set_faults(f);
  auto enc = make(false, true);
  ASSERT_TRUE(enc);
  EXPECT_FALSE((*enc)->is_low_latency());
  EXPECT_FALSE((*enc)->ltr_enabled());
  // Checks the specification of the session really in use, not just the encoder's own flag.
  EXPECT_FALSE(vt::testing::created_with((*enc)->session())->enable_low_latency_rate_control);
  // The default engine gets rate limits.
  EXPECT_EQ(writes_of(**enc, vt::Property::DataRateLimits).size(), 1u);
}

TEST_F(EncoderTest, LtrFollowsTheSwitchAndSurvivesARefusal) {
  {
    auto enc = make(false, true);
    ASSERT_TRUE(enc);
    EXPECT_TRUE((*enc)->ltr_enabled());
    EXPECT_TRUE(writes_of(**enc, vt::Property::DataRateLimits).empty());
  }
  {
    // The blanks around the 0 show that the value is trimmed before it is compared.
    platform::env::ScopedVar ltr_off("TAVRIC_VT_LTR", " 0 ");
    auto enc = make(false, true);
    ASSERT_TRUE(enc);
    EXPECT_FALSE((*enc)->ltr_enabled());
  }
  vt::testing::Faults f;
  // Refuses all three optional properties at once; construction must still succeed, and each
  // accessor must report the refusal.
  f.refuse_set[vt::Property::EnableLTR] = vt::kErrPropertyNotSupported;
  f.refuse_set[vt::Property::MaxFrameDelayCount] = vt::kErrPropertyNotSupported;
  f.refuse_set[vt::Property::MaxAllowedFrameQP] = vt::kErrPropertyNotSupported;
  vt::testing::set_faults(f);
  auto enc = make(false, true, 60, 6000, 30);
  ASSERT_TRUE(enc);
  EXPECT_TRUE((*enc)->is_low_latency());
  EXPECT_FALSE((*enc)->ltr_enabled());
  EXPECT_FALSE((*enc)->frame_delay_capped());
  // A ceiling of 30 was asked for, but the field records only what the session accepted.
  EXPECT_EQ((*enc)->max_qp(), kNoQp);
}

// One construction under injected faults, with the exact error expected from it.
struct FatalCase {
  const char* name;
  bool hevc;
  bool ll;
  vt::testing::Faults faults;
  std::optional<std::string> error;  // none: construction succeeds
};

class Fatal : public EncoderTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(Fatal, ConstructionFailsOnlyWhereItMust) {
  vt::testing::set_faults(GetParam().faults);
  auto enc = make(GetParam().hevc, GetParam().ll);
  if (GetParam().error) {
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message, *GetParam().error);
  } else {
    EXPECT_TRUE(enc) << enc.error().message;
  }
  // Overwriting the result destroys an encoder that was built. The count below therefore covers
  // both paths: the teardown after a failed construction and the ordinary drop.
  enc = std::unexpected(Error{});
  EXPECT_EQ(vt::testing::live_sessions(), 0u);
}

vt::testing::Faults refuse(vt::Property p, vt::OSStatus s = -12902) {
  vt::testing::Faults f;
  f.refuse_set[p] = s;
  return f;
}
// Makes reading the hardware property fail, which is a different case from the property reading
// back as false.
vt::testing::Faults copy_fault(vt::OSStatus s) {
  vt::testing::Faults f;
  f.refuse_copy[vt::Property::UsingHardwareAcceleratedVideoEncoder] = s;
  return f;
}
vt::testing::Faults prepare_fault() {
  vt::testing::Faults f;
  f.prepare_status = -12911;
  return f;
}
vt::testing::Faults create_fault() {
  vt::testing::Faults f;
  f.create_status = -12908;
  return f;
}
// The read succeeds but says false, which is why the expected message for this case carries
// OSStatus 0.
vt::testing::Faults software_hevc() {
  vt::testing::Faults f;
  f.using_hardware = false;
  return f;
}

// The cases come in contrasting pairs. An unsupported hardware property passes on a low-latency
// HEVC session and fails on a default one; a failed preparation is fatal for HEVC and only logged
// for H.264. Refused rate limits are ignored during construction, while a refused average rate is
// fatal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fatal,
    ::testing::Values(
        FatalCase{"create", false, false, create_fault(), "VTCompressionSessionCreate failed: OSStatus -12908"},
        FatalCase{"realtime", false, false, refuse(vt::Property::RealTime),
                  "VTSessionSetProperty(bool) failed: OSStatus -12902"},
        FatalCase{"profile", false, false, refuse(vt::Property::ProfileLevel),
                  "VTSessionSetProperty(cf) failed: OSStatus -12902"},
        FatalCase{"bitrate", true, false, refuse(vt::Property::AverageBitRate),
                  "VTSessionSetProperty(i32) failed: OSStatus -12902"},
        FatalCase{"rate_limits_ignored", false, false, refuse(vt::Property::DataRateLimits), std::nullopt},
        FatalCase{"hevc_unsupported_ll", true, true, copy_fault(-12900), std::nullopt},
        FatalCase{"hevc_unsupported_default", true, false, copy_fault(-12900),
                  "VT HEVC session did not verify hardware encoding (OSStatus -12900)"},
        FatalCase{"hevc_software", true, false, software_hevc(),
                  "VT HEVC session did not verify hardware encoding (OSStatus 0)"},
        FatalCase{"hevc_prepare", true, false, prepare_fault(),
                  "VT HEVC PrepareToEncodeFrames failed: OSStatus -12911"},
        FatalCase{"h264_prepare_logged", false, false, prepare_fault(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderTest, AnH264SessionWhosePreparationFailedStillEncodes) {
  vt::testing::set_faults(prepare_fault());
  auto enc = make(false, false);
  ASSERT_TRUE(enc);
  // The fault is needed only during construction; the frame below is encoded by the same session,
  // with no second explicit preparation.
  vt::testing::clear_faults();
  auto pb = synthetic_frame(64, 48, 0);
  ASSERT_TRUE((*enc)->submit(pb.get(), 0, 0, false));
  (*enc)->flush();
  EXPECT_EQ(sink.take().size(), 1u);
}

TEST_F(EncoderTest, BitrateChangesWriteLimitsOnlyOnTheDefaultEngine) {
  auto ll = make(false, true);
  auto def = make(false, false);
  ASSERT_TRUE(ll && def);
  ASSERT_TRUE((*ll)->set_bitrate(2'000'000, false));
  ASSERT_TRUE((*def)->set_bitrate(2'000'000, false));
  EXPECT_TRUE(writes_of(**ll, vt::Property::DataRateLimits).empty());
  // One write from construction and one from set_bitrate.
  EXPECT_EQ(writes_of(**def, vt::Property::DataRateLimits).size(), 2u);
  EXPECT_EQ((*ll)->applied_average_bps(), 2'000'000u);
  EXPECT_FALSE((*ll)->idle_average_active());

  // A refused low-latency rate change leaves the mark for a later restoration.
  vt::testing::set_faults(refuse(vt::Property::AverageBitRate));
  // The mark was clear after the successful change above, so finding it set below can only come
  // from this refused one.
  auto r = (*ll)->set_bitrate(3'000'000, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "VTSessionSetProperty(i32) failed: OSStatus -12902");
  EXPECT_TRUE((*ll)->idle_average_active());
  vt::testing::clear_faults();
  // Without the mark this call would return early and write nothing; the applied rate of 2,500,000
  // shows that it did write.
  ASSERT_TRUE((*ll)->restore_idle_average(2'500'000));
  EXPECT_FALSE((*ll)->idle_average_active());
  EXPECT_EQ((*ll)->applied_average_bps(), 2'500'000u);
}

TEST_F(EncoderTest, IdleAverageIsRestoredOnlyWhenInForce) {
  auto enc = make(false, true);
  ASSERT_TRUE(enc);
  auto& e = **enc;
  // Construction has already written the average rate, so the test compares against this count
  // instead of zero.
  auto before = writes_of(e, vt::Property::AverageBitRate).size();
  EXPECT_TRUE(e.restore_idle_average(0));  // nothing in force: nothing written, even with 0
  EXPECT_EQ(writes_of(e, vt::Property::AverageBitRate).size(), before);
  ASSERT_TRUE(e.set_idle_average(64'000));
  EXPECT_EQ(e.applied_average_bps(), 64'000u);
  // The same argument as above now fails, because an idle average is in force. The mark survives
  // the error, so the next call with a real rate still restores it.
  auto r = e.restore_idle_average(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no committed VT bitrate for idle average restoration");
  ASSERT_TRUE(e.restore_idle_average(1'000'000));
  EXPECT_EQ(e.applied_average_bps(), 1'000'000u);
}

TEST_F(EncoderTest, QpCeilingIsHeldUntilTheFirstOutput) {
  auto enc = make(false, true);
  ASSERT_TRUE(enc);
  auto& e = **enc;
  // No output has been seen, so the request is held as 51 and false is returned.
  EXPECT_EQ(e.set_max_allowed_qp(std::nullopt), false);
  EXPECT_EQ(e.pending_max_qp(), 51u);
  EXPECT_EQ(e.apply_pending_max_qp(), std::nullopt);  // no output yet
  auto pb = synthetic_frame(64, 48, 0);
  ASSERT_TRUE(e.submit(pb.get(), 0, 0, false));
  // The flush waits for the frame's output, which opens the way for the held ceiling; without it
  // the next check could run too early and pass for the wrong reason.
  e.flush();
  // Lifting a ceiling that was never written writes nothing.
  EXPECT_EQ(e.apply_pending_max_qp(), std::nullopt);
  EXPECT_TRUE(writes_of(e, vt::Property::MaxAllowedFrameQP).empty());
  // Written at once, as the first output has been seen; nothing is held any more.
  EXPECT_EQ(e.set_max_allowed_qp(40), true);
  EXPECT_EQ(e.max_qp(), 40u);
  EXPECT_EQ(e.set_max_allowed_qp(40), false);  // already in force
  {
    testing::ScopedSwitches sw(false, std::nullopt);
    EXPECT_EQ(e.write_max_allowed_qp(40), true);  // written again with the switch off
  }
  // Of the three requests for 40, the first and the last were written and the middle one was
  // skipped.
  EXPECT_EQ(writes_of(e, vt::Property::MaxAllowedFrameQP).size(), 2u);
}

TEST_F(EncoderTest, ARefusedHeldCeilingIsNotHeldAgain) {
  auto enc = make(false, true);
  ASSERT_TRUE(enc);
  auto& e = **enc;
  EXPECT_EQ(e.set_max_allowed_qp(30), false);
  auto pb = synthetic_frame(64, 48, 0);
  ASSERT_TRUE(e.submit(pb.get(), 0, 0, false));
  e.flush();
  vt::testing::set_faults(refuse(vt::Property::MaxAllowedFrameQP));
  // None is also the answer when nothing is held or no output was seen; the check on
  // pending_max_qp that follows shows that the value was consumed.
  EXPECT_EQ(e.apply_pending_max_qp(), std::nullopt);
  EXPECT_EQ(e.pending_max_qp(), kNoQp);
  vt::testing::clear_faults();
  // The refusal left max_qp_ at kNoQp, so the same ceiling does not count as already in force and
  // is written.
  EXPECT_EQ(e.set_max_allowed_qp(30), true);
  EXPECT_EQ(e.apply_pending_max_qp(), std::nullopt);
}

TEST_F(EncoderTest, DroppingTheEncoderDeliversPendingOutputsAndInvalidates) {
  auto enc = make(false, false);
  ASSERT_TRUE(enc);
  for (int i = 0; i < 5; ++i) {
    auto pb = synthetic_frame(64, 48, i);
    ASSERT_TRUE((*enc)->submit(pb.get(), i, static_cast<std::uint32_t>(i), false));
  }
  // There is no flush before this, so the five outputs must come from the teardown itself.
  enc->reset();
  EXPECT_EQ(sink.take().size(), 5u);
  EXPECT_EQ(vt::testing::live_sessions(), 0u);
}

TEST_F(EncoderTest, ScalerReplacesItsPoolOnceForANewSize) {
  auto scaler = VtPixelScaler::create(32, 24);
  ASSERT_TRUE(scaler);
  auto src = synthetic_frame(64, 48, 0);
  auto a = scaler->scale(src.get(), 32, 24);
  ASSERT_TRUE(a);
  EXPECT_EQ(scaler->pools_built(), 1u);
  // The first call at 48x36 replaces the 32x24 pool and the second reuses the new one, so the
  // count goes from 1 to 2 and not to 3.
  auto b = scaler->scale(src.get(), 48, 36);
  auto c = scaler->scale(src.get(), 48, 36);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(scaler->pools_built(), 2u);
  EXPECT_EQ(platform::mac::corevideo::width(c->as_ptr()), 48u);
  EXPECT_EQ(platform::mac::corevideo::height(c->as_ptr()), 36u);
  // A zero width must be refused before the current pool is given up.
  auto bad = scaler->scale(src.get(), 0, 36);
  ASSERT_FALSE(bad);
  EXPECT_EQ(scaler->pool_width(), 48u);  // the old pool stays
  vt::testing::Faults f;
  // The pool already fits 48x36, so the failure comes from the transfer step and its status must
  // reach the message.
  f.transfer_status = -12902;
  vt::testing::set_faults(f);
  auto failed = scaler->scale(src.get(), 48, 36);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "VTPixelTransferSessionTransferImage failed: -12902");
}

// The two switches differ in what turns them off: the first is on for 1 and off for both 0 and
// other text such as yes, while the LTR switch is turned off by a 0. Both are on when unset, and
// both ignore surrounding white space.
TEST(Switches, ParsingRules) {
  EXPECT_TRUE(configure_before_prepare_value(nullptr));
  EXPECT_TRUE(configure_before_prepare_value(" 1\n"));
  EXPECT_FALSE(configure_before_prepare_value("0"));
  EXPECT_FALSE(configure_before_prepare_value("yes"));
  // Set but not valid text counts as unset.
  EXPECT_TRUE(configure_before_prepare_value("\xff\xfe"));
  EXPECT_TRUE(configure_before_prepare_value("1\xc0"));
  EXPECT_TRUE(ltr_value(nullptr));
  EXPECT_TRUE(ltr_value("1"));
  EXPECT_TRUE(ltr_value(""));
  EXPECT_FALSE(ltr_value("\t0 "));
}

}  // namespace
}  // namespace tavric_host::encode_vt_mac
