// The allocation soak reporter: for a soak run, once a second for a given
// number of seconds, every chain ladder's decision and every session's
// allocations as structured log events (target and message "g22soak",
// INFO) that a test harness collects. It owns nothing anyone else reads.
//
//   if (auto secs = soak_switch().get()) spawn_soak_reporter(table, *registry, *secs);   // the host's registry
//
// Events: kind "run" (`secs`), per sample one "chain" per ladder (ascending
// stream id) and one "alloc" per allocation of each session (ascending
// allocator id; a session without any gives one with `sid` 4294967295),
// then "end". Every event carries `run`, the wall-clock µs the task began.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/encode/chain_ladder/table.h"
#include "host/media/ladder_alloc/registry.h"
#include "platform/env/env.h"
#include "platform/runtime/task.h"

namespace tavric_host::chain_ladder {

// `TAVRIC_G22_SOAK`: seconds to sample (unsigned decimal, an optional
// leading "+"); nothing when unset or not a number.
const platform::env::Switch<std::optional<std::uint64_t>>& soak_switch() noexcept;
// The rule the switch reads its value with.
std::optional<std::uint64_t> soak_seconds_of(const platform::env::Value& value);

// The reporter itself: its events, then it ends after `seconds`. The
// registry outlives it (the process's).
platform::runtime::Task<void> soak_report(std::shared_ptr<ChainLadderTable> table,
                                          const ladder_alloc::AllocRegistry* registry, std::uint64_t seconds);

// Runs `soak_report` on the current runtime, detached; without one logs
// "g22 soak reporter needs a runtime" and does nothing.
void spawn_soak_reporter(std::shared_ptr<ChainLadderTable> table, ladder_alloc::AllocRegistry& registry,
                         std::uint64_t seconds);

}  // namespace tavric_host::chain_ladder
