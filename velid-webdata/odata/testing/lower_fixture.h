// What the read lowering's tests share: a catalog of sets with navigations,
// collations and restrictions, a `Read` that parses a query and lowers it,
// and readers of the plans it makes (node chains, sorts, pages) and of its
// refusals.
#pragma once
#include "velid-webdata/odata/lower.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/odata_query/query.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_odata::lower::lower_test {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace policy = velid_webdata_rewrite::policy;
namespace node = ir::plan::node;
using cat::config::ServiceConfig;
using cat::entity_set::Navigation;
using cat::service_catalog::ServiceCatalog;
using ir::value::Value;

inline constexpr const char* kBackend = "mem";

// Each pair names the column of the declaring set first and the target's second, as in {"CustId",
// "Id"} from Items to Customers. A navigation that goes through a link table passes no pairs and
// has its `link` set afterwards.
inline Navigation nav(const char* name, const char* target, cat::entity_set::Pairs pairs, bool many) {
  Navigation n;
  n.name = name;
  n.target = target;
  n.pairs = std::move(pairs);
  n.many = many;
  return n;
}

// Puts every set on the one "mem" backend. The key is given by property name, so a name in `key`
// has to match one in `props`.
inline EntitySet set_of(const char* name, std::vector<Property> props, std::vector<std::string> key) {
  EntitySet s = EntitySet::make(name, {kBackend});
  s.properties = std::move(props);
  s.key = std::move(key);
  return s;
}

// Items -> Customer (single) -> Region (single); Items -> Lines (many).
inline ServiceCatalog test_catalog() {
  EntitySet items = set_of("Items",
                           {Property::required("Code", EdmType::string()), Property::make("Name", EdmType::string()),
                            Property::make("Qty", EdmType::int64()), Property::make("CustId", EdmType::int32()),
                            Property::make("Note", EdmType::string())},
                           {"Code"});
  // Customer pairs an Int32 column with an Int64 one, so the two sides of that join differ in
  // width. Loose has neither pairs nor a link: it is declared, but nothing says which rows it
  // joins.
  items.navigations = {nav("Customer", "Customers", {{"CustId", "Id"}}, false),
                       nav("Lines", "Lines", {{"Code", "ItemCode"}}, true), nav("Loose", "Customers", {}, false)};
  // Many-to-many through the link table ItemTags.
  Navigation tagged = nav("Tags", "Tags", {}, true);
  // The first list leads from Items to the link table (Code = ItemCode), the second from the link
  // table to the target (TagId = Id).
  tagged.link = cat::entity_set::LinkVia{{{"Code", "ItemCode"}}, {{"TagId", "Id"}}, "ItemTags"};
  Navigation unioned = nav("Unioned", "AllAB", {}, true);
  // The same link table, but its far side is the union set AllAB, reached through that set's
  // column A.
  unioned.link = cat::entity_set::LinkVia{{{"Code", "ItemCode"}}, {{"TagId", "A"}}, "ItemTags"};
  Navigation mistyped = nav("Mistyped", "Tags", {}, true);
  // Qty is Int64 and ItemCode a string, so the near pair compares two types that do not match.
  mistyped.link = cat::entity_set::LinkVia{{{"Qty", "ItemCode"}}, {{"TagId", "Id"}}, "ItemTags"};
  items.navigations.push_back(tagged);
  items.navigations.push_back(unioned);
  items.navigations.push_back(mistyped);
  // Name is the one column of Items with a collation; Code, the key, has none, so string columns
  // of both sorts are at hand in one set.
  items.collations.entries = {{"Name", cat::facts::CatalogCollation{"de", 0, 0}}};
  // Concatenated codes read "[a];[b]"; customers' names "<x> | <y>".
  items.reads.joiners = {{"Code", {";", "[", "]"}}};
  EntitySet customers = set_of("Customers",
                               {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string()),
                                Property::make("RegionId", EdmType::int64())},
                               {"Id"});
  customers.reads.joiners = {{"Name", {" | ", "<", ">"}}};
  // Orders leads back to Items, so navigations can go round: Items, Customer, Orders, and Items
  // again.
  customers.navigations = {nav("Region", "Regions", {{"RegionId", "Id"}}, false),
                           nav("Orders", "Items", {{"Id", "CustId"}}, true)};
  EntitySet regions = set_of(
      "Regions", {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())}, {"Id"});
  EntitySet lines = set_of("Lines",
                           {Property::required("ItemCode", EdmType::string()),
                            Property::required("No", EdmType::int64()), Property::make("Amount", EdmType::int64())},
                           {"ItemCode", "No"});
  // Both key columns are nullable here, unlike the keys of most sets in this catalog; AllAB and
  // Mixed, the unions over this set, repeat that.
  EntitySet ab =
      set_of("AB", {Property::make("A", EdmType::int64()), Property::make("B", EdmType::int64())}, {"A", "B"});
  EntitySet seqs =
      set_of("Seqs", {Property::required("Seq", EdmType::int64()), Property::make("Name", EdmType::string())}, {"Seq"});
  // The only set that declares a keyset, and so the only one for which `Read` called with a set
  // name passes the keyset flag as true.
  seqs.reads.keyset = "Seq";
  seqs.reads.keyset_page = 50;
  // Id and Serial are encoded columns: the type a client sees comes from a codec, decimal or
  // padded, over a stored integer of 64 or 128 bits.
  EntitySet tickets =
      set_of("Tickets",
             {Property::required("Id", EdmType::encoded(cat::codec::Codec::decimal(cat::codec::Stored::Int64))),
              Property::make("Title", EdmType::string()),
              Property::make("Serial", EdmType::encoded(cat::codec::Codec::padded(cat::codec::Stored::UInt128, 20)))},
             {"Id"});
  // The key is `id`, the second property, so an order by key cannot be mistaken for an order by
  // the first column.
  EntitySet sources =
      set_of("CaptureSources",
             {Property::required("kind", EdmType::string()), Property::required("id", EdmType::string()),
              Property::make("label", EdmType::string()), Property::make("source_kind", EdmType::string()),
              Property::make("can_resize", EdmType::of(EdmType::Kind::Boolean))},
             {"id"});
  EntitySet restricted =
      set_of("Restricted",
             {Property::required("Id", EdmType::int64()), Property::make("Secret", EdmType::string()),
              Property::make("Open", EdmType::string())},
             {"Id"});
  // Open has the same type as Secret and no restriction, so a filter on each differs in nothing
  // but this rule.
  restricted.reads.not_filterable = {"Secret"};
  EntitySet all_ab = set_of("AllAB",
                            {Property::make("A", EdmType::int64()), Property::make("B", EdmType::int64()),
                             Property::make("C", EdmType::string())},
                            {"A", "B"});
  // AllAB declares a column C that AB, its only member, does not have.
  all_ab.union_of = cat::entity_set::UnionSpec{{cat::entity_set::UnionMember{"AB"}}};
  // AReq holds A as required; the union of it and AB declares A nullable.
  EntitySet a_req =
      set_of("AReq", {Property::required("A", EdmType::int64()), Property::make("B", EdmType::int64())}, {"A"});
  EntitySet mixed =
      set_of("Mixed", {Property::make("A", EdmType::int64()), Property::make("B", EdmType::int64())}, {"A", "B"});
  mixed.union_of =
      cat::entity_set::UnionSpec{{cat::entity_set::UnionMember{"AB"}, cat::entity_set::UnionMember{"AReq"}}};
  EntitySet tags =
      set_of("Tags", {Property::required("Id", EdmType::int64()), Property::make("Label", EdmType::string())}, {"Id"});
  // The link table of the three many-to-many navigations. Its key is the pair of both columns, so
  // one item can carry several tags and one tag can be on several items.
  EntitySet item_tags = set_of(
      "ItemTags", {Property::required("ItemCode", EdmType::string()), Property::required("TagId", EdmType::int64())},
      {"ItemCode", "TagId"});
  EntitySet files = set_of("Files",
                           {Property::required("Id", EdmType::int64()), Property::make("Path", EdmType::string()),
                            Property::make("Version", EdmType::int64())},
                           {"Id"});
  // Locks the reading of Note alone. The policy is tied to the set by the name "Items" in the
  // chain below, so the two have to be renamed together.
  policy::EntityPolicy p;
  policy::FieldPolicy locked;
  locked.read.locked = true;
  p.fields.emplace(policy::SharedStr("Note"), locked);
  // The sets are moved into the catalog, so a change to one of the locals has to come before this
  // chain.
  auto resolved = ServiceCatalog{}
                      .with(std::move(items))
                      .with(std::move(customers))
                      .with(std::move(regions))
                      .with(std::move(lines))
                      .with(std::move(ab))
                      .with(std::move(seqs))
                      .with(std::move(tickets))
                      .with(std::move(sources))
                      .with(std::move(restricted))
                      .with(std::move(all_ab))
                      .with(std::move(a_req))
                      .with(std::move(mixed))
                      .with(std::move(files))
                      .with(std::move(tags))
                      .with(std::move(item_tags))
                      .with_policy("Items", std::move(p))
                      .resolve();
  EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().to_string());
  return std::move(*resolved);
}

// Built on the first call and kept for the rest of the program, so the lowering and `expect_valid`
// look at the same catalog, and references into it stay good between tests.
inline const ServiceCatalog& catalog() {
  static const ServiceCatalog c = test_catalog();
  return c;
}

// Parses a query and lowers it against the shared catalog. A test changes the fields first, then
// calls the object; both calls are const, so one `Read` can serve many queries with the same
// settings.
struct Read {
  ServiceConfig config = ServiceConfig::make("svc");
  std::optional<std::uint64_t> preferred;
  bool secured = false;

  Result<Lowered> operator()(std::string_view set, std::string_view query) const {
    auto parsed = query::parse_query(query, 8);
    // The query text is expected to parse, so a failure marks the test as failed. It is also
    // returned as an error, because `parsed` must not be dereferenced without a value.
    EXPECT_TRUE(parsed) << query;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const path::Target target{path::Collection{std::string(set)}};
    // The lookup gives null for an unknown name, and that is tested before `reads` is touched, so
    // a test can ask for a set the catalog lacks and get the lowering's own answer.
    const bool keyset = catalog().set(set) != nullptr && catalog().set(set)->reads.keyset.has_value();
    return lower_with(config, catalog(), Request{target, parsed->query, parsed->aliases, secured, keyset}, preferred);
  }
  // For targets other than a plain collection. The keyset flag is always false here, even when the
  // target lies in Seqs. The method may share its name with the namespace `path`, because a name
  // lookup before `::` passes over functions.
  Result<Lowered> path(path::Target target, std::string_view query) const {
    auto parsed = query::parse_query(query, 8);
    EXPECT_TRUE(parsed) << query;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return lower_with(config, catalog(), Request{target, parsed->query, parsed->aliases, secured, false}, preferred);
  }
};

// The node kinds from the root down the first input: "Project<Page<Sort<Scan".
inline std::string chain(const ir::plan::Plan& plan, PlanId at) {
  // Only one input of each node is followed: the outer side of an Expand and the left side of a
  // Join. What hangs on the other side does not appear, and a kind without a line below ends the
  // string.
  std::string out;
  while (true) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (!out.empty()) out += '<';
    out += n.kind();
    std::optional<PlanId> next;
    if (const auto* x = n.get<node::Project>()) next = x->input;
    if (const auto* x = n.get<node::Filter>()) next = x->input;
    if (const auto* x = n.get<node::Sort>()) next = x->input;
    if (const auto* x = n.get<node::Page>()) next = x->input;
    if (const auto* x = n.get<node::Count>()) next = x->input;
    if (const auto* x = n.get<node::Aggregate>()) next = x->input;
    if (const auto* x = n.get<node::Expand>()) next = x->outer;
    if (const auto* x = n.get<node::Join>()) next = x->left;
    if (!next) return out;
    at = *next;
  }
}

// Returns the topmost T, testing each node before going below it, so the root itself can match and
// of two Pages the outer one is found. Unlike `chain` it does not descend through Aggregate or
// Join: these can be found themselves, but a T beneath them gives null. The pointer leads into the
// plan and must not outlive it.
template <class T>
const T* first(const ir::plan::Plan& plan, PlanId root) {
  PlanId at = root;
  while (true) {
    const ir::plan::PlanNode& n = plan.node(at);
    if (const auto* x = n.get<T>()) return x;
    std::optional<PlanId> next;
    if (const auto* x = n.get<node::Project>()) next = x->input;
    if (const auto* x = n.get<node::Filter>()) next = x->input;
    if (const auto* x = n.get<node::Sort>()) next = x->input;
    if (const auto* x = n.get<node::Page>()) next = x->input;
    if (const auto* x = n.get<node::Count>()) next = x->input;
    if (const auto* x = n.get<node::Expand>()) next = x->outer;
    if (!next) return nullptr;
    at = *next;
  }
}

// Gives "?" for an expression that is not a field and for a path of more than one segment, so an
// unexpected sort key shows up as a mismatch in the caller's comparison.
inline std::string field_name(const ir::plan::Plan& plan, ExprId e) {
  const auto* f = plan.arena().get(e).get<ir::expr::Field>();
  return f == nullptr || f->path.size() != 1 ? "?" : f->path.front().str();
}

// "kind asc", "B desc", one per key; nulls as the Part wants them are checked apart.
inline std::vector<std::string> sort_of(const Lowered& l) {
  std::vector<std::string> out;
  const auto* s = first<node::Sort>(l.plan, l.root);
  // No Sort on the way down gives an empty list, not a failure.
  if (s == nullptr) return out;
  for (const ir::plan::SortKey& k : s->keys) {
    const bool asc = k.direction == ir::plan::Direction::Asc;
    // Null ranks below every value: first when ascending, last when descending. A mismatch is
    // reported and the remaining keys are still listed.
    EXPECT_EQ(k.nulls, asc ? ir::plan::NullsOrder::First : ir::plan::NullsOrder::Last);
    out.push_back(field_name(l.plan, k.expr) + (asc ? " asc" : " desc"));
  }
  return out;
}

// A missing expression, one that is no literal, and a literal of another kind all give nullopt;
// the caller cannot tell them apart.
inline std::optional<std::int64_t> int_literal(const ir::plan::Plan& plan, std::optional<ExprId> e) {
  if (!e) return std::nullopt;
  const auto* lit = plan.arena().get(*e).get<ir::expr::Literal>();
  if (lit == nullptr || lit->value.kind() != Value::Kind::Int64) return std::nullopt;
  return lit->value.as_int64();
}

// (offset, limit) of the first Page, limit -1 when absent.
inline std::optional<std::pair<std::int64_t, std::int64_t>> page_of(const Lowered& l) {
  const auto* p = first<node::Page>(l.plan, l.root);
  if (p == nullptr) return std::nullopt;
  // The offset is dereferenced at once, so a Page read here has to carry it as an Int64 literal.
  // An offset of 5 with no limit reads as (5, -1), and so does a limit that is no Int64 literal.
  return std::pair{*int_literal(l.plan, p->window.skip), int_literal(l.plan, p->window.take).value_or(-1)};
}

inline void expect_valid(const Lowered& l) {
  auto v = velid_webdata_validate::validate::validate(l.plan, l.root, catalog(), ir::exec::CostLimits{});
  EXPECT_TRUE(v);
  if (!v) {
    // One failure per validation error, so the test output names them all.
    for (const auto& e : v.error()) ADD_FAILURE() << velid_webdata_validate::validate::to_string(e);
  }
}

inline void expect_error(const Result<Lowered>& r, std::uint16_t status, std::string_view code,
                         std::string_view message, std::optional<std::string_view> target, std::string_view what) {
  // Leaves this helper if the lowering succeeded, since there is no error to read then; the
  // calling test goes on. The checks below do not stop at the first mismatch. A `target` of
  // nullopt demands that the error has none.
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().status(), status) << what;
  EXPECT_EQ(r.error().code(), code) << what;
  EXPECT_EQ(r.error().message(), message) << what;
  EXPECT_EQ(r.error().target(), target) << what;
}

}  // namespace velid_webdata_odata::lower::lower_test
