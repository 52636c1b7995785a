// What the runner's tests build fragment graphs from: a plan builder that reads
// expressions in the IR text form, and a scripted backend that records every
// fragment it is asked to run and answers with the rows it was given.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/exec/runner.h"
#include "velid-webdata/ir/value_text.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_exec::testing {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::fragment::BackendError;
using ir::fragment::Row;
using ir::fragment::StreamItem;
using ir::fragment::Trailer;
using ir::value::Value;

// Parses into a scratch arena, then copies the nodes into the plan in id order, with `moved[k]`
// holding the plan's id for scratch id k. Each node's children are rewritten through `moved`
// before the node is added, so a child must have a smaller scratch id than its parent; otherwise
// `at` throws. Every scratch node is copied, not only those below the root.
inline ir::id::ExprId expr(ir::plan::Plan& plan, std::string_view text) {
  ir::arena::ExprArena scratch;
  const auto root = velid_webdata_text::text::parse(scratch, text);
  EXPECT_TRUE(root) << text;
  std::vector<ir::id::ExprId> moved;
  for (std::uint32_t k = 0; k < scratch.size(); ++k) {
    const ir::expr::Expr& e = scratch.get(ir::id::ExprId{k});
    std::vector<ir::id::ExprId> kids = e.children();
    for (ir::id::ExprId& c : kids) c = moved.at(c.value);
    // A node the plan turns down still takes a slot, as a default id, so later lookups by scratch
    // id stay aligned.
    moved.push_back(plan.expr(*e.with_children(kids)).value_or(ir::id::ExprId{}));
  }
  return moved.at(root->value);
}

inline ir::id::PlanId add(ir::plan::Plan& plan, ir::plan::PlanNode n) {
  auto id = plan.add(std::move(n));
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  return id.value_or(ir::id::PlanId{});
}

inline ir::source::ColumnDecl int_column(const char* name) {
  return ir::source::ColumnDecl::make(name, ir::types::Type::of(ir::types::ScalarType::Kind::Int64));
}

// A fragment whose plan is one Input node of int columns.
inline ir::fragment::Fragment input_fragment(const char* backend, std::uint32_t input,
                                             const std::vector<const char*>& columns = {"k"}) {
  ir::fragment::Fragment f;
  std::vector<ir::source::ColumnDecl> cols;
  cols.reserve(columns.size());
  for (const char* c : columns) cols.push_back(int_column(c));
  f.root = add(f.plan, node::Input{ir::plan::InputId{input}, std::move(cols)});
  f.backend = ir::source::BackendId{backend};
  return f;
}

// A fragment that scans `source` of its backend.
inline ir::fragment::Fragment scan_fragment(const char* backend, const char* source = "t") {
  ir::fragment::Fragment f;
  f.backend = ir::source::BackendId{backend};
  f.root = add(f.plan, node::Scan{ir::source::SourceRef{source, f.backend}});
  return f;
}

inline ir::fragment::InputBinding plain(std::uint32_t input, std::uint32_t from) {
  return {std::nullopt, ir::plan::InputId{input}, ir::fragment::FragmentId{from}};
}

// Gives one single-column row per value, with nullopt as null: {1, nullopt} becomes two rows, 1
// and then null.
inline std::vector<Row> int_rows(const std::vector<std::optional<std::int64_t>>& values) {
  std::vector<Row> rows;
  rows.reserve(values.size());
  for (const auto& v : values) rows.push_back({v ? Value::int64(*v) : Value::null()});
  return rows;
}

inline std::vector<Row> counting_rows(std::size_t n) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({Value::int64(static_cast<std::int64_t>(i))});
  return rows;
}

inline std::string row_text(const Row& row) {
  std::string r;
  for (const Value& v : row) r += (r.empty() ? "" : " ") + ir::value::to_string(v);
  return r;
}

inline std::vector<std::string> rows_text(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(row_text(r));
  return out;
}

// What a scripted backend was asked and answers with.
struct Script {
  struct Call {
    ir::plan::PlanNode::Kind root = ir::plan::PlanNode::Kind::Scan;
    std::optional<std::int64_t> page_take;  // a root Page's literal take
    std::vector<std::vector<Row>> batches;
    bool in_tx = false;
    std::optional<std::chrono::system_clock::time_point> now;
    ir::exec::ExecMode lock;  // the lock request it ran with
  };
  // One entry per `execute` call, in order, including calls that `refuse` turned down.
  std::vector<Call> calls;
  std::vector<Row> rows;               // the stream's rows, unless echo
  bool echo = false;                   // answer with the last batch's rows
  bool paging = false;                 // declares offset paging
  bool locking = false;                // declares transactions that lock rows
  bool trailer = true;                 // end the stream with a trailer
  ir::exec::WriteEffects effects;      // in the trailer
  std::optional<BackendError> error;   // after the rows, instead of the trailer
  std::optional<BackendError> refuse;  // from execute itself
  // Runs after the call is recorded and before `refuse` and `rows` are read, so a hook can still
  // change the answer to the very call that triggered it.
  std::function<void()> on_execute;
  std::size_t pulled = 0;  // rows handed out, over every stream
};

// Hands out its own rows, then one ending: the error if set, else the trailer if wanted, else
// nothing. The ending is read from the shared script only when the rows have run out, so a test
// can change it while the stream is open.
class ScriptStream final : public ir::fragment::RowStream {
 public:
  ScriptStream(std::shared_ptr<Script> s, std::vector<Row> rows) : s_(std::move(s)), rows_(std::move(rows)) {}
  std::optional<std::expected<StreamItem, BackendError>> next() override {
    if (next_ < rows_.size()) {
      ++s_->pulled;
      return rows_[next_++];
    }
    // Once the ending has been given, further calls answer nullopt and do not repeat the error or
    // trailer.
    if (ended_) return std::nullopt;
    ended_ = true;
    if (s_->error) return std::unexpected(*s_->error);
    if (!s_->trailer) return std::nullopt;
    return Trailer{std::nullopt, {}, s_->effects};
  }

 private:
  std::shared_ptr<Script> s_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// `execute` is const, yet it can record calls because the script is held by pointer; copies of the
// backend share that script.
class ScriptBackend final : public ir::fragment::Backend {
 public:
  explicit ScriptBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Built afresh from the flags on each call, so a flag changed later shows in the next answer.
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override {
    auto caps = std::make_shared<ir::capabilities::Capabilities>();
    if (s_->paging) {
      caps->query.emplace();
      caps->query->page = ir::capabilities::PageCapabilities{true, false, false};
    }
    if (s_->locking) {
      caps->transactions =
          ir::capabilities::TransactionCapabilities{std::nullopt, ir::capabilities::IsolationLevel::RepeatableRead};
    }
    return caps;
  }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override {
    Script::Call call;
    const auto& root = fragment.plan.node(fragment.root);
    call.root = root.kind_of();
    std::optional<std::size_t> cap;
    // Only a Page at the root with a literal take sets the cap; a Page deeper in the plan or a
    // computed take leaves the rows uncut.
    if (const auto* page = root.get<node::Page>(); page != nullptr && page->window.take) {
      const auto& e = fragment.plan.arena().get(*page->window.take);
      if (const auto* lit = std::get_if<ir::expr::Literal>(&e.node)) {
        call.page_take = lit->value.as_int64();
        cap = static_cast<std::size_t>(*call.page_take);
      }
    }
    // The rows are copied, not moved, because echo still needs the last batch below.
    for (const auto& b : inputs) call.batches.push_back(b.rows);
    call.in_tx = transaction != nullptr;
    call.now = context.now;
    call.lock = context.mode;
    s_->calls.push_back(call);
    if (s_->on_execute) s_->on_execute();
    if (s_->refuse) return std::unexpected(*s_->refuse);
    // With echo set but no inputs there is no last batch, so the script's own rows are used.
    std::vector<Row> rows = s_->echo && !inputs.empty() ? inputs.back().rows : s_->rows;
    // A take of 2 over 5 rows leaves 2, while a take of 5 over 2 rows leaves both; without the
    // size check, resize would pad with empty rows.
    if (cap && rows.size() > *cap) rows.resize(*cap);
    return std::make_unique<ScriptStream>(s_, std::move(rows));
  }
  // Answers with an error whatever the script declares, so a transaction has to reach `execute`
  // from elsewhere.
  std::expected<std::unique_ptr<ir::fragment::Transaction>, BackendError> begin(
      ir::capabilities::IsolationLevel) const override {
    return std::unexpected(BackendError::unsupported("no transactions"));
  }

 private:
  std::shared_ptr<Script> s_;
};

}  // namespace velid_webdata_exec::testing
