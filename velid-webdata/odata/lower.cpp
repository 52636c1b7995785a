#include "velid-webdata/odata/lower.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata_query/query.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/validate/types.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace typing = velid_webdata_typing::typing;
using error::ODataError;
using ir::id::ExprId;
using ir::id::PlanId;
namespace node = ir::plan::node;

namespace {

// Far more than any page a client can be sent; keeps take + 1 in range.
constexpr std::uint64_t kMaxPage = std::uint64_t{1} << 40;

ODataError not_yet(std::string_view what) {
  return ODataError::not_implemented(std::string(what) + " is not supported by this service yet");
}

ODataError from_parse(const oq::ParseError& e, std::string_view option) {
  using K = oq::ParseErrorKind;
  switch (e.kind) {
    case K::Unsupported: return ODataError::not_implemented(e.message).with_target(std::string(option));
    case K::TooDeep:
    case K::TooLarge: return ODataError::make(400, "QueryTooExpensive", e.message).with_target(std::string(option));
    default: return ODataError::invalid_query(e.message).with_target(std::string(option));
  }
}

// The expression tree under `at` of `scratch`, rebuilt in `plan` children first.
std::expected<ExprId, ODataError> copy_tree(ir::plan::Plan& plan, const ir::arena::ExprArena& scratch,
                                            const std::vector<ir::id::VarId>& vars, ExprId at) {
  ir::expr::Expr e = scratch.get(at);
  if (auto* l = e.get<ir::expr::Lambda>(); l != nullptr && l->binding) l->binding->var = vars.at(l->binding->var.value);
  if (auto* f = e.get<ir::expr::Field>(); f != nullptr && f->var) f->var = vars.at(f->var->value);
  std::vector<ExprId> kids = e.children();
  for (ExprId& k : kids) {
    auto copied = copy_tree(plan, scratch, vars, k);
    if (!copied) return copied;
    k = *copied;
  }
  auto rebuilt = e.with_children(kids);
  if (!rebuilt) return std::unexpected(ODataError::bug("a parsed expression whose children cannot be replaced"));
  auto added = plan.expr_at(std::move(*rebuilt), scratch.origin(at));
  if (!added) return std::unexpected(error::from_build_error(added.error()));
  return *added;
}

const cat::entity_set::Property* encoded_field(const cat::entity_set::EntitySet& set, const ir::expr::Expr& e) {
  const auto* f = e.get<ir::expr::Field>();
  if (f == nullptr || f->var || f->path.size() != 1) return nullptr;
  const auto* p = set.prop(f->path.front().view());
  return p != nullptr && p->ty.kind == EdmType::Kind::Encoded ? p : nullptr;
}

// A literal compared with an encoded property is the codec's external text;
// it becomes the stored integer the backend holds. Any other literal there is
// refused: comparing with the stored integer would step around the codec
// (and a global id's check of its set).
std::expected<void, ODataError> decode_literal(ir::arena::ExprArena& arena, const cat::entity_set::Property& p,
                                               ExprId at, std::string_view option) {
  const auto* lit = arena.get(at).get<ir::expr::Literal>();
  if (lit == nullptr || lit->value.kind() == ir::value::Value::Kind::Null) return {};
  if (lit->value.kind() != ir::value::Value::Kind::String) {
    return std::unexpected(ODataError::invalid_query("`" + p.name.str() + "` is encoded on the wire as " +
                                                     p.ty.codec.alias() + " text; compare it with a string literal")
                               .with_target(std::string(option)));
  }
  auto stored = cat::codec::decode_for(p.name.view(), p.ty.codec, lit->value.as_string().view());
  if (!stored)
    return std::unexpected(ODataError::invalid_query(std::move(stored.error())).with_target(std::string(option)));
  if (auto ok = arena.replace(at, ir::expr::Literal{std::move(*stored)}); !ok) {
    return std::unexpected(error::from_build_error(ok.error()));
  }
  return {};
}

std::expected<void, ODataError> decode_encoded_literals(ir::arena::ExprArena& arena,
                                                        const cat::entity_set::EntitySet& set,
                                                        std::string_view option) {
  for (std::uint32_t i = 0; i < arena.size(); ++i) {
    const ir::expr::Expr& e = arena.get(ExprId{i});
    std::vector<std::pair<const cat::entity_set::Property*, ExprId>> literals;
    if (const auto* c = e.get<ir::expr::Compare>()) {
      if (const auto* p = encoded_field(set, arena.get(c->lhs))) literals.emplace_back(p, c->rhs);
      if (const auto* p = encoded_field(set, arena.get(c->rhs))) literals.emplace_back(p, c->lhs);
    } else if (const auto* in = e.get<ir::expr::In>(); in != nullptr && in->set.kind == ir::expr::InSet::Kind::List) {
      if (const auto* p = encoded_field(set, arena.get(in->subject))) {
        for (const ExprId item : in->set.list) literals.emplace_back(p, item);
      }
    }
    for (const auto& [p, at] : literals) {
      if (auto ok = decode_literal(arena, *p, at, option); !ok) return ok;
    }
  }
  return {};
}

// One key term of the path's key text: the property and its raw value.
struct KeyTerm {
  const cat::entity_set::Property* property = nullptr;
  std::string_view raw;
};

// The key text is "name%20eq%20value" terms joined by "%20and%20"; a value
// ends where the next term of a key property begins outside quotes.
std::optional<std::vector<KeyTerm>> split_key(const cat::entity_set::EntitySet& set, std::string_view text) {
  constexpr std::string_view kEq = "%20eq%20";
  constexpr std::string_view kAnd = "%20and%20";
  auto term_at = [&](std::size_t at) -> const cat::entity_set::Property* {
    for (const std::string& k : set.key) {
      if (text.substr(at).starts_with(k) && text.substr(at + k.size()).starts_with(kEq)) return set.prop(k);
    }
    return nullptr;
  };
  std::vector<KeyTerm> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto* p = term_at(at);
    if (p == nullptr) return std::nullopt;
    std::size_t i = at + p->name.view().size() + kEq.size();
    const std::size_t start = i;
    bool quoted = false;
    while (i < text.size()) {
      if (text[i] == '\'') quoted = !quoted;
      if (text.substr(i).starts_with("%27")) quoted = !quoted;
      if (!quoted && text.substr(i).starts_with(kAnd) && term_at(i + kAnd.size()) != nullptr) break;
      ++i;
    }
    out.push_back({p, text.substr(start, i - start)});
    at = i == text.size() ? i : i + kAnd.size();
  }
  return out;
}

// The external text of an encoded key value: percent-decoded, and unquoted
// when written as a string literal.
std::optional<std::string> key_text(std::string_view raw) {
  auto text = percent::decode(raw);
  if (!text) return std::nullopt;
  if (text->size() >= 2 && text->front() == '\'' && text->back() == '\'') {
    std::string inner;
    for (std::size_t i = 1; i + 1 < text->size(); ++i) {
      inner += (*text)[i];
      if ((*text)[i] == '\'' && (*text)[i + 1] == '\'') ++i;
    }
    return inner;
  }
  return std::move(*text);
}

class Lowering {
 public:
  Lowering(const cat::config::ServiceConfig& config, const cat::service_catalog::ServiceCatalog& catalog,
           const cat::entity_set::EntitySet& set, const query::ParsedQuery& query,
           std::optional<std::uint64_t> max_page_size)
      : config_(config),
        max_page_size_(max_page_size),
        catalog_(catalog),
        set_(set),
        query_(query),
        columns_(catalog.columns(set)),
        row_(ir::source::RowType::from_decls(columns_)),
        plan_(ir::plan::Plan::with_limits(config.limits.max_expression_depth, config.limits.max_plan_depth)) {}

  std::expected<Lowered, ODataError> run(ReadKind kind, const std::optional<std::string>& key) {
    if (auto ok = refuse_unsupported(); !ok) return std::unexpected(std::move(ok.error()));
    auto node = add(node::Scan{set_.source_ref()});
    if (!node) return std::unexpected(std::move(node.error()));
    PlanId at = *node;
    if (key) {
      auto f = key_filter(at, *key);
      if (!f) return std::unexpected(std::move(f.error()));
      at = *f;
    }
    if (query_.query.filter) {
      auto f = filter(at, *query_.query.filter, "$filter");
      if (!f) return std::unexpected(std::move(f.error()));
      at = *f;
    }
    Lowered out;
    out.kind = kind;
    out.shape.set = set_.name.str();
    out.shape.key = set_.key;
    if (kind == ReadKind::Count) {
      auto c = add(node::Count{at, ir::plan::CountMode::Exact});
      if (!c) return std::unexpected(std::move(c.error()));
      out.root = *c;
      out.plan = std::move(plan_);
      return out;
    }
    if (kind == ReadKind::Collection) {
      out.count = query_.query.count.value_or(false);
      if (out.count) {
        auto c = add(node::Count{at, ir::plan::CountMode::Exact});
        if (!c) return std::unexpected(std::move(c.error()));
        at = *c;
      }
      out.top = query_.query.top;
      out.skip = query_.query.skip.value_or(0);
      std::optional<std::uint64_t> size = config_.page_size;
      if (max_page_size_) size = std::min(size.value_or(*max_page_size_), *max_page_size_);
      if (size) out.page_size = std::clamp<std::uint64_t>(*size, 1, kMaxPage);
      auto sorted = sort(at, out.page_size || out.top || out.skip > 0);
      if (!sorted) return std::unexpected(std::move(sorted.error()));
      at = *sorted;
      auto paged = page(at, out);
      if (!paged) return std::unexpected(std::move(paged.error()));
      at = *paged;
    }
    auto projected = project(at, out.shape);
    if (!projected) return std::unexpected(std::move(projected.error()));
    out.root = *projected;
    out.plan = std::move(plan_);
    return out;
  }

 private:
  std::expected<PlanId, ODataError> add(ir::plan::PlanNode n) {
    auto id = plan_.add(std::move(n));
    if (!id) return std::unexpected(error::from_plan_build_error(id.error()));
    return *id;
  }

  std::expected<ExprId, ODataError> field(std::string_view name) {
    auto id = plan_.expr(ir::expr::Field{std::nullopt, {ir::shared_str::SharedStr(name)}});
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  }

  std::expected<ExprId, ODataError> literal(std::uint64_t n) {
    const auto v = static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
    auto id = plan_.expr(ir::expr::Literal{ir::value::Value::int64(v)});
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  }

  std::expected<void, ODataError> refuse_unsupported() const {
    const query::Query& q = query_.query;
    if (q.apply) return std::unexpected(not_yet("$apply"));
    for (const query::ExpandItem& item : q.expand) {
      if (set_.nav(item.path) == nullptr) {
        return std::unexpected(
            ODataError::invalid_query("`" + item.path + "` is not a navigation property of `" + set_.name.str() + "`")
                .with_target("$expand"));
      }
    }
    if (!q.expand.empty()) return std::unexpected(not_yet("$expand"));
    if (q.skiptoken) return std::unexpected(not_yet("$skiptoken"));
    return {};
  }

  oq::Options parse_options() const {
    oq::Options o;
    o.aliases = query_.aliases;
    o.max_list_items = config_.limits.max_in_set;
    o.max_depth = config_.limits.max_expression_depth;
    return o;
  }

  // Types the tree of `scratch` under `root` against the set's row and binds
  // its open collations to the service's.
  std::expected<void, ODataError> settle(ir::arena::ExprArena& scratch, ExprId root, bool predicate,
                                         std::string_view option, std::optional<ir::types::Type>* type = nullptr) {
    const std::unordered_map<ir::id::PlanId, ir::source::RowType> no_subplans;
    const velid_webdata_validate::types::RowCatalog rows(row_, catalog_, no_subplans);
    typing::Typing t = predicate ? typing::check_predicate(scratch, root, rows) : typing::check(scratch, root, rows);
    if (!t.errors.empty()) {
      return std::unexpected(
          ODataError::invalid_query(typing::to_string(t.errors.front())).with_target(std::string(option)));
    }
    if (auto ok = typing::resolve(scratch, t, config_.collation); !ok) {
      return std::unexpected(error::from_build_error(ok.error()));
    }
    if (type != nullptr) *type = t.types.get(root);
    return {};
  }

  std::expected<std::vector<ir::id::VarId>, ODataError> declare_vars(const ir::arena::ExprArena& scratch) {
    std::vector<ir::id::VarId> vars;
    for (std::uint32_t v = 0; v < scratch.var_count(); ++v) {
      auto var = plan_.new_var(scratch.var(ir::id::VarId{v}).name);
      if (!var) return std::unexpected(error::from_build_error(var.error()));
      vars.push_back(*var);
    }
    return vars;
  }

  std::expected<PlanId, ODataError> filter(PlanId input, std::string_view text, std::string_view option) {
    auto p = predicate(text, option, false);
    if (!p) return std::unexpected(std::move(p.error()));
    return add(node::Filter{input, *p});
  }

  // A filter text parsed, typed and copied into the plan. A key term must be
  // the comparison of its key property with one literal and nothing more.
  std::expected<ExprId, ODataError> predicate(std::string_view text, std::string_view option, bool key_term) {
    auto parsed = oq::parse_filter(text, parse_options());
    if (!parsed) return std::unexpected(from_parse(parsed.error(), option));
    if (key_term && !is_key_comparison(parsed->arena, parsed->root)) {
      return std::unexpected(
          ODataError::invalid_request("a key predicate gives each key property one literal value of its type")
              .with_target(set_.name.str()));
    }
    if (auto ok = decode_encoded_literals(parsed->arena, set_, option); !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = settle(parsed->arena, parsed->root, true, option); !ok) return std::unexpected(std::move(ok.error()));
    auto vars = declare_vars(parsed->arena);
    if (!vars) return std::unexpected(std::move(vars.error()));
    return copy_tree(plan_, parsed->arena, *vars, parsed->root);
  }

  static bool is_key_comparison(const ir::arena::ExprArena& arena, ExprId root) {
    const auto* c = arena.get(root).get<ir::expr::Compare>();
    // OData's eq is null-safe: the parser gives it as NotDistinct.
    const bool eq = c != nullptr && (c->op == ir::expr::CompareOp::Eq || c->op == ir::expr::CompareOp::NotDistinct);
    if (!eq || arena.get(c->lhs).get<ir::expr::Field>() == nullptr) {
      return false;
    }
    const ir::expr::Expr& value = arena.get(c->rhs);
    if (value.get<ir::expr::Literal>() != nullptr) return true;
    const auto* neg = value.get<ir::expr::Neg>();
    return neg != nullptr && arena.get(neg->operand).get<ir::expr::Literal>() != nullptr;
  }

  // The key of one entity: each term the key property compared with one
  // value. Encoded key values are decoded by their codec (a segment key
  // arrives unquoted, a parenthesised one as a string literal); the others
  // are literals typed against the property. A value that is more than one
  // literal ("'a' or Qty gt 0") is refused, so a key never widens the read.
  std::expected<PlanId, ODataError> key_filter(PlanId input, std::string_view key) {
    auto terms = split_key(set_, key);
    if (!terms) return std::unexpected(ODataError::bug("a key text the path parser did not build"));
    std::vector<ExprId> conditions;
    for (const KeyTerm& t : *terms) {
      if (t.property->ty.kind != EdmType::Kind::Encoded) {
        auto p = predicate(t.property->name.str() + "%20eq%20" + std::string(t.raw), "key", true);
        if (!p) return std::unexpected(std::move(p.error()));
        conditions.push_back(*p);
        continue;
      }
      auto text = key_text(t.raw);
      if (!text)
        return std::unexpected(ODataError::invalid_request("malformed key segment").with_target(set_.name.str()));
      auto stored = cat::codec::decode_for(t.property->name.view(), t.property->ty.codec, *text);
      if (!stored)
        return std::unexpected(ODataError::invalid_request(std::move(stored.error())).with_target(set_.name.str()));
      auto f = field(t.property->name.view());
      if (!f) return std::unexpected(std::move(f.error()));
      auto v = plan_.expr(ir::expr::Literal{std::move(*stored)});
      if (!v) return std::unexpected(error::from_build_error(v.error()));
      auto eq = plan_.expr(ir::expr::Compare{ir::expr::CompareOp::Eq, std::nullopt, *f, *v});
      if (!eq) return std::unexpected(error::from_build_error(eq.error()));
      conditions.push_back(*eq);
    }
    if (conditions.empty()) return std::unexpected(ODataError::bug("a key text without terms"));
    ExprId all = conditions.front();
    if (conditions.size() > 1) {
      auto both = plan_.expr(ir::expr::And{conditions});
      if (!both) return std::unexpected(error::from_build_error(both.error()));
      all = *both;
    }
    return add(node::Filter{input, all});
  }

  // $orderby, then the key when the read is cut (paged, skipped or topped),
  // so that pages follow one another without gaps or repeats. An uncut read
  // in no asked order is left unsorted, so its rows stream as they come.
  std::expected<PlanId, ODataError> sort(PlanId input, bool cut) {
    std::vector<ir::plan::SortKey> keys;
    const auto cp = config_.collation;
    if (const auto& text = query_.query.orderby) {
      auto scratch = ir::arena::ExprArena::with_max_depth(config_.limits.max_expression_depth);
      auto items = oq::parse_orderby_into(scratch, *text, parse_options());
      if (!items) return std::unexpected(from_parse(items.error(), "$orderby"));
      if (items->size() > config_.max_orderby_items) {
        return std::unexpected(ODataError::make(400, "QueryTooExpensive",
                                                "$orderby has " + std::to_string(items->size()) +
                                                    " items; the service allows " +
                                                    std::to_string(config_.max_orderby_items))
                                   .with_target("$orderby"));
      }
      std::vector<std::optional<ir::types::Type>> types(items->size());
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto ok = settle(scratch, (*items)[i].expr, false, "$orderby", &types[i]); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
      auto vars = declare_vars(scratch);
      if (!vars) return std::unexpected(std::move(vars.error()));
      for (std::size_t i = 0; i < items->size(); ++i) {
        const oq::OrderItem& item = (*items)[i];
        auto e = copy_tree(plan_, scratch, *vars, item.expr);
        if (!e) return std::unexpected(std::move(e.error()));
        const auto& type = types[i];
        const bool text_key = type && type->kind == ir::types::Type::Kind::Scalar &&
                              type->scalar.kind == ir::types::ScalarType::Kind::String;
        keys.push_back({*e, item.descending ? ir::plan::Direction::Desc : ir::plan::Direction::Asc,
                        item.descending ? ir::plan::NullsOrder::Last : ir::plan::NullsOrder::First,
                        text_key ? std::optional(cp) : std::nullopt});
      }
    }
    for (const std::string& k : set_.key) {
      const auto* p = set_.prop(k);
      if (p == nullptr || !cut) continue;
      auto e = field(k);
      if (!e) return std::unexpected(std::move(e.error()));
      keys.push_back({*e, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, set_.text_collation(k, cp)});
    }
    if (keys.empty()) return input;
    return add(node::Sort{input, std::move(keys)});
  }

  std::expected<PlanId, ODataError> page(PlanId input, const Lowered& out) {
    std::optional<std::uint64_t> take = out.top;
    if (out.page_size && (!take || *take > *out.page_size)) take = *out.page_size + 1;
    if (!take && out.skip == 0) return input;
    auto skip = literal(out.skip);
    if (!skip) return std::unexpected(std::move(skip.error()));
    std::optional<ExprId> limit;
    if (take) {
      auto l = literal(*take);
      if (!l) return std::unexpected(std::move(l.error()));
      limit = *l;
    }
    return add(node::Page{input, ir::plan::PageWindow::offset(*skip, limit)});
  }

  std::expected<PlanId, ODataError> project(PlanId input, Shape& shape) {
    std::vector<std::string> names;
    if (const auto& raw = query_.query.select) {
      auto items = query::parse_select(*raw);
      if (!items) return std::unexpected(std::move(items.error()));
      shape.explicit_select = true;
      bool all = false;
      for (const query::SelectItem& item : *items) {
        if (item.all) {
          all = true;
          continue;
        }
        if (set_.prop(item.field) == nullptr) {
          return std::unexpected(
              ODataError::invalid_query("`" + item.field + "` is not a property of `" + set_.name.str() + "`")
                  .with_target("$select"));
        }
        if (std::find(names.begin(), names.end(), item.field) == names.end()) names.push_back(item.field);
      }
      if (all) names.clear();
      if (!all && config_.select_keys) {
        for (const std::string& k : set_.key) {
          if (!k.starts_with('$') && std::find(names.begin(), names.end(), k) == names.end()) names.push_back(k);
        }
      }
      if (all) shape.explicit_select = false;
    }
    if (names.empty()) {
      for (const auto& p : set_.properties) names.push_back(p.name.str());
    }
    std::vector<ir::plan::NamedExpr> items;
    for (const std::string& n : names) {
      auto e = field(n);
      if (!e) return std::unexpected(std::move(e.error()));
      items.push_back({ir::shared_str::SharedStr(n), *e});
      shape.columns.push_back({n, set_.prop(n)->ty, true});
    }
    return add(node::Project{input, std::move(items)});
  }

  const cat::config::ServiceConfig& config_;
  std::optional<std::uint64_t> max_page_size_;
  const cat::service_catalog::ServiceCatalog& catalog_;
  const cat::entity_set::EntitySet& set_;
  const query::ParsedQuery& query_;
  std::vector<ir::source::ColumnDecl> columns_;
  ir::source::RowType row_;
  ir::plan::Plan plan_;
};

}  // namespace

std::expected<Lowered, ODataError> lower_read(const cat::config::ServiceConfig& config,
                                              const cat::service_catalog::ServiceCatalog& catalog,
                                              const path::Target& target, const query::ParsedQuery& query,
                                              std::optional<std::uint64_t> max_page_size) {
  ReadKind kind = ReadKind::Collection;
  std::optional<std::string> key;
  std::string_view set_name;
  if (const auto* c = std::get_if<path::Collection>(&target.form)) {
    set_name = c->set;
  } else if (const auto* e = std::get_if<path::Entity>(&target.form)) {
    set_name = e->set;
    key = e->key;
    kind = ReadKind::Entity;
  } else if (const auto* n = std::get_if<path::Count>(&target.form)) {
    set_name = n->set;
    kind = ReadKind::Count;
  } else if (std::holds_alternative<path::Related>(target.form)) {
    return std::unexpected(not_yet("reading through a navigation"));
  } else if (std::holds_alternative<path::PropertyOf>(target.form)) {
    return std::unexpected(not_yet("reading one property"));
  } else if (std::holds_alternative<path::Ref>(target.form)) {
    return std::unexpected(not_yet("$ref"));
  } else {
    return std::unexpected(not_yet("this resource path"));
  }
  const cat::entity_set::EntitySet* set = catalog.set(set_name);
  if (set == nullptr) return std::unexpected(ODataError::bug("a parsed path names a set the catalog lacks"));
  return Lowering(config, catalog, *set, query, max_page_size).run(kind, key);
}

}  // namespace velid_webdata_odata::lower
