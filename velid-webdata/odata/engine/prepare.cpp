// Read preparation: a GET request's target text made into a resolved path,
// the final query and the negotiated format, with every refusal that needs
// no plan (read restrictions, options a target does not take, the raw-value
// media type). The first refusal ends it; nothing runs before it succeeds.
#include <array>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/ops.h"
#include "velid-webdata/odata/context.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/expand.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::engine {

namespace cat = velid_webdata_catalog;
using cat::refusal::QueryOption;
using error::ODataError;

namespace {

std::string_view trim_path_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds A to Z alone, whatever the locale; other bytes pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The path is compared undecoded, so the two spellings of the dollar sign are listed. Slashes
// around it do not matter: "/$entity/" matches too.
bool is_entity_path(std::string_view path) {
  const std::string_view p = trim_path_slashes(path);
  return p == "$entity" || p == "%24entity";
}

ODataError id_refusal(std::string message) { return ODataError::invalid_query(std::move(message)).with_target("$id"); }

// `$entity?$id=...`: the target the id names, with the other query parts kept.
std::expected<std::string, ODataError> entity_target(std::string_view root, std::string_view query_text) {
  // Declared before `query` and `kept`, which may view into it: the kept parts are read again at
  // the end of the function.
  std::string storage;
  const std::string_view query = plus_as_space(query_text, storage);
  std::optional<std::string> id;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // With `<=` the part after the last '&' is still visited; `start` then becomes size + 1 and ends
  // the loop. Empty parts, as in "a=1&&b=2", are skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // Without '=' eq is npos, so the whole part is the name and the value is empty.
    const std::size_t eq = part.find('=');
    const auto name = percent::decode(part.substr(0, eq));
    if (name && (*name == "$id" || *name == "id")) {
      // Both spellings fill the same slot, so "$id=...&id=..." is refused as a duplicate as well.
      if (id) return std::unexpected(id_refusal("$id is given more than once"));
      auto value = percent::decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!value) return std::unexpected(id_refusal("malformed $id"));
      id = std::move(*value);
      continue;
    }
    kept.push_back(part);
  }
  if (!id) return std::unexpected(id_refusal("$entity needs $id, the entity's id"));
  while (root.ends_with('/')) root.remove_suffix(1);
  std::string rest;
  if (id->starts_with(root)) {
    rest = id->substr(root.size());
  } else if (id->find("://") != std::string::npos) {
    return std::unexpected(ODataError::not_found("`" + *id + "` is not an entity of this service").with_target("$id"));
  } else {
    // A relative id is brought to one leading slash: "Users('a')" and "//Users('a')" both give
    // "/Users('a')".
    std::string_view bare = *id;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    rest = "/" + std::string(bare);
  }
  // The kept parts are about to supply the query, so the id may not bring its own. An id that
  // names $entity again would send prepare round once more.
  if (rest.find('?') != std::string::npos || is_entity_path(rest)) {
    return std::unexpected(id_refusal("$id names an entity, not a query"));
  }
  // The first kept part follows '?', later ones '&': "/Users('a')" with "$select=Name" and
  // "$expand=Tags" gives "/Users('a')?$select=Name&$expand=Tags".
  for (std::size_t i = 0; i < kept.size(); ++i) {
    rest += i == 0 ? '?' : '&';
    rest += kept[i];
  }
  return rest;
}

// Turns the catalog's refusal of an option on this set into a protocol error; no refusal is
// success.
std::expected<void, ODataError> restriction(const cat::entity_set::EntitySet& set, QueryOption option) {
  if (auto refused = set.reads.check(set.name.view(), option)) {
    return std::unexpected(error::from_refusal(cat::refusal::Refusal{std::move(*refused)}));
  }
  return {};
}

// A $value read answers text/plain: Accept must allow it.
std::expected<void, ODataError> accepts_raw_value(const std::optional<std::string>& accept) {
  // A request without Accept takes whatever type is served.
  if (!accept) return {};
  std::size_t start = 0;
  const std::string_view list = *accept;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view range = list.substr(start, end - start);
    start = end + 1;
    const std::size_t semi = range.find(';');
    const std::string type = ascii_lower(trim_blank(range.substr(0, semi)));
    bool refused = false;
    // Walks the parameters after the media type. `at` stands on a ';' and moves to the next one,
    // or to npos, before the `continue` below can be reached, so the loop moves on even past
    // parameters that are not q.
    for (std::size_t at = semi; at != std::string_view::npos && !refused;) {
      const std::size_t next = range.find(';', at + 1);
      const std::string_view param = range.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
      at = next;
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos || ascii_lower(trim_blank(param.substr(0, eq))) != "q") continue;
      const std::string_view v = trim_blank(param.substr(eq + 1));
      float q = 1;
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      // A range is refused only by a q that parses in full and equals zero, such as "q=0" or
      // "q=0.0". A malformed q such as "q=abc" is ignored and leaves the range standing.
      refused = ec == std::errc() && ptr == v.data() + v.size() && q == 0;
    }
    if (!refused && (type == "text/plain" || type == "text/*" || type == "*/*")) return {};
  }
  return std::unexpected(
      ODataError::make(406, "NotAcceptable", "a raw value is text/plain, not `" + *accept + "`").with_target("Accept"));
}

// Names the first option present that a single entity cannot take, or null. $select and $expand
// are not among them, since they shape one entity as well as many. $count is tested for presence,
// so "$count=false" is named too.
const char* first_single_entity_option(const query::Query& q) {
  if (q.apply) return "$apply";
  if (q.filter) return "$filter";
  if (q.orderby) return "$orderby";
  if (q.top) return "$top";
  if (q.skip) return "$skip";
  if (q.count) return "$count";
  if (q.skiptoken) return "$skiptoken";
  return nullptr;
}

}  // namespace

// Refuses $select and $expand in either mode; `all` adds the options that choose, order, count or
// page rows. A collection's $ref passes false, so it keeps $filter but refuses $select. One option
// is reported, the first in the order tested.
std::expected<void, ODataError> no_options(const query::Query& q, std::string_view label, bool all) {
  const char* present = nullptr;
  if (q.select) {
    present = "$select";
  } else if (!q.expand.empty()) {
    present = "$expand";
  } else if (all) {
    if (q.apply) {
      present = "$apply";
    } else if (q.filter) {
      present = "$filter";
    } else if (q.orderby) {
      present = "$orderby";
    } else if (q.top) {
      present = "$top";
    } else if (q.skip) {
      present = "$skip";
    } else if (q.count) {
      present = "$count";
    } else if (q.skiptoken) {
      present = "$skiptoken";
    }
  }
  if (present == nullptr) return {};
  return std::unexpected(ODataError::invalid_query(std::string(present) + " does not apply to " + std::string(label))
                             .with_target(present));
}

// Checks the options against the set they act on, then goes down into each expanded navigation
// with that navigation's target set. The recursion follows the nesting of the parsed query, not
// the catalog, so sets that refer to each other cannot make it endless.
std::expected<void, ODataError> Engine::check_options_of(const cat::entity_set::EntitySet& set,
                                                         const query::Query& q) const {
  // The order decides which refusal is reported when several apply. "$count=false" asks for no
  // count, hence value_or(false) where the others test presence.
  const std::array<std::pair<bool, QueryOption>, 6> used = {{{q.filter.has_value(), QueryOption::Filter},
                                                             {q.orderby.has_value(), QueryOption::OrderBy},
                                                             {q.count.value_or(false), QueryOption::Count},
                                                             {q.skip.has_value(), QueryOption::Skip},
                                                             {q.select.has_value(), QueryOption::Select},
                                                             {!q.expand.empty(), QueryOption::Expand}}};
  for (const auto& [present, option] : used) {
    if (!present) continue;
    if (auto ok = restriction(set, option); !ok) return ok;
  }
  for (const query::ExpandItem& item : q.expand) {
    const cat::entity_set::Navigation* nav = set.nav(item.path);
    // A path that names no navigation of the set is passed over here; expand::resolve is given the
    // same query later in prepare.
    if (nav == nullptr) continue;
    const cat::entity_set::EntitySet& target = catalog_.target(*nav);
    // A count of the expanded rows is held to the target set's rule, not to that of the set being
    // expanded.
    if (item.count) {
      if (auto ok = restriction(target, QueryOption::Count); !ok) return ok;
    }
    if (auto ok = check_options_of(target, item.query); !ok) return ok;
  }
  return {};
}

namespace {

// `listFiles` lists the set's own files: a read of the set that keeps the
// newest version of each file, a file being named by its identity columns.
// Any other target is left as it is.
std::expected<void, ODataError> list_files_read(const cat::entity_set::EntitySet& set, path::Target& target,
                                                query::Query& query) {
  const auto* call = std::get_if<path::Operation>(&target.form);
  if (call == nullptr || call->call.op.kind.kind != cat::ops::OpKind::Kind::File ||
      call->call.op.kind.file != cat::ops::FileOp::ListFiles) {
    return {};
  }
  // This and the next check come before the dereferences of file_source and version_property
  // below.
  if (!set.file_source) return std::unexpected(ODataError::bug("listFiles on a set that stores no files"));
  if (!set.file_source->version_property) return std::unexpected(ODataError::bug("listFiles on a set with no version"));
  // Parameters made up of blanks count as none.
  if (call->call.params && call->call.params->find_first_not_of(" \t") != std::string::npos) {
    return std::unexpected(ODataError::invalid_request("`listFiles` takes no parameters").with_target("listFiles"));
  }
  query.newest = query::Query::Newest{set.file_source->identity(), *set.file_source->version_property};
  // `call` points into target.form, so the set's name is copied into a new string before the
  // assignment replaces what it points at. Nothing may use `call` after this.
  target = path::Target{path::Collection{std::string(call->set)}};
  return {};
}

}  // namespace

// The order of the steps matters. The target is rewritten first ($entity, fetch bindings,
// listFiles), then the options are checked as the caller wrote them, and a $skiptoken is unpacked
// last.
std::expected<Prepared, ODataError> Engine::prepare(const Request& request) const {
  std::string_view target_text = request.target;
  // The fragment is cut before '?' is looked for, so a '?' inside it does not start a query:
  // "/Users?$top=1#x" leaves "/Users" and "$top=1".
  target_text = target_text.substr(0, target_text.find('#'));
  const std::size_t q = target_text.find('?');
  const std::string_view path_text = target_text.substr(0, q);
  const std::string_view query_text = q == std::string_view::npos ? std::string_view() : target_text.substr(q + 1);

  if (is_entity_path(path_text)) {
    auto named = entity_target(config_.root, query_text);
    if (!named) return std::unexpected(std::move(named.error()));
    // The copy keeps everything but the target, so the named entity is read with the same caller,
    // Accept header and facts.
    Request by_id = request;
    by_id.target = std::move(*named);
    return prepare(by_id);
  }

  const std::uint16_t limit = config_.limits.expand_nesting;
  auto parsed = query::parse_query(query_text, limit);
  if (!parsed) {
    // A set that does not take $search says so, rather than that no set does.
    if (parsed.error().status() == 501 && parsed.error().target() == "$search") {
      if (auto t = path::parse_path(path_text, catalog_)) {
        // If the path does not parse, the set is unknown or it has no rule against search, the
        // parser's own error is returned below.
        if (const auto* set = catalog_.set(t->set())) {
          if (auto ok = restriction(*set, QueryOption::Search); !ok) return std::unexpected(std::move(ok.error()));
        }
      }
    }
    return std::unexpected(std::move(parsed.error()));
  }
  auto target = path::parse_path(path_text, catalog_);
  if (!target) return std::unexpected(std::move(target.error()));
  const cat::entity_set::EntitySet* set = catalog_.set(target->set());
  if (set == nullptr) {
    return std::unexpected(ODataError::not_found("the resource `" + std::string(target->set()) + "` does not exist"));
  }

  // A portable fetch binding called as a function is a read of its set.
  if (const auto* call = std::get_if<path::Operation>(&target->form);
      call != nullptr && call->call.op.kind.kind == cat::ops::OpKind::Kind::Binding &&
      call->call.op.kind.binding < set->bindings.size()) {
    // The index was compared with the size of the bindings in the condition above.
    const auto& binding = set->bindings[call->call.op.kind.binding];
    // Other bindings stay an Operation and leave through the Operation branch further down.
    if (binding.kind.kind == cat::binding::BindingKind::Kind::Fetch && binding.portable && !binding.declaration) {
      auto read = fetch_binding_target(*set, binding, call->call.params, parsed->query);
      if (!read) return std::unexpected(std::move(read.error()));
      // `call` pointed into the old target and is stale from here on; `binding` belongs to the set
      // and stays good.
      target = std::move(*read);
      // Its criteria name the caller's context values, user fields and subject.
      if (parsed->query.binding_filter) {
        const std::optional<std::string_view> subject =
            request.principal && request.principal->subject
                ? std::optional<std::string_view>(request.principal->subject->view())
                : std::nullopt;
        parsed->query.binding_filter = context::bind_text(*parsed->query.binding_filter, request.facts, subject);
      }
    }
  }
  if (auto ok = list_files_read(*set, *target, parsed->query); !ok) return std::unexpected(std::move(ok.error()));
  // Taken after the last rewrite of the target, since it points into target->form and a later
  // assignment would leave it dangling.
  const auto* related = std::get_if<path::Related>(&target->form);
  // A count asked for by path falls under the same rule as "$count=true", which check_options_of
  // looks at.
  if (std::holds_alternative<path::Count>(target->form) || (related != nullptr && related->count)) {
    if (auto ok = restriction(*set, QueryOption::Count); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_options_of(*set, parsed->query); !ok) return std::unexpected(std::move(ok.error()));

  const auto* property = std::get_if<path::PropertyOf>(&target->form);
  const bool raw_value = property != nullptr && property->raw_value;
  if (raw_value) {
    if (auto ok = accepts_raw_value(request.accept); !ok) return std::unexpected(std::move(ok.error()));
  }
  std::expected<Negotiated, ODataError> negotiated;
  if (raw_value) {
    Request plain = request;
    // Accept was already matched against text/plain, so it is dropped before negotiation, and
    // $format is not passed on either.
    plain.accept.reset();
    negotiated = negotiate(plain, std::nullopt);
  } else {
    negotiated = negotiate(request, parsed->query.format);
  }
  if (!negotiated) return std::unexpected(std::move(negotiated.error()));
  // Depth starts at 1 and is held to the same nesting limit the parser was given.
  if (auto ok = expand::resolve(catalog_, set->name.view(), parsed->query, 1, limit); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  if (property != nullptr) {
    if (auto ok = no_options(parsed->query, "a property", true); !ok) return std::unexpected(std::move(ok.error()));
  } else if (const auto* ref = std::get_if<path::Ref>(&target->form)) {
    // The $ref of one entity refuses the row options as well; that of a collection refuses just
    // $select and $expand.
    if (auto ok = no_options(parsed->query, "$ref", ref->target->is_single()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (target->is_single()) {
    if (const char* option = first_single_entity_option(parsed->query)) {
      return std::unexpected(
          ODataError::invalid_query(std::string(option) + " does not apply to a single entity").with_target(option));
    }
  }
  // A bound function is served by its own code, which reads what it needs.
  if (std::holds_alternative<path::Operation>(target->form)) {
    // Returned before resume_page, so a $skiptoken is still in the query handed to the function.
    return Prepared{std::move(*target), std::move(*parsed), *negotiated, std::string(path_text)};
  }
  if (std::holds_alternative<path::FilterEach>(target->form)) {
    static constexpr std::array<cat::refusal::Method, 2> kWrites = {cat::refusal::Method::Patch,
                                                                    cat::refusal::Method::Delete};
    return std::unexpected(
        ODataError::method_not_allowed(kWrites, "`$each` is written with PATCH or DELETE, not read"));
  }
  // Paging applies to reads that answer with a list of rows. Single entities and counts are left
  // out.
  const bool resumes = !target->is_single() &&
                       (std::holds_alternative<path::Collection>(target->form) ||
                        std::holds_alternative<path::Ref>(target->form) || (related != nullptr && !related->count));
  if (resumes) {
    // Must follow check_options_of: it writes $skip, $top or a filter clause into the query, and a
    // set that restricts $skip or $filter would then refuse its own next link.
    if (auto ok = resume_page(path_text, *set, *parsed); !ok) return std::unexpected(std::move(ok.error()));
  }
  return Prepared{std::move(*target), std::move(*parsed), *negotiated, std::string(path_text)};
}

}  // namespace velid_webdata_odata::engine
