// Reserves encoder bytes in a Work the way native source admission does, for
// tests of what comes after the reservation.
#pragma once

#include <cstdint>
#include <optional>

#include "host/media/native_source_work/encoding.h"
#include "host/media/native_source_work/recovery_limit.h"

namespace tavric_host::native_source_work::testing {

inline Encoding reserve(const Work& work, std::uint64_t cost, std::optional<RecoveryLimit> limit = std::nullopt,
                        NativeReceipt receipt = nullptr, pushback::Pushback pushback = pushback::Pushback::off()) {
  auto frame = work.with_state([&](State& s) { return SourceFrame::make_locked(work, s); });
  if (limit) frame->set_recovery_limit(*limit);
  if (receipt) frame->set_native_receipt(std::move(receipt));
  return work.with_state([&](State& s) { return Encoding::reserve_locked(work, s, cost, pushback, std::move(frame)); });
}

}  // namespace tavric_host::native_source_work::testing
