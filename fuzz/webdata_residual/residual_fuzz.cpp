// Generated plans over generated tables, run by the residual evaluator. The
// bytes choose a table (nulls, mixed case, duplicates, non-ASCII text) and a
// Filter / Sort / Page / Project plan whose expressions come from a small
// grammar; a plan that validates is run to its end. Errors are values:
// nothing may crash or loop; a run ends in exactly one trailer or one error;
// these operators never hand out more rows than the table holds, nor more
// than a page takes; a full sort of more rows than `limits.residual_rows`
// fails on the row budget; and once the deadline has passed no run hands out 256 rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/text/testing/parse_into.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using platform::runtime::Runtime;
using platform::runtime::Task;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::uint32_t pick(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
};

constexpr const char* kTexts[] = {"alpha", "Alpha", "ALPHA", "b", "B", "", "\xc3\xa9", "\xc3\x89", "a b", "~", "_x"};
constexpr const char* kInts[] = {"0", "1", "-1", "2", "7", "-5", "9223372036854775807", "-9223372036854775808"};
constexpr const char* kCompare[] = {"eq", "ne", "lt", "le", "gt", "ge", "distinct", "notdistinct"};
constexpr const char* kArith[] = {"add", "sub", "mul", "div", "mod"};

ir::source::SourceInfo table_info() {
  const Type int64 = Type::of(ScalarType::Kind::Int64);
  const Type text = Type::of(ScalarType::Kind::String);
  const auto cp = ir::collation::Collation::codepoint();
  return {{ColumnDecl::required("Id", int64), ColumnDecl::make("N", int64),
           ColumnDecl::with_collation(ColumnDecl::make("S", text), cp)},
          {"Id"}};
}

class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    if (s.name.view() != "t") return std::nullopt;
    return table_info();
  }
};

std::string quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Expressions in the text form; the grammar keeps them mostly well typed so
// that many plans validate and reach the evaluator.
std::string int_expr(Reader& r, int depth);
std::string text_expr(Reader& r, int depth);

std::string int_expr(Reader& r, int depth) {
  switch (depth > 0 ? r.pick(6) : r.pick(3)) {
    case 0: return "$Id";
    case 1: return "$N";
    case 2: return kInts[r.pick(std::size(kInts))];
    case 3:
      return std::string("(") + kArith[r.pick(std::size(kArith))] + " " + int_expr(r, depth - 1) + " " +
             int_expr(r, depth - 1) + ")";
    case 4: return "(length " + text_expr(r, depth - 1) + ")";
    default: return "(cast int64 " + text_expr(r, depth - 1) + ")";
  }
}

std::string text_expr(Reader& r, int depth) {
  switch (depth > 0 ? r.pick(6) : r.pick(2)) {
    case 0: return "$S";
    case 1: return quoted(kTexts[r.pick(std::size(kTexts))]);
    case 2: return "(toupper " + text_expr(r, depth - 1) + ")";
    case 3: return "(concat " + text_expr(r, depth - 1) + " " + text_expr(r, depth - 1) + ")";
    case 4: return "(substring " + text_expr(r, depth - 1) + " " + int_expr(r, depth - 1) + ")";
    default: return "(cast string " + int_expr(r, depth - 1) + ")";
  }
}

std::string bool_expr(Reader& r, int depth) {
  switch (depth > 0 ? r.pick(8) : r.pick(4)) {
    case 0:
      return std::string("(") + kCompare[r.pick(std::size(kCompare))] + " " + int_expr(r, 2) + " " + int_expr(r, 2) +
             ")";
    case 1:
      return std::string("(") + kCompare[r.pick(std::size(kCompare))] +
             (r.pick(2) == 0 ? " {codepoint} " : " {codepoint ascii-ci} ") + text_expr(r, 2) + " " + text_expr(r, 2) +
             ")";
    case 2: return std::string("(isnull ") + (r.pick(2) == 0 ? "$N" : "$S") + ")";
    case 3: {
      std::string list;
      for (std::uint32_t k = r.pick(5); k > 0; --k) list += std::string(" ") + kInts[r.pick(std::size(kInts))];
      return "(in $N (list" + list + (r.pick(4) == 0 ? " null" : "") + "))";
    }
    case 4: return "(and " + bool_expr(r, depth - 1) + " " + bool_expr(r, depth - 1) + ")";
    case 5: return "(or " + bool_expr(r, depth - 1) + " " + bool_expr(r, depth - 1) + ")";
    case 6: return "(not " + bool_expr(r, depth - 1) + ")";
    default: return "(like {codepoint} " + text_expr(r, 1) + " " + quoted(r.pick(2) == 0 ? "a%" : "_") + ")";
  }
}

Value cell(Reader& r, bool text) {
  if (r.pick(6) == 0) return Value::null();
  if (text) return Value::string(std::string(kTexts[r.pick(std::size(kTexts))]));
  return Value::int64(static_cast<std::int64_t>(r.next()) - 128);
}

struct Plan {
  ir::plan::Plan plan;
  PlanId root;
  bool filtered = false;
  bool sorted = false;
  bool paged = false;
  std::optional<std::uint64_t> take;
};

std::optional<ExprId> add_expr(ir::plan::Plan& plan, const std::string& text) {
  auto e = velid_webdata_text::testing::parse_into(plan, text);
  if (!e) return std::nullopt;
  return *e;
}

std::optional<Plan> make_plan(Reader& r, const ir::source::SourceRef& table) {
  Plan p;
  auto add = [&](ir::plan::PlanNode n) -> std::optional<PlanId> {
    auto id = p.plan.add(std::move(n));
    return id ? std::optional(*id) : std::nullopt;
  };
  auto at = add(node::Scan{table});
  if (!at) return std::nullopt;
  if (r.pick(4) != 0) {
    auto e = add_expr(p.plan, bool_expr(r, 3));
    if (!e) return std::nullopt;
    at = add(node::Filter{*at, *e});
    if (!at) return std::nullopt;
    p.filtered = true;
  }
  if (r.pick(3) != 0) {
    std::vector<ir::plan::SortKey> keys;
    for (std::uint32_t k = 1 + r.pick(3); k > 0; --k) {
      const bool text = r.pick(2) == 0;
      auto e = add_expr(p.plan, text ? text_expr(r, 1) : int_expr(r, 1));
      if (!e) return std::nullopt;
      std::optional<ir::collation::Collation> coll;
      if (text)
        coll = ir::collation::Collation::codepoint(r.pick(2) == 0 ? ir::collation::CaseMode::Sensitive
                                                                  : ir::collation::CaseMode::AsciiInsensitive);
      keys.push_back({*e, r.pick(2) == 0 ? ir::plan::Direction::Asc : ir::plan::Direction::Desc,
                      r.pick(2) == 0 ? ir::plan::NullsOrder::First : ir::plan::NullsOrder::Last, coll});
    }
    at = add(node::Sort{*at, std::move(keys)});
    if (!at) return std::nullopt;
    p.sorted = true;
  }
  if (r.pick(3) == 0) {
    const std::int64_t skip = static_cast<std::int64_t>(r.pick(20)) - 1;  // -1 must be refused
    auto skip_e = add_expr(p.plan, std::to_string(skip));
    std::optional<ExprId> take_e;
    if (r.pick(3) != 0) {
      p.take = r.pick(40);
      take_e = add_expr(p.plan, std::to_string(*p.take));
      if (!take_e) return std::nullopt;
    }
    if (!skip_e) return std::nullopt;
    at = add(node::Page{*at, ir::plan::PageWindow::offset(*skip_e, take_e)});
    if (!at) return std::nullopt;
    p.paged = true;
  }
  std::vector<ir::plan::NamedExpr> items;
  for (std::uint32_t k = 1 + r.pick(3); k > 0; --k) {
    const std::uint32_t kind = r.pick(3);
    auto e = add_expr(p.plan, kind == 0 ? int_expr(r, 2) : kind == 1 ? text_expr(r, 2) : bool_expr(r, 1));
    if (!e) return std::nullopt;
    items.push_back({"c" + std::to_string(k), *e});
  }
  at = add(node::Project{*at, std::move(items)});
  if (!at) return std::nullopt;
  p.root = *at;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = velid_webdata_residual::store;
  Reader r{data, size};
  const ir::source::SourceRef table{"t", ir::source::BackendId{"mem"}};

  // Up to 600 rows, so that a run can pass the 256 ticks of a clock read.
  const std::uint32_t rows = r.pick(4) == 0 ? 300 + r.pick(200) : r.pick(40);
  std::vector<std::vector<Value>> cells;
  for (std::uint32_t k = 0; k < rows; ++k) cells.push_back({Value::int64(k), cell(r, false), cell(r, true)});

  ir::exec::ExecContext ctx;
  ctx.limits.residual_rows = 1 + r.pick(64);
  const bool late = r.pick(4) == 0;  // the deadline passes before the first row is asked for
  if (late) ctx.limits.budget = ir::exec::TimeSpan{0, 1000};

  auto plan = make_plan(r, table);
  if (!plan) return 0;
  const Schema schema;
  if (!velid_webdata_validate::validate::validate(plan->plan, plan->root, schema, ctx.limits)) return 0;

  const store::MemStore mem = store::MemStore::from_snapshot(
      store::Snapshot().with_table(table, store::Table::make(table_info()).with_rows(std::move(cells))));
  const ir::fragment::Fragment fragment{plan->plan, ir::source::BackendId{"residual"}, {}, plan->root, std::nullopt};

  // One runtime for every input: making one per input costs more than most runs.
  static Runtime rt = Runtime::virtual_time();
  std::unique_ptr<ir::fragment::RowStream> stream;
  rt.block_on([&]() -> Task<void> {
    const ir::fragment::Backend& backend = mem;
    auto s = backend.execute(fragment, {}, ctx, nullptr);
    if (s) stream = std::move(*s);
    co_return;
  }());
  if (!stream) return 0;
  if (late) rt.advance(std::chrono::milliseconds(1));

  std::uint64_t handed = 0;
  std::optional<std::string> error;
  bool trailer = false;
  rt.block_on([&]() -> Task<void> {
    while (auto item = stream->next()) {
      if (error || trailer) std::abort();  // nothing after the end
      if (!*item) {
        error = item->error().to_string();
        continue;
      }
      if (std::holds_alternative<ir::fragment::Row>(**item)) {
        ++handed;
      } else {
        trailer = true;
      }
    }
    co_return;
  }());
  if (error.has_value() == trailer) std::abort();  // exactly one end
  if (handed > rows) std::abort();
  if (plan->take && handed > *plan->take) std::abort();
  // A full sort holds every row it reads (a top-K under a page holds fewer).
  if (plan->sorted && !plan->filtered && !plan->paged && rows > ctx.limits.residual_rows && !error) std::abort();
  if (late && handed >= 256) std::abort();
  return 0;
}
