/*
 * Validates fragment graphs, prepares semijoin keys and words the errors of this module. The graph
 * check first goes through each fragment on its own and then searches for cycles; the second stage
 * uses fragment ids as vector indexes and relies on the first having range-checked them. Key
 * preparation reduces a producer's rows to distinct tuples in batches. The error texts are chosen
 * by kind, which also decides which field or payload is read.
 */
#include "velid-webdata/ir/fragment.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_set>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_ir::fragment {

// Each kind reads only the fields that check() fills for it; the rest are default ids and are left
// out of the text.
std::string FragmentGraphError::to_string() const {
  switch (kind) {
    case Kind::NotInGraph: return fragment::to_string(fragment) + " is not a fragment of this graph";
    case Kind::InputWithoutBinding:
      return fragment::to_string(fragment) + ": " + plan::to_string(input) + " has no binding";
    case Kind::BindingNotUsed:
      return fragment::to_string(fragment) + ": " + plan::to_string(input) + " is bound but not used by the plan";
    case Kind::RootNotANode:
      return fragment::to_string(fragment) + ": " + id::to_string(root) + " is not a node of its plan";
    case Kind::Cycle: return "the fragment graph has a cycle through " + fragment::to_string(fragment);
  }
  return {};
}

std::optional<FragmentGraphError> FragmentGraph::check() const {
  using K = FragmentGraphError::Kind;
  const std::size_t n = fragments.size();
  // Also rejects a graph without fragments, since no output id is below a count of 0.
  if (output.value >= n) return FragmentGraphError{K::NotInGraph, output, {}, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const Fragment& f = fragments[i];
    const FragmentId fid{static_cast<std::uint32_t>(i)};
    // Must come before the walk below, which starts at the root.
    if (!f.plan.contains(f.root)) return FragmentGraphError{K::RootNotANode, fid, {}, f.root};
    std::vector<plan::InputId> used;
    // Only a plan holding an Input leaf somewhere needs the walk for the used ones.
    const auto& nodes = f.plan.nodes();
    if (std::any_of(nodes.begin(), nodes.end(),
                    [](const plan::PlanNode& x) { return x.get<plan::node::Input>() != nullptr; })) {
      // Only Input leaves reachable from the root count as used. A binding for an Input in a
      // detached node is therefore reported as BindingNotUsed.
      for (id::PlanId p : plan::reachable(f.plan, f.root)) {
        if (const auto* in = f.plan.node(p).get<plan::node::Input>()) used.push_back(in->id);
      }
    }
    for (plan::InputId in : used) {
      const bool bound =
          std::any_of(f.inputs.begin(), f.inputs.end(), [&](const InputBinding& b) { return b.input == in; });
      if (!bound) return FragmentGraphError{K::InputWithoutBinding, fid, in, {}};
    }
    for (const InputBinding& b : f.inputs) {
      if (std::find(used.begin(), used.end(), b.input) == used.end()) {
        return FragmentGraphError{K::BindingNotUsed, fid, b.input, {}};
      }
      // The error names the absent source, not the fragment holding the binding. This test is what
      // makes the unchecked indexing by b.from.value below valid.
      if (b.from.value >= n) return FragmentGraphError{K::NotInGraph, b.from, {}, {}};
    }
  }
  // Kahn's method over "source feeds consumer": a fragment is ready once no
  // binding reads from it any more.
  std::vector<std::size_t> indegree(n, 0);
  for (const Fragment& f : fragments) {
    // Counts bindings, not distinct readers: two bindings to one source add 2, and the loop below
    // takes off 1 for each of them.
    for (const InputBinding& b : f.inputs) ++indegree[b.from.value];
  }
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < n; ++i) {
    if (indegree[i] == 0) stack.push_back(i);
  }
  std::size_t count = 0;
  // Example: 0 reads from 1 and 1 reads from 2, so the counts start as 0, 1, 1. Taking 0 frees 1,
  // taking 1 frees 2, and count reaches 3, which equals n. Fragments on a cycle keep a count above
  // zero and are never pushed.
  while (!stack.empty()) {
    const std::size_t v = stack.back();
    stack.pop_back();
    ++count;
    for (const InputBinding& b : fragments[v].inputs) {
      if (--indegree[b.from.value] == 0) stack.push_back(b.from.value);
    }
  }
  if (count == n) return std::nullopt;
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (indegree[i] > 0) {
      first = static_cast<std::uint32_t>(i);
      break;
    }
  }
  return FragmentGraphError{K::Cycle, FragmentId{first}, {}, {}};
}

// Duplicates are removed across all batches, not just within one. With batch 2 and the
// single-column keys 5, null, 5, 7, 9 the result is the batches (5, 7) and (9).
std::vector<std::vector<Row>> semijoin_batches(const Semijoin& s, const std::vector<std::size_t>& key_positions,
                                               const std::vector<Row>& rows) {
  const std::size_t batch = s.batch == 0 ? 1 : s.batch;
  // The hash starts from the tuple length and mixes the values in order, so (1, 2) and (2, 1)
  // normally differ. Finding duplicates depends on hash_value giving equal results for equal
  // values.
  std::unordered_set<Row, decltype([](const Row& r) {
                       std::size_t h = r.size();
                       for (const auto& v : r) h = h * 1000003 ^ hash_value(v);
                       return h;
                     })>
      seen;
  std::vector<std::vector<Row>> out;
  for (const Row& row : rows) {
    Row key;
    bool usable = true;
    for (std::size_t pos : key_positions) {
      // The conditional produces a temporary Value, which the const reference keeps alive to the
      // end of the loop body. A position beyond the row reads as a default Value instead of
      // running past the end.
      const value::Value& v = pos < row.size() ? row[pos] : value::Value();
      // One such column drops the whole tuple. The kind is tested first so that as_double is
      // called only on doubles.
      if (v.is_null() || (v.kind() == value::Value::Kind::Double && std::isnan(v.as_double()))) {
        usable = false;
        break;
      }
      key.push_back(v);
    }
    // The test of usable comes first, so a partly built key never enters the set. insert copies
    // the key, which leaves it free to be moved into the batch below.
    if (!usable || !seen.insert(key).second) continue;
    // A batch is opened only when a tuple is ready to go in, so no empty batch is ever returned.
    if (out.empty() || out.back().size() >= batch) out.emplace_back();
    out.back().push_back(std::move(key));
  }
  return out;
}

// One forbidden rule is enough, whatever the others are; without details the answer is false.
bool CheckFailure::forbidden() const {
  for (const auto& d : details) {
    if (d.kind == plan::CheckKind::Forbidden) return true;
  }
  return false;
}

std::string CheckFailure::to_string() const {
  std::string out = "check failed:";
  for (std::size_t i = 0; i < details.size(); ++i) {
    const CheckDetail& d = details[i];
    out += i == 0 ? " " : ", ";
    out += d.code.str();
    if (d.target) out += " on " + d.target->str();
    if (d.row) out += " (row " + std::to_string(*d.row) + ")";
  }
  return out;
}

std::string BackendError::to_string() const {
  // A lambda, so the payload is read only in the cases that hold a text. std::get throws
  // std::bad_variant_access on any other alternative, so a kind passed to BackendError::text must
  // be one of these.
  auto text = [&] { return std::get<shared_str::SharedStr>(payload_).str(); };
  switch (kind_) {
    case Kind::Unsupported: return "unsupported: " + text();
    case Kind::PreconditionFailed:
      return "precondition failed on " + source::to_string(std::get<source::NativeRef>(payload_));
    case Kind::Conflict: return "conflict: " + text();
    case Kind::QueryTooExpensive: return "query too expensive: " + text();
    case Kind::Timeout: return "statement timed out";
    case Kind::ConnectionLost: return "connection lost: " + text();
    case Kind::PoolExhausted:
      return "the database is busy: all " + std::to_string(std::get<std::uint32_t>(payload_)) +
             " connections of its pool are in use";
    case Kind::Evaluation: return "evaluation error: " + text();
    case Kind::Other: return "backend error: " + text();
    case Kind::Internal: return "internal error: " + text();
    case Kind::CheckFailed: return std::get<CheckFailure>(payload_).to_string();
    case Kind::Db: return std::get<failure::DbFailure>(payload_).to_string();
    case Kind::NoRow: return "no row: the operation addresses an entity that does not exist";
    case Kind::Handler: return std::get<failure::HandlerFailure>(payload_).message;
  }
  return {};
}

}  // namespace velid_webdata_ir::fragment
