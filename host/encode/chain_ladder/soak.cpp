/*
 * Samples the ladder table and the allocation registry once a second and logs what it finds as
 * structured events. The switch's value is parsed by soak_seconds_of, spawn_soak_reporter starts
 * the coroutine on the current runtime, and soak_report logs a run event, the samples and an end
 * event. One run stamp is passed to each of these so that a reader can group the events of a run.
 */
#include "host/encode/chain_ladder/soak.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::chain_ladder {
namespace {

constexpr const char* kSoak = "g22soak";
// The `sid` of a session's row when it has no allocation.
constexpr std::uint32_t kNoStream = 4'294'967'295U;

}  // namespace

std::optional<std::uint64_t> soak_seconds_of(const platform::env::Value& v) {
  auto text = v.text();
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars does not accept a plus sign, so one is removed here. In "++3" the second plus
  // stays and makes the parse fail.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // Both checks are needed: the error code catches overflow and text without digits, while the end
  // pointer catches trailing characters, as in "3s", where parsing stops after the 3.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return secs;
}

namespace {

constinit const platform::env::Switch<std::optional<std::uint64_t>> kSoakSeconds{"TAVRIC_G22_SOAK", soak_seconds_of};

void log_chains(ChainLadderTable& table, std::uint64_t run) {
  std::vector<LadderRow> rows = table.snapshot();
  // Sorting by stream id makes the order of the events independent of how the table stores its
  // ladders.
  std::sort(rows.begin(), rows.end(), [](const LadderRow& a, const LadderRow& b) { return a.sid < b.sid; });
  // A ladder retired after the snapshot still gets its row, with an fps_cap of 0, because the
  // table no longer finds it.
  for (const LadderRow& row : rows) {
    // The effective cap takes the table's lock again, after the snapshot let go of it.
    const std::uint32_t cap = table.fps_cap(row.sid);
    TAVRIC_INFO(kSoak, "g22soak", {"kind", "chain"}, {"run", run}, {"sid", row.sid},
                {"kbps", row.targets.bitrate_bps / 1000}, {"step", row.targets.step},
                {"codec", static_cast<std::uint32_t>(row.targets.codec)}, {"fps_cap", cap},
                {"alloc_fps_cap", row.targets.fps_cap}, {"eco", row.eco_cap}, {"subscribed", row.entitled});
  }
}

void log_allocations(const ladder_alloc::AllocRegistry& registry, std::uint64_t run, std::uint64_t now_us) {
  for (const ladder_alloc::SnapshotRow& s : registry.snapshot(now_us)) {
    const std::string peer = s.peer.value_or("unknown");
    const std::uint64_t age_ms = s.age_us / 1000;
    // The loop below logs nothing for an empty list, so this row is what keeps a session without
    // allocations visible.
    if (s.allocations.empty()) {
      TAVRIC_INFO(kSoak, "g22soak", {"kind", "alloc"}, {"run", run}, {"peer", peer}, {"session", s.id},
                  {"alive", s.counts_for_ceiling}, {"age_ms", age_ms}, {"sid", kNoStream});
    }
    for (const ladder_alloc::Allocation& a : s.allocations) {
      TAVRIC_INFO(kSoak, "g22soak", {"kind", "alloc"}, {"run", run}, {"peer", peer}, {"session", s.id},
                  {"alive", s.counts_for_ceiling}, {"age_ms", age_ms}, {"sid", a.sid}, {"epoch", a.epoch},
                  {"kbps", a.bps / 1000}, {"fps_cap", a.fps_cap}, {"depth", static_cast<std::uint64_t>(a.rung_floor)},
                  {"av1", a.av1});
    }
  }
}

}  // namespace

const platform::env::Switch<std::optional<std::uint64_t>>& soak_switch() noexcept { return kSoakSeconds; }

// The coroutine keeps the table alive through its own shared pointer, but holds the registry by a
// bare pointer, which has to stay valid until the last sample.
platform::runtime::Task<void> soak_report(std::shared_ptr<ChainLadderTable> table,
                                          const ladder_alloc::AllocRegistry* registry, std::uint64_t seconds) {
  namespace rt = platform::runtime;
  const std::uint64_t run = media_core::frame::wallclock_us();
  TAVRIC_INFO(kSoak, "g22soak", {"kind", "run"}, {"run", run}, {"secs", seconds});
  // A span too long for the clock never ends, as the seconds ask.
  const auto span = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ULL << 32)));
  // An empty deadline means the sum did not fit the clock, and the loop below then runs without an
  // end.
  const std::optional<rt::Instant> deadline = rt::checked_add(rt::now(), span);
  auto period = rt::interval(std::chrono::seconds(1));  // the first expiry is immediate
  // With 0 seconds the deadline is already reached, so no sample is taken and the run event is
  // followed by the end event.
  while (!deadline || rt::now() < *deadline) {
    co_await period.tick();
    const std::uint64_t now_us = media_core::frame::wallclock_us();
    log_chains(*table, run);
    log_allocations(*registry, run, now_us);
  }
  TAVRIC_INFO(kSoak, "g22soak", {"kind", "end"}, {"run", run});
}

void spawn_soak_reporter(std::shared_ptr<ChainLadderTable> table, ladder_alloc::AllocRegistry& registry,
                         std::uint64_t seconds) {
  const auto handle = platform::runtime::Handle::try_current();
  // Without a runtime there is nothing to drive the timer, so the request is dropped after the
  // warning and not tried again.
  if (!handle) {
    TAVRIC_WARN(kSoak, "g22 soak reporter needs a runtime");
    return;
  }
  handle->spawn(soak_report(std::move(table), &registry, seconds)).detach();
}

}  // namespace tavric_host::chain_ladder
