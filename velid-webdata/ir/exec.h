// The execution context that travels with a request through the backend
// interface: who asks, with which limits, parameters and clock; and what
// writes did, per stored source (WriteEffects), which backends report in their
// trailers and the executor merges.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir::exec {

struct Principal {
  std::optional<shared_str::SharedStr> subject;
  std::optional<shared_str::SharedStr> issuer;
  std::set<shared_str::SharedStr> roles;
  std::map<shared_str::SharedStr, value::Value> attributes;
};

// A span of time as limits state it: seconds plus nanoseconds.
struct TimeSpan {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  static constexpr TimeSpan seconds(std::uint64_t s) { return {s, 0}; }
  friend bool operator==(const TimeSpan&, const TimeSpan&) = default;
};

struct CostLimits {
  TimeSpan budget = TimeSpan::seconds(60);           // the whole request
  TimeSpan backend_timeout = TimeSpan::seconds(30);  // a backend without an entry of its own
  std::uint64_t residual_rows = 50000;               // limits.residual_rows
  std::map<source::BackendId, TimeSpan> backend_timeouts;
  std::uint64_t max_traverse_nodes = 50000;  // keys a hierarchy walk may start from or reach
  std::uint64_t max_traverse_rows = 50000;   // rows a hierarchy walk may output
  std::uint32_t max_in_set = 10000;          // limits.max_in_set
  std::uint32_t batch_operations = 1000;     // operations in one batch
  std::uint32_t max_insert_rows = 10000;     // limits.max_insert_rows
  std::uint32_t max_traverse_depth = 64;     // steps a hierarchy walk may take from a start node
  std::uint16_t max_expression_depth = 64;   // nesting of filter and order expressions
  std::uint16_t max_plan_depth = 256;
  std::uint16_t expand_nesting = 8;     // $expand nesting
  std::uint16_t dependency_chain = 16;  // longest chain of operation dependencies in a batch

  // The backend's own statement timeout when it has one, else the default.
  TimeSpan timeout_for(const source::BackendId& backend) const;
};

// The request to lock the rows a request reads: First asks for no lock,
// Second to lock whole rows, Third to lock the columns named in `text`
// (comma-separated). A group member states the same request as its
// operation's marker (First, Second, List of the names); the executor moves
// it onto the member's context.
struct ExecMode {
  enum class Kind : std::uint8_t { First, Second, Third };
  Kind kind = Kind::First;
  shared_str::SharedStr text;  // Third

  bool locks() const { return kind != Kind::First; }
  friend bool operator==(const ExecMode& a, const ExecMode& b) {
    return a.kind == b.kind && (a.kind != Kind::Third || a.text == b.text);
  }
};

struct ExecContext {
  Principal principal;
  CostLimits limits;
  std::map<id::ParamId, value::Value> parameters;
  // Fixed once per request; the executor fills it with the current time when absent.
  std::optional<std::chrono::system_clock::time_point> now;
  ExecMode mode;  // the lock request; no lock by default
  // Set by the service and not interpreted here.
  std::optional<std::pair<shared_str::SharedStr, std::uint8_t>> tag;
  std::shared_ptr<const std::vector<shared_str::SharedStr>> shared_list =
      std::make_shared<const std::vector<shared_str::SharedStr>>();
};

using Key = std::vector<value::Value>;

struct SetEffects {
  std::vector<Key> inserted;
  std::vector<Key> updated;
  std::vector<std::pair<Key, Key>> rekeyed;  // (old key, new key)
  std::vector<Key> deleted;
  source::SourceRef source;
  bool unlisted = false;  // the effects could not be listed completely
};

// Sorted by source (name, then backend, as bytes; a prefix first), one entry per source.
class WriteEffects {
 public:
  const SetEffects* get(const source::SourceRef& source) const;
  // The entry for source, created empty at its sorted place when missing.
  SetEffects& set_mut(const source::SourceRef& source);
  void merge(WriteEffects other);
  const std::vector<SetEffects>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<SetEffects> entries_;
};

}  // namespace velid_webdata_ir::exec
