// What one controller reply tells the native source work: the rate its
// service may run at (the encoder target, held to the plan's cap), the
// pacer's rate, when the pacer sends next, and whether congestion-window
// pushback drops frames. The work's control revision moves, and its consumer
// is woken, only when something the consumer acts on changed.
//
//   auto changed = publish_source_service_allocated(work, ports, reply, pushback::enabled(), cap);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_root/plan_publication.h"

namespace tavric_host::native_googcc_root {

// True when the work's state changed (and its consumer was woken); false for
// an unchanged state or a closed work. Errors leave the state untouched.
std::expected<bool, std::string> publish_source_service_allocated(const native_source_work::Work& work,
                                                                  PlanPorts& ports, const PlanReply& reply,
                                                                  bool pushback_enabled,
                                                                  std::optional<std::uint64_t> cap_bps);

}  // namespace tavric_host::native_googcc_root
