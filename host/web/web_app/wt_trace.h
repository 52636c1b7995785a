// The WebTransport connect trace: an opt-in diagnostic of actor serving that
// follows every request on "wt" through its stages and keeps a rolling table
// of the latest requests, logged as events and, when a file is configured,
// rewritten as one compact JSON snapshot after every stage.
//
//   auto trace = actor_wt_trace();                   // nothing unless TAVRIC_WT_CONNECT_TRACE=1
//   if (trace) {
//     ActorWtTraceGuard g = trace->entry("CONNECT", "/wt", "HTTP/3.0", true);
//     g.ticket_detail(true, true, ticket, auth::TicketClass::accepted);
//     g.stage(kStageTicketAccepted);
//     g.finish(kStageRootFinished);                 // terminal
//   }                                               // an unfinished guard records "handler_dropped"
//
// Switches, read once per process: TAVRIC_WT_CONNECT_TRACE must be exactly
// "1"; TAVRIC_WT_CONNECT_TRACE_FILE is used only when it is an absolute path.
// The ticket itself is never recorded, only its shape and outcome. The table
// keeps at most 64 records, dropping the oldest finished ones; running
// requests are never dropped. Events log under tavric_host::carrier_web_wt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/auth/auth.h"
#include "platform/env/env.h"

namespace tavric_host::web_app {

inline constexpr std::string_view kWtLogTarget = "tavric_host::carrier_web_wt";

// Stages of one request, in the order the "wt" handler records them.
inline constexpr std::string_view kStageEntry = "entry";
inline constexpr std::string_view kStageIngressRefused503 = "ingress_refused_503";  // terminal
inline constexpr std::string_view kStageIngressAccepted = "ingress_accepted";
inline constexpr std::string_view kStageTicketRefused403 = "ticket_refused_403";  // terminal
inline constexpr std::string_view kStageTicketAccepted = "ticket_accepted";
inline constexpr std::string_view kStageUpgradeBegin = "upgrade_begin";
inline constexpr std::string_view kStageUpgradeHostStop503 = "upgrade_host_stop_503";  // terminal
inline constexpr std::string_view kStageUpgradeError400 = "upgrade_error_400";         // terminal
inline constexpr std::string_view kStageUpgradeSuccess = "upgrade_success";
inline constexpr std::string_view kStageStartDirectBegin = "start_direct_begin";
inline constexpr std::string_view kStageStartDirectError = "start_direct_error";  // terminal
inline constexpr std::string_view kStageStartDirectAccepted = "start_direct_accepted";
inline constexpr std::string_view kStageRootFinished = "root_finished";          // terminal
inline constexpr std::string_view kStageRootError = "root_error";                // terminal
inline constexpr std::string_view kStageUpgradeCancelled = "upgrade_cancelled";  // terminal, on drop
inline constexpr std::string_view kStageHandlerDropped = "handler_dropped";      // terminal, on drop
// Process-level stages.
inline constexpr std::string_view kStageTraceEnabled = "trace_enabled";
inline constexpr std::string_view kStageServingLeaf = "serving_leaf";
inline constexpr std::string_view kStageFinalFlush = "final_flush";

// What the trace says of a ticket: its shape and the authenticator's
// outcome, never its bytes.
struct ActorWtTicketShape {
  bool query_present = false;
  bool ticket_present = false;
  std::size_t len = 0;
  bool hex_64 = false;
  auth::TicketClass outcome = auth::TicketClass::empty;
};

struct ActorWtTraceRequest {
  std::uint64_t seq = 0;
  std::string stage;
  bool active = true;
  std::uint64_t utc_ms = 0;
  std::uint64_t elapsed_us = 0;
  std::string method;
  std::string path;  // "/wt" or "<other>"
  std::string http_version;
  bool quic_present = false;
  std::optional<ActorWtTicketShape> ticket;
};

// Whether a ticket is exactly 64 hexadecimal characters (either case).
bool is_hex_64(std::string_view text) noexcept;

// The switch rules: on only for exactly "1"; a file only for an absolute path.
bool wt_connect_trace_on(const platform::env::Value& value);
std::optional<std::filesystem::path> wt_connect_trace_file(const platform::env::Value& value);

class ActorWtTraceGuard;

class ActorWtTrace : public std::enable_shared_from_this<ActorWtTrace> {
 public:
  static constexpr std::size_t kMaxKept = 64;

  static std::shared_ptr<ActorWtTrace> create(std::optional<std::filesystem::path> file);

  // Opens the record of a new request (stage "entry") and returns its guard.
  ActorWtTraceGuard entry(std::string_view method, std::string_view path, std::string_view http_version,
                          bool quic_present);

  // The one recording operation: a new record, or a stage for `seq` (none:
  // a process-level stage); then pruning, the snapshot file and the event.
  void emit(std::optional<std::uint64_t> seq, std::string_view stage, bool terminal,
            std::optional<ActorWtTraceRequest> record = std::nullopt);

  // Keeps the first valid fingerprint; emits "serving_leaf" for every valid
  // one; warns about any other shape.
  void record_serving_leaf(std::string_view fingerprint);

  const std::string& run() const noexcept { return run_; }
  std::uint64_t snapshot_errors() const noexcept { return snapshot_errors_.load(std::memory_order_relaxed); }
  std::optional<std::string> serving_leaf() const;
  std::vector<ActorWtTraceRequest> requests() const;
  // The snapshot as it would be written now for (seq, stage).
  std::string snapshot_json(std::optional<std::uint64_t> last_seq, std::string_view last_stage) const;

  // Use create().
  explicit ActorWtTrace(std::optional<std::filesystem::path> file);

 private:
  friend class ActorWtTraceGuard;
  void set_ticket(std::uint64_t seq, const ActorWtTicketShape& shape);
  std::string snapshot_locked(std::optional<std::uint64_t> last_seq, std::string_view last_stage, std::uint64_t utc_ms,
                              std::uint64_t elapsed_us) const;
  std::uint64_t elapsed_us_now() const;

  std::string run_;
  std::optional<std::filesystem::path> file_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> next_seq_{1};
  std::atomic<std::uint64_t> snapshot_errors_{0};
  mutable std::mutex mu_;
  std::optional<std::string> serving_leaf_;  // set once, under mu_
  std::map<std::uint64_t, ActorWtTraceRequest> requests_;
};

// One traced request, owned by its handler. Dropped unfinished, it records
// "upgrade_cancelled" (when its last stage was "upgrade_begin") or
// "handler_dropped".
class ActorWtTraceGuard {
 public:
  ActorWtTraceGuard(ActorWtTraceGuard&& other) noexcept;
  ActorWtTraceGuard& operator=(ActorWtTraceGuard&&) = delete;
  ActorWtTraceGuard(const ActorWtTraceGuard&) = delete;
  ActorWtTraceGuard& operator=(const ActorWtTraceGuard&) = delete;
  ~ActorWtTraceGuard();

  void stage(std::string_view stage);
  // Records a terminal stage; the guard then records nothing more on drop.
  void finish(std::string_view terminal_stage);
  void ticket_detail(bool query_present, bool ticket_present, std::string_view ticket, auth::TicketClass outcome);

  std::uint64_t seq() const noexcept { return seq_; }
  std::string_view last_stage() const noexcept { return last_; }
  bool finished() const noexcept { return finished_; }

 private:
  friend class ActorWtTrace;
  ActorWtTraceGuard(std::shared_ptr<ActorWtTrace> trace, std::uint64_t seq)
      : trace_(std::move(trace)), seq_(seq), last_(kStageEntry) {}

  std::shared_ptr<ActorWtTrace> trace_;
  std::uint64_t seq_ = 0;
  std::string_view last_;
  bool finished_ = false;
};

// The process-wide trace, created on first use when switched on.
std::shared_ptr<ActorWtTrace> actor_wt_trace();

// Marks actor serving: "trace_enabled" at creation, "final_flush" when dropped.
class ActorWtTraceLifetime {
 public:
  explicit ActorWtTraceLifetime(std::shared_ptr<ActorWtTrace> trace);
  ActorWtTraceLifetime(ActorWtTraceLifetime&& other) noexcept = default;
  ActorWtTraceLifetime& operator=(ActorWtTraceLifetime&&) = delete;
  ActorWtTraceLifetime(const ActorWtTraceLifetime&) = delete;
  ActorWtTraceLifetime& operator=(const ActorWtTraceLifetime&) = delete;
  ~ActorWtTraceLifetime();

 private:
  std::shared_ptr<ActorWtTrace> trace_;
};

ActorWtTraceLifetime actor_wt_trace_lifetime();
// Records the serving certificate's SHA-256 (plain hex) when the trace is on.
void actor_wt_trace_cert_hash(std::string_view fingerprint);

}  // namespace tavric_host::web_app
