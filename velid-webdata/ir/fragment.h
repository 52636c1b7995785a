// Fragments: the part of a plan one backend runs, and the graph that feeds the
// rows of one fragment into the Input nodes of another. Also the records a run
// reports back (row stream items, trailers, input batches) and the errors a
// backend answers with (BackendError, violated check rules).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/failure.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir::fragment {

struct FragmentTag {};
using FragmentId = id::Id<FragmentTag>;
inline std::string to_string(FragmentId id) { return internal::cat({"fragment#", std::to_string(id.value)}); }

using Row = std::vector<value::Value>;

struct Semijoin {
  std::vector<shared_str::SharedStr> keys;
  std::uint32_t batch = 0;  // 0 counts as 1
};

struct InputBinding {
  std::optional<Semijoin> semijoin;
  plan::InputId input;
  FragmentId from;
};

struct Fragment {
  plan::Plan plan;
  source::BackendId backend;
  std::vector<InputBinding> inputs;
  id::PlanId root;
  std::optional<capabilities::IsolationLevel> isolation;
};

struct FragmentGraphError {
  enum class Kind : std::uint8_t { NotInGraph, InputWithoutBinding, BindingNotUsed, RootNotANode, Cycle };
  Kind kind = Kind::NotInGraph;
  FragmentId fragment;
  plan::InputId input;
  id::PlanId root;
  std::string to_string() const;
  friend bool operator==(const FragmentGraphError&, const FragmentGraphError&) = default;
};

struct FragmentGraph {
  std::vector<Fragment> fragments;
  FragmentId output;
  // The first problem, in the order: output, then per fragment its root, unbound
  // and unused inputs, binding sources, then cycles.
  std::optional<FragmentGraphError> check() const;
};

// The distinct key tuples of the producer's rows, in order of first appearance,
// without tuples holding a null or a NaN double, cut into batches of at most
// `batch` tuples (0 counts as 1). key_positions are the key columns' places.
std::vector<std::vector<Row>> semijoin_batches(const Semijoin& s, const std::vector<std::size_t>& key_positions,
                                               const std::vector<Row>& rows);

struct ExpandCount {
  std::vector<std::uint64_t> path;  // the parent row
  std::uint64_t count = 0;
  plan::ExpandId expand;
};

struct Trailer {
  std::optional<std::uint64_t> count;
  std::vector<ExpandCount> expand_counts;
  exec::WriteEffects effects;
};

using StreamItem = std::variant<Row, Trailer>;

struct InputBatch {
  Trailer trailer;  // empty when the rows are semijoin key tuples
  std::vector<Row> rows;
  plan::InputId input;
};

struct MemberRun {
  Trailer trailer;
  std::vector<Row> rows;
};

struct CheckDetail {
  std::optional<std::int64_t> row;
  std::vector<std::pair<shared_str::SharedStr, value::Value>> params;
  shared_str::SharedStr rule;
  shared_str::SharedStr code;
  std::optional<shared_str::SharedStr> target;
  std::optional<shared_str::SharedStr> message;
  plan::CheckKind kind = plan::CheckKind::Invalid;
};

struct CheckFailure {
  std::vector<CheckDetail> details;  // one per violated rule, never empty in practice
  bool forbidden() const;
  // "check failed: c1 on t (row 3), c2"
  std::string to_string() const;
};

class BackendError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported,
    PreconditionFailed,
    Conflict,
    QueryTooExpensive,
    Timeout,
    ConnectionLost,
    PoolExhausted,
    Evaluation,
    Other,
    Internal,
    CheckFailed,
    Db,
    NoRow,
    Handler,
  };
  using Payload = std::variant<std::monostate, shared_str::SharedStr, source::NativeRef, std::uint32_t, CheckFailure,
                               failure::DbFailure, failure::HandlerFailure>;

  // For the kinds whose payload is a text.
  static BackendError text(Kind kind, shared_str::SharedStr text) { return BackendError(kind, std::move(text)); }
  static BackendError precondition_failed(source::NativeRef r) {
    return BackendError(Kind::PreconditionFailed, std::move(r));
  }
  static BackendError timeout() { return BackendError(Kind::Timeout, std::monostate{}); }
  static BackendError pool_exhausted(std::uint32_t size) { return BackendError(Kind::PoolExhausted, size); }
  static BackendError check_failed(CheckFailure f) { return BackendError(Kind::CheckFailed, std::move(f)); }
  static BackendError db(failure::DbFailure f) { return BackendError(Kind::Db, std::move(f)); }
  static BackendError no_row() { return BackendError(Kind::NoRow, std::monostate{}); }
  static BackendError handler(failure::HandlerFailure f) { return BackendError(Kind::Handler, std::move(f)); }
  static BackendError unsupported(shared_str::SharedStr t) { return text(Kind::Unsupported, std::move(t)); }
  static BackendError internal(shared_str::SharedStr t) { return text(Kind::Internal, std::move(t)); }
  static BackendError other(shared_str::SharedStr t) { return text(Kind::Other, std::move(t)); }

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  std::string to_string() const;

 private:
  BackendError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace velid_webdata_ir::fragment
