/*
 * Checks the native decisions by setting environment switches for the length of a scope and
 * calling the functions with small hand-written offers. The two switch tests are tables whose rows
 * differ from a passing case in one or two inputs, so a failing row points at the condition that
 * broke. The remaining tests cover codec reservation, HEVC, fixed AV1 and the line-based offer
 * checks. Since the code reads the environment on every call, each ScopedVar has to be alive when
 * the decision is made.
 */
#include "host/sessions/signaling/native_decisions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::signaling {
namespace {

using platform::env::ScopedVar;

// An offer with everything automatic GoogCC looks for.
std::string googcc_offer() {
  // The last line is needed beside the extension URI: the URI spells "transport-wide-cc", which
  // does not contain the "transport-cc" that automatic GoogCC also searches for.
  return "a=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\na=extmap:3 " + std::string(kTransportCcUri) +
         "\r\na=rtcp-fb:102 transport-cc\r\n";
}

TEST(NativeDecisions, PlayoutCapSwitches) {
  struct Case {
    // Empty stands for a variable that is not set, which differs from one set to a wrong value:
    // only an unset max_ms lets the other two count.
    std::optional<std::string> max_ms, configure, budget;
    bool want;
  };
  const std::vector<Case> cases = {
      {"100", std::nullopt, std::nullopt, true},
      {"100 ", "1", "1", false},  // present but not exactly "100": the other two are not consulted
      {"99", "1", "1", false},
      {std::nullopt, " 1 ", "1", true},  // trimmed for the first switch only
      {std::nullopt, "1", " 1", false},
      {std::nullopt, "1", std::nullopt, false},
      {std::nullopt, std::nullopt, "1", false},
  };
  for (const auto& c : cases) {
    ScopedVar a("TAVRIC_NATIVE_PLAYOUT_MAX_MS", c.max_ms);
    ScopedVar b("TAVRIC_VT_CONFIGURE_BEFORE_PREPARE", c.configure);
    ScopedVar k("TAVRIC_KEY_BUDGET_POLICY", c.budget);
    EXPECT_EQ(playout_cap({.native = true}), c.want)
        << c.max_ms.value_or("-") << "|" << c.configure.value_or("-") << "|" << c.budget.value_or("-");
    // Repeated for each row, the true ones included, to show that no combination of switches
    // overrides a viewer off the native path or game mode.
    EXPECT_FALSE(playout_cap({.native = false}));
    EXPECT_FALSE(playout_cap({.native = true, .game_mode = true}));
  }
}

TEST(NativeDecisions, GoogccSwitch) {
  const std::string full_offer = googcc_offer();
  // Meets every input condition of automatic GoogCC, so rows using it fail only through the switch
  // or the offer.
  const NativeInputs owned{.native = true, .track_owner = true, .source_admission = true};
  struct Case {
    std::optional<std::string> googcc;
    NativeInputs in;
    std::string offer;
    std::optional<bool> activated;  // none: the GoogCC error
  };
  const std::vector<Case> cases = {
      {"1", {.native = true}, "", std::nullopt},  // reference offer, no track owner
      {"1", {.native = false}, "", false},        // off the native path nothing is activated
      {"1", {.native = true, .track_owner = true, .game_mode = true}, "", std::nullopt},
      {"1", owned, "", true},
      {"auto", owned, full_offer, true},
      {"Auto", owned, full_offer, false},
      {"auto", owned, "a=rtpmap:102 H264/90000\r\na=rtpmap:103 rtx/90000\r\n", false},  // no transport-cc
      {"auto", {.native = true, .track_owner = true}, full_offer, false},               // admission off
      {std::nullopt, owned, full_offer, false},
  };
  for (const auto& c : cases) {
    ScopedVar g("TAVRIC_NATIVE_GOOGCC", c.googcc);
    const auto d = decide_native(c.offer, c.in);
    if (!c.activated) {
      // Stops the test here on an unexpected success, because reading error() from a result that
      // holds a value is not allowed.
      ASSERT_FALSE(d) << c.googcc.value_or("-");
      EXPECT_EQ(d.error(), "native GoogCC requires an Actor Desktop session");
    } else {
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->googcc_activated, *c.activated) << c.googcc.value_or("-");
    }
  }
}

TEST(NativeDecisions, CodecReservedOnTheNativePathOnly) {
  const std::string full_offer = googcc_offer();
  // With GoogCC unset no call here can end in its error, so the results may be dereferenced
  // unchecked.
  ScopedVar g("TAVRIC_NATIVE_GOOGCC", std::nullopt);
  EXPECT_FALSE(decide_native(full_offer, {.native = false, .track_owner = true})->reserve_codec);
  EXPECT_TRUE(decide_native(full_offer, {.native = true, .track_owner = true})->reserve_codec);
}

TEST(NativeDecisions, HevcAndFixedAv1) {
  const std::string full_offer = googcc_offer();
  ScopedVar g("TAVRIC_NATIVE_GOOGCC", std::nullopt);
  const std::string hevc = "a=rtpmap:126 H265/90000\r\n";
  {
    // Unset means allowed, which leaves the inputs below to decide.
    ScopedVar h("TAVRIC_RTP_HEVC", std::nullopt);
    EXPECT_TRUE(decide_native(hevc, {.native = true})->hevc_allowed);
    EXPECT_FALSE(decide_native(hevc, {.native = true, .hevc_enabled = false})->hevc_allowed);
    EXPECT_FALSE(decide_native(hevc, {.native = false})->hevc_allowed);
  }
  {
    ScopedVar h("TAVRIC_RTP_HEVC", "0");
    EXPECT_FALSE(decide_native(hevc, {.native = true})->hevc_allowed);
  }
  // Carries a whole video section, not just an rtpmap line, because fixed AV1 comes from
  // av1_video_mapping and not from a substring test.
  const std::string av1 = "m=video 9 UDP/TLS/RTP/SAVPF 45\r\na=rtpmap:45 AV1/90000\r\na=fmtp:45 profile=0\r\n";
  ScopedVar f("TAVRIC_NATIVE_AV1_FIXED", "1");
  const NativeInputs owned{.native = true, .track_owner = true, .av1_healthy = true, .source_admission = true};
  EXPECT_TRUE(decide_native(av1, owned)->fixed_av1);
  EXPECT_FALSE(decide_native(av1, {.native = true, .av1_healthy = true})->fixed_av1) << "needs a track owner";
  EXPECT_FALSE(decide_native(av1, {.native = true, .track_owner = true})->fixed_av1) << "needs healthy AV1";
  ScopedVar a("TAVRIC_NATIVE_GOOGCC", "auto");
  // The joined offer still holds the AV1 lines, so the false result comes from automatic GoogCC
  // being on, not from a lost mapping.
  EXPECT_FALSE(decide_native(av1 + full_offer, owned)->fixed_av1) << "automatic GoogCC wins";
}

TEST(NativeDecisions, OfferLines) {
  EXPECT_TRUE(offer_advertises_flexfec("a=rtpmap:116 FLEXFEC-03/90000\r\n"));
  // Lacks the blank before the name, which the search text includes.
  EXPECT_FALSE(offer_advertises_flexfec("flexfec-03/90000\r\n"));
  EXPECT_TRUE(has_selected_source_line("v=0\r\na=tavric-selected-source:1\r\nm=video 9"));
  EXPECT_TRUE(has_selected_source_line("v=0\na=tavric-selected-source:1\n"));
  // The blank before the carriage return stays part of the line, so the exact comparison fails.
  EXPECT_FALSE(has_selected_source_line("v=0\r\na=tavric-selected-source:1 \r\n"));
}

}  // namespace
}  // namespace tavric_host::signaling
