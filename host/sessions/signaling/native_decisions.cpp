/*
 * Turns the offer text, the caller's flags and a handful of environment switches into one set of
 * decisions for the native path. decide_native settles automatic GoogCC first, because the fixed
 * AV1 choice and the activation check both depend on it, and leaves the playout question to
 * playout_cap. The two offer tests at the end walk the text through sdp_lines and take no part in
 * those decisions. No state is kept between calls.
 */
#include "host/sessions/signaling/native_decisions.h"

#include <string>

#include "host/sessions/signaling/sdp_scan.h"
#include "platform/env/env.h"

namespace tavric_host::signaling {
namespace {

bool has_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string_view trim_blank(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool playout_cap(const NativeInputs& in) {
  if (!in.native || in.game_mode) return false;
  const auto max_ms = platform::env::read("TAVRIC_NATIVE_PLAYOUT_MAX_MS");
  // Once this variable has text it settles the matter alone: "99" gives false here, and the two
  // switches below are not read.
  if (max_ms.text()) return *max_ms.text() == "100";
  const auto configure = platform::env::read("TAVRIC_VT_CONFIGURE_BEFORE_PREPARE");
  const auto budget = platform::env::read("TAVRIC_KEY_BUDGET_POLICY");
  return configure.text() && trim_blank(*configure.text()) == "1" && budget.text() == "1";
}

std::expected<NativeDecisions, std::string> decide_native(std::string_view offer, const NativeInputs& in) {
  NativeDecisions d;
  const auto googcc = platform::env::read("TAVRIC_NATIVE_GOOGCC");
  if (googcc.text() == "auto") {
    d.automatic_googcc = in.track_owner && in.source_admission && in.native &&
                         (has_text(offer, "H264/90000") || has_text(offer, "H265/90000")) &&
                         has_text(offer, "rtx/90000") && !in.game_mode && has_text(offer, kTransportCcUri) &&
                         has_text(offer, "transport-cc");
  }
  // An unset TAVRIC_RTP_HEVC also differs from "0", so this switch can only turn HEVC off; the
  // other three conditions still have to hold.
  d.hevc_allowed = platform::env::read("TAVRIC_RTP_HEVC").text() != "0" && in.native && in.hevc_enabled &&
                   has_text(offer, "H265/90000");
  if (!d.automatic_googcc && in.native && in.track_owner &&
      platform::env::read("TAVRIC_NATIVE_AV1_FIXED").text() == "1" && !in.game_mode && in.av1_healthy)
    d.fixed_av1 = av1_video_mapping(offer, false).has_value();
  // Only an explicit "1" can reach the error, since automatic GoogCC already demanded a track
  // owner and no game mode. An "auto" that falls short is no failure, it just stays off.
  if (in.native && (d.automatic_googcc || googcc.text() == "1")) {
    if (!in.track_owner || in.game_mode) return std::unexpected("native GoogCC requires an Actor Desktop session");
    d.googcc_activated = true;
  }
  d.playout_cap = playout_cap(in);
  d.reserve_codec = in.native;
  return d;
}

bool offer_advertises_flexfec(std::string_view offer) {
  for (auto line : sdp_lines(offer, false)) {
    std::string lower(line);
    // Folds A to Z by hand, so the result does not depend on the process locale.
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (has_text(lower, " flexfec-03/90000")) return true;
  }
  return false;
}

bool has_selected_source_line(std::string_view offer) {
  for (auto line : sdp_lines(offer, false))
    if (line == "a=tavric-selected-source:1") return true;
  return false;
}

}  // namespace tavric_host::signaling
