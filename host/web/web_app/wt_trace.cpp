/*
 * Turns request stages into log events, an in-memory table and an optional JSON file. entry()
 * numbers a request, logs it, inserts its record and returns a guard; the guard's stage(),
 * finish() and destructor then go through emit(), which updates the record, prunes, writes the
 * file and logs. The table and the serving fingerprint are shared under mu_, while the sequence
 * and error counters are atomics. The process-wide functions at the end work on one trace, which
 * is null when the switch is off.
 */
#include "host/web/web_app/wt_trace.h"

#include <unistd.h>

#include <utility>

#include "host/platform/state_dir/state_dir.h"
#include "host/web/web_app/reply.h"
#include "platform/log/log.h"

namespace tavric_host::web_app {

namespace {

constinit platform::env::Switch<bool> kTraceOn("TAVRIC_WT_CONNECT_TRACE", &wt_connect_trace_on);

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast below would turn into
  // a huge number, so it becomes 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

const char* boolean(bool b) { return b ? "true" : "false"; }

// The JSON is written by hand, so a new field must go in at its sorted place, as "ticket" does
// between "stage" and "utc_ms"; the tests compare the file with a sorted dump.
void append_request(std::string& out, const ActorWtTraceRequest& r) {
  // Keys in ascending byte order.
  out += "{\"active\":";
  out += boolean(r.active);
  out += ",\"elapsed_us\":" + std::to_string(r.elapsed_us);
  out += ",\"http_version\":" + json_string(r.http_version);
  out += ",\"method\":" + json_string(r.method);
  out += ",\"path\":" + json_string(r.path);
  out += ",\"quic_present\":";
  out += boolean(r.quic_present);
  out += ",\"seq\":" + std::to_string(r.seq);
  out += ",\"stage\":" + json_string(r.stage);
  out += ",\"ticket\":";
  if (r.ticket) {
    const ActorWtTicketShape& t = *r.ticket;
    out += "{\"hex_64\":";
    out += boolean(t.hex_64);
    out += ",\"len\":" + std::to_string(t.len);
    out += ",\"outcome\":" + json_string(auth::to_string(t.outcome));
    out += ",\"query_present\":";
    out += boolean(t.query_present);
    out += ",\"ticket_present\":";
    out += boolean(t.ticket_present);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"utc_ms\":" + std::to_string(r.utc_ms);
  out += '}';
}

}  // namespace

bool is_hex_64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An unset value gives an empty optional, which never equals "1", so the trace stays off.
bool wt_connect_trace_on(const platform::env::Value& value) { return value.text() == "1"; }

std::optional<std::filesystem::path> wt_connect_trace_file(const platform::env::Value& value) {
  auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  std::filesystem::path p{std::string(*text)};
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::shared_ptr<ActorWtTrace> ActorWtTrace::create(std::optional<std::filesystem::path> file) {
  return std::make_shared<ActorWtTrace>(std::move(file));
}

// The run name joins the process id and the start time in milliseconds, for example
// 4711-1700000000000. elapsed_us counts from here on the steady clock, which changes to the system
// time do not move.
ActorWtTrace::ActorWtTrace(std::optional<std::filesystem::path> file)
    : run_(std::to_string(::getpid()) + "-" + std::to_string(unix_ms_now())),
      file_(std::move(file)),
      started_(std::chrono::steady_clock::now()) {}

std::uint64_t ActorWtTrace::elapsed_us_now() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count());
}

ActorWtTraceGuard ActorWtTrace::entry(std::string_view method, std::string_view path, std::string_view http_version,
                                      bool quic_present) {
  const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  ActorWtTraceRequest r;
  r.seq = seq;
  r.stage = std::string(kStageEntry);
  r.active = true;
  r.utc_ms = unix_ms_now();
  r.elapsed_us = elapsed_us_now();
  r.method = std::string(method);
  // The real path is never stored: it could carry anything a client sent.
  r.path = path == "/wt" ? "/wt" : "<other>";
  r.http_version = std::string(http_version);
  r.quic_present = quic_present;
  TAVRIC_INFO(kWtLogTarget, "Actor WT handler entry", {"run", run_}, {"seq", seq}, {"utc_ms", r.utc_ms},
              {"elapsed_us", r.elapsed_us}, {"method", r.method}, {"path", r.path}, {"http_version", r.http_version},
              {"quic_present", quic_present});
  // Must come after the log call above, because r is moved from here. Passing seq and stage as
  // well sets last_seq and last_stage in the snapshot.
  emit(seq, kStageEntry, false, std::move(r));
  return ActorWtTraceGuard(shared_from_this(), seq);
}

// A given record takes precedence over seq for the table; seq and stage still label the snapshot
// and the event. The lock is held until return, so file writes and trace events follow the order
// of the table changes.
void ActorWtTrace::emit(std::optional<std::uint64_t> seq, std::string_view stage, bool terminal,
                        std::optional<ActorWtTraceRequest> record) {
  const std::uint64_t utc_ms = unix_ms_now();
  const std::uint64_t elapsed_us = elapsed_us_now();
  std::lock_guard lock(mu_);
  if (record) {
    const std::uint64_t key = record->seq;
    requests_.insert_or_assign(key, std::move(*record));
  } else if (seq) {
    if (auto it = requests_.find(*seq); it != requests_.end()) {
      it->second.stage = std::string(stage);
      it->second.active = !terminal;
      it->second.utc_ms = utc_ms;
      it->second.elapsed_us = elapsed_us;
    }
  }
  // Oldest finished records go first; running requests are never dropped.
  while (requests_.size() > kMaxKept) {
    // The map is ordered by seq, so the first inactive record is the oldest finished one. With 65
    // records where 1 and 2 still run and 3 has finished, 3 is erased.
    auto it = requests_.begin();
    while (it != requests_.end() && it->second.active) ++it;
    // All records are still running: the table stays above kMaxKept, and without this break
    // erase() would get the end iterator.
    if (it == requests_.end()) break;
    requests_.erase(it);
  }
  if (file_) {
    const std::string snap = snapshot_locked(seq, stage, utc_ms, elapsed_us);
    if (auto written = state_dir::write_private(*file_, snap); !written) {
      // Counted after the text was built, so a failed write first shows in the next snapshot.
      snapshot_errors_.fetch_add(1, std::memory_order_relaxed);
      TAVRIC_WARN(kWtLogTarget, "Actor WT trace snapshot write failed", {"kind", written.error().message});
    }
  }
  if (seq) {
    TAVRIC_INFO(kWtLogTarget, "Actor WT handler trace", {"run", run_}, {"seq", *seq}, {"utc_ms", utc_ms},
                {"elapsed_us", elapsed_us}, {"stage", stage});
  } else {
    TAVRIC_INFO(kWtLogTarget, "Actor WT handler trace", {"run", run_}, {"utc_ms", utc_ms}, {"elapsed_us", elapsed_us},
                {"stage", stage});
  }
}

// The caller must hold mu_, since requests_ and serving_leaf_ are read here without locking and
// the mutex is not recursive.
std::string ActorWtTrace::snapshot_locked(std::optional<std::uint64_t> last_seq, std::string_view last_stage,
                                          std::uint64_t utc_ms, std::uint64_t elapsed_us) const {
  // entry() raises the counter before emit() takes the lock, so entry_count can briefly include a
  // request whose record is not in the table yet.
  const std::uint64_t next = next_seq_.load(std::memory_order_relaxed);
  std::string out;
  out.reserve(256 + requests_.size() * 256);
  out += "{\"elapsed_us\":" + std::to_string(elapsed_us);
  out += ",\"entry_count\":" + std::to_string(next > 0 ? next - 1 : 0);
  out += ",\"last_seq\":" + (last_seq ? std::to_string(*last_seq) : std::string("null"));
  out += ",\"last_stage\":" + json_string(last_stage);
  out += ",\"pid\":" + std::to_string(::getpid());
  out += ",\"requests\":[";
  bool first = true;
  for (const auto& [seq, r] : requests_) {
    if (!first) out += ',';
    first = false;
    append_request(out, r);
  }
  out += "],\"run\":" + json_string(run_);
  out += ",\"serving_leaf_sha256\":" + (serving_leaf_ ? json_string(*serving_leaf_) : std::string("null"));
  out += ",\"snapshot_errors\":" + std::to_string(snapshot_errors_.load(std::memory_order_relaxed));
  out += ",\"trace_enabled\":true";
  out += ",\"utc_ms\":" + std::to_string(utc_ms);
  out += '}';
  return out;
}

std::string ActorWtTrace::snapshot_json(std::optional<std::uint64_t> last_seq, std::string_view last_stage) const {
  const std::uint64_t utc_ms = unix_ms_now();
  const std::uint64_t elapsed_us = elapsed_us_now();
  std::lock_guard lock(mu_);
  return snapshot_locked(last_seq, last_stage, utc_ms, elapsed_us);
}

// Changes the table without writing or logging, so the shape reaches the file with the next emit()
// for whichever request; a pruned seq is ignored.
void ActorWtTrace::set_ticket(std::uint64_t seq, const ActorWtTicketShape& shape) {
  std::lock_guard lock(mu_);
  if (auto it = requests_.find(seq); it != requests_.end()) it->second.ticket = shape;
}

void ActorWtTrace::record_serving_leaf(std::string_view fingerprint) {
  if (!is_hex_64(fingerprint)) {
    TAVRIC_WARN(kWtLogTarget, "Actor WT trace serving leaf fingerprint invalid", {"len", fingerprint.size()});
    return;
  }
  {
    // The inner scope releases mu_ before emit(), which locks it again; holding it across that
    // call would deadlock.
    std::lock_guard lock(mu_);
    if (!serving_leaf_) serving_leaf_ = std::string(fingerprint);
  }
  emit(std::nullopt, kStageServingLeaf, false);
}

std::optional<std::string> ActorWtTrace::serving_leaf() const {
  std::lock_guard lock(mu_);
  return serving_leaf_;
}

std::vector<ActorWtTraceRequest> ActorWtTrace::requests() const {
  std::lock_guard lock(mu_);
  std::vector<ActorWtTraceRequest> out;
  out.reserve(requests_.size());
  for (const auto& [seq, r] : requests_) out.push_back(r);
  return out;
}

ActorWtTraceGuard::ActorWtTraceGuard(ActorWtTraceGuard&& other) noexcept
    : trace_(std::move(other.trace_)), seq_(other.seq_), last_(other.last_), finished_(other.finished_) {
  // Together with the emptied trace_, this keeps the moved-from guard's destructor from recording
  // a drop for a request that lives on in the new guard.
  other.finished_ = true;
}

ActorWtTraceGuard::~ActorWtTraceGuard() {
  if (!trace_ || finished_) return;
  // Only the latest stage counts: upgrade_begin followed by upgrade_success is recorded as
  // handler_dropped.
  trace_->emit(seq_, last_ == kStageUpgradeBegin ? kStageUpgradeCancelled : kStageHandlerDropped, true);
}

void ActorWtTraceGuard::stage(std::string_view stage) {
  // Only a view is stored, so the text must outlive the guard, as the kStage constants do.
  last_ = stage;
  if (trace_) trace_->emit(seq_, stage, false);
}

void ActorWtTraceGuard::finish(std::string_view terminal_stage) {
  if (finished_) return;
  last_ = terminal_stage;
  if (trace_) trace_->emit(seq_, terminal_stage, true);
  finished_ = true;
}

void ActorWtTraceGuard::ticket_detail(bool query_present, bool ticket_present, std::string_view ticket,
                                      auth::TicketClass outcome) {
  if (!trace_) return;
  ActorWtTicketShape shape{query_present, ticket_present, ticket.size(), is_hex_64(ticket), outcome};
  TAVRIC_INFO(kWtLogTarget, "Actor WT ticket classification", {"run", trace_->run()}, {"seq", seq_},
              {"query_present", query_present}, {"ticket_present", ticket_present}, {"ticket_len", shape.len},
              {"ticket_hex_64", shape.hex_64}, {"outcome", auth::to_string(outcome)});
  trace_->set_ticket(seq_, shape);
}

// The static is initialised once, even with several threads, and a null result is kept too, so
// later changes to the environment have no effect.
std::shared_ptr<ActorWtTrace> actor_wt_trace() {
  static const std::shared_ptr<ActorWtTrace> trace = []() -> std::shared_ptr<ActorWtTrace> {
    if (!kTraceOn.get()) return nullptr;
    return ActorWtTrace::create(wt_connect_trace_file(platform::env::read("TAVRIC_WT_CONNECT_TRACE_FILE")));
  }();
  return trace;
}

ActorWtTraceLifetime::ActorWtTraceLifetime(std::shared_ptr<ActorWtTrace> trace) : trace_(std::move(trace)) {
  if (trace_) trace_->emit(std::nullopt, kStageTraceEnabled, false);
}

// A moved-from lifetime holds null, so the flush is recorded once, by the last owner. Guards that
// outlive it still record after final_flush.
ActorWtTraceLifetime::~ActorWtTraceLifetime() {
  if (trace_) trace_->emit(std::nullopt, kStageFinalFlush, false);
}

ActorWtTraceLifetime actor_wt_trace_lifetime() { return ActorWtTraceLifetime(actor_wt_trace()); }

void actor_wt_trace_cert_hash(std::string_view fingerprint) {
  if (auto trace = actor_wt_trace()) trace->record_serving_leaf(fingerprint);
}

}  // namespace tavric_host::web_app
