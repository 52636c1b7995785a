// What a negotiation decides about the native RTP video path from the
// request, the offer text, process-wide flags and the environment, before
// the media engine is completed. Every test on the offer is a plain,
// case-sensitive substring test; every switch is compared exactly and read
// afresh on each negotiation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavric_host::signaling {

// The inputs that do not come from the environment.
struct NativeInputs {
  bool native = false;            // the viewer asked for the native path
  bool track_owner = false;       // an actor session's roots own the session
  bool game_mode = false;         // the host's game mode
  bool av1_healthy = false;       // the chain hints' av1_healthy
  bool hevc_enabled = true;       // adaptive::hevc_enabled()
  bool source_admission = false;  // native_source_admission::enabled()
};

struct NativeDecisions {
  bool automatic_googcc = false;
  bool hevc_allowed = false;
  bool fixed_av1 = false;
  bool googcc_activated = false;
  bool playout_cap = false;
  // Whether the video codec is reserved on the transmit statistics: only on
  // the native path, so a data-channel viewer never meets the native codec
  // conflict of a native viewer's codec.
  bool reserve_codec = false;
};

inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// TAVRIC_NATIVE_GOOGCC, TAVRIC_RTP_HEVC, TAVRIC_NATIVE_AV1_FIXED and the
// playout-cap switches; fails with "native GoogCC requires an Actor Desktop
// session" when GoogCC is asked for on the native path without a track
// owner or in game mode.
std::expected<NativeDecisions, std::string> decide_native(std::string_view offer, const NativeInputs& in);

// The playout cap alone (TAVRIC_NATIVE_PLAYOUT_MAX_MS exactly "100"; when
// unset, TAVRIC_VT_CONFIGURE_BEFORE_PREPARE trimmed "1" and
// TAVRIC_KEY_BUDGET_POLICY exactly "1").
bool playout_cap(const NativeInputs& in);

// Some line of the offer, lower-cased, contains " flexfec-03/90000".
bool offer_advertises_flexfec(std::string_view offer);

// The offer carries the session line "a=tavric-selected-source:1" exactly
// (lines split at line feeds, a carriage return before the feed dropped).
bool has_selected_source_line(std::string_view offer);

}  // namespace tavric_host::signaling
