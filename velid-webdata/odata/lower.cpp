// The front door of the read lowering: the addressed set, the page size, the
// dispatch to the read that fits the path, and the parser options every
// expression of the call is parsed with.
#include "velid-webdata/odata/lower.h"

#include <algorithm>
#include <utility>

#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_odata::lower {

namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
using error::ODataError;

namespace {

// Far more than any page a client can be sent; keeps size + 1 in range.
constexpr std::uint64_t kMaxPage = std::uint64_t{1} << 40;

// Gives null for a kind that is neither a collection nor an entity, such as a count. `lower_with`
// relies on that null to refuse a property or reference of a count.
const Shape* shape_of(const Kind& k) {
  if (const auto* c = std::get_if<Collection>(&k)) return &c->shape;
  if (const auto* e = std::get_if<Entity>(&k)) return &e->shape;
  return nullptr;
}

// The base path under property and $ref wrappers.
const path::Target& base_of(const path::Target& t) {
  // Recurses because the target inside a wrapper may be wrapped again; it ends at the first form
  // that is neither.
  if (const auto* p = std::get_if<path::PropertyOf>(&t.form)) return base_of(*p->target);
  if (const auto* r = std::get_if<path::Ref>(&t.form)) return base_of(*r->target);
  return t;
}

// For a related read this is the set the rows come from, not the one the path starts in. The empty
// name for the two wrappers is not reached after `base_of`, but the visitor must compile for each
// form.
std::string_view set_name_of(const path::Target& base) {
  return std::visit(
      [](const auto& f) -> std::string_view {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, path::Related>) {
          return f.target_set;
        } else if constexpr (std::is_same_v<F, path::PropertyOf> || std::is_same_v<F, path::Ref>) {
          return {};
        } else {
          return f.set;
        }
      },
      base.form);
}

}  // namespace

const Shape* Lowered::shape() const { return shape_of(kind); }
// Dropping const is sound here because this overload runs only on a non-const object, whose `kind`
// the pointer leads into.
Shape* Lowered::shape() { return const_cast<Shape*>(shape_of(kind)); }  // NOLINT(cppcoreguidelines-pro-type-const-cast)

Lowerer::Lowerer(const cat::config::ServiceConfig& config_, const cat::service_catalog::ServiceCatalog& catalog_,
                 const std::unordered_map<std::string, std::string>& aliases_, bool secured_, bool keyset_pages_)
    : config(config_), catalog(catalog_), aliases(aliases_), secured(secured_), keyset_pages(keyset_pages_) {
  // Room for a common read (scan, filter, sort, page, projection and their
  // expressions) without regrowing; a larger one grows as it needs.
  plan.reserve(8, 24);
}

// Turns a failure to add the node into an OData error, so callers can pass it on as it is.
Result<PlanId> Lowerer::add(velid_webdata_ir::plan::PlanNode n) {
  auto id = plan.add(std::move(n));
  if (!id) return std::unexpected(error::from_plan_build_error(id.error()));
  return *id;
}

// Scans the text for alias names outside string literals and gives each undefined one the value
// null. In "Qty gt @min and Name eq '@x'", `min` is added when the request did not define it,
// while `@x` is left alone as part of a string.
oq::Options Lowerer::options(const cat::config::ServiceConfig& config,
                             const std::unordered_map<std::string, std::string>& aliases, std::string_view text) {
  oq::Options o;
  o.aliases = aliases;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // A doubled quote inside a literal toggles twice and so leaves the state as it was. The
    // percent-encoded form below counts as the same quote but is three characters long.
    if (c == '\'') {
      quoted = !quoted;
      ++i;
    } else if (c == '%' && text.substr(i, 3) == "%27") {
      quoted = !quoted;
      i += 3;
    } else if (c == '@' && !quoted) {
      std::size_t j = i + 1;
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) != 0 || text[j] == '_')) ++j;
      // `try_emplace` keeps a value the request supplied. A lone "@" adds nothing, yet `j` is
      // already past it, so the scan still moves forward.
      if (j > i + 1) o.aliases.try_emplace(std::string(text.substr(i + 1, j - i - 1)), "null");
      i = j;
    } else {
      ++i;
    }
  }
  o.max_list_items = config.limits.max_in_set;
  // The `_into` entry points nest as deep as the plan's arena allows.
  o.max_depth = config.limits.max_expression_depth;
  return o;
}

// Settles the page size, lowers the read with a matching window, then hands over the finished
// plan. The plan and the cursor are moved out of the Lowerer, so it serves a single read.
Result<Lowered> Lowerer::root_collection(const EntitySet& set, const query::Query& q,
                                         std::optional<std::uint64_t> preferred) {
  std::optional<std::uint64_t> size;
  if (set.reads.keyset) {
    // A set read by keyset has a page size even when the configuration gives none; any other set
    // is then unpaged unless the client prefers a size.
    size = config.page_size ? *config.page_size : set.reads.keyset_page;
  } else {
    size = config.page_size;
  }
  // The client's preference can make a configured page smaller but not larger: 100 with a
  // preference of 500 stays 100. The clamp then raises a size of 0 to 1.
  if (preferred) size = size ? std::min(*size, *preferred) : *preferred;
  if (size) size = std::clamp<std::uint64_t>(*size, 1, kMaxPage);

  Window window{q.skip.value_or(0), q.top};
  bool paged = false;
  // Paging is needed only when the client's top does not already fit in one page. With size 50, a
  // top of 50 keeps its own limit, while 120 or no top gives a limit of 51, one row beyond the
  // page.
  if (size && !(q.top && *q.top <= *size)) {
    window.limit = *size + 1;
    paged = true;
  }
  auto read = collection(set, q, 1, window, paged);
  if (!read) return std::unexpected(std::move(read.error()));
  Collection out;
  // `cursor` is looked at only after `collection` has run, and is emptied as it is taken. Its
  // names are matched to positions while the columns are still in `read`, before the shape is
  // moved out further down.
  if (auto names = std::exchange(cursor, std::nullopt)) {
    std::vector<std::size_t> positions;
    for (const SharedStr& n : *names) {
      const auto& cols = read->second.cols;
      auto at = std::find_if(cols.begin(), cols.end(), [&](const ShapeCol& c) { return c.prop.name == n; });
      if (at == cols.end())
        return std::unexpected(ODataError::bug("the cursor column `" + n.str() + "` is not in the rows"));
      positions.push_back(static_cast<std::size_t>(at - cols.begin()));
    }
    out.cursor_columns = std::move(positions);
  }
  // Left empty for an unpaged read, so a set `page_size` goes together with the extra row in the
  // limit.
  if (paged) out.page_size = size;
  out.top = q.top;
  out.skip = q.skip.value_or(0);
  out.shape = std::move(read->second);
  out.count = q.count.value_or(false);
  return Lowered{std::move(out), std::exchange(plan, velid_webdata_ir::plan::Plan{}), root_scan, read->first};
}

// Lowers a property or `$ref` path by lowering the path inside it first, with the same query and
// aliases, and then marking the resulting shape. Any other path goes to the root read for its
// form.
Result<Lowered> lower_with(const cat::config::ServiceConfig& config,
                           const cat::service_catalog::ServiceCatalog& catalog, const Request& request,
                           std::optional<std::uint64_t> preferred) {
  const path::Target& t = request.target;
  const auto* prop = std::get_if<path::PropertyOf>(&t.form);
  const auto* ref = std::get_if<path::Ref>(&t.form);
  if (prop != nullptr || ref != nullptr) {
    const path::Target& inner = prop != nullptr ? *prop->target : *ref->target;
    auto out =
        lower_with(config, catalog,
                   Request{inner, request.query, request.aliases, request.secured, request.keyset_pages}, preferred);
    if (!out) return out;
    Shape* shape = out->shape();
    if (shape == nullptr) return std::unexpected(ODataError::invalid_request("a count has no property or reference"));
    // Only the shape's target changes; the plan stays that of the inner read. It is set after the
    // recursion, so the outermost wrapper decides.
    shape->target = prop != nullptr ? ShapeTarget{ShapeTarget::Kind::Property, prop->property.str(), prop->raw_value}
                                    : ShapeTarget{ShapeTarget::Kind::Reference, {}, false};
    return out;
  }
  const path::Target& base = base_of(t);
  const std::string_view name = set_name_of(base);
  const EntitySet* set = catalog.set(name);
  if (set == nullptr)
    return std::unexpected(ODataError::not_found("the resource `" + std::string(name) + "` does not exist"));
  Lowerer l(config, catalog, request.aliases, request.secured, request.keyset_pages);
  if (std::holds_alternative<path::Collection>(base.form)) return l.root_collection(*set, request.query, preferred);
  if (const auto* e = std::get_if<path::Entity>(&base.form)) return l.root_entity(*set, request.query, e->key, false);
  if (std::holds_alternative<path::Count>(base.form)) return l.root_count(*set, request.query);
  if (const auto* r = std::get_if<path::Related>(&base.form)) {
    // The path's entities are those the related-read predicate selects.
    auto p = l.related(*r);
    if (!p) return std::unexpected(std::move(p.error()));
    // Must be set on this same Lowerer before the root read is called, or the read would cover the
    // whole target set.
    l.pending_filter = *p;
    // The count is tested first, so a counted path is never lowered as an entity. A single related
    // entity is read without a key, since the pending filter selects it.
    if (r->count) return l.root_count(*set, request.query);
    if (r->single) return l.root_entity(*set, request.query, std::nullopt, r->via_single_nav);
    return l.root_collection(*set, request.query, preferred);
  }
  if (const auto* op = std::get_if<path::Operation>(&base.form)) {
    return std::unexpected(ODataError::bug("the operation `" + op->call.name + "` reached the lowering of a read"));
  }
  return std::unexpected(ODataError::bug("a set-based write reached the lowering of a read"));
}

}  // namespace velid_webdata_odata::lower
