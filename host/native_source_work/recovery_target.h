// The encoder rate a recovery frame must be submitted at, when the native
// items it carries are bound to a recovery limit. The resolver belongs to the
// native path and is handed to the encoders that submit its frames; without
// one no item is bound and there is no target.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/native_source_work/work.h"

namespace tavric_host::native_source_work {

using RecoveryTarget = std::expected<std::optional<std::uint32_t>, std::string>;
using RecoveryTargetResolver = std::function<RecoveryTarget(
    const std::vector<Encoding>& work, std::optional<std::uint64_t> native_receipt, std::uint64_t now_us)>;

// None when no item is bound to a recovery limit (always so without a
// resolver); else the smallest finite key rate across the bound items, or the
// resolver's error text.
RecoveryTarget recovery_encoder_target(const RecoveryTargetResolver& resolver, const std::vector<Encoding>& work,
                                       std::optional<std::uint64_t> native_receipt, std::uint64_t now_us);

}  // namespace tavric_host::native_source_work
