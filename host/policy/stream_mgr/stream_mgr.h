// The stream registry: one process-wide table of the host's video streams in
// the reference mode, keyed by stream id. Stream 0 is the primary (the main
// display, or what it was pointed at); extra streams take ids 1, 2, 3 … and
// never reuse one. A row holds the committed source, a retarget in flight,
// the owning session, the viewer's label, the state, and the two generations
// that fence late decisions (`confirm_gen`, the input route version, and
// `chain_gen`, the capture side's generation).
//
// Every operation is a plain blocking call from any thread, taking and
// releasing its locks within the call; no registry lock is held across a
// capture-backend call, a spawn, a readiness wait or a teardown. Lock order:
// STOP_SERIAL, SOURCE_VERSION, STREAMS, then SESSION_LIVENESS. A poisoned
// lock is fatal.
//
//   stream_mgr::register_primary(SourceSel::display(1), "Display 1");
//   if (auto v = stream_mgr::input_version_of(StreamId::PRIMARY)) stamp(*v);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/platform/input_telemetry/histogram.h"

namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}

namespace tavric_host::stream_mgr {

class StreamId {
 public:
  static const StreamId PRIMARY;
  constexpr StreamId() = default;
  constexpr explicit StreamId(std::uint32_t value) : value_(value) {}
  constexpr std::uint32_t value() const noexcept { return value_; }
  constexpr bool is_primary() const noexcept { return value_ == 0; }
  friend constexpr auto operator<=>(StreamId, StreamId) = default;
  // "3"
  std::string display() const { return std::to_string(value_); }
  // "StreamId(3)"
  std::string debug() const { return "StreamId(" + std::to_string(value_) + ")"; }

 private:
  std::uint32_t value_ = 0;
};
inline constexpr StreamId StreamId::PRIMARY{0};

// What a stream captures, with 64-bit ids; capture refuses ids above 32 bits.
struct SourceSel {
  enum class Kind : std::uint8_t { Display, Window };
  Kind kind = Kind::Display;
  std::uint64_t id = 0;

  static SourceSel display(std::uint64_t id) { return {Kind::Display, id}; }
  static SourceSel window(std::uint64_t id) { return {Kind::Window, id}; }
  friend bool operator==(const SourceSel&, const SourceSel&) = default;
  // "Display(7)"
  std::string debug() const;
};

struct StreamOwner {
  std::uint64_t session = 0;
  std::uint32_t epoch = 0;
  friend bool operator==(const StreamOwner&, const StreamOwner&) = default;
};

struct RetargetClaim {
  std::uint64_t ticket = 0;
  SourceSel target;
  friend bool operator==(const RetargetClaim&, const RetargetClaim&) = default;
};

struct StreamState {
  enum class Kind : std::uint8_t { Starting, Active, Failed, Paused, Stopping };
  Kind kind = Kind::Starting;
  std::string reason;             // Failed
  std::uint8_t pause_reason = 0;  // Paused

  static StreamState starting() { return {Kind::Starting, {}, 0}; }
  static StreamState active() { return {Kind::Active, {}, 0}; }
  static StreamState failed(std::string reason) { return {Kind::Failed, std::move(reason), 0}; }
  static StreamState paused(std::uint8_t why) { return {Kind::Paused, {}, why}; }
  static StreamState stopping() { return {Kind::Stopping, {}, 0}; }
  friend bool operator==(const StreamState&, const StreamState&) = default;
};

struct StreamDesc {
  SourceSel source;
  std::optional<StreamOwner> owner;
  std::optional<RetargetClaim> pending;
  std::string label;
  StreamState state;
  std::uint64_t chain_gen = 0;
  StreamId sid;
  std::uint32_t confirm_gen = 0;
  friend bool operator==(const StreamDesc&, const StreamDesc&) = default;
};

struct InputRoute {
  SourceSel source;
  StreamId sid;
  std::uint32_t confirm_gen = 0;
  friend bool operator==(const InputRoute&, const InputRoute&) = default;
};

struct RouteCheck {
  enum class Kind : std::uint8_t { Route, PrimaryUnregistered, Stale };
  Kind kind = Kind::Stale;
  InputRoute route;  // Route only
  friend bool operator==(const RouteCheck&, const RouteCheck&) = default;
};

struct Presentation {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};

struct CatalogEntry {
  SourceSel sel;
  std::string label;
  std::string sub;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::optional<Presentation> presentation;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct CatalogSnapshot {
  SourceSel primary = SourceSel::display(0);
  std::vector<CatalogEntry> entries;
};

// The capturable sources offered to viewers, and a snapshot of them with the
// primary's current source. Thread-safe.
class CatalogProvider {
 public:
  virtual ~CatalogProvider() = default;
  virtual std::vector<CatalogEntry> catalog() const = 0;
  virtual std::optional<CatalogSnapshot> snapshot() const = 0;
};

// The host's source catalog: the provider the reference mode's start
// installs (a later install replaces it). Until then the catalog is empty
// and the snapshot the default (`Display(0)`, no entries). The provider is
// called with no lock held.
class SourceCatalog {
 public:
  void install(std::shared_ptr<CatalogProvider> provider);
  std::vector<CatalogEntry> current_catalog() const;
  CatalogSnapshot current_snapshot() const;

 private:
  std::shared_ptr<CatalogProvider> provider() const;

  mutable std::mutex mu_;
  std::shared_ptr<CatalogProvider> provider_;
};

struct StreamError {
  enum class Kind : std::uint8_t {
    Busy,
    BackendRefused,
    AlreadyOpen,
    Exhausted,
    NoSuchStream,
    NotOwned,
    SecureDesktop,
    StoppedByHost,
    SessionGone
  };
  Kind kind = Kind::Busy;
  std::string text;           // BackendRefused
  StreamId sid;               // AlreadyOpen, NoSuchStream, NotOwned
  std::uint64_t session = 0;  // SessionGone
  friend bool operator==(const StreamError&, const StreamError&) = default;
  // The only text form: "Busy", "BackendRefused(\"why\")", "AlreadyOpen(StreamId(2))", "SessionGone(9)".
  std::string debug() const;
};

struct SessionLiveness {
  std::uint32_t in_flight = 0;
  bool live = true;
  bool released = false;
};

// The source-commit lock, held. The wait for it is one sample of
// "source_commit_wait"; a caller that measures the same wait under a kind of
// its own names that kind, and the one measurement lands in both.
class SourceVersionGuard {
 public:
  SourceVersionGuard();
  explicit SourceVersionGuard(input_telemetry::Kind also);
  SourceVersionGuard(const SourceVersionGuard&) = delete;
  SourceVersionGuard& operator=(const SourceVersionGuard&) = delete;

  // When the lock was taken, on the timers' clock: where a hold measurement starts.
  input_telemetry::TickClock::Ticks acquired_at() const noexcept { return acquired_at_; }

 private:
  std::unique_lock<std::mutex> lock_;
  input_telemetry::TickClock::Ticks acquired_at_ = 0;
};

std::optional<StreamDesc> get(StreamId sid);
// Takes the next stream id without making a row for it; none once every id
// has been given out.
std::optional<StreamId> take_stream_id();
// Every row, ascending id.
std::vector<StreamDesc> snapshot();
// Rows in Starting, Active or Paused, ascending.
std::vector<StreamId> active_sids();
// Rows with a nonzero id, any state.
std::size_t extra_stream_count();
// TAVRIC_MAX_STREAMS read at every call: 1..32, the primary included; 3 when
// unset or malformed.
std::size_t host_max_streams();
std::size_t host_max_streams_from(std::optional<std::string_view> text);
// "{label} — {sub}" (or the bare label) of the first matching entry; else
// "Display {id}" / "Window {id}".
std::string primary_label(const SourceSel& source, const std::vector<CatalogEntry>& catalog);
// The primary capture resolved its source: adopt it (bumping `confirm_gen`
// when it differs), keep the label unless a new one is given, mark Active.
void register_primary(const SourceSel& source, const std::string& label);
std::optional<std::uint32_t> input_version_of(StreamId sid);
RouteCheck validate_input_version(const SourceVersionGuard& guard, StreamId sid, std::uint32_t version);
RouteCheck preview_input_route(StreamId sid, std::uint32_t version);

// Marks the extra stream failed when it is Starting, Active or Paused (and
// its `confirm_gen` equals `gen` when one is given); false when nothing was
// marked. The primary is never marked.
bool mark_failed_inner(StreamId sid, const std::string& reason, std::optional<std::uint32_t> gen);

// The window watch's transitions. Each changes the row only when it exists,
// is in the state the transition starts from and still has `gen` as its
// `confirm_gen`, and answers whether it changed it; none retires a route.
// The primary is allowed. Pausing and resuming to Starting hold the
// source-commit lock, so neither lands between an injection's route check
// and its post.
// Active → Paused with the reason byte.
bool pause_if_gen(StreamId sid, std::uint32_t gen, std::uint8_t reason);
// Paused (any reason) → Starting.
bool resume_to_starting_if_gen(StreamId sid, std::uint32_t gen);
// Starting → Active.
bool resume_active_if_gen(StreamId sid, std::uint32_t gen);

class SessionOpGuard {
 public:
  static SessionOpGuard enter(std::uint64_t session);
  SessionOpGuard(SessionOpGuard&& other) noexcept;
  SessionOpGuard& operator=(SessionOpGuard&&) = delete;
  SessionOpGuard(const SessionOpGuard&) = delete;
  ~SessionOpGuard();

 private:
  explicit SessionOpGuard(std::uint64_t session) : session_(session) {}
  std::optional<std::uint64_t> session_;
};

bool session_is_live(std::uint64_t session);

// The session's departure: its entry reads not live from now on (inserted
// when it had none), and it is dropped once nothing is in flight and its
// final release ran.
void session_departed(std::uint64_t session);
// The session's final release, after its control channel's end-of-session
// handling.
void session_released(std::uint64_t session);

// The swap confirmation's moves: Starting → Active, or Starting → Failed with
// the reason, only at `gen`; the primary answers false. Neither retires a route.
bool mark_active_if_confirm_gen(StreamId sid, std::uint32_t gen);
bool mark_failed_if_confirm_gen(StreamId sid, std::uint32_t gen, const std::string& reason);
// The labels of the rows with a nonzero id, ascending id (the tray's list).
std::vector<std::string> extra_stream_labels();
// The host-stop epoch: odd while a host stop sweeps. An opening or retarget
// samples it before it validates and hands it in as its ticket.
std::uint64_t stop_state();
// Encoders reserved by extra rows (one per row with a nonzero id at rest).
std::uint32_t encoders_reserved();

// A host stop's result: the labels still registered after the sweep
// (ascending id), how many it closed, and whether none remains.
struct StopOutcome {
  std::vector<std::string> remaining;
  std::size_t stopped = 0;
  bool complete = true;
};

// How a launch's wait for its chain's first frame ended: ready, or the
// readiness it saw in its debug form ("Starting", "Ended(Failed(text))").
struct LaunchReadiness {
  bool ready = false;
  std::string debug;
};

// The extra streams' capture chains, as the stream manager drives them (the
// reference mode's chain registry over the chain spawner).
class StreamChains {
 public:
  virtual ~StreamChains() = default;
  // Starts and registers the stream's chain; the refusal otherwise.
  virtual std::optional<StreamError> spawn(StreamId sid, const SourceSel& source, std::uint32_t bitrate) = 0;
  // Waits up to `bound` for the registered chain's first frame.
  virtual LaunchReadiness await_ready(StreamId sid, std::chrono::milliseconds bound) = 0;
  // Stops the stream's chain within its teardown bound: true when no chain
  // is registered afterwards (also for an id that had none).
  virtual bool teardown(StreamId sid) = 0;
  // Whether a chain is registered for the stream.
  virtual bool has_live_chain(StreamId sid) = 0;
};

// The reference input path's side of a route's retirement: the injector
// releases presses held under a stream's old route, the input authority
// orders the retirement or, when it cannot, fails closed.
class RouteRetirement {
 public:
  virtual ~RouteRetirement() = default;
  // The input authority's state word (its epoch; top bit: quarantined).
  virtual std::uint64_t authority_state() = 0;
  // 0 or 1: ordered at the transition; above 1: not.
  virtual std::uint8_t issue_route_retirement(StreamId sid, std::uint32_t gen, std::uint64_t authority) = 0;
  // 0 submitted, 1 no injector on this host, above 1 not admitted.
  virtual std::uint8_t submit_retirement(StreamId sid, std::uint32_t gen, std::uint64_t authority,
                                         const std::string& why) = 0;
  virtual void quarantine(std::uint64_t authority, const std::string& why) = 0;
};

// A host without a reference injector: nothing is held, nothing to retire.
class NoInjectorRoutes final : public RouteRetirement {
 public:
  std::uint64_t authority_state() override { return 0; }
  std::uint8_t issue_route_retirement(StreamId, std::uint32_t, std::uint64_t) override { return 0; }
  std::uint8_t submit_retirement(StreamId, std::uint32_t, std::uint64_t, const std::string&) override { return 1; }
  void quarantine(std::uint64_t, const std::string&) override {}
};

// What switches a running stream's capture chain to another source during a
// retarget: the chain's source generation after the switch, or the refusal.
// Called with no registry lock held; it may take a while.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::expected<std::uint64_t, std::string> retarget(StreamId sid, const SourceSel& target) = 0;
};

// A host without a capture backend: every switch is refused.
class NoCaptureBackend final : public CaptureBackend {
 public:
  std::expected<std::uint64_t, std::string> retarget(StreamId, const SourceSel&) override {
    return std::unexpected(std::string("this host has no capture backend to switch sources with"));
  }
};

// The course of a retarget: claimed (called while the registry lock is held,
// so it must not call back into the registry), committed, or released
// (refused, revoked by a host stop, or lost to a later transaction).
class TxObserver {
 public:
  virtual ~TxObserver() = default;
  virtual void on_claim(StreamId sid, const SourceSel& target) = 0;
  virtual void on_commit(StreamId sid, const SourceSel& target) = 0;
  virtual void on_release(StreamId sid, const SourceSel& target) = 0;
};

class NoObserver final : public TxObserver {
 public:
  void on_claim(StreamId, const SourceSel&) override {}
  void on_commit(StreamId, const SourceSel&) override {}
  void on_release(StreamId, const SourceSel&) override {}
};

// A committed retarget: the new source, the row's new generation and the
// chain generation the backend answered (the row's own values when it
// already showed the source).
struct Retargeted {
  SourceSel source;
  std::uint32_t confirm_gen = 0;
  std::uint64_t chain_gen = 0;
  friend bool operator==(const Retargeted&, const Retargeted&) = default;
};

// The stream manager's transactions over the registry: opening, closing,
// retargeting, failing and stopping extra streams. One object built by the
// reference mode's composition with its chains, the input path's retirement,
// its capture backend and the host's workspace generation (which each change
// of a row publishes; none: a generation of its own, which nothing watches),
// and handed to the control channel, the session teardown and the host stop.
// Host stops never overlap: they are serialised on this object.
class StreamManager {
 public:
  explicit StreamManager(std::shared_ptr<StreamChains> chains,
                         std::shared_ptr<RouteRetirement> routes = std::make_shared<NoInjectorRoutes>(),
                         std::shared_ptr<CaptureBackend> backend = std::make_shared<NoCaptureBackend>(),
                         std::shared_ptr<TxObserver> observer = std::make_shared<NoObserver>(),
                         std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace = nullptr);
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Opens an extra stream on `source`: checks the limits, the claimed
  // sources and the stop epoch `ticket` (sampled before validation), creates
  // the row in Starting, starts its chain and waits up to 5 s for its first
  // frame, then commits Active. A row taken by a later transaction meanwhile
  // is left to it (`NotOwned`). Blocks; run on a blocking task.
  std::expected<StreamId, StreamError> open_stream_ticketed(const SourceSel& source, std::string label,
                                                            std::uint32_t bitrate, std::optional<StreamOwner> owner,
                                                            std::uint64_t ticket, bool secure_desktop);
  // A failed launch's cleanup: removes the launch's own row (releasing its
  // reservation) or marks a row a later transaction took Failed.
  StreamError retire_failed_launch(StreamId sid, const std::optional<StreamOwner>& owner, const std::string& reason);

  // Closes one stream: the row goes Stopping at once, its route is retired
  // and the row is removed once its chain stopped. The primary is never
  // closed. With an owner, only that owner's row; with `check`, only at `gen`.
  std::optional<StreamError> close_stream_inner(StreamId sid, std::optional<StreamOwner> owner, bool check,
                                                std::uint32_t gen);
  // Tears the stream's chain down and, when it stopped in time, removes the
  // row and releases its reservation; false leaves the row as it was.
  bool publish_join_and_remove(StreamId sid);
  void retire_route_for(StreamId sid, std::uint32_t gen, std::uint64_t authority, const std::string& why);
  // Closes every extra stream the session owns; the ids closed, in order.
  std::vector<StreamId> remove_owned_by(std::uint64_t session);
  // Marks a live extra stream Failed (at `gen` when given) and retires its
  // route with "producer died"; false when nothing was marked.
  bool mark_failed_inner(StreamId sid, const std::string& reason, std::optional<std::uint32_t> gen);
  // Switches a stream to `target`: claims the row with a ticket, asks the
  // backend with no lock held, and commits only when the ticket is still the
  // row's claim and no host stop (epoch `ticket`, sampled before validation)
  // or secure desktop intervened. A commit bumps `confirm_gen`, puts the row
  // in Starting and retires its input route; with `claim`, a still-live
  // `session` becomes the owner at the next epoch. Without `claim`, a row
  // already Active on `target` is answered as it is. `SessionGone` (the
  // claimer left during the switch, which still committed) writes the new
  // generation to `orphan_gen`. Stream 0 without a row gets a placeholder.
  std::expected<Retargeted, StreamError> retarget_inner(StreamId sid, const SourceSel& target,
                                                        const std::optional<std::string>& label, bool claim,
                                                        std::uint64_t session, std::uint64_t ticket, bool secure,
                                                        std::uint32_t& orphan_gen);
  // A session swaps an extra stream to `target` and owns it: the new
  // (`confirm_gen`, `chain_gen`). When the session left during the switch,
  // the stream is closed at the generation the swap committed, unless a
  // later transaction took it, and the answer is `SessionGone`.
  std::expected<std::pair<std::uint32_t, std::uint64_t>, StreamError> retarget_swap_ticketed(
      StreamId sid, const SourceSel& target, std::string label, std::uint64_t session, std::uint64_t ticket,
      bool secure);
  // Closes every extra stream, whoever owns it, inside one stop epoch.
  StopOutcome stop_extra_streams_authoritative();
  std::size_t sweep_extra_streams_best_effort();

  // How long a launch waits for its chain's first frame.
  static constexpr std::chrono::milliseconds READY_BOUND{5000};

 private:
  std::expected<StreamId, StreamError> launch(StreamId sid, const SourceSel& source, std::uint32_t bitrate,
                                              const std::optional<StreamOwner>& owner);
  StreamError stop_orphan(StreamId sid, const std::optional<StreamOwner>& owner, const char* why);

  std::shared_ptr<StreamChains> chains_;
  std::shared_ptr<RouteRetirement> routes_;
  std::shared_ptr<CaptureBackend> backend_;
  std::shared_ptr<TxObserver> observer_;
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace_;
  std::mutex stop_serial_;
};

namespace testing {
// Empties every table and resets the counters (tests only).
void reset();
// Inserts a row as an opening would (tests of readers only).
void insert_row(StreamDesc row);
// What the session teardown records: the session departed (its entry reads
// not live while guards remain) and its final release ran.
void mark_departed(std::uint64_t session);
void mark_released(std::uint64_t session);
// The next extra stream takes `first` (tests whose chains live in a
// process-wide capture table, so ids do not meet another test's).
void reserve_ids_from(std::uint32_t first);
}  // namespace testing

}  // namespace tavric_host::stream_mgr
