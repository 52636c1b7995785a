#include "host/platform/input_telemetry/emit.h"

#include <array>
#include <string_view>

#include "host/platform/input_telemetry/counters.h"
#include "platform/log/log.h"

namespace tavric_host::input_telemetry {
namespace {

constexpr std::array<Kind, kKinds> kAllKinds = {
    Kind::ResolveCached,   Kind::ResolveUncached, Kind::PointerGuardWait, Kind::PointerGuardHold,
    Kind::RetireGuardWait, Kind::RetireGuardHold, Kind::SourceCommitWait, Kind::Dispatch,
    Kind::Raise,           Kind::HelperAck,
};

void append_number(std::string& out, std::uint64_t v) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::optional<std::string> build_line() {
  CounterValues counts{};
  for (std::size_t i = 0; i < kCounters; ++i) counts[i] = TELEMETRY.counters[i].load(std::memory_order_relaxed);
  Snapshots snaps{};
  for (std::size_t i = 0; i < kKinds; ++i) snaps[i] = histogram(kAllKinds[i]).snapshot();
  return format_line(counts, snaps);
}

std::optional<std::string> format_line(const CounterValues& counts, const Snapshots& snaps) {
  static_assert(std::tuple_size_v<CounterValues> == kCounters);
  const auto n_of = [&](Kind k) { return snaps[static_cast<std::size_t>(k)].n; };
  if (n_of(Kind::Dispatch) == 0 && n_of(Kind::PointerGuardHold) == 0 && n_of(Kind::RetireGuardHold) == 0) {
    return std::nullopt;
  }

  std::string line;
  line.reserve(1024);
  for (std::size_t i = 0; i < kKinds; ++i) {
    const Snapshot& s = snaps[i];
    if (s.n == 0) continue;
    line += label(kAllKinds[i]);
    line += "[n=";
    append_number(line, s.n);
    line += " p50=";
    append_number(line, s.p50);
    line += "us p95=";
    append_number(line, s.p95);
    line += "us max=";
    append_number(line, s.max);
    line += "us] ";
  }
  for (std::size_t i = 0; i < kCounters; ++i) {
    if (counts[i] == 0) continue;
    line += kCounterNames[i];
    line += '=';
    append_number(line, counts[i]);
    line += ' ';
  }
  return line;
}

std::optional<std::string> Emitter::poll(std::chrono::steady_clock::time_point now) {
  const std::int64_t now_rep = now.time_since_epoch().count();
  std::int64_t start_rep = start_.load(std::memory_order_relaxed);
  if (start_rep == kUnset) {
    // The first caller fixes the start; a loser adopts the winner's value.
    if (start_.compare_exchange_strong(start_rep, now_rep, std::memory_order_relaxed)) start_rep = now_rep;
  }
  const std::chrono::steady_clock::time_point start{std::chrono::steady_clock::duration(start_rep)};
  const std::uint64_t now_us = elapsed_us(start, now);
  std::uint64_t last = last_emit_us_.load(std::memory_order_relaxed);
  const std::uint64_t since = now_us > last ? now_us - last : 0;
  if (since < kEmitIntervalUs) return std::nullopt;
  // One emitter per interval: whoever moves the mark first.
  if (!last_emit_us_.compare_exchange_strong(last, now_us, std::memory_order_relaxed)) return std::nullopt;
  auto line = build_line();
  if (!line) return std::nullopt;
  TAVRIC_INFO("tavric_host::input_telemetry", "input hot path", {"line", *line});
  return line;
}

void Emitter::maybe_emit() { (void)poll(std::chrono::steady_clock::now()); }

}  // namespace tavric_host::input_telemetry
