/*
 * Binds a run's inputs, parameters and limits into one context, then serves rows, indexes,
 * compiled patterns and streamed rows from it. make comes first, since it sets the limits that
 * hold and tick measure against. Leaf rows, leaf indexes and patterns are worked out on first
 * request and kept, and leaf_index builds on leaf_rows. A streamed input goes row by row through
 * next_streamed instead, and dropping its producer is what marks the stream as over. from_producer
 * turns a producer's failures into the run's own error type.
 */
#include "velid-webdata/residual/ctx.h"

#include <limits>
#include <string>
#include <utility>

namespace velid_webdata_residual::ctx {

namespace {

using error::ExecError;
using ir::fragment::BackendError;
using ir::id::PlanId;
using ir::plan::InputId;

// Entries are keyed by pattern, syntax and case mode together, so one text used in two case modes
// takes two places.
constexpr std::size_t kMaxPatterns = 256;

// Gives nanoseconds, so 2 s and 5 ns become 2000000005, or nullopt when the span does not fit,
// which make takes as no deadline.
std::optional<platform::runtime::Duration> as_duration(const ir::exec::TimeSpan& span) {
  using Rep = platform::runtime::Duration::rep;
  Rep ns = 0;
  // Tested before the cast: in a 64-bit Rep the largest uint64 would become -1, pass both overflow
  // checks and give a negative budget.
  if (span.secs > static_cast<std::uint64_t>(std::numeric_limits<Rep>::max())) return std::nullopt;
  if (__builtin_mul_overflow(static_cast<Rep>(span.secs), Rep{1000000000}, &ns)) return std::nullopt;
  if (__builtin_add_overflow(ns, static_cast<Rep>(span.nanos), &ns)) return std::nullopt;
  return platform::runtime::Duration(ns);
}

// Prefers the bare payload text, because the ExecError made from it adds its own prefix, as in
// "conflict: taken".
std::string text_of(const BackendError& e) {
  if (const auto* s = std::get_if<ir::shared_str::SharedStr>(&e.payload())) return s->str();
  return e.to_string();
}

}  // namespace

// Moves the rows into a shared const table, so leaf_rows can hand them out without copying.
// expand_counts stays null when the trailer reports none.
InputData InputData::from_batch(ir::fragment::InputBatch batch) {
  InputData d;
  d.count = batch.trailer.count;
  d.rows = std::make_shared<const store::TableRows>(std::move(batch.rows));
  if (!batch.trailer.expand_counts.empty()) {
    ExpandCounts counts;
    for (auto& c : batch.trailer.expand_counts) {
      // The first step names the row of this input; a count without one
      // belongs to no row.
      if (c.path.empty()) continue;
      // A path {3, 0, 2} is filed under row 3 with rest {0, 2}; a path of one step leaves rest
      // empty.
      counts[c.path.front()].push_back({{c.path.begin() + 1, c.path.end()}, c.expand, c.count});
    }
    d.expand_counts = std::make_shared<const ExpandCounts>(std::move(counts));
  }
  return d;
}

std::expected<RunCtx, ExecError> RunCtx::make(std::shared_ptr<const store::TableSource> source,
                                              std::vector<ir::fragment::InputBatch> batches,
                                              std::map<ir::id::ParamId, ir::value::Value> params,
                                              const ir::exec::CostLimits& limits, ir::value::Value now) {
  RunCtx c;
  c.limits_ = limits;
  // Without a deadline read_clock succeeds on every call, so an unrepresentable budget means an
  // unlimited run.
  if (const auto budget = as_duration(limits.budget)) {
    c.deadline_ = platform::runtime::checked_add(platform::runtime::now(), *budget);
  }
  c.source_ = std::move(source);
  c.params_ = std::move(params);
  c.now_ = std::move(now);
  for (auto& b : batches) {
    // Copied out first, because the call below moves from b.
    const InputId id = b.input;
    c.inputs_.insert_or_assign(id, InputData::from_batch(std::move(b)));
  }
  std::uint64_t bound = 0;
  // Summed over the map, not the batches, so a replaced batch costs nothing: 9 rows and then 2 for
  // the same input count as 2.
  for (const auto& [id, data] : c.inputs_) bound += data.rows->size();
  if (auto held = c.hold(bound, "rows handed to the residual executor through Input leaves"); !held) {
    return std::unexpected(std::move(held.error()));
  }
  return c;
}

// Adds first and compares after. With a limit of 10 and 10 held, one more row fails and leaves 11,
// so later calls fail too until enough is released.
std::expected<void, ExecError> RunCtx::hold(std::uint64_t rows, std::string_view what) {
  // Saturates, since a wrapped sum could fall back under the limit.
  if (__builtin_add_overflow(held_, rows, &held_)) held_ = std::numeric_limits<std::uint64_t>::max();
  if (held_ <= limits_.residual_rows) return {};
  return std::unexpected(
      ExecError::too_expensive("the request would hold more than " + std::to_string(limits_.residual_rows) +
                               " rows in memory (" + std::string(what) +
                               "). Filter, sort or page it so the database does the work, narrow the request, or raise "
                               "`limits.residual_rows`"));
}

std::expected<void, ExecError> RunCtx::read_clock() const {
  if (!deadline_) return {};
  // Strictly later: a run that is exactly at its deadline may go on.
  if (platform::runtime::now() > *deadline_) return std::unexpected(ExecError::deadline());
  return {};
}

std::expected<ir::value::Value, ExecError> RunCtx::param(ir::id::ParamId id) const {
  const auto it = params_.find(id);
  if (it == params_.end()) return std::unexpected(ExecError::unbound(id));
  return it->second;
}

std::expected<regex_tr::CompiledRegex, ExecError> RunCtx::regex(std::string_view pattern, ir::expr::RegexSyntax syntax,
                                                                ir::collation::CaseMode mode) {
  // The key owns its text, as the caller's view need not outlive this call.
  auto key = std::tuple{std::string(pattern), syntax, mode};
  if (const auto it = regex_cache_.find(key); it != regex_cache_.end()) return it->second;
  // Emptied whole rather than evicted one by one: a run that meets this many
  // distinct patterns gains little from keeping the old ones.
  if (regex_cache_.size() >= kMaxPatterns) regex_cache_.clear();
  auto compiled = regex_tr::compile(pattern, syntax, mode);
  regex_cache_.emplace(std::move(key), compiled);
  return compiled;
}

// Only successes are kept, so a leaf that failed is looked up afresh next time. The key is the
// node id alone, so one context must serve a single program.
std::expected<SharedRows, ExecError> RunCtx::leaf_rows(const program::Program& program, PlanId node) {
  if (const auto it = leaves_.find(node); it != leaves_.end()) return it->second;
  const ir::plan::PlanNode& n = program.plan->node(node);
  SharedRows rows;
  if (const auto* scan = std::get_if<ir::plan::node::Scan>(&n.node)) {
    auto scanned = source_->scan(scan->source);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    // Rows the source shares instead of copying are not counted. Input rows were already counted
    // in make, so the branch below does not hold them again.
    if (scanned->copied) {
      if (auto h = hold(scanned->rows->size(), "rows of " + ir::source::to_string(scan->source) + " copied in"); !h) {
        return std::unexpected(std::move(h.error()));
      }
    }
    rows = std::move(scanned->rows);
  } else if (const auto* input = std::get_if<ir::plan::node::Input>(&n.node)) {
    const std::string name = ir::plan::to_string(input->id);
    // Streams are checked before bound rows, the same precedence as in input_count.
    if (streams_.contains(input->id)) {
      return std::unexpected(ExecError::internal(node, name + " is streamed and cannot be read as a whole"));
    }
    const auto it = inputs_.find(input->id);
    if (it == inputs_.end()) return std::unexpected(ExecError::internal(node, "no rows bound to " + name));
    rows = it->second.rows;
  } else {
    return std::unexpected(ExecError::internal(node, std::string(n.kind()) + " is not a row source"));
  }
  leaves_.emplace(node, rows);
  return rows;
}

// Maps each key to the positions of its leaf rows: single-column keys 1, null, 1, 2 give 1 -> {0,
// 2} and 2 -> {3}. A failure on any row abandons the index, and nothing is cached.
std::expected<std::shared_ptr<const LeafIndex>, ExecError> RunCtx::leaf_index(const program::Program& program,
                                                                              PlanId sub_root) {
  if (const auto it = indexes_.find(sub_root); it != indexes_.end()) return it->second;
  const auto corr = program.correlations.find(sub_root);
  if (corr == program.correlations.end()) return std::unexpected(ExecError::internal(sub_root, "no correlation"));
  const program::Correlation& c = corr->second;
  auto rows = leaf_rows(program, c.leaf);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto index = std::make_shared<LeafIndex>(0, cmp::KeyHash::random());
  for (std::size_t r = 0; r < (*rows)->size(); ++r) {
    const auto& row = (**rows)[r];
    cmp::KeyList key;
    key.reserve(c.inner.size());
    bool keyed = true;
    for (std::size_t i = 0; i < c.inner.size() && keyed; ++i) {
      // inner, colls and as_double run in parallel, one entry per key column, so they must have
      // equal lengths.
      const std::optional<ir::collation::CaseMode> mode = c.colls[i] ? std::optional(c.colls[i]->mode()) : std::nullopt;
      // Two layers come back: the outer one is a failure, the inner one is empty for a null key.
      auto k = cmp::norm_key(row.at(c.inner[i]), mode, c.as_double[i], false);
      if (!k) return std::unexpected(std::move(k.error()));
      // A null key matches no outer row: the row stays out of the index.
      if (!*k) keyed = false;
      if (keyed) key.push_back(std::move(**k));
    }
    if (keyed) (*index)[std::move(key)].push_back(r);
  }
  std::shared_ptr<const LeafIndex> shared = std::move(index);
  indexes_.emplace(sub_root, shared);
  return shared;
}

void RunCtx::add_stream(InputId input, std::unique_ptr<ir::fragment::RowStream> producer) {
  // Replacing a stream also forgets the trailer of the earlier one.
  streams_.insert_or_assign(input, InputStream{std::move(producer), std::nullopt, false});
}

// The pointer goes into a std::map node, so adding other streams leaves it valid.
InputStream* RunCtx::stream(InputId input) {
  const auto it = streams_.find(input);
  return it == streams_.end() ? nullptr : &it->second;
}

std::expected<std::optional<ir::fragment::Row>, ExecError> RunCtx::next_streamed(InputId input, PlanId reader) {
  const std::string name = ir::plan::to_string(input);
  InputStream* s = stream(input);
  if (s == nullptr) return std::unexpected(ExecError::internal(reader, name + " is not streamed"));
  // A dropped producer means the stream is over. This holds after a failure as well, so a failure
  // is reported once and later reads see a plain end.
  if (!s->producer) return std::optional<ir::fragment::Row>();
  auto item = s->producer->next();
  if (!item) {
    s->producer.reset();
    return std::unexpected(ExecError::internal(reader, "the row stream of " + name + " ended without a trailer"));
  }
  if (!*item) {
    s->producer.reset();
    return std::unexpected(from_producer(std::move(item->error()), reader));
  }
  if (auto* row = std::get_if<ir::fragment::Row>(&**item)) return std::optional(std::move(*row));
  // Whatever is not a row is the trailer and ends the stream. The trailer lives in item, so
  // dropping the producer does not touch it.
  s->producer.reset();
  auto& trailer = std::get<ir::fragment::Trailer>(**item);
  // input_counts looks at bound inputs only, so counts from a stream could not be served.
  if (!trailer.expand_counts.empty()) {
    return std::unexpected(ExecError::internal(reader, "the producer of streamed " + name + " reported expand counts"));
  }
  s->trailer = std::move(trailer);
  return std::optional<ir::fragment::Row>();
}

// Reads and discards the remaining rows so that the trailer, and with it the count, arrives. An
// input that is not streamed or has already ended succeeds at once.
std::expected<void, ExecError> RunCtx::finish_input(InputId input, PlanId reader) {
  for (InputStream* s = stream(input); s != nullptr && s->producer; s = stream(input)) {
    auto r = next_streamed(input, reader);
    if (!r) return std::unexpected(std::move(r.error()));
    // One tick per discarded row keeps a long drain subject to the deadline.
    if (auto t = tick(); !t) return t;
  }
  return {};
}

std::optional<std::uint64_t> RunCtx::input_count(InputId input) const {
  if (const auto s = streams_.find(input); s != streams_.end()) {
    // Empty until the trailer has arrived, and also when the trailer carries no count.
    return s->second.trailer ? s->second.trailer->count : std::nullopt;
  }
  if (const auto d = inputs_.find(input); d != inputs_.end()) return d->second.count;
  return std::nullopt;
}

std::shared_ptr<const ExpandCounts> RunCtx::input_counts(InputId input) const {
  const auto d = inputs_.find(input);
  return d == inputs_.end() ? nullptr : d->second.expand_counts;
}

ExecError from_producer(BackendError e, PlanId reader) {
  using K = BackendError::Kind;
  switch (e.kind()) {
    case K::Unsupported: return ExecError::unsupported(text_of(e));
    case K::PreconditionFailed: {
      // std::get throws on a mismatch, so an error of this kind must carry a NativeRef.
      const auto& r = std::get<ir::source::NativeRef>(e.payload());
      return ExecError::precondition({r.name, r.backend});
    }
    case K::Conflict: return ExecError::conflict(text_of(e));
    case K::QueryTooExpensive: return ExecError::too_expensive(text_of(e));
    case K::Timeout: return ExecError::deadline();
    case K::Evaluation: return ExecError::eval(text_of(e));
    case K::Db: {
      const auto& f = std::get<ir::failure::DbFailure>(e.payload());
      using DK = ir::failure::DbFailure::Kind;
      // Failures caused by the data itself read as evaluation errors; a unique violation, for one,
      // passes through whole below.
      if (f.kind == DK::DataException || f.kind == DK::Cardinality) return ExecError::eval(f.detail());
      return ExecError::from_backend(std::move(e));
    }
    case K::NoRow:
    case K::Handler: return ExecError::from_backend(std::move(e));
    default: return ExecError::internal(reader, "the producer failed: " + e.to_string());
  }
}

}  // namespace velid_webdata_residual::ctx
