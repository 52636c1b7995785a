/*
 * Works out the encoder rate for a submission whose reservations fall under recovery limits. The
 * first overload only forwards to a resolver; the second walks the reservations, checks each
 * limited frame's receipt against the expected one, and keeps the lowest rate from limited_target.
 * One failing item fails the whole submission, while items without a limit are skipped.
 */
#include "host/media/native_source_work/recovery_target.h"

#include <algorithm>

namespace tavric_host::native_source_work {

RecoveryTarget recovery_encoder_target(const RecoveryTargetResolver& resolver, const std::vector<Encoding>& work,
                                       std::optional<std::uint64_t> native_receipt, std::uint64_t now_us) {
  // Calling an empty std::function would throw, so an unset resolver is answered here as "no
  // target", not as an error.
  if (!resolver) return std::nullopt;
  return resolver(work, native_receipt, now_us);
}

namespace {

constexpr const char* kUnavailable = "recovery encoder control unavailable";

// One reservation's target under its frame's limit.
std::expected<std::uint64_t, std::string> limited_target(const Encoding& encoding, const SourceFrame& frame,
                                                         const RecoveryLimit& limit, Instant now) {
  // The maximum, both rates and one pushback all come from this single snapshot, so they describe
  // the same moment.
  const Snapshot s = frame.work().snapshot();
  const auto maximum = limit.checked_maximum(s, now);
  if (!maximum || *maximum <= limit.committed->load(std::memory_order_acquire) || !s.video_allowance ||
      !s.source_service) {
    return std::unexpected(kUnavailable);
  }
  const std::uint64_t a = limit.allowance.ip_bps;
  const std::uint64_t e = limit.allowance.payload_bps;
  const std::uint64_t c = s.video_allowance->allowance.payload_bps;
  if (a == 0 || e == 0 || c == 0) return std::unexpected(kUnavailable);
  const std::uint64_t rate =
      std::min({s.video_allowance->current_video_ip_bps(), limit.original_rate_bps, s.source_service->pacer_bps});
  // Multiplied in 128 bits before dividing: a rate of 6,000,000 with a = 5,000,000 and e =
  // 4,000,000 gives 4,800,000, then capped at c. A product below a would divide to zero.
  const auto scaled = static_cast<u128>(rate) * e;
  if (scaled < a) return std::unexpected(kUnavailable);
  const auto t = static_cast<std::uint64_t>(std::min<u128>(scaled / a, c));
  // Both pushbacks reduce the same t and the lower result wins; the reductions are not stacked.
  const std::uint64_t target = std::min(encoding.pushback().reduce(t), s.pushback.reduce(t));
  if (target == 0) return std::unexpected("recovery encoder target is zero");
  return target;
}

}  // namespace

RecoveryTarget recovery_encoder_target(const std::vector<Encoding>& work, const NativeReceipt& expected, Instant now) {
  std::optional<std::uint64_t> best;
  for (const Encoding& encoding : work) {
    const auto frame = encoding.source_frame();
    if (!frame) return std::unexpected("recovery frame retired");
    const auto& limit = frame->recovery_limit();
    if (!limit) continue;
    const NativeReceipt& receipt = frame->native_receipt();
    // A missing expected receipt is an error only once a limited item turns up.
    if (!expected) {
      return std::unexpected(receipt ? "recovery native receipt mismatch" : "recovery has no exact native receipt");
    }
    if (!receipt) return std::unexpected("recovery has no exact native receipt");
    if (receipt->owner_identity() != expected->owner_identity()) {
      return std::unexpected("recovery native receipt mismatch");
    }
    auto target = limited_target(encoding, *frame, *limit, now);
    if (!target) return std::unexpected(std::move(target.error()));
    best = std::min(best.value_or(*target), *target);
  }
  if (!best) return std::nullopt;
  return static_cast<std::uint32_t>(*best);
}

}  // namespace tavric_host::native_source_work
