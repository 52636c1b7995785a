// The one table between the controller's emission types and the class the
// wire layer accounts a physical write under. Every part of the release
// owner that classifies a packet goes through it.
//
//   emission type            physical class
//   0 media original      -> Original
//   1 RTX repair          -> Rtx; Filler when the payload is only the 2-byte original sequence
//   2 pacer padding       -> Filler
//   3 FEC                 -> Fec
//   4 padding original    -> Filler
//   5 audio               -> Audio
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/policy/native_rtp_feedback/send_book.h"

namespace tavric_host::native_googcc_release {

namespace emission_type {
inline constexpr std::uint64_t kMedia = 0;
inline constexpr std::uint64_t kRtx = 1;
inline constexpr std::uint64_t kPacerPadding = 2;
inline constexpr std::uint64_t kFec = 3;
inline constexpr std::uint64_t kPaddingOriginal = 4;
inline constexpr std::uint64_t kAudio = 5;
}  // namespace emission_type

// None for a type the controller does not emit.
std::optional<native_rtp_feedback::PhysicalClass> physical_class(std::uint64_t type, std::size_t payload_bytes);

}  // namespace tavric_host::native_googcc_release
