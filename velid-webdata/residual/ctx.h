// The mutable state of one residual run, shared by its operators, the
// evaluator and its writes: the rows bound to Input leaves and the producers
// of streamed ones, what the run reads more than once (leaf rows, leaf
// indexes, uncorrelated sub-plan results), the parameter values and the run's
// time, and the two limits of a run: rows held in memory
// (`limits.residual_rows`) and the request deadline, read from the runtime's
// clock on every 256th tick.
//
//   auto ctx = RunCtx::make(snapshot, std::move(batches), params, limits, now);
//   if (auto held = ctx->hold(rows.size(), "rows sorted in memory"); !held) return held.error();
//   if (auto t = ctx->tick(); !t) return t.error();   // "request deadline exceeded"
//
// One thread uses a context at a time; nothing in it is locked.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/runtime/clock.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/regex_tr.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_residual::ctx {

namespace ir = velid_webdata_ir;
using store::Rows;
using SharedRows = std::shared_ptr<const store::TableRows>;

// One expand count of a bound input row: the rest of its ordinal path below
// that row, the expansion and the count.
struct ExpandEntry {
  std::vector<std::uint64_t> rest;
  ir::plan::ExpandId expand;
  std::uint64_t count = 0;
};
using ExpandCounts = std::map<std::uint64_t, std::vector<ExpandEntry>>;

// The rows of one Input leaf, bound as a whole.
struct InputData {
  std::optional<std::uint64_t> count;
  SharedRows rows;
  std::shared_ptr<const ExpandCounts> expand_counts;
  static InputData from_batch(ir::fragment::InputBatch batch);
};

// A streamed Input leaf: its producer until it ends, then its trailer.
struct InputStream {
  std::unique_ptr<ir::fragment::RowStream> producer;
  std::optional<ir::fragment::Trailer> trailer;
  bool opened = false;
};

// A correlated sub-plan's leaf rows by key, positions in leaf-row order.
using LeafIndex = std::unordered_map<cmp::KeyList, std::vector<std::size_t>, cmp::KeyHash>;

class RunCtx {
 public:
  // Holds every bound row against the budget ("rows handed to the residual
  // executor through Input leaves"). Must run inside a runtime: the deadline
  // is the runtime's now plus the time budget (none when that overflows).
  static std::expected<RunCtx, error::ExecError> make(std::shared_ptr<const store::TableSource> source,
                                                      std::vector<ir::fragment::InputBatch> batches,
                                                      std::map<ir::id::ParamId, ir::value::Value> params,
                                                      const ir::exec::CostLimits& limits, ir::value::Value now);

  // Adds to the rows held; more than `limits.residual_rows` fails (and stays
  // counted). Only the buffering operators lower it, through `release`.
  std::expected<void, error::ExecError> hold(std::uint64_t rows, std::string_view what);
  void release(std::uint64_t rows) { held_ -= std::min(held_, rows); }
  std::uint64_t held() const { return held_; }
  // Once per unit of work; the clock is read on every 256th call.
  std::expected<void, error::ExecError> tick() {
    ++ticks_;
    if (ticks_ % kTicksPerClockRead != 0) return {};
    return read_clock();
  }

  std::expected<ir::value::Value, error::ExecError> param(ir::id::ParamId id) const;
  const ir::value::Value& now() const { return now_; }
  const ir::exec::CostLimits& limits() const { return limits_; }

  // A pattern compiled on first use, its outcome (errors too) kept for the
  // run; the 257th distinct pattern empties the cache first.
  std::expected<regex_tr::CompiledRegex, error::ExecError> regex(std::string_view pattern, ir::expr::RegexSyntax syntax,
                                                                 ir::collation::CaseMode mode);
  std::size_t cached_patterns() const { return regex_cache_.size(); }

  std::expected<SharedRows, error::ExecError> leaf_rows(const program::Program& program, ir::id::PlanId node);
  // The table source's rows with that key (`TableSource::probe`).
  std::optional<std::vector<std::size_t>> probe(const ir::source::SourceRef& source,
                                                const std::vector<std::size_t>& positions,
                                                const store::CaseModes& case_modes, const cmp::KeyList& key) const {
    return source_->probe(source, positions, case_modes, key);
  }
  std::expected<std::shared_ptr<const LeafIndex>, error::ExecError> leaf_index(const program::Program& program,
                                                                               ir::id::PlanId sub_root);
  std::optional<ir::source::SourceInfo> source_info(const ir::source::SourceRef& source) const {
    return source_->info(source);
  }
  // The table source's order of a source's rows (`TableSource::order`).
  store::Order order(const ir::source::SourceRef& source, std::uint64_t stamp,
                     const std::vector<store::OrderKey>& keys) const {
    return source_->order(source, stamp, keys);
  }
  void cache_subplan(ir::id::PlanId root, SharedRows rows) { subplans_.insert_or_assign(root, std::move(rows)); }
  const SharedRows* cached_subplan(ir::id::PlanId root) const {
    const auto it = subplans_.find(root);
    return it == subplans_.end() ? nullptr : &it->second;
  }
  std::map<ir::id::PlanId, std::uint64_t>& counts() { return counts_; }

  // Streamed inputs: the producer of `input`, read row by row.
  void add_stream(ir::plan::InputId input, std::unique_ptr<ir::fragment::RowStream> producer);
  InputStream* stream(ir::plan::InputId input);
  // The next row, none at the end, or the producer's failure.
  std::expected<std::optional<ir::fragment::Row>, error::ExecError> next_streamed(ir::plan::InputId input,
                                                                                  ir::id::PlanId reader);
  std::expected<void, error::ExecError> finish_input(ir::plan::InputId input, ir::id::PlanId reader);
  std::optional<std::uint64_t> input_count(ir::plan::InputId input) const;
  std::shared_ptr<const ExpandCounts> input_counts(ir::plan::InputId input) const;

 private:
  static constexpr std::uint32_t kTicksPerClockRead = 256;

  RunCtx() = default;
  std::expected<void, error::ExecError> read_clock() const;

  ir::exec::CostLimits limits_;
  std::optional<platform::runtime::Instant> deadline_;
  std::shared_ptr<const store::TableSource> source_;
  std::map<ir::plan::InputId, InputData> inputs_;
  std::map<ir::plan::InputId, InputStream> streams_;
  std::map<ir::id::ParamId, ir::value::Value> params_;
  ir::value::Value now_;
  std::map<ir::id::PlanId, std::uint64_t> counts_;
  std::map<ir::id::PlanId, SharedRows> subplans_;
  std::map<ir::id::PlanId, SharedRows> leaves_;
  std::map<ir::id::PlanId, std::shared_ptr<const LeafIndex>> indexes_;
  std::map<std::tuple<std::string, ir::expr::RegexSyntax, ir::collation::CaseMode>,
           std::expected<regex_tr::CompiledRegex, error::ExecError>>
      regex_cache_;
  std::uint64_t held_ = 0;
  std::uint32_t ticks_ = 0;
};

// A producer's failure as the evaluator's: the kinds it has its own variant
// for keep their payload, a database data or cardinality failure becomes an
// evaluation error, other database, no-row and handler failures pass whole,
// the rest become "the producer failed: {}" at `reader`.
error::ExecError from_producer(ir::fragment::BackendError e, ir::id::PlanId reader);

}  // namespace velid_webdata_residual::ctx
