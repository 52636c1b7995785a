// The encoder rate a recovery frame must be submitted at, when the native
// items it carries are bound to a recovery limit. The native path installs the
// resolver; without one no item is bound and there is no target.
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

// Replaces the process's resolver; an empty one removes it.
void install_recovery_target_resolver(RecoveryTargetResolver resolver);

// None when no item is bound to a recovery limit; else the smallest finite
// key rate across the bound items, or the resolver's error text.
RecoveryTarget recovery_encoder_target(const std::vector<Encoding>& work, std::optional<std::uint64_t> native_receipt,
                                       std::uint64_t now_us);

}  // namespace tavric_host::native_source_work
