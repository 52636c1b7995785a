// The read lowering: a resolved resource path with its system query options
// becomes one IR plan rooted at the node whose rows answer the request, with
// the `Shape` the response is written in.
//
//   Items?$filter=Price gt 5&$orderby=Name&$top=3&$select=Name
//   // Project[Name, Code] <- Page(0, 3) <- Sort(Name, Code) <- Filter <- Scan(Items)
//
// `lower_with` is the front door; `Lowerer` is the state one lowering call
// threads through its steps (the collection read, navigation columns,
// $select/$expand, ordering, collations and encoded values live in the
// lower_*.cpp files beside this one). Expressions are parsed into a scratch
// arena, rewritten and typed there, and copied into the plan once settled.
// What the lowering cannot express is refused with words, never answered
// approximately.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/catalog/config.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/facts.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/query.h"
#include "velid-webdata/odata_query/apply.h"
#include "velid-webdata/typing/typing_catalog.h"

namespace velid_webdata_odata_query {
struct ParseError;
struct Options;
}  // namespace velid_webdata_odata_query

namespace velid_webdata_typing::typing {
struct TypeError;
}  // namespace velid_webdata_typing::typing

namespace velid_webdata_odata::lower {

using velid_webdata_catalog::entity_set::EdmType;
using velid_webdata_catalog::entity_set::EntitySet;
using velid_webdata_catalog::entity_set::Property;
using velid_webdata_ir::id::ExprId;
using velid_webdata_ir::id::PlanId;
using velid_webdata_ir::shared_str::SharedStr;

template <class T>
using Result = std::expected<T, error::ODataError>;

// One output column: its description and whether the client sees it.
struct ShapeCol {
  Property prop;
  bool visible = true;
};

struct Shape;

// One $expand item of a level.
struct ShapeExpand {
  SharedStr name;
  bool many = true;
  bool has_rows = true;
  std::uint32_t ordinal = 0;
  std::uint8_t count_mode = 2;  // 0 counted from the rows, 1 by a separate Expand, 2 not asked
  std::optional<std::uint32_t> count_ordinal;
  std::vector<Shape> shape;  // exactly one: the nested level
};

struct ShapeTarget {
  enum class Kind : std::uint8_t { Whole, Property, Reference };
  Kind kind = Kind::Whole;
  std::string property;
  bool raw_value = false;
};

struct Shape {
  std::vector<ShapeCol> cols;  // visible, then auxiliary, then hidden-field flags
  std::vector<SharedStr> keys;
  std::vector<ShapeExpand> expands;
  std::vector<std::pair<SharedStr, std::size_t>> hidden_flags;
  std::vector<SharedStr> key_names;
  std::vector<SharedStr> navigations;
  std::optional<std::vector<std::pair<SharedStr, std::size_t>>> etag_cols;
  std::optional<std::string> type_name;
  ShapeTarget target;
  SharedStr set_name;
  std::uint32_t expand_nodes = 0;
  bool is_explicit = false;  // an explicit $select: the context URL lists the columns
  bool apply_rows = false;
};

struct Collection {
  std::optional<std::uint64_t> page_size;  // present exactly when the server pages; the plan reads one more
  std::optional<std::uint64_t> top;
  std::optional<std::vector<std::size_t>> cursor_columns;
  std::uint64_t skip = 0;
  Shape shape;
  bool count = false;
};

struct Entity {
  Shape shape;
  bool optional = false;  // no row answers 204 rather than 404
};

struct CountOnly {};

using Kind = std::variant<Collection, Entity, CountOnly>;

struct Lowered {
  Kind kind;
  velid_webdata_ir::plan::Plan plan;
  std::optional<PlanId> root_scan;
  PlanId root;

  const Shape* shape() const;
  Shape* shape();
  const Collection* collection() const { return std::get_if<Collection>(&kind); }
};

// What one read asks for.
struct Request {
  const path::Target& target;
  const query::Query& query;
  const std::unordered_map<std::string, std::string>& aliases;
  bool secured = false;
  bool keyset_pages = false;
};

// A read's columns reached through single-valued navigations.
struct NavCol {
  std::vector<SharedStr> path;
  Property column;  // named by the full path text, always nullable
  std::optional<velid_webdata_catalog::facts::CatalogCollation> collation;
  std::string name;
};

// The set is the catalog's, which outlives every lowering call.
struct NavScope {
  const EntitySet* set;
  std::vector<NavCol> cols;
  PlanId node;
  static NavScope make(PlanId node, const EntitySet& set) { return {&set, {}, node}; }
};

// An expression being settled: its scratch arena and root.
struct Scratch {
  velid_webdata_ir::arena::ExprArena arena;
  ExprId root;
};

// The typing catalog of a lowered row: the set's properties (widened by
// navigation columns) and the context's counting subplans.
class RowTyping final : public velid_webdata_typing::typing::Catalog {
 public:
  RowTyping(const EntitySet& set, const std::vector<PlanId>& subplans) : set_(set), subplans_(subplans) {}
  std::optional<velid_webdata_typing::typing::Member> member_type(std::optional<std::string_view> owner,
                                                                  std::string_view name) const override;
  std::optional<velid_webdata_typing::typing::Member> subplan_type(PlanId plan) const override;
  std::optional<velid_webdata_ir::types::Type> row_type() const override { return std::nullopt; }
  std::optional<std::uint64_t> enum_member(std::string_view, std::string_view) const override { return std::nullopt; }
  std::optional<velid_webdata_ir::collation::Collation> member_collation(std::optional<std::string_view> owner,
                                                                         std::string_view name) const override;

 private:
  const EntitySet& set_;
  const std::vector<PlanId>& subplans_;
};

// The IR type of a property: integers as Int64, encoded values as their stored integer.
velid_webdata_ir::types::ScalarType scalar_of(const EdmType& ty);
velid_webdata_ir::types::Type type_of(const EdmType& ty);

error::ODataError parse_error(std::string_view label, const velid_webdata_odata_query::ParseError& e);
error::ODataError type_errors(std::string_view label, std::string_view text, const EntitySet& set,
                              const std::vector<velid_webdata_typing::typing::TypeError>& errors);
Result<ExprId> lit(velid_webdata_ir::plan::Plan& plan, velid_webdata_ir::value::Value v);
Result<ExprId> field(velid_webdata_ir::plan::Plan& plan, std::string_view name);
// The same, sharing a name the caller already holds.
Result<ExprId> shared_field(velid_webdata_ir::plan::Plan& plan, SharedStr name);

namespace collection {
bool fits(const velid_webdata_ir::value::Value& v, const velid_webdata_ir::types::ScalarType& ty, bool nullable);
error::ODataError bad_token();
}  // namespace collection

namespace collated {
velid_webdata_ir::collation::Collation collation_of(const velid_webdata_catalog::facts::CatalogCollation& c);
velid_webdata_ir::collation::Collation ignoring_case(const velid_webdata_catalog::facts::CatalogCollation& c);
}  // namespace collated

namespace encoded {
struct EncodedField {
  std::string name;
  velid_webdata_catalog::codec::Codec codec;
};
std::optional<EncodedField> encoded_field(const EntitySet& set, const velid_webdata_ir::expr::Expr& e);
Result<velid_webdata_ir::value::Value> decode(std::string_view name, const velid_webdata_catalog::codec::Codec& codec,
                                              std::string_view text);
error::ODataError misuse(std::string_view name, const velid_webdata_catalog::codec::Codec& codec, std::string_view use);
}  // namespace encoded

// The state of one lowering call. Created by `lower_with`, passed to every
// step, dropped at the end; the plan moves out into the result.
class Lowerer {
 public:
  struct Window {
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> limit;
  };
  // A traversal's rank orders the rows (Lowerer::rank_keys).
  struct RankOrder {};
  // None (the set's default order), a saved orderby text, or the rank.
  using ApplyOrder = std::variant<std::monostate, std::string, RankOrder>;

  Lowerer(const velid_webdata_catalog::config::ServiceConfig& config,
          const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
          const std::unordered_map<std::string, std::string>& aliases, bool secured, bool keyset_pages);

  static velid_webdata_odata_query::Options options(const velid_webdata_catalog::config::ServiceConfig& config,
                                                    const std::unordered_map<std::string, std::string>& aliases,
                                                    std::string_view text);

  // Reads (lower_collection.cpp).
  Result<std::pair<PlanId, Shape>> collection(const EntitySet& set, const query::Query& q, std::uint16_t depth,
                                              std::optional<Window> window, bool paged);
  Result<Lowered> root_collection(const EntitySet& set, const query::Query& q, std::optional<std::uint64_t> preferred);
  Result<Lowered> root_count(const EntitySet& set, const query::Query& q);
  Result<Lowered> root_entity(const EntitySet& set, const query::Query& q, const std::optional<std::string>& key,
                              bool optional);
  Result<PlanId> scan(const EntitySet& set);
  Result<PlanId> pre_filter(const EntitySet& set, const query::Query& q, PlanId node);
  Result<ExprId> predicate(const EntitySet& set, std::string_view text, std::string_view label);
  Result<void> type_predicate(const EntitySet& set, Scratch& s, std::string_view text, std::string_view label);
  // `exempt` names pass the set's filter restrictions.
  Result<PlanId> filter_with(const EntitySet& set, PlanId node, std::string_view text,
                             const std::vector<std::string>& exempt = {});
  Result<PlanId> page(PlanId node, std::uint64_t offset, std::optional<std::uint64_t> limit);
  Result<PlanId> page_after(const EntitySet& set, PlanId node, const std::vector<SharedStr>& cursor,
                            const std::vector<velid_webdata_ir::value::Value>& resume,
                            std::optional<std::uint64_t> limit);
  Result<PlanId> count_rows(PlanId node);
  // An always-null expression of the Edm type's scalar (a case whose only
  // branch never holds); a type no union may carry is a 501.
  Result<ExprId> null_of(const EdmType& ty);

  // $orderby (lower_order.cpp).
  Result<std::vector<velid_webdata_ir::plan::SortKey>> parsed_sort_keys(const EntitySet& set,
                                                                        const std::optional<std::string>& text);
  Result<std::vector<velid_webdata_ir::plan::SortKey>> sort_keys(const EntitySet& set,
                                                                 const std::optional<std::string>& text);
  Result<void> key_tiebreak(const EntitySet& set, std::vector<velid_webdata_ir::plan::SortKey>& keys);
  // "$rank" ascending, then the key tie-break: the order a traversal leaves.
  Result<std::vector<velid_webdata_ir::plan::SortKey>> rank_keys(const EntitySet& set);
  Result<std::vector<velid_webdata_ir::plan::SortKey>> apply_order_keys(const EntitySet& set, const ApplyOrder& order);
  std::optional<std::vector<SharedStr>> plain_sort_properties(
      const EntitySet& set, const std::vector<velid_webdata_ir::plan::SortKey>& keys) const;

  // $select and $expand (lower_project.cpp).
  Result<std::pair<PlanId, Shape>> project_and_expand(const EntitySet& set, PlanId node, const query::Query& q,
                                                      std::uint16_t depth, bool apply_rows);
  Result<std::vector<velid_webdata_ir::expr::KeyPair>> through_link(
      const EntitySet& set, const velid_webdata_catalog::entity_set::Navigation& navigation, const EntitySet& target,
      PlanId child);
  Result<PlanId> expand_node(PlanId parent, const EntitySet& set,
                             const velid_webdata_catalog::entity_set::Navigation& nav, const EntitySet& target,
                             bool many, PlanId child, SharedStr name);

  // Navigation columns (lower_nav.cpp).
  Result<std::optional<std::string>> resolve_path(const EntitySet& set, const std::vector<SharedStr>& path);
  // The set to type the expression against when navigation columns widened
  // it; none when `set` itself serves.
  Result<std::optional<EntitySet>> nav_set(const EntitySet& set, velid_webdata_ir::arena::ExprArena& arena,
                                           ExprId root);
  std::optional<EntitySet> widened(const EntitySet& set) const;
  Result<bool> finish_navs();
  Result<std::vector<velid_webdata_ir::expr::KeyPair>> key_pairs(
      const EntitySet& own, const velid_webdata_catalog::entity_set::Navigation& nav, const EntitySet& target,
      bool swap) const;
  // The pairs between `a` and `b` named by a link table's (a, b) pairs.
  Result<std::vector<velid_webdata_ir::expr::KeyPair>> link_pairs(const EntitySet& a, const EntitySet& b,
                                                                  const velid_webdata_catalog::entity_set::Pairs& pairs,
                                                                  bool swap) const;

  // Collations (lower_collated.cpp).
  Result<void> bind_collations(const EntitySet& set, velid_webdata_ir::arena::ExprArena& arena, ExprId root) const;
  Result<velid_webdata_ir::collation::Collation> bind_operand(const EntitySet& set,
                                                              const velid_webdata_ir::arena::ExprArena& arena,
                                                              std::string_view function, ExprId operand) const;
  std::optional<velid_webdata_catalog::facts::CatalogCollation> declared_collation(const EntitySet& set,
                                                                                   std::string_view path) const;

  // Encoded values (lower_encoded.cpp).
  Result<void> decode_encoded(const EntitySet& set, velid_webdata_ir::arena::ExprArena& arena, ExprId root) const;
  Result<bool> decode_literal(velid_webdata_ir::arena::ExprArena& arena, const encoded::EncodedField& f,
                              ExprId at) const;

  // $apply (lower_apply.cpp): the node its transformations leave and the set describing those rows.
  Result<std::pair<PlanId, EntitySet>> apply(const EntitySet& set, PlanId input, std::string_view text);

  // Hierarchy walks of $apply (lower_hierarchy.cpp).
  struct FoundHierarchy {
    velid_webdata_catalog::facts::Hierarchy hierarchy;
    Property node;
    std::optional<velid_webdata_ir::collation::Collation> collation;  // the node property's
  };
  // The set's hierarchy named by a step: `$root/` must name the set itself,
  // the qualifier's last segment a hierarchy, the node property its own.
  Result<FoundHierarchy> find_hierarchy(const EntitySet& set, std::string_view transformation,
                                        const velid_webdata_odata_query::apply::HierarchyHead& head) const;
  // ancestors/descendants: the input rows among the nodes walked from the
  // start rows (fresh scans of the set filtered by the start filters).
  Result<PlanId> hierarchy(const velid_webdata_odata_query::apply::Hierarchy& step, PlanId input, const EntitySet& set,
                           Scratch& s, std::string_view text);
  // traverse: the walked rows from the roots, with "$distance" and "$rank",
  // for the nodes present in the input.
  Result<PlanId> traverse(const velid_webdata_odata_query::apply::Traverse& step, PlanId input, const EntitySet& set,
                          std::string_view text);

  // Related reads and navigation lambdas (lower_lambda.cpp).
  Result<ExprId> related(const path::Related& r);
  Result<void> nav_lambdas(const EntitySet& set, Scratch& s, std::string_view text, std::string_view label);
  // One key's equality comparisons: key values from its text, or plan parameters.
  Result<ExprId> key_condition(const EntitySet& set, const path::KeyRef& key);

  Result<void> check_filterable(const velid_webdata_ir::arena::ExprArena& arena, const EntitySet& set, ExprId root,
                                const std::vector<std::string>& exempt) const;

  // Copies a settled expression into the plan.
  Result<ExprId> adopt(const Scratch& s);
  Result<PlanId> add(velid_webdata_ir::plan::PlanNode n);

  std::optional<NavScope> nav;
  velid_webdata_ir::plan::Plan plan;
  std::vector<PlanId> count_plans;
  std::optional<std::vector<SharedStr>> cursor;
  std::optional<ExprId> pending_filter;
  // How the rows a $apply leaves are ordered for the read's paging: the
  // set's default order, the text of its last orderby, or a traversal's rank.
  ApplyOrder apply_order;
  // The $apply walked a hierarchy and aggregated nothing: its rows are still
  // entities of the set.
  bool hierarchy_rows = false;
  // The $apply traversed a hierarchy: its rows carry "$distance" and "$rank".
  bool traversed = false;
  // The rollup columns of the last aggregation, in the bit order of "$rolled".
  std::optional<std::vector<SharedStr>> apply_keys;
  std::optional<PlanId> root_scan;
  const velid_webdata_catalog::config::ServiceConfig& config;
  const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog;
  const std::unordered_map<std::string, std::string>& aliases;
  bool secured = false;
  bool keyset_pages = false;

 private:
  Result<Scratch> parse_predicate(const EntitySet& set, std::string_view text, std::string_view label);
  Result<ExprId> member_column(const EntitySet& member, const Property& p);
  Result<ExprId> exists_of(PlanId rows, std::vector<velid_webdata_ir::expr::KeyPair> pairs);
  Result<ExprId> root_literal(const FoundHierarchy& h);
  Result<PlanId> semi_join(PlanId left, PlanId right, const FoundHierarchy& h);
  Result<PlanId> filtered_scan(const EntitySet& set, ExprId p);
  Result<std::pair<PlanId, std::vector<velid_webdata_ir::expr::KeyPair>>> correlated(
      const EntitySet& set, const velid_webdata_catalog::entity_set::Navigation& n, const EntitySet& target,
      PlanId rows);
  Result<velid_webdata_ir::expr::Expr> lambda_rows(const EntitySet& set, Scratch& s, ExprId at, std::string_view text,
                                                   std::string_view label);
};

// The read `request` addresses, lowered; `preferred` is the client's odata.maxpagesize.
Result<Lowered> lower_with(const velid_webdata_catalog::config::ServiceConfig& config,
                           const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                           const Request& request, std::optional<std::uint64_t> preferred = std::nullopt);

// An addressed entity's key: one (property, value) per key property, in the
// set's key order, each value converted to its property's type. `text` is
// the rewritten predicate "A%20eq%201%20and%20B%20eq%202".
using KeyValues = std::vector<std::pair<SharedStr, velid_webdata_ir::value::Value>>;
Result<KeyValues> key_values(const EntitySet& set, std::string_view text);

// The alias table of the lowerings that take no request's aliases.
const std::unordered_map<std::string, std::string>& no_aliases();

// One key property's value for `entity_read_with`: a value compared as a
// literal, or the index of a plan parameter bound when the plan runs.
struct KeyValue {
  SharedStr name;
  std::variant<velid_webdata_ir::value::Value, std::uint32_t> value;
};

// One entity of `set` by its key values (in key order); `q` gives $select and $expand.
Result<Lowered> entity_read_with(const velid_webdata_catalog::config::ServiceConfig& config,
                                 const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                                 const EntitySet& set, const query::Query& q, const std::vector<KeyValue>& key,
                                 bool secured);
// Every row of `set` with its default columns, in source order.
Result<Lowered> rows_read(const velid_webdata_catalog::config::ServiceConfig& config,
                          const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog, const EntitySet& set,
                          bool secured);

// The $filter of a set-based write as a predicate over the set's own
// properties, joined (filter first) with the operation binding criteria.
Result<ExprId> write_predicate(const velid_webdata_catalog::config::ServiceConfig& config,
                               const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                               const EntitySet& set, std::string_view filter_text,
                               std::optional<std::string_view> criteria, velid_webdata_ir::plan::Plan& plan);

// Narrows the node `at` that reads `set` by the bound criteria: `at` becomes
// a Filter over a copy of itself, so every reference reads filtered rows.
Result<void> restrict_scan(const velid_webdata_catalog::config::ServiceConfig& config,
                           const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                           velid_webdata_ir::plan::Plan& plan, PlanId at, const EntitySet& set,
                           std::string_view criteria);

}  // namespace velid_webdata_odata::lower
