// Plans built from bytes. The structure and depth passes judge the raw node
// list as read, ids past the end, shared children and cycles included, and
// must end; the same steps offered to the plan builder make a plan that
// validation, the shape id and the cache key judge. Errors are values:
// nothing may crash or loop, and a plan that validates always has a shape id
// and a cache key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/validate/validate.h"
#include "velid-webdata/validate/validate_structure.h"

namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::PlanNode;

class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    if (s.name.view() != "people") return std::nullopt;
    const auto int64 = ir::types::Type::of(ir::types::ScalarType::Kind::Int64);
    return ir::source::SourceInfo{
        {ir::source::ColumnDecl::required("Id", int64), ir::source::ColumnDecl::make("Age", int64)}, {"Id"}};
  }
};

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// An expression of the given kind over an arena: a literal, a field, a
// chain of `not`s, or an `exists` over a plan id taken from the input.
std::optional<ExprId> add_expr(ir::arena::ExprArena& arena, Reader& r) {
  const std::uint8_t op = r.next();
  switch (op % 5) {
    case 0: return arena.add(ir::expr::Literal{ir::value::Value::int64(r.next())}).value_or(ExprId{});
    case 1: return arena.add(ir::expr::Field{std::nullopt, {r.next() % 2 == 0 ? "Age" : "Nope"}}).value_or(ExprId{});
    case 2: {
      auto e = arena.add(ir::expr::Field{std::nullopt, {"Age"}});
      if (!e) return std::nullopt;
      for (std::uint8_t i = 0, n = r.next(); i < n && e; ++i) e = arena.add(ir::expr::Not{*e});
      return e ? std::optional(*e) : std::nullopt;
    }
    case 3: {
      auto e = arena.add(ir::expr::Exists{ir::expr::SubPlan::make(PlanId{r.next()})});
      return e ? std::optional(*e) : std::nullopt;
    }
    default: return ExprId{r.next()};  // possibly past the arena
  }
}

// One node whose references come straight from the input.
PlanNode read_node(ir::arena::ExprArena& arena, Reader& r) {
  const ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  switch (r.next() % 5) {
    case 0: return node::Scan{people};
    case 1: {
      const PlanId input{r.next()};
      return node::Filter{input, add_expr(arena, r).value_or(ExprId{r.next()})};
    }
    case 2: {
      std::vector<PlanId> inputs;
      for (std::uint8_t i = 0, n = r.next() % 4; i < n; ++i) inputs.push_back(PlanId{r.next()});
      return node::Union{std::move(inputs)};
    }
    case 3:
      return node::Sort{PlanId{r.next()},
                        {{add_expr(arena, r).value_or(ExprId{}), ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                          std::nullopt}}};
    default:
      return node::Delete{people, ir::plan::Selector::of_expr(add_expr(arena, r).value_or(ExprId{})), std::nullopt};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  ir::arena::ExprArena arena = ir::arena::ExprArena::with_max_depth(256);
  std::vector<PlanNode> nodes;
  while (r.more() && nodes.size() < 64) nodes.push_back(read_node(arena, r));
  const PlanId root{nodes.empty() ? 0 : static_cast<std::uint32_t>(nodes.size() - 1)};
  namespace v = velid_webdata_validate::validate;
  if (auto order = v::structure(nodes, arena, root)) {
    (void)v::depths(nodes, arena, *order, ir::plan::Plan::kDefaultMaxDepth);
  }

  // The same nodes offered to the builder, which refuses what breaks its
  // rules; expressions are rebuilt in the plan's own arena.
  ir::plan::Plan plan;
  Reader again{data, size};
  std::optional<PlanId> last;
  while (again.more() && plan.size() < 64) {
    ir::arena::ExprArena scratch;
    PlanNode n = read_node(scratch, again);
    bool usable = true;
    n.for_each_ref_mut([&](ir::plan::NodeRefMut ref) {
      if (ref.kind != ir::plan::NodeRef::Kind::Expr) return;
      if (!scratch.contains(*ref.expr)) {
        usable = false;
        return;
      }
      auto e = plan.expr(scratch.get(*ref.expr).with_children({}).value_or(scratch.get(*ref.expr)));
      if (!e) {
        usable = false;
        return;
      }
      *ref.expr = *e;
    });
    if (!usable) continue;
    if (auto id = plan.add(std::move(n))) last = *id;
  }
  if (!last) return 0;
  const Schema schema;
  const ir::exec::CostLimits limits;
  const auto validated = v::validate(plan, *last, schema, limits);
  const auto shape = velid_webdata_fingerprint::fingerprint::shape_id(plan, *last);
  const auto key = velid_webdata_fingerprint::canon::cache_key(plan, *last);
  if (validated && (!shape || !key)) std::abort();
  // The encoding is a pure function of the plan.
  if (key && !(*key == *velid_webdata_fingerprint::canon::cache_key(plan, *last))) std::abort();
  return 0;
}
