// The encoder rate a recovery frame must be submitted at, when the
// reservations it carries are bound to a recovery limit: the limit's rate
// scaled into the encoder's unit, capped by the viewer's current encoder
// rate and reduced by the pushback at admission and the Work's own.
//
// Encoders are handed a resolver by the native path; without one no item is
// bound and there is no target.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/media/native_source_work/encoding.h"

namespace tavric_host::native_source_work {

using RecoveryTarget = std::expected<std::optional<std::uint32_t>, std::string>;
using RecoveryTargetResolver = std::function<RecoveryTarget(
    const std::vector<Encoding>& work, std::optional<std::uint64_t> native_receipt, std::uint64_t now_us)>;

// None when no item is bound to a recovery limit (always so without a
// resolver); else the smallest finite key rate across the bound items, or the
// resolver's error text.
RecoveryTarget recovery_encoder_target(const RecoveryTargetResolver& resolver, const std::vector<Encoding>& work,
                                       std::optional<std::uint64_t> native_receipt, std::uint64_t now_us);

// The target over one submission's reservations: none when none is under a
// recovery limit; `expected` is the receipt the encoder submits under.
RecoveryTarget recovery_encoder_target(const std::vector<Encoding>& work, const NativeReceipt& expected, Instant now);

}  // namespace tavric_host::native_source_work
