#include "host/policy/base_au_diag/base_au_diag.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::base_au_diag {
namespace {

thread_local std::unordered_map<std::uint32_t, Query> thread_queries;

constinit platform::env::Switch<bool> g_switch("TAVRIC_BASE_AU_DIAG", [](const platform::env::Value& v) {
  return switch_value_on(v.c_str());
});

}  // namespace

bool switch_value_on(const char* value) noexcept { return value != nullptr && std::string_view(value) == "1"; }

bool enabled() noexcept { return g_switch.get(); }

void query(std::uint32_t chain, const Query& q) {
  if (enabled()) {
    thread_queries.insert_or_assign(chain, q);
  }
}

void begin_gate(std::uint32_t chain) {
  if (enabled()) {
    thread_queries.erase(chain);
  }
}

std::optional<Query> take_query(std::uint32_t chain) {
  if (!enabled()) {
    return std::nullopt;
  }
  const auto it = thread_queries.find(chain);
  if (it == thread_queries.end()) {
    return std::nullopt;
  }
  Query q = it->second;
  thread_queries.erase(it);
  return q;
}

std::optional<std::chrono::steady_clock::time_point> stage_timer(std::atomic<std::uint32_t>& counter) {
  if (!enabled()) {
    return std::nullopt;
  }
  std::uint32_t seen = counter.load(std::memory_order_relaxed);
  do {
    if (seen >= kStageTimings) {
      return std::nullopt;
    }
  } while (!counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
  return std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> stage_timer(logging::LineBudget& budget) {
  if (!enabled() || !budget.take(kStageTimings)) return std::nullopt;
  return std::chrono::steady_clock::now();
}

void Book::submit(std::uint32_t chain, std::uint32_t fid, std::int64_t pts_us, std::uint32_t expected_fps,
                  std::optional<Query> q) {
  if (!enabled()) {
    return;
  }
  std::lock_guard lock(mutex_);
  const std::uint64_t now = media_core::frame::wallclock_us();
  if (entries_.size() >= kBookBound) {
    // Outputs that never come (frames dropped inside the encoder) must not
    // grow the book: the oldest submission goes, the first in key order on a tie.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.submit_us < oldest->second.submit_us) {
        oldest = it;
      }
    }
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(Key{chain, fid, pts_us}, Submit{q, now, expected_fps});
}

std::size_t Book::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void Book::output(std::uint32_t chain, std::uint32_t fid, std::int64_t pts_us, std::uint64_t callback_us,
                  std::size_t bytes, bool key) {
  if (!enabled()) {
    return;
  }
  std::optional<Submit> found;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(Key{chain, fid, pts_us}); it != entries_.end()) {
      found = it->second;
      entries_.erase(it);
    }
  }
  const Query* q = found && found->query ? &*found->query : nullptr;
  // Fields without a value read "none".
  using platform::log::Value;
  const auto u64 = [](bool present, std::uint64_t value) { return present ? Value(value) : Value("none"); };
  const auto f64 = [](bool present, double value) { return present ? Value(value) : Value("none"); };
  const bool has_submit = found.has_value();
  const bool has_query = q != nullptr;
  TAVRIC_INFO(
      "tavric_host::base_au_diag", "BASE AU admission diag", {"sid", chain}, {"fid", fid}, {"pts_us", pts_us},
      {"callback_us", callback_us}, {"bytes", bytes}, {"key", key}, {"submit_present", has_submit},
      {"submit_us", u64(has_submit, has_submit ? found->submit_us : 0)},
      {"expected_fps", u64(has_submit, has_submit ? found->expected_fps : 0)}, {"query_present", has_query},
      {"query_us", u64(has_query, has_query ? q->query_us : 0)},
      {"budget_bps", u64(has_query, has_query ? q->budget_bps : 0)},
      {"pixels", u64(has_query, has_query ? q->pixels : 0)},
      {"bucket_bytes", f64(has_query, has_query ? q->bucket_bytes : 0)},
      {"plan_fps", f64(has_query, has_query ? q->plan_fps : 0)},
      {"class", has_query ? Value(admission_class::debug_name(q->cls)) : Value("none")},
      {"estimate_bytes", f64(has_query, has_query ? q->estimate_bytes : 0)},
      {"interval_us", u64(has_query && q->interval_us.has_value(), has_query ? q->interval_us.value_or(0) : 0)});
}

namespace testing {
// previous_: -1 for no override, else 0 or 1.
ScopedEnabled::ScopedEnabled(bool on) {
  const auto previous = g_switch.exchange_override(on);
  previous_ = previous ? (*previous ? 1 : 0) : -1;
}
ScopedEnabled::~ScopedEnabled() {
  g_switch.exchange_override(previous_ < 0 ? std::nullopt : std::optional<bool>(previous_ == 1));
}

}  // namespace testing

}  // namespace tavric_host::base_au_diag
