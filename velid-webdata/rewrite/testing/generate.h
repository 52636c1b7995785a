// Plans and policies made from bytes, for the rewrite's fuzz target and its
// seeded test: three small sets with owners, hidden and viewable fields and
// read gates chosen by the bytes, a caller, and a plan of scans, filters,
// projections, joins, unions of any sets, sorts, pages, counts, aggregates,
// sub-queries, Values cells and writes over them (inserts fed by any of
// these), with or without hidden-field flags whatever the root.
//
// `check` secures the plan and holds the rewrite to its promises: it ends
// with a policy error or a secured plan; a plan that validated before
// securing validates after; and every scan of a set whose fetch decision
// restricts rows sits under a filter. Returns the broken promise, or empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/rewrite/policy/refs.h"
#include "velid-webdata/rewrite/testing/fakes.h"
#include "velid-webdata/text/text.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_rewrite::testing {

class Bytes {
 public:
  // The buffer is borrowed, not copied, so it has to outlive the reader.
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Reads past the end give 0, so a short or empty input still describes a whole case: later picks
  // take option 0 and later flags are false.
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Spends one byte whatever n is, except that an n of 0 spends none. A byte of 7 with an n of 5
  // picks 2.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : next() % n; }
  bool flag() { return (next() & 1U) != 0; }
  bool done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Turns one byte stream into a schema, a catalog, a caller and a plan in its constructor; `check`
// then secures that plan in place. The order in which bytes are drawn is the input format: the
// sets' policies, then the subject, the role, the hidden-field flag and last the plan. Moving or
// adding a draw changes what a stored input or seed means from there on.
class Generated {
 public:
  FakeSchema schema;
  FakeCatalog catalog;
  ir::plan::Plan plan;
  ir::id::PlanId root;
  policy::Context context = policy::Context::make({});
  bool flags = false;

  explicit Generated(Bytes& in) {
    const auto i64 = ir::types::Type::of(ir::types::ScalarType::Kind::Int64);
    const auto str = ir::types::Type::of(ir::types::ScalarType::Kind::String);
    for (const char* name : {"A", "B", "C"}) {
      sets_.push_back(set_ref(name));
      schema.sets[sets_.back()] = {
          {ir::source::ColumnDecl::required("Id", i64), ir::source::ColumnDecl::make("Owner", str),
           ir::source::ColumnDecl::make("Secret", i64), ir::source::ColumnDecl::make("Ref", i64)},
          {"Id"}};
    }
    for (const auto& s : sets_) policy_for(in, s);
    ir::exec::Principal p;
    const std::size_t who = in.pick(3);
    if (who > 0) p.subject = ir::shared_str::SharedStr(who == 1 ? "u1" : "u2");
    if (in.flag()) p.roles = {"boss"};
    context = policy::Context::make(std::move(p));
    flags = in.flag();
    root = build(in, 0);
  }

 private:
  void policy_for(Bytes& in, const SourceRef& s) {
    // One byte carries the main choices as bits. Bits 2, 4, 8, 64 and 128 count only when bit 1 is
    // set, while 16 and 32 add a gate and a viewable field even without a policy. For example, 7
    // (1 + 2 + 4) gives owners and a hidden Secret, and 48 gives no policy but both extras. A
    // hidden Secret and a gate each draw one more byte, which shifts the meaning of the bytes that
    // follow.
    const std::uint8_t b = in.next();
    if ((b & 1U) != 0) {
      policy::EntityPolicy p;
      if ((b & 2U) != 0) p.owners.push_back({"Owner", std::nullopt, {"boss"}, (b & 64U) != 0, false});
      if ((b & 4U) != 0) {
        policy::FieldPolicy hide;
        hide.read.roles = {"boss"};
        p.fields["Secret"] = hide;
        // A required column hidden too: a masked column may be null.
        if (in.flag()) p.fields["Id"] = hide;
      }
      if ((b & 8U) != 0) p.fetch.authenticated = true;
      if ((b & 128U) != 0) {
        policy::FieldPolicy lock;
        lock.update.locked = true;
        p.fields["Ref"] = lock;
      }
      catalog.policies[s] = p;
    }
    if ((b & 16U) != 0) {
      auto g = std::make_shared<FakeRequestCondition>();
      g->admitted = in.flag();
      catalog.gates[s] = {{"g", g, std::nullopt}};
    }
    if ((b & 32U) != 0) catalog.viewables[s] = {{"Ref", "", std::make_shared<FakeRowCondition>("(gt $Id 1)")}};
  }

  // Parses into a scratch arena first, then copies into the plan, since an expression id means
  // something only in its own arena. Text that fails to parse becomes the literal true, so
  // generation goes on.
  ir::id::ExprId expr(const std::string& text) {
    ir::arena::ExprArena scratch;
    const auto parsed = velid_webdata_text::text::parse(scratch, text);
    if (!parsed) return literal_true();
    return copy(scratch, *parsed);
  }
  ir::id::ExprId copy(const ir::arena::ExprArena& from, ir::id::ExprId at) {
    const ir::expr::Expr& e = from.get(at);
    std::vector<ir::id::ExprId> kids = e.children();
    // Children go first: each old id is replaced by the child's id in the plan before the parent
    // is rebuilt around them.
    for (auto& k : kids) k = copy(from, k);
    auto rebuilt = e.with_children(kids);
    auto id = rebuilt ? plan.expr(*rebuilt) : plan.expr(ir::expr::Literal{ir::value::Value::boolean(true)});
    return id ? *id : literal_true();
  }
  ir::id::ExprId literal_true() {
    return plan.expr(ir::expr::Literal{ir::value::Value::boolean(true)}).value_or(ir::id::ExprId{});
  }
  // A node the plan refuses is replaced by a scan of the first set, so the callers can go on
  // building.
  ir::id::PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    if (id) return *id;
    return plan.add(ir::plan::node::Scan{sets_[0]}).value_or(ir::id::PlanId{});
  }
  std::string column(Bytes& in) {
    // No set declares $Missing. It lets plans that do not validate reach the rewrite, which
    // `check` allows for by asking for validity afterwards only when the plan was valid before.
    static const char* const kColumns[] = {"$Id", "$Owner", "$Secret", "$Ref", "$Missing"};
    return kColumns[in.pick(5)];
  }
  std::string predicate(Bytes& in) {
    const std::string c = column(in);
    if (c == "$Owner") return "(eq {codepoint} $Owner 'u1')";
    return "(gt " + c + " 1)";
  }

  ir::id::PlanId build(Bytes& in, int depth);
  ir::id::PlanId write(Bytes& in, std::uint8_t choice, int depth);
  std::vector<SourceRef> sets_;
  // Shared by the whole tree, not per branch; each call of build takes one until it reaches 0.
  int nodes_left_ = 40;
};

inline ir::id::PlanId Generated::write(Bytes& in, std::uint8_t choice, int depth) {
  namespace node = ir::plan::node;  // NOLINT(misc-unused-alias-decls)
  const SourceRef target = sets_[in.pick(3)];
  if (choice == 0) {
    node::Update u;
    u.target = target;
    if (in.flag()) {
      u.selector = ir::plan::Selector::of_expr(expr(predicate(in)));
    } else {
      const ir::shared_str::SharedStr key = in.flag() ? "Id" : "Secret";
      u.selector = ir::plan::Selector::of_keys({ir::plan::KeyValue{key, expr("1"), std::nullopt}});
    }
    // The column and the value are drawn separately, so a string may go to the Int64 Ref, and
    // Secret may be copied into a column with other read rules.
    u.set = {{in.flag() ? "Ref" : "Owner", expr(in.flag() ? "'u1'" : "$Secret")}};
    return add(u);
  }
  if (choice == 1) return add(node::Delete{target, ir::plan::Selector::of_expr(expr(predicate(in))), std::nullopt});
  return add(node::Insert{target, build(in, depth + 1), {}, ir::plan::Returning::Nothing});
}

inline ir::id::PlanId Generated::build(Bytes& in, int depth) {
  namespace node = ir::plan::node;  // NOLINT(misc-unused-alias-decls)
  // A few dozen nodes at most: bigger plans find nothing new and run slowly.
  const bool leaf = depth > 6 || in.done() || nodes_left_ == 0;
  // Three things end the recursion: depth 7, spent input and a spent budget. A leaf draws no
  // choice byte and becomes a scan. Parents already under way still ask for their remaining inputs
  // once the budget is 0, so a plan can hold somewhat more than 40 nodes.
  if (nodes_left_ > 0) --nodes_left_;
  const std::uint8_t choice = leaf ? 0 : in.next() % 14;
  switch (choice) {
    case 1: return add(node::Filter{build(in, depth + 1), expr(predicate(in))});
    case 2: {
      const ir::id::PlanId input = build(in, depth + 1);
      return add(node::Project{
          input,
          {{"Id", expr("$Id")}, {"Renamed", expr(column(in))}, {"Computed", expr("(add " + column(in) + " 1)")}}});
    }
    case 3: {
      const ir::id::PlanId l = build(in, depth + 1);
      const ir::id::PlanId r = build(in, depth + 1);
      const auto kind = static_cast<ir::plan::JoinKind>(in.pick(5));
      // The substr(1) drops the leading $, so $Id on both sides gives (eq $l/Id $r/Id), with l and
      // r the aliases named in the Join below.
      const auto on = expr("(eq $l/" + column(in).substr(1) + " $r/" + column(in).substr(1) + ")");
      return add(node::Join{kind, l, r, "l", "r", on});
    }
    case 4: {
      // Arms over different sets (their columns agree, their hidden and
      // hideable fields need not), plain scans or any plan.
      std::vector<ir::id::PlanId> arms;
      for (std::size_t i = 0, n = 2 + in.pick(2); i < n; ++i) {
        arms.push_back(in.flag() ? add(node::Scan{sets_[in.pick(3)]}) : build(in, depth + 1));
      }
      return add(node::Union{std::move(arms)});
    }
    case 5:
      return add(node::Sort{build(in, depth + 1),
                            {{expr(column(in)), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
    case 6: return add(node::Count{build(in, depth + 1), ir::plan::CountMode::Exact});
    case 7: {
      ir::plan::Measure m;
      m.name = "n";
      if (in.flag()) {
        m.func.kind = ir::plan::AggFunc::Kind::Sum;
        m.arg = expr(column(in));
      }
      return add(node::Aggregate{build(in, depth + 1), {{"k", expr(column(in)), std::nullopt}}, {m}});
    }
    case 8: {
      const ir::id::PlanId input = build(in, depth + 1);
      // The sub-plan must be added before the filter's text is made, because its id is written
      // into that text: id 7 with the first head gives (exists plan#7).
      const ir::id::PlanId sub = build(in, depth + 1);
      const std::string head = in.flag() ? "(exists plan#" : "(in $Id plan#";
      return add(node::Filter{input, expr(head + std::to_string(sub.value) + ")")});
    }
    case 9: return add(node::Page{build(in, depth + 1), ir::plan::PageWindow::offset(expr("0"), expr("1"))});
    case 10: {
      const ir::id::PlanId sub = build(in, depth + 1);
      const auto cell = expr("(subquery plan#" + std::to_string(sub.value) + ")");
      return add(node::Values{
          {ir::source::ColumnDecl::make("n", ir::types::Type::of(ir::types::ScalarType::Kind::Int64))}, {{cell}}});
    }
    case 11:
    case 12:
    // Maps 11, 12 and 13 to 0, 1 and 2: update, delete and insert. Of these, only the insert calls
    // build again.
    case 13: return write(in, static_cast<std::uint8_t>(choice - 11), depth);
    default: return add(node::Scan{sets_[in.pick(3)]});
  }
}

// The broken promise, or empty.
inline std::string check(Generated& g) {
  const ir::exec::CostLimits limits;
  // Has to run before secure_with, which changes the plan in place.
  const bool valid_before = velid_webdata_validate::validate::validate(g.plan, g.root, g.schema, limits).has_value();
  const auto secured = policy::refs::secure_with(g.plan, g.root, g.schema, g.catalog, g.context, g.flags);
  if (!secured) return {};
  const auto after = velid_webdata_validate::validate::validate(g.plan, g.root, g.schema, limits);
  if (valid_before && !after) {
    std::string out = "the secured plan no longer validates:";
    for (const auto& e : after.error()) out += " " + velid_webdata_validate::validate::to_string(e) + ";";
    return out;
  }
  for (ir::id::PlanId id : ir::plan::reachable(g.plan, g.root)) {
    const auto* s = g.plan.node(id).get<ir::plan::node::Scan>();
    if (s == nullptr) continue;
    const auto d = secured->decisions.find(s->source);
    if (d == secured->decisions.end() || d->second.restrictions.empty()) continue;
    // Looks just one node up, so the filter has to sit directly on the scan. A scan with no owner,
    // such as one that is the root, counts as escaped.
    const auto owner = g.plan.owner(id);
    if (!owner || g.plan.node(owner->node).get<ir::plan::node::Filter>() == nullptr) {
      return "a scan of " + s->source.name.str() + " escaped its row restriction";
    }
  }
  return {};
}

}  // namespace velid_webdata_rewrite::testing
