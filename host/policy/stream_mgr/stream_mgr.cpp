/*
 * Holds the process-wide table of streams and carries out their opening, retargeting, closing and
 * sweeping. Spawning, switching and tearing down chains can take long and run without the table
 * lock, so an operation marks or claims its row first, does the slow step, and looks at the row
 * again before it finishes. The row's `confirm_gen` numbers its source, and input carrying another
 * number is not routed. Where locks nest, the source-version lock is taken first, then the stream
 * lock, then the liveness lock. A ticket read from the stop state lets an opening or retarget
 * notice a host stop that came after it was requested.
 */
#include "host/policy/stream_mgr/stream_mgr.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <expected>
#include <limits>
#include <unordered_map>
#include <utility>

#include "host/media/workspace_gen/workspace_gen.h"
#include "host/platform/input_telemetry/histogram.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::stream_mgr {
namespace {

constexpr std::string_view kTarget = "tavric_host::stream_mgr";

// The stream registry of the process (STREAMS, SESSION_LIVENESS, the
// source-commit lock SOURCE_VERSION and the counters NEXT_SID,
// ENCODERS_RESERVED, STOP_STATE and RETARGET_TICKET), each table beside its
// lock. Made on first use and never destroyed: capture and input threads may
// still reach it while the process exits.
struct Registry {
  std::mutex streams_mutex;
  std::unordered_map<std::uint32_t, StreamDesc> streams;
  std::mutex liveness_mutex;
  std::unordered_map<std::uint64_t, SessionLiveness> liveness;
  // Closes, pauses and retarget commits take this before `streams_mutex`, so none of them can land
  // between a holder's version check and its use of the route.
  std::mutex source_version_mutex;
  // Starts at 1 because id 0 is the primary's.
  std::atomic<std::uint32_t> next_sid{1};
  // One unit per extra stream, taken when its row is admitted and given back when the row is
  // erased. Failed and Stopping rows still hold theirs.
  std::atomic<std::uint32_t> encoders_reserved{0};
  // Even at rest and odd while a host stop is sweeping. One complete stop adds 2, so a ticket
  // taken before it never equals the value after it.
  std::atomic<std::uint64_t> stop_state{0};
  // Numbers single claims, so a commit can tell its own claim from a later one on the same row. It
  // has nothing to do with the stop tickets.
  std::atomic<std::uint64_t> retarget_ticket{1};
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::mutex& streams_mutex() { return registry().streams_mutex; }
std::unordered_map<std::uint32_t, StreamDesc>& streams() { return registry().streams; }
std::mutex& liveness_mutex() { return registry().liveness_mutex; }
std::unordered_map<std::uint64_t, SessionLiveness>& liveness() { return registry().liveness; }
std::mutex& source_version_mutex() { return registry().source_version_mutex; }

// The caller holds the stream lock. A primary without a row is answered specially for version 0,
// the version `input_version_of` hands out in that case. Other missing rows are Stale.
RouteCheck route_check_locked(StreamId sid, std::uint32_t version) {
  const auto& table = streams();
  const auto it = table.find(sid.value());
  if (it == table.end()) {
    if (sid.is_primary() && version == 0) return {RouteCheck::Kind::PrimaryUnregistered, {}};
    return {RouteCheck::Kind::Stale, {}};
  }
  const StreamDesc& row = it->second;
  // Both conditions matter: after a retarget the row is Starting at a new generation, and once it
  // is Active again, input that still carries the old number must stay out.
  if (row.state.kind == StreamState::Kind::Active && row.confirm_gen == version)
    return {RouteCheck::Kind::Route, {row.source, row.sid, row.confirm_gen}};
  return {RouteCheck::Kind::Stale, {}};
}

// Drops a settled session's entry: released and nothing in flight.
void forget_if_settled_locked(std::uint64_t session) {
  auto& table = liveness();
  const auto it = table.find(session);
  // An entry that has only departed is kept. Erasing it would make `session_is_live` answer true
  // again, since it takes an unknown session for a live one.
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
      // Escapes quotes and backslashes so the text stays readable as one quoted string; `a"b`
      // comes out as `a\"b`.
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

// The lock is deferred so that the clock can be read right before and right after `lock()`. The
// second reading is also kept as the moment of acquisition.
SourceVersionGuard::SourceVersionGuard(input_telemetry::Kind also) : lock_(source_version_mutex(), std::defer_lock) {
  const auto from = input_telemetry::TickClock::now();
  lock_.lock();
  acquired_at_ = input_telemetry::TickClock::now();
  const std::uint64_t us = input_telemetry::TickClock::elapsed_us(from, acquired_at_);
  input_telemetry::SOURCE_COMMIT_WAIT.record(us);
  // The default constructor passes SourceCommitWait, which the line above has recorded, so only a
  // different kind gets a second record.
  if (also != input_telemetry::Kind::SourceCommitWait) input_telemetry::histogram(also).record(us);
}

// Hands out ids through a compare-exchange loop rather than a plain increment, so the counter
// stops at the maximum instead of wrapping round to the primary's 0. The last id given is
// 4294967294; after that the result is empty, which openings report as Exhausted.
std::optional<StreamId> take_stream_id() {
  std::uint32_t next = registry().next_sid.load();
  do {
    if (next == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  } while (!registry().next_sid.compare_exchange_weak(next, next + 1));
  return StreamId(next);
}

std::optional<StreamDesc> get(StreamId sid) {
  std::lock_guard lock(streams_mutex());
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return std::nullopt;
  return it->second;
}

// Copies the rows under the lock and sorts them after releasing it. The table has no order of its
// own, so the sort by id makes listings and sweeps repeatable. A row may have changed by the time
// the caller reads its copy, so acting on one needs a new check.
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

// Leaves out Failed and Stopping rows, which still occupy a slot but no longer produce.
std::vector<StreamId> active_sids() {
  std::vector<StreamId> ids;
  for (const auto& row : snapshot()) {
    const auto k = row.state.kind;
    if (k == StreamState::Kind::Starting || k == StreamState::Kind::Active || k == StreamState::Kind::Paused)
      ids.push_back(row.sid);
  }
  return ids;
}

// Counts extra rows in whatever state, because a Failed or Stopping one still holds its encoder
// reservation.
std::size_t extra_stream_count() {
  std::lock_guard lock(streams_mutex());
  return static_cast<std::size_t>(
      std::count_if(streams().begin(), streams().end(), [](const auto& kv) { return kv.first != 0; }));
}

// Accepts decimal digits with an optional plus sign and clamps to 1 through 32: "+5" gives 5, "0"
// gives 1 and "100" gives 32. Missing, empty, signed negative or mixed text such as "3x" falls
// back to 3.
std::size_t host_max_streams_from(std::optional<std::string_view> text) {
  constexpr std::size_t kDefault = 3;
  if (!text) return kDefault;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefault;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits that do not fit 64 bits land here as a range error and give the default, not the upper
  // clamp of 32.
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return kDefault;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 1, 32));
}

std::size_t host_max_streams() {
  const platform::env::Value v = platform::env::read("TAVRIC_MAX_STREAMS");
  return host_max_streams_from(v.text());
}

// The first catalog entry for the source wins. A source the catalog does not list gets a plain
// name such as "Display 1".
std::string primary_label(const SourceSel& source, const std::vector<CatalogEntry>& catalog) {
  for (const auto& entry : catalog) {
    if (entry.sel != source) continue;
    if (entry.sub.empty()) return entry.label;
    return entry.label + " \u2014 " + entry.sub;
  }
  return (source.kind == SourceSel::Kind::Display ? "Display " : "Window ") + std::to_string(source.id);
}

// Called with the source that capture resolved. It creates the row as Active at generation 0, or
// brings an existing row to Active whatever state it was in. That is how a primary left Starting
// by a retarget becomes routable again, at the generation the retarget gave it.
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
    // Makes input that was aimed at the previous source Stale. When capture confirms the committed
    // source, the number must not move, or valid input would be dropped.
    row.confirm_gen += 1;
  }
  // An empty label keeps the one the row already has.
  if (!label.empty()) row.label = label;
  row.state = StreamState::active();
}

// Gives the version that input for this stream must carry. A primary without a row answers 0,
// while a row that is present but not Active answers nothing, the primary included.
std::optional<std::uint32_t> input_version_of(StreamId sid) {
  std::lock_guard lock(streams_mutex());
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return sid.is_primary() ? std::optional<std::uint32_t>(0) : std::nullopt;
  if (it->second.state.kind != StreamState::Kind::Active) return std::nullopt;
  return it->second.confirm_gen;
}

// The guard parameter is unused except as proof that the caller holds the source-version lock.
// While it is held, a close or a retarget commit has to wait, so the route returned can be used
// for the injection that follows.
RouteCheck validate_input_version(const SourceVersionGuard& /*held*/, StreamId sid, std::uint32_t version) {
  std::lock_guard lock(streams_mutex());
  return route_check_locked(sid, version);
}

// The same check without the source-version lock. A close or retarget may land right after it, so
// the answer is a hint and not a basis for injecting.
RouteCheck preview_input_route(StreamId sid, std::uint32_t version) {
  std::lock_guard lock(streams_mutex());
  return route_check_locked(sid, version);
}

// Changes the row only; the manager's method of the same name also retires the input route.
// Without `gen` the current generation is accepted, and a row that is already Failed or Stopping
// is left alone.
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
  // A report that arrives late changes nothing: a pause meant for generation 1 fails once a
  // retarget has raised the row to 2, even if the row is Active again.
  if (row.state.kind != from || row.confirm_gen != gen) return false;
  row.state = std::move(to);
  return true;
}
}  // namespace

// Leaving Active ends input routing, so this waits for the source-version lock and cannot cut into
// an injection in progress.
bool pause_if_gen(StreamId sid, std::uint32_t gen, std::uint8_t reason) {
  SourceVersionGuard commit;
  return transition_locked(sid, gen, StreamState::Kind::Active, StreamState::paused(reason));
}

bool resume_to_starting_if_gen(StreamId sid, std::uint32_t gen) {
  SourceVersionGuard commit;
  return transition_locked(sid, gen, StreamState::Kind::Paused, StreamState::starting());
}

// Works for the primary too, unlike `mark_active_if_confirm_gen`, which makes the same transition
// for extra streams only.
bool resume_active_if_gen(StreamId sid, std::uint32_t gen) {
  // Into Active takes the registry lock alone, as a launch's commit does.
  return transition_locked(sid, gen, StreamState::Kind::Starting, StreamState::active());
}

SessionOpGuard SessionOpGuard::enter(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  // Creates the entry for a session not seen before. The count keeps that entry in the table while
  // the operation runs, so a departure during a slow backend call is still on record when the
  // commit asks for it.
  liveness()[session].in_flight += 1;
  return SessionOpGuard(session);
}

// Empties the moved-from guard, so its destructor returns early and the count drops once, not
// twice.
SessionOpGuard::SessionOpGuard(SessionOpGuard&& other) noexcept
    : session_(std::exchange(other.session_, std::nullopt)) {}

SessionOpGuard::~SessionOpGuard() {
  if (!session_) return;
  std::lock_guard lock(liveness_mutex());
  const auto it = liveness().find(*session_);
  // Lowered before the settled check, which erases the entry only at zero. For a session released
  // during the operation, this is the point where its entry goes.
  if (it != liveness().end() && it->second.in_flight > 0) it->second.in_flight -= 1;
  forget_if_settled_locked(*session_);
}

// A session with no entry counts as live, so sessions need no registration before their first
// operation.
bool session_is_live(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  const auto it = liveness().find(session);
  return it == liveness().end() || it->second.live;
}

void session_departed(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  liveness()[session].live = false;
  forget_if_settled_locked(session);
}

// Also clears `live`, so a release without an earlier departure has the same effect on operations
// still running. With operations in flight the entry stays until the last guard goes.
void session_released(std::uint64_t session) {
  std::lock_guard lock(liveness_mutex());
  auto& entry = liveness()[session];
  entry.live = false;
  entry.released = true;
  forget_if_settled_locked(session);
}

// Only a Starting row at exactly this generation is activated. After two swaps, generation 2
// succeeds and a late confirmation for generation 1 returns false.
bool mark_active_if_confirm_gen(StreamId sid, std::uint32_t gen) {
  if (sid.is_primary()) return false;
  return transition_locked(sid, gen, StreamState::Kind::Starting, StreamState::active());
}

bool mark_failed_if_confirm_gen(StreamId sid, std::uint32_t gen, const std::string& reason) {
  if (sid.is_primary()) return false;
  return transition_locked(sid, gen, StreamState::Kind::Starting, StreamState::failed(reason));
}

std::vector<std::string> extra_stream_labels() {
  std::vector<std::string> labels;
  for (const auto& row : snapshot())
    if (!row.sid.is_primary()) labels.push_back(row.label);
  return labels;
}

// Callers read this before they start and pass it on as their ticket. An odd value is refused
// outright, and an even one is valid only until the next host stop.
std::uint64_t stop_state() { return registry().stop_state.load(); }
std::uint32_t encoders_reserved() { return registry().encoders_reserved.load(); }

namespace {

// Gives back one encoder reservation, never below zero.
void release_reservation() {
  auto& reserved = registry().encoders_reserved;
  std::uint32_t now = reserved.load();
  // A failed exchange reloads `now`, so the zero test is repeated with the fresh value. A bare
  // subtraction at 0 would wrap to 4294967295 and make every later opening Exhausted.
  while (now > 0 && !reserved.compare_exchange_weak(now, now - 1)) {
  }
}

// The close's first phase under both locks: the row goes Stopping; its
// `confirm_gen`, or why it cannot be closed.
std::expected<std::uint32_t, StreamError> begin_close_locked(StreamId sid, const std::optional<StreamOwner>& owner,
                                                             bool check, std::uint32_t gen) {
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return std::unexpected(StreamError{StreamError::Kind::NoSuchStream, {}, sid, 0});
  StreamDesc& row = it->second;
  // A claimed row may be in the middle of a backend switch, so the close backs off. The retarget
  // finds out at its commit whether a host stop has revoked it.
  if (row.pending) return std::unexpected(StreamError{StreamError::Kind::Busy, {}, {}, 0});
  // The whole owner is compared, session and epoch, so a close prepared for {7, 1} cannot hit the
  // stream after a swap made it {8, 2}. Without `check` the generation is ignored.
  if ((owner && row.owner != owner) || (check && gen != row.confirm_gen))
    return std::unexpected(StreamError{StreamError::Kind::NotOwned, {}, sid, 0});
  // Taken from any state, Stopping included, so a close whose chain did not stop in time can be
  // tried again.
  row.state = StreamState::stopping();
  return row.confirm_gen;
}

// Marks the row Failed when it is live (and at `gen`); its `confirm_gen` then.
std::optional<std::uint32_t> fail_row_locked(StreamId sid, const std::string& reason,
                                             std::optional<std::uint32_t> gen) {
  // Needs the stream lock held. The returned generation tells the caller which route to retire,
  // since the row may move on once the lock is released.
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return std::nullopt;
  StreamDesc& row = it->second;
  const auto k = row.state.kind;
  if (k != StreamState::Kind::Starting && k != StreamState::Kind::Active && k != StreamState::Kind::Paused)
    return std::nullopt;
  if (gen && row.confirm_gen != *gen) return std::nullopt;
  row.state = StreamState::failed(reason);
  return row.confirm_gen;
}

// Cleared from the authority value before it is passed to a route retirement.
constexpr std::uint64_t kAuthorityTopBit = std::uint64_t{1} << 63;

}  // namespace

void SourceCatalog::install(std::shared_ptr<CatalogProvider> provider) {
  std::lock_guard lock(mu_);
  provider_ = std::move(provider);
}

// Returns a shared pointer so the provider can be called after the lock is released. It stays
// alive for that call even if another one is installed meanwhile.
std::shared_ptr<CatalogProvider> SourceCatalog::provider() const {
  std::lock_guard lock(mu_);
  return provider_;
}

std::vector<CatalogEntry> SourceCatalog::current_catalog() const {
  const auto installed = provider();
  return installed ? installed->catalog() : std::vector<CatalogEntry>{};
}

// No provider, or a provider without a snapshot, gives an empty snapshot rather than an error.
CatalogSnapshot SourceCatalog::current_snapshot() const {
  const auto installed = provider();
  if (!installed) return {};
  return installed->snapshot().value_or(CatalogSnapshot{});
}

// Without a workspace generation the manager makes its own, so the publishing calls need no null
// test.
StreamManager::StreamManager(std::shared_ptr<StreamChains> chains, std::shared_ptr<RouteRetirement> routes,
                             std::shared_ptr<CaptureBackend> backend, std::shared_ptr<TxObserver> observer,
                             std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace)
    : chains_(std::move(chains)),
      routes_(std::move(routes)),
      backend_(std::move(backend)),
      observer_(std::move(observer)),
      workspace_(workspace ? std::move(workspace) : std::make_shared<workspace_gen::WorkspaceGeneration>()) {}

namespace {

// The largest id accepted is 4294967295; 4294967296 is refused before a row is touched.
constexpr std::uint64_t kMaxSourceId = std::numeric_limits<std::uint32_t>::max();

StreamError refused(std::string text) { return {StreamError::Kind::BackendRefused, std::move(text), {}, 0}; }
StreamError plain(StreamError::Kind kind, StreamId sid = {}, std::uint64_t session = 0) {
  return {kind, {}, sid, session};
}

std::string wide_id_text(std::uint64_t id) {
  return "source id " + std::to_string(id) + " exceeds this platform's 32-bit id space";
}

// What a launch finds when it looks at its row again.
enum class LaunchSeat : std::uint8_t { Own, Taken, Gone };

// Needs the stream lock held. Launching works on a row without a lock for long stretches, and this
// tells it whether the row is still the one it was given.
LaunchSeat seat_locked(StreamId sid, const std::optional<StreamOwner>& owner) {
  const auto it = streams().find(sid.value());
  if (it == streams().end()) return LaunchSeat::Gone;
  const StreamDesc& row = it->second;
  // A row a close has begun on is on its way out: its close may have torn
  // down before this launch's chain registered, so the launch must neither
  // start a chain for it nor mark it Active, and stops its own chain.
  if (row.state.kind == StreamState::Kind::Stopping) return LaunchSeat::Gone;
  // Retarget commits raise the generation, so 0 together with the same owner means that no swap
  // has landed since the row was admitted.
  return row.owner == owner && row.confirm_gen == 0 ? LaunchSeat::Own : LaunchSeat::Taken;
}

// The checks and the insertion of an opening, under `STREAMS`.
std::expected<StreamId, StreamError> admit_locked(const SourceSel& source, std::string& label,
                                                  const std::optional<StreamOwner>& owner, std::uint64_t ticket,
                                                  bool secure) {
  // Checked under the stream lock together with the insertion, and before the ticket, so a
  // departed session is told SessionGone even during a host stop.
  if (owner && !session_is_live(owner->session))
    return std::unexpected(plain(StreamError::Kind::SessionGone, {}, owner->session));
  if ((ticket & 1) != 0 || ticket != registry().stop_state.load())
    return std::unexpected(plain(StreamError::Kind::StoppedByHost));
  if (secure) return std::unexpected(plain(StreamError::Kind::SecureDesktop));
  std::size_t extra = 0;
  for (const auto& [id, row] : streams()) {
    if (id != 0) ++extra;
    // A Failed row gives up its source, so the same window can be opened again, but it was counted
    // above and still uses a slot.
    if (row.state.kind == StreamState::Kind::Failed) continue;
    // The pending target counts as taken as well. Otherwise an opening could grab the source that
    // a retarget is just switching to.
    if (row.source == source || (row.pending && row.pending->target == source))
      return std::unexpected(plain(StreamError::Kind::AlreadyOpen, row.sid));
  }
  const std::size_t max = host_max_streams();
  // The limit includes the primary, hence the + 1. With a limit of 3 and one extra stream, 2 is
  // below 3 and the opening passes; with two extras it is Exhausted. Reservations are held to the
  // same limit as rows.
  if (extra + 1 >= max || registry().encoders_reserved.load() + 1 >= max)
    return std::unexpected(plain(StreamError::Kind::Exhausted));
  // Taken only after the other checks have passed, so refused openings use up no ids.
  const auto sid = take_stream_id();
  if (!sid) return std::unexpected(plain(StreamError::Kind::Exhausted));
  // Reserved under the same lock that inserts the row. Whoever erases the row gives the unit back,
  // so the two must not come apart.
  registry().encoders_reserved.fetch_add(1);
  streams().emplace(sid->value(),
                    StreamDesc{source, owner, std::nullopt, std::move(label), StreamState::starting(), 0, *sid, 0});
  return *sid;
}

}  // namespace

// Admits the row under the lock and then starts its chain without it. The result is an Active
// stream or an error.
std::expected<StreamId, StreamError> StreamManager::open_stream_ticketed(const SourceSel& source, std::string label,
                                                                         std::uint32_t bitrate,
                                                                         std::optional<StreamOwner> owner,
                                                                         std::uint64_t ticket, bool secure_desktop) {
  if (source.id > kMaxSourceId) return std::unexpected(refused(wide_id_text(source.id)));
  std::optional<SessionOpGuard> guard;
  // Lives until the launch returns, so the session's entry outlasts the readiness wait and a
  // departure in that time can still be told from a missing row.
  if (owner) guard.emplace(SessionOpGuard::enter(owner->session));
  std::expected<StreamId, StreamError> sid;
  {
    std::lock_guard lock(streams_mutex());
    sid = admit_locked(source, label, owner, ticket, secure_desktop);
  }
  if (!sid) return sid;
  // The row is already in the table here, so whoever reacts to the new generation can find it.
  workspace_->publish();
  return launch(*sid, source, bitrate, owner);
}

std::expected<StreamId, StreamError> StreamManager::launch(StreamId sid, const SourceSel& source, std::uint32_t bitrate,
                                                           const std::optional<StreamOwner>& owner) {
  LaunchSeat seat;
  {
    std::lock_guard lock(streams_mutex());
    // The lock was released after admission, so a close or a swap may have come first. Looking
    // here avoids starting a chain for a row that is on its way out.
    seat = seat_locked(sid, owner);
  }
  if (seat == LaunchSeat::Taken) {
    TAVRIC_INFO(kTarget, "a later transaction took this launching row — leaving it and its chain alone",
                {"sid", sid.display()});
    return std::unexpected(plain(StreamError::Kind::NotOwned, sid));
  }
  if (seat == LaunchSeat::Gone)
    return std::unexpected(
        stop_orphan(sid, owner, "the launching row was swept before the chain registered — stopping the orphan"));
  // Nothing came up, so only the row has to be retired. The caller gets the chain's own error,
  // whoever holds the row by then.
  if (auto error = chains_->spawn(sid, source, bitrate)) {
    (void)retire_failed_launch(sid, owner, "capture chain failed to start: " + error->debug());
    return std::unexpected(std::move(*error));
  }
  const LaunchReadiness ready = chains_->await_ready(sid, READY_BOUND);
  // This chain has been spawned, so it is torn down first; the row and its encoder reservation
  // follow.
  if (!ready.ready) {
    TAVRIC_WARN(kTarget, "chain never became ready — retiring the stream", {"sid", sid.display()},
                {"other", ready.debug});
    (void)chains_->teardown(sid);
    return std::unexpected(retire_failed_launch(sid, owner, "chain did not become ready: " + ready.debug));
  }
  {
    std::lock_guard lock(streams_mutex());
    // Checked again because the wait may have been long. The test and the change to Active share
    // one locked section, so no close can slip in between and be overwritten.
    seat = seat_locked(sid, owner);
    if (seat == LaunchSeat::Own) {
      streams().find(sid.value())->second.state = StreamState::active();
      return sid;
    }
  }
  // The stream now belongs to a later transaction that uses this chain, so it must not be torn
  // down here.
  if (seat == LaunchSeat::Taken) {
    TAVRIC_INFO(kTarget, "launch readiness arrived after a later transaction took the row — leaving both alone",
                {"sid", sid.display()});
    return std::unexpected(plain(StreamError::Kind::NotOwned, sid));
  }
  return std::unexpected(
      stop_orphan(sid, owner, "the launching row was swept during the readiness wait — stopping the orphan"));
}

// Stops the chain of a launch whose row is gone or Stopping. It leaves the row and the reservation
// alone, because the close that took the row gives them back. The error tells a departed owner
// from a stream that was closed for another reason.
StreamError StreamManager::stop_orphan(StreamId sid, const std::optional<StreamOwner>& owner, const char* why) {
  StreamError error = owner && !session_is_live(owner->session)
                          ? plain(StreamError::Kind::SessionGone, {}, owner->session)
                          : plain(StreamError::Kind::NoSuchStream, sid);
  TAVRIC_WARN(kTarget, why, {"sid", sid.display()}, {"e", error.debug()});
  (void)chains_->teardown(sid);
  workspace_->publish();
  return error;
}

StreamError StreamManager::retire_failed_launch(StreamId sid, const std::optional<StreamOwner>& owner,
                                                const std::string& reason) {
  bool taken = false;
  {
    std::lock_guard lock(streams_mutex());
    const auto it = streams().find(sid.value());
    if (it != streams().end()) {
      // Same test as the seat check. If a swap has changed owner or generation, erasing would
      // delete the new owner's stream, so the row stays as Failed with its reservation and the
      // launch reports NotOwned.
      if (it->second.owner != owner || it->second.confirm_gen != 0) {
        it->second.state = StreamState::failed(reason);
        taken = true;
      } else {
        // Row and reservation go together in one locked section, so an opening that follows sees
        // both freed.
        streams().erase(it);
        release_reservation();
      }
    }
  }
  workspace_->publish();
  if (!taken) return refused(reason);
  TAVRIC_INFO(kTarget, "a later transaction owns this row — marked Failed rather than deleted", {"sid", sid.display()});
  return plain(StreamError::Kind::NotOwned, sid);
}

// Works in three steps: mark the row Stopping, retire its input route, then stop the chain and
// erase the row. An empty result means success. With `check` set the close applies only at
// generation `gen`, and a given `owner` must match exactly.
std::optional<StreamError> StreamManager::close_stream_inner(StreamId sid, std::optional<StreamOwner> owner, bool check,
                                                             std::uint32_t gen) {
  if (sid.is_primary()) return StreamError{StreamError::Kind::NoSuchStream, {}, sid, 0};
  std::uint32_t confirm_gen = 0;
  {
    // Waits for a running injection to finish. Once the row is Stopping, later input for it comes
    // back Stale.
    SourceVersionGuard commit;
    std::lock_guard lock(streams_mutex());
    auto begun = begin_close_locked(sid, owner, check, gen);
    if (!begun) return begun.error();
    confirm_gen = *begun;
  }
  // Done with no lock held and before the chain stops, using the generation the row had when it
  // was marked.
  retire_route_for(sid, confirm_gen, routes_->authority_state() & ~kAuthorityTopBit, "stream closed");
  if (publish_join_and_remove(sid)) return std::nullopt;
  // The row remains, Stopping, with its source and encoder still taken, because the chain may
  // still be using both. A later close can finish the job.
  return StreamError{
      StreamError::Kind::BackendRefused,
      "chain " + sid.display() + " did not stop within the teardown bound \u2014 its source stays claimed",
      {},
      0};
}

bool StreamManager::publish_join_and_remove(StreamId sid) {
  // Published once for the changed state of the row, before the possibly long teardown, and again
  // below when the row has gone.
  workspace_->publish();
  // Returning here skips the erase, which is what keeps the source and the reservation of a stuck
  // chain from being given to another stream.
  if (!chains_->teardown(sid)) return false;
  {
    std::lock_guard lock(streams_mutex());
    // Two closes may both get this far. Only the one that really erased the row returns the
    // reservation, and the primary never held one.
    if (streams().erase(sid.value()) > 0 && !sid.is_primary()) release_reservation();
  }
  workspace_->publish();
  return true;
}

// The callers have released the registry locks by now. Retirement is issued first and then
// submitted in any case; the result of the first step only decides whether a debug line is
// written.
void StreamManager::retire_route_for(StreamId sid, std::uint32_t gen, std::uint64_t authority, const std::string& why) {
  const std::string id = sid.display(), version = std::to_string(gen);
  const std::uint8_t issued = routes_->issue_route_retirement(sid, gen, authority);
  if (issued > 1) {
    TAVRIC_DEBUG(kTarget,
                 "input: route retirement not ordered at the transition; the coordinator's attempt is now the only one",
                 {"sid", id}, {"confirm_gen", version}, {"why", why}, {"issued", std::to_string(issued)});
  }
  switch (routes_->submit_retirement(sid, gen, authority, why)) {
    case 0:
      TAVRIC_DEBUG(kTarget, "input: route retirement submitted", {"sid", id}, {"confirm_gen", version}, {"why", why});
      break;
    case 1:
      TAVRIC_TRACE(kTarget, "input: no injector on this host; nothing to retire", {"sid", id}, {"confirm_gen", version},
                   {"why", why});
      break;
    default:
      // Old input could still be on its way to the retired target, so the whole authority is
      // quarantined rather than leaving one route open.
      TAVRIC_ERROR(kTarget, "input: route retirement could not be admitted — failing the input authority closed",
                   {"sid", id}, {"confirm_gen", version}, {"why", why});
      routes_->quarantine(authority,
                          "sid " + id + " gen " + version + " (" + why + "): retirement could not be admitted");
  }
}

// Collects the session's streams under the lock and closes them after releasing it, since closing
// takes the same non-recursive mutex. The result lists only those that were really closed.
std::vector<StreamId> StreamManager::remove_owned_by(std::uint64_t session) {
  std::vector<std::pair<StreamId, StreamOwner>> owned;
  {
    std::lock_guard lock(streams_mutex());
    for (const auto& [id, row] : streams())
      if (id != 0 && row.owner && row.owner->session == session) owned.emplace_back(row.sid, *row.owner);
  }
  std::vector<StreamId> closed;
  const std::string who = std::to_string(session);
  for (const auto& [sid, owner] : owned) {
    // Passes the owner as it was collected. If another session swapped the stream in between, say
    // from {7, 1} to {8, 2}, the close answers NotOwned and that stream lives on.
    const auto error = close_stream_inner(sid, owner, false, 0);
    if (!error) {
      closed.push_back(sid);
    } else if (error->kind == StreamError::Kind::NotOwned) {
      TAVRIC_INFO(kTarget, "stream changed owner during teardown — leaving it alone", {"sid", sid.display()},
                  {"session", who});
    } else {
      TAVRIC_ERROR(kTarget, "could not close a departing session's stream", {"sid", sid.display()}, {"session", who},
                   {"e", error->debug()});
    }
  }
  return closed;
}

// Marks the row Failed and retires its route, but does not remove it. The row keeps its slot until
// something closes it.
bool StreamManager::mark_failed_inner(StreamId sid, const std::string& reason, std::optional<std::uint32_t> gen) {
  if (sid.is_primary()) return false;
  std::optional<std::uint32_t> marked;
  std::uint64_t authority = 0;
  {
    SourceVersionGuard commit;
    std::lock_guard lock(streams_mutex());
    marked = fail_row_locked(sid, reason, gen);
    // Read while both locks are held, so the authority belongs to the moment of the transition.
    // The retirement itself waits until they are released.
    if (marked) authority = routes_->authority_state();
  }
  if (!marked) return false;
  retire_route_for(sid, *marked, authority & ~kAuthorityTopBit, "producer died");
  return true;
}

// Works from a snapshot and carries on after an error. A row claimed by a retarget answers Busy
// and is not counted; that retarget sees the moved stop state at its commit and removes the stream
// itself.
std::size_t StreamManager::sweep_extra_streams_best_effort() {
  std::size_t stopped = 0;
  for (const auto& row : snapshot()) {
    if (row.sid.is_primary()) continue;
    if (const auto error = close_stream_inner(row.sid, std::nullopt, false, 0)) {
      TAVRIC_WARN(kTarget, "host stop could not close an extra stream", {"sid", row.sid.display()},
                  {"e", error->debug()});
    } else {
      ++stopped;
    }
  }
  if (stopped > 0) workspace_->publish();
  return stopped;
}

StopOutcome StreamManager::stop_extra_streams_authoritative() {
  // Two stops must not overlap. Starting from 0, the second would make the epoch 2, which is even,
  // while both were still sweeping, and openings would be let in.
  std::lock_guard serial(stop_serial_);
  auto& epoch = registry().stop_state;
  // Raised before the sweep. An opening with an older ticket is refused from here on, and one
  // admitted just earlier is already in the table for the sweep to find.
  epoch.fetch_add(1);
  // The epoch goes even again however the sweep ends.
  struct EvenAgain {
    std::atomic<std::uint64_t>& e;
    ~EvenAgain() { e.fetch_add(1); }
  };
  StopOutcome outcome;
  {
    // The block ends the odd phase before the leftovers are listed. Openings that read the new
    // even value are allowed from that point.
    const EvenAgain even{epoch};
    outcome.stopped = sweep_extra_streams_best_effort();
  }
  // Taken from the table after the sweep, so it also names streams whose close failed or met a
  // claim, not just those seen at the start.
  outcome.remaining = extra_stream_labels();
  outcome.complete = outcome.remaining.empty();
  if (!outcome.complete) {
    std::string list = "[";
    for (std::size_t i = 0; i < outcome.remaining.size(); ++i)
      list += (i ? ", \"" : "\"") + outcome.remaining[i] + "\"";
    list += "]";
    TAVRIC_WARN(kTarget, "host Stop could not close every extra stream", {"remaining", list},
                {"stopped", std::to_string(outcome.stopped)});
  }
  return outcome;
}

namespace {

// A retarget's claim on its row, taken under `STREAMS`.
struct RetargetSeat {
  std::uint64_t ticket = 0;
  // The source to put back when the backend refuses. For an inserted placeholder it equals the
  // target and is not used, since that row is erased.
  SourceSel fallback;
  bool inserted = false;  // this retarget made the primary's placeholder row
};

std::expected<RetargetSeat, StreamError> claim_locked(StreamId sid, const SourceSel& target) {
  auto& table = streams();
  for (const auto& [id, row] : table) {
    // The row's own source is skipped, so a stream may be retargeted to what it already shows. A
    // Failed row does not block its former source.
    if (id == sid.value() || row.state.kind == StreamState::Kind::Failed) continue;
    if (row.source == target || (row.pending && row.pending->target == target))
      return std::unexpected(plain(StreamError::Kind::AlreadyOpen, row.sid));
  }
  const auto it = table.find(sid.value());
  // A row takes one claim at a time, and a Stopping row takes none, or its close would tear down a
  // chain that is being switched.
  if (it != table.end() && (it->second.pending || it->second.state.kind == StreamState::Kind::Stopping))
    return std::unexpected(plain(StreamError::Kind::Busy));
  RetargetSeat seat{registry().retarget_ticket.fetch_add(1), target, false};
  if (it != table.end()) {
    seat.fallback = it->second.source;
    // Only the claim is recorded. Source, state and generation stay, so input for the old source
    // keeps routing while the backend works.
    it->second.pending = RetargetClaim{seat.ticket, target};
  } else if (!sid.is_primary()) {
    return std::unexpected(plain(StreamError::Kind::NoSuchStream, sid));
  } else {
    // A primary that has not been registered gets a row here, so that the claim is visible to
    // others and the commit has something to act on.
    table.emplace(0, StreamDesc{target, std::nullopt, RetargetClaim{seat.ticket, target}, "", StreamState::starting(),
                                0, StreamId::PRIMARY, 0});
    seat.inserted = true;
  }
  return seat;
}

// What a retarget's commit did to its row.
struct RetargetCommit {
  bool committed = false;                   // the switch landed: new source, Starting
  bool revoked = false;                     // a host stop (or the secure desktop) came first: Stopping
  bool session_gone = false;                // committed, but the claiming session had left
  std::optional<std::uint32_t> retire_gen;  // the route to retire, at its old generation
  std::uint32_t new_gen = 0;
};

// The commit's section, under `SOURCE_VERSION` and `STREAMS`.
RetargetCommit commit_locked(StreamId sid, const SourceSel& target, const std::optional<std::string>& label, bool claim,
                             std::uint64_t session, bool current, const RetargetSeat& seat,
                             const std::expected<std::uint64_t, std::string>& switched) {
  RetargetCommit out;
  auto& table = streams();
  const auto it = table.find(sid.value());
  // The row may have been erased, or erased and claimed anew, during the switch. Without the
  // ticket a late commit could end somebody else's claim. The empty result lets the caller report
  // the failure.
  if (it == table.end() || !it->second.pending || it->second.pending->ticket != seat.ticket) return out;
  StreamDesc& row = it->second;
  row.pending.reset();
  if (!switched) {
    if (!current) return out;
    if (seat.inserted)
      table.erase(it);
    else
      row.source = seat.fallback;
    return out;
  }
  // Read before the increment below: the route to retire is the one for the source being left.
  out.retire_gen = row.confirm_gen;
  // Also done when the swap is about to be revoked. The backend has switched, so the row must
  // claim the source its chain really captures until that chain is stopped.
  row.source = target;
  row.confirm_gen += 1;
  out.new_gen = row.confirm_gen;
  // A host stop came during the switch, or the secure desktop was up. The row goes Stopping in
  // this same locked section and is never offered as a running stream.
  if (!current) {
    row.state = StreamState::stopping();
    out.revoked = true;
    return out;
  }
  row.chain_gen = *switched;
  if (label && !label->empty()) row.label = *label;
  // Not Active yet: input with the new generation stays Stale until a confirmation for this
  // generation arrives.
  row.state = StreamState::starting();
  out.committed = true;
  if (claim) {
    if (session_is_live(session))
      row.owner = StreamOwner{session, row.owner ? row.owner->epoch + 1 : 1};
    else
      out.session_gone = true;
  }
  return out;
}

}  // namespace

// Claims the row, lets the backend switch, then commits under both locks and settles what the
// commit found. `claim` says whether `session` becomes the owner. `orphan_gen` is written only
// when the switch landed and that session had already left.
std::expected<Retargeted, StreamError> StreamManager::retarget_inner(StreamId sid, const SourceSel& target,
                                                                     const std::optional<std::string>& label,
                                                                     bool claim, std::uint64_t session,
                                                                     std::uint64_t ticket, bool secure,
                                                                     std::uint32_t& orphan_gen) {
  if (target.id > kMaxSourceId) return std::unexpected(refused(wide_id_text(target.id)));
  // Shortcut for a stream that already shows the target. A claiming caller cannot use it, because
  // the owner has to change even when the source does not.
  if (!claim) {
    std::lock_guard lock(streams_mutex());
    const auto it = streams().find(sid.value());
    if (it != streams().end() && it->second.source == target && !it->second.pending &&
        it->second.state.kind == StreamState::Kind::Active)
      return Retargeted{target, it->second.confirm_gen, it->second.chain_gen};
  }
  std::expected<RetargetSeat, StreamError> seat;
  {
    std::lock_guard lock(streams_mutex());
    seat = claim_locked(sid, target);
    if (!seat) return std::unexpected(std::move(seat.error()));
    // Called with the stream lock held, so the observer must not call back into functions that
    // take it. The release and commit notices further down come with no registry lock held.
    observer_->on_claim(sid, target);
  }
  // No lock is held during the switch. The pending claim is what makes other swaps and closes of
  // this row answer Busy in the meantime.
  const std::expected<std::uint64_t, std::string> switched = backend_->retarget(sid, target);
  RetargetCommit done;
  std::uint64_t authority = 0;
  bool current = false;
  {
    SourceVersionGuard commit;
    std::lock_guard lock(streams_mutex());
    const std::uint64_t epoch = registry().stop_state.load();
    // Worked out under the locks that also cover the commit, and before the row changes. A stop
    // that begins later finds the claim gone and closes the row in the usual way.
    current = (ticket & 1) == 0 && ticket == epoch && !secure;
    done = commit_locked(sid, target, label, claim, session, current, *seat, switched);
    if (done.retire_gen) authority = routes_->authority_state();
  }
  if (done.retire_gen) retire_route_for(sid, *done.retire_gen, authority & ~kAuthorityTopBit, "source retargeted");
  if (done.revoked) {
    // The sweep could not close this row while it was claimed, so it is done here. If the chain is
    // stuck, the row stays Stopping and still blocks the new source.
    if (!publish_join_and_remove(sid))
      TAVRIC_ERROR(kTarget,
                   "a swap revoked mid-switch could not stop its chain within the teardown bound — the row stays "
                   "Stopping and keeps its source claim",
                   {"sid", sid.value()});
    observer_->on_release(sid, target);
    // Tells the two causes of a revoked swap apart. With the ticket still valid, only the secure
    // desktop is left.
    const bool stop_intervened = (ticket & 1) != 0 || ticket != registry().stop_state.load();
    return std::unexpected(
        plain(stop_intervened ? StreamError::Kind::StoppedByHost : StreamError::Kind::SecureDesktop));
  }
  if (!switched) {
    observer_->on_release(sid, target);
    return std::unexpected(refused(switched.error()));
  }
  // The backend switched, but the claimed row was no longer there to commit to.
  if (!done.committed) {
    observer_->on_release(sid, target);
    return std::unexpected(plain(StreamError::Kind::NoSuchStream, sid));
  }
  observer_->on_commit(sid, target);
  // Comes after the commit notice because the switch did land. The generation lets the caller
  // close exactly this state of the stream and no later one.
  if (done.session_gone) {
    orphan_gen = done.new_gen;
    return std::unexpected(plain(StreamError::Kind::SessionGone, {}, session));
  }
  return Retargeted{target, done.new_gen, *switched};
}

// Swaps the source of an extra stream on behalf of a session and returns the new generation pair.
// The refusals at the top come before any claim, so they leave the row untouched.
std::expected<std::pair<std::uint32_t, std::uint64_t>, StreamError> StreamManager::retarget_swap_ticketed(
    StreamId sid, const SourceSel& target, std::string label, std::uint64_t session, std::uint64_t ticket,
    bool secure) {
  if (sid.is_primary()) return std::unexpected(plain(StreamError::Kind::NoSuchStream, sid));
  // Entered before the liveness check. From here on the session's entry cannot be erased, and the
  // commit can still see that it left during the switch.
  const SessionOpGuard guard = SessionOpGuard::enter(session);
  if (!session_is_live(session)) return std::unexpected(plain(StreamError::Kind::SessionGone, {}, session));
  if ((ticket & 1) != 0 || ticket != registry().stop_state.load())
    return std::unexpected(plain(StreamError::Kind::StoppedByHost));
  if (secure) return std::unexpected(plain(StreamError::Kind::SecureDesktop));
  std::uint32_t orphan_gen = 0;
  auto swapped = retarget_inner(sid, target, std::optional<std::string>(std::move(label)), true, session, ticket, false,
                                orphan_gen);
  if (swapped) return std::pair{swapped->confirm_gen, swapped->chain_gen};
  if (swapped.error().kind != StreamError::Kind::SessionGone) return std::unexpected(std::move(swapped.error()));
  const std::uint32_t id = sid.value();
  TAVRIC_WARN(kTarget, "swap's acquiring session departed inside the backend call — retiring the stream", {"sid", id},
              {"session", session}, {"orphan_gen", orphan_gen});
  // Closes without an owner but only at the orphaned generation. If another swap has raised the
  // row from 1 to 2 in the meantime, the answer is NotOwned and the newer stream keeps running.
  if (const auto error = close_stream_inner(sid, std::nullopt, true, orphan_gen)) {
    if (error->kind == StreamError::Kind::NotOwned)
      TAVRIC_INFO(kTarget,
                  "a later transaction committed on this row before the orphan cleanup ran — leaving the new owner's "
                  "stream alone",
                  {"sid", id});
    else
      TAVRIC_ERROR(kTarget, "could not retire the orphaned swap target", {"sid", id}, {"e", error->debug()});
  }
  return std::unexpected(plain(StreamError::Kind::SessionGone, {}, session));
}

namespace testing {

// Also puts the counters back, so ids begin at 1 and ticket 0 is current again. The two tables are
// cleared under their own locks, one after the other.
void reset() {
  {
    std::lock_guard lock(streams_mutex());
    streams().clear();
  }
  {
    std::lock_guard lock(liveness_mutex());
    liveness().clear();
  }
  registry().next_sid.store(1);
  registry().encoders_reserved.store(0);
  registry().stop_state.store(0);
  registry().retarget_ticket.store(1);
}

// Replaces a row with the same id and takes no encoder reservation, so the reserved count does not
// include rows placed this way.
void insert_row(StreamDesc row) {
  std::lock_guard lock(streams_mutex());
  streams()[row.sid.value()] = std::move(row);
}

void mark_departed(std::uint64_t session) { session_departed(session); }

void mark_released(std::uint64_t session) { session_released(session); }

// The next opening gets exactly `first`: after 4, two openings receive 4 and 5.
void reserve_ids_from(std::uint32_t first) { registry().next_sid.store(first); }

}  // namespace testing
}  // namespace tavric_host::stream_mgr
