// The SVT-AV1 creation profile beside the built-in parameters: the extra
// parameters of TAVRIC_AV1_SVT_PARAMS, the rate-control buffer of
// TAVRIC_AV1_BUFSZ_MS, the high-rate tuning (minimum quantiser, key-frame
// size cap, largest transform), the frame-skip limit of
// TAVRIC_AV1_SVT_FRAME_SKIP and the runtime releases that take live changes.
//
//   const auto extra = svt_extra_params(platform::env::read("TAVRIC_AV1_SVT_PARAMS"));
//   for (const auto& [key, value] : creation_profile({.real_time = true, .bitrate_bps = rate, .preset = 8}, extra))
//     apply(key, value);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::av1_worker {

using SvtParams = std::vector<std::pair<std::string, std::string>>;

// "k=v,k=v": split at every ",", each item at its first "=", both sides
// trimmed; a pair is kept only when key and value are non-empty. Unset or
// not text: none.
SvtParams svt_extra_params(const platform::env::Value& value);

// The value of the last "lp" pair as a decimal u32 (an optional "+"); none
// when there is no such pair or it does not parse.
std::optional<std::uint32_t> effective_lp(const SvtParams& params);

// "v4.3.1", or "v4.3.1-" with a commit count, "-g" and hex digits, optionally
// ending in "-dirty": the releases whose live changes the host relies on.
bool is_pinned_release(std::string_view version);

// The most consecutive frame skips: `switch_text` when it is exactly "0",
// "1" or "2" and the rate is below 1,425,000 bit/s; 0 otherwise.
std::uint8_t frame_skip_limit(std::optional<std::string_view> switch_text, std::uint32_t bitrate_bps);
// With TAVRIC_AV1_SVT_FRAME_SKIP, read once per process.
std::uint8_t frame_skip_limit_at_rate(std::uint32_t bitrate_bps);

// The rate-control buffer in ms: TAVRIC_AV1_BUFSZ_MS as a u32, else 800; the
// parameters "buf-sz", "buf-initial-sz" and "buf-optimal-sz" (the last two
// three quarters of it).
SvtParams buffer_params(const platform::env::Value& value);

struct ProfileFacts {
  bool real_time = true;
  std::uint32_t bitrate_bps = 0;
  std::uint32_t preset = 0;
  // The top rung's minimum quantiser (0: leave it to the library).
  std::optional<std::uint32_t> top_min_qp;
};
// The parameters the creation profile sets, in order: above 2,849,999 bit/s
// in real time the minimum quantiser (the top rung's, else 8), the key-frame
// size cap 600 and, at preset 8, the largest transform 32; below it only a
// given non-zero top-rung quantiser. A key the extra parameters name is left
// to them.
SvtParams creation_profile(const ProfileFacts& facts, const SvtParams& extra);

}  // namespace tavric_host::av1_worker
