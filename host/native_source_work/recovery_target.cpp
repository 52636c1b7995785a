/*
 * Passes the resolver's rate or error on unchanged; an empty resolver yields a successful result
 * that holds no rate, not an error.
 */
#include "host/native_source_work/recovery_target.h"

namespace tavric_host::native_source_work {

RecoveryTarget recovery_encoder_target(const RecoveryTargetResolver& resolver, const std::vector<Encoding>& work,
                                       std::optional<std::uint64_t> native_receipt, std::uint64_t now_us) {
  if (!resolver) return std::nullopt;
  return resolver(work, native_receipt, now_us);
}

}  // namespace tavric_host::native_source_work
