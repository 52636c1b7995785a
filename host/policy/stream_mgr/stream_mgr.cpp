#include "host/policy/stream_mgr/stream_mgr.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <utility>

#include "host/platform/input_telemetry/histogram.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::stream_mgr {
namespace {

constexpr std::string_view kTarget = "tavric_host::stream_mgr";

// Each static is made on first use and never destroyed: capture and input
// threads may still reach the registry while the process exits.
std::mutex& streams_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::unordered_map<std::uint32_t, StreamDesc>& streams() {
  static auto* t = new std::unordered_map<std::uint32_t, StreamDesc>();
  return *t;
}
std::mutex& liveness_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::unordered_map<std::uint64_t, SessionLiveness>& liveness() {
  static auto* t = new std::unordered_map<std::uint64_t, SessionLiveness>();
  return *t;
}
std::mutex& source_version_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::atomic<std::uint32_t> NEXT_SID{1};
std::atomic<std::uint32_t> ENCODERS_RESERVED{0};
std::atomic<std::uint64_t> STOP_STATE{0};
std::atomic<std::uint64_t> RETARGET_TICKET{1};

RouteCheck route_check_locked(StreamId sid, std::uint32_t version) {
  const auto& table = streams();
  const auto it = table.find(sid.value());
  if (it == table.end()) {
    if (sid.is_primary() && version == 0) return {RouteCheck::Kind::PrimaryUnregistered, {}};
    return {RouteCheck::Kind::Stale, {}};
  }
  const StreamDesc& row = it->second;
  if (row.state.kind == StreamState::Kind::Active && row.confirm_gen == version)
    return {RouteCheck::Kind::Route, {row.source, row.sid, row.confirm_gen}};
  return {RouteCheck::Kind::Stale, {}};
}

// Drops a settled session's entry: released and nothing in flight.
void forget_if_settled_locked(std::uint64_t session) {
  auto& table = liveness();
  const auto it = table.find(session);
  if (it != table.end() && it->second.released && it->second.in_flight == 0) table.erase(it);
}

}  // namespace

std::string SourceSel::debug() const {
  return (kind == Kind::Display ? "Display(" : "Window(") + std::to_string(id) + ")";
}

std::string StreamError::debug() const {
  switch (kind) {
    case Kind::Busy: return "Busy";
    case Kind::BackendRefused: {
      std::string out = "BackendRefused(\"";
      for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\")";
    }
    case Kind::AlreadyOpen: return "AlreadyOpen(" + sid.debug() + ")";
    case Kind::Exhausted: return "Exhausted";
    case Kind::NoSuchStream: return "NoSuchStream(" + sid.debug() + ")";
    case Kind::NotOwned: return "NotOwned(" + sid.debug() + ")";
    case Kind::SecureDesktop: return "SecureDesktop";
    case Kind::StoppedByHost: return "StoppedByHost";
    case Kind::SessionGone: return "SessionGone(" + std::to_string(session) + ")";
  }
  return "?";
}

// Every wait for the source-commit lock is a latency sample of the input
// path (input dispatch holds this lock while it injects).
SourceVersionGuard::SourceVersionGuard() : SourceVersionGuard(input_telemetry::Kind::SourceCommitWait) {}

SourceVersionGuard::SourceVersionGuard(input_telemetry::Kind also) : lock_(source_version_mutex(), std::defer_lock) {
  const auto from = input_telemetry::TickClock::now();
  lock_.lock();
  acquired_at_ = input_telemetry::TickClock::now();
  const std::uint64_t us = input_telemetry::TickClock::elapsed_us(from, acquired_at_);
  input_telemetry::SOURCE_COMMIT_WAIT.record(us);
  if (also != input_telemetry::Kind::SourceCommitWait) input_telemetry::histogram(also).record(us);
}

std::optional<StreamId> take_stream_id() {
  std::uint32_t next = NEXT_SID.load();
  do {
    if (next == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  } while (!NEXT_SID.compare_exchange_weak(next, next + 1));
  return StreamId(next);
}

std::optional<StreamDesc> get(StreamId sid) {
  std::lock_guard lock(streams_mutex());
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return std::nullopt;
  return it->second;
}

std::vector<StreamDesc> snapshot() {
  std::vector<StreamDesc> rows;
  {
    std::lock_guard lock(streams_mutex());
    rows.reserve(streams().size());
    for (const auto& [_, row] : streams()) rows.push_back(row);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const StreamDesc& a, const StreamDesc& b) { return a.sid < b.sid; });
  return rows;
}

std::vector<StreamId> active_sids() {
  std::vector<StreamId> ids;
  for (const auto& row : snapshot()) {
    const auto k = row.state.kind;
    if (k == StreamState::Kind::Starting || k == StreamState::Kind::Active || k == StreamState::Kind::Paused)
      ids.push_back(row.sid);
  }
  return ids;
}

std::size_t extra_stream_count() {
  std::lock_guard lock(streams_mutex());
  return static_cast<std::size_t>(
      std::count_if(streams().begin(), streams().end(), [](const auto& kv) { return kv.first != 0; }));
}

std::size_t host_max_streams_from(std::optional<std::string_view> text) {
  constexpr std::size_t kDefault = 3;
  if (!text) return kDefault;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return kDefault;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, 32));
}

std::size_t host_max_streams() {
  const platform::env::Value v = platform::env::read("TAVRIC_MAX_STREAMS");
  return host_max_streams_from(v.text());
}

std::string primary_label(const SourceSel& source, const std::vector<CatalogEntry>& catalog) {
  for (const auto& entry : catalog) {
    if (entry.sel != source) continue;
    if (entry.sub.empty()) return entry.label;
    return entry.label + " \u2014 " + entry.sub;
  }
  return (source.kind == SourceSel::Kind::Display ? "Display " : "Window ") + std::to_string(source.id);
}

void register_primary(const SourceSel& source, const std::string& label) {
  SourceVersionGuard commit;
  std::lock_guard lock(streams_mutex());
  auto& table = streams();
  const auto it = table.find(0);
  if (it == table.end()) {
    table.emplace(
        0, StreamDesc{source, std::nullopt, std::nullopt, label, StreamState::active(), 0, StreamId::PRIMARY, 0});
    return;
  }
  StreamDesc& row = it->second;
  if (row.source != source) {
    const std::string committed = row.source.debug(), resolved = source.debug();
    TAVRIC_WARN(kTarget, "capture resolved a different source than the manager committed — adopting capture's",
                {"committed", committed}, {"resolved", resolved});
    row.source = source;
    row.confirm_gen += 1;
  }
  if (!label.empty()) row.label = label;
  row.state = StreamState::active();
}

std::optional<std::uint32_t> input_version_of(StreamId sid) {
  std::lock_guard lock(streams_mutex());
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return sid.is_primary() ? std::optional<std::uint32_t>(0) : std::nullopt;
  if (it->second.state.kind != StreamState::Kind::Active) return std::nullopt;
  return it->second.confirm_gen;
}

RouteCheck validate_input_version(const SourceVersionGuard& /*held*/, StreamId sid, std::uint32_t version) {
  std::lock_guard lock(streams_mutex());
  return route_check_locked(sid, version);
}

RouteCheck preview_input_route(StreamId sid, std::uint32_t version) {
  std::lock_guard lock(streams_mutex());
  return route_check_locked(sid, version);
}

bool mark_failed_inner(StreamId sid, const std::string& reason, std::optional<std::uint32_t> gen) {
  if (sid.is_primary()) return false;
  SourceVersionGuard commit;
  std::lock_guard lock(streams_mutex());
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return false;
  StreamDesc& row = it->second;
  const auto k = row.state.kind;
  if (k != StreamState::Kind::Starting && k != StreamState::Kind::Active && k != StreamState::Kind::Paused)
    return false;
  if (gen && row.confirm_gen != *gen) return false;
  row.state = StreamState::failed(reason);
  return true;
}

namespace {
// The guarded step of a transition, `STREAMS` taken here: the row moves from
// `from` to `to` only when it still has `gen`.
bool transition_locked(StreamId sid, std::uint32_t gen, StreamState::Kind from, StreamState to) {
  std::lock_guard lock(streams_mutex());
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return false;
  StreamDesc& row = it->second;
  if (row.state.kind != from || row.confirm_gen != gen) return false;
  row.state = std::move(to);
  return true;
}
}  // namespace

bool pause_if_gen(StreamId sid, std::uint32_t gen, std::uint8_t reason) {
  SourceVersionGuard commit;
  return transition_locked(sid, gen, StreamState::Kind::Active, StreamState::paused(reason));
}

bool resume_to_starting_if_gen(StreamId sid, std::uint32_t gen) {
  SourceVersionGuard commit;
  return transition_locked(sid, gen, StreamState::Kind::Paused, StreamState::starting());
}

bool resume_active_if_gen(StreamId sid, std::uint32_t gen) {
  // Into Active takes the registry lock alone, as a launch's commit does.
  return transition_locked(sid, gen, StreamState::Kind::Starting, StreamState::active());
}

SessionOpGuard SessionOpGuard::enter(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  liveness()[session].in_flight += 1;
  return SessionOpGuard(session);
}

SessionOpGuard::SessionOpGuard(SessionOpGuard&& other) noexcept
    : session_(std::exchange(other.session_, std::nullopt)) {}

SessionOpGuard::~SessionOpGuard() {
  if (!session_) return;
  std::lock_guard lock(liveness_mutex());
  const auto it = liveness().find(*session_);
  if (it != liveness().end() && it->second.in_flight > 0) it->second.in_flight -= 1;
  forget_if_settled_locked(*session_);
}

bool session_is_live(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  const auto it = liveness().find(session);
  return it == liveness().end() || it->second.live;
}

namespace testing {

void reset() {
  {
    std::lock_guard lock(streams_mutex());
    streams().clear();
  }
  {
    std::lock_guard lock(liveness_mutex());
    liveness().clear();
  }
  NEXT_SID.store(1);
  ENCODERS_RESERVED.store(0);
  STOP_STATE.store(0);
  RETARGET_TICKET.store(1);
}

void insert_row(StreamDesc row) {
  std::lock_guard lock(streams_mutex());
  streams()[row.sid.value()] = std::move(row);
}

void mark_departed(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  liveness()[session].live = false;
}

void mark_released(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  auto& entry = liveness()[session];
  entry.live = false;
  entry.released = true;
  forget_if_settled_locked(session);
}

}  // namespace testing
}  // namespace tavric_host::stream_mgr
