/*
 * Plans and runs one write request and turns the outcome into a response. `handle_write` resolves
 * the request's context where there is any, then `write_in_context` calls `attempt` up to three
 * times. An attempt fills a `WriteGroup` with the authorising checks, the members
 * `plan_write_into` adds for the write, and a user-row check, in that order, because outcomes are
 * later read back by member index. The group runs through `run_group`, or through `run_locked`
 * when the planning failed and left a lock on the group. `plan_write_into` can also append to a
 * group that already holds members.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/exec/batch.h"
#include "velid-webdata/ir/failure.h"
#include "velid-webdata/observe/report.h"
#include "velid-webdata/odata/exec.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/prefer.h"
#include "velid-webdata/odata/query.h"
#include "velid-webdata/odata/write/keyed.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write {

namespace {

using velid_webdata_catalog::refusal::Method;
using velid_webdata_catalog::refusal::WriteKind;

// Cuts spaces and tabs, and no other whitespace, from both ends. The result is a view into the
// caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes just `A` to `Z` and leaves other bytes alone whatever the locale, so that media types
// and preference names compare without regard to case.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first read-only option the query gives: a write takes none of them.
std::expected<void, ODataError> no_read_options(const query::Query& q) {
  // The order of this table decides which option the refusal names: with both `$top` and `$filter`
  // given, it is `$filter`. `$select` and `$format` are absent because `plan_write_into` uses
  // them, one to shape the returned entity and the other in the negotiation.
  const std::pair<const char*, bool> options[] = {
      {"$apply", q.apply.has_value()},        {"$filter", q.filter.has_value()},
      {"$orderby", q.orderby.has_value()},    {"$top", q.top.has_value()},
      {"$skip", q.skip.has_value()},          {"$count", q.count.has_value()},
      {"$skiptoken", q.skiptoken.has_value()}};
  for (const auto& [name, given] : options) {
    if (given) {
      return std::unexpected(
          ODataError::invalid_query(std::string(name) + " does not apply to a write").with_target(name));
    }
  }
  return {};
}

// Needs the parsed target, since the raw value of a property is sent as `text/plain` and anything
// else as JSON. A request without the header passes, and so does a header with nothing before its
// `;`.
std::expected<void, ODataError> check_content_type(const Request& request, const path::Target& target) {
  if (!request.content_type) return {};
  const std::string_view text = *request.content_type;
  // Parameters and case are dropped before the comparison: `Application/JSON; charset=utf-8`
  // becomes `application/json`. Without a `;`, `find` gives `npos` and `substr` takes the whole
  // text.
  const std::string given = lower_ascii(trim(text.substr(0, text.find(';'))));
  const auto* prop = std::get_if<path::PropertyOf>(&target.form);
  const std::string_view expected = prop != nullptr && prop->raw_value ? "text/plain" : "application/json";
  if (given.empty() || given == expected) return {};
  return std::unexpected(ODataError::unsupported_media_type("Content-Type `" + given +
                                                            "` is not supported: the request body must be " +
                                                            std::string(expected))
                             .with_target("Content-Type"));
}

// A client that keeps no cache of what it writes ("velid.cacheSyncStrategy=none")
// is told that a create answers without the entity, unless it asked otherwise.
std::optional<std::string> applied_preferences(const std::optional<Return>& ret, bool cache_none) {
  // An explicit `return` preference comes before the cache preference, so a request that sends
  // both is told of `return` alone.
  if (ret) return *ret == Return::Minimal ? "return=minimal" : "return=representation";
  if (cache_none) return "velid.cacheSyncStrategy=none";
  return std::nullopt;
}

// An empty result from `refuses` means the set takes this kind of write. `single` does not affect
// whether the write is refused; it is just handed on to build the refusal.
std::expected<void, ODataError> refused_by_set(const EntitySet& set, WriteKind kind, bool single) {
  if (auto reason = set.refuses(kind)) return std::unexpected(error::from_refusal(set.refused(*reason, single)));
  return {};
}

// The set's operation binding without operationId for this kind of write,
// held to before the method and target decide: its refusals (SQL clauses no
// definitions apply, configuration only the server's code applies, a form
// no write applies) end the planning. The planners apply what it holds.
std::expected<void, ODataError> no_binding_left_out(const Engine& engine, const EntitySet& set,
                                                    velid_webdata_catalog::binding::BindingKind::Kind kind,
                                                    WriteKind write) {
  // A set that refuses this kind of write is refused as such by its planner.
  if (set.refuses(write)) return {};
  const velid_webdata_catalog::binding::BindingKind asked{kind, false};
  const auto* binding = set.default_binding(asked);
  if (binding == nullptr) return {};
  // A portable binding without clauses can be judged from the catalog alone. For any other, the
  // engine must be able to supply an applied form, and its error becomes the answer. The applied
  // form is not kept here, as this is a check; `write_binding` looks it up again for use.
  if (!binding->portable || !binding->clauses.empty()) {
    if (auto applied = engine.default_binding(set.name.view(), asked); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return refuse_unapplied_binding(set, *binding);
}

// A DELETE's `$id` (the reference to remove) taken out of its query text;
// the rest is kept as it was.
struct TakenId {
  std::string rest;
  // Empty means that no `$id` was given. An `$id` without `=` still counts as given, with a value
  // decoded from empty text.
  std::optional<std::string> id;
};

// For example, `a=1&$id=Orders(1)&&b=2` gives the id `Orders(1)` and the rest `a=1&b=2`. The kept
// parts stay percent-encoded and in their order, ready for the query parser, while empty parts
// between `&` signs drop out.
std::expected<TakenId, ODataError> take_id(std::string_view query) {
  TakenId out;
  std::size_t start = 0;
  // The last part ends at `query.size()`, which sets `start` one past it and ends the loop. An
  // empty query makes one pass with an empty part and adds nothing.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = part.find('=');
    // The name is decoded before it is compared, so `%24id` is recognised as `$id`. A name that
    // does not decode is no error at this point: its part goes into the rest, which the query
    // parser reads next.
    const auto name = percent::decode(part.substr(0, eq));
    if (!part.empty() && name && (*name == "$id" || *name == "id")) {
      if (out.id) return std::unexpected(ODataError::invalid_query("$id is given more than once").with_target("$id"));
      auto value = percent::decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!value) return std::unexpected(ODataError::invalid_query("malformed $id").with_target("$id"));
      out.id = std::move(*value);
      continue;
    }
    if (part.empty()) continue;
    if (!out.rest.empty()) out.rest += '&';
    out.rest += part;
  }
  return out;
}

std::string method_word(Method m) { return std::string(velid_webdata_catalog::refusal::method_name(m)); }

// POST to a collection: the new entity and what it holds.
std::expected<void, ODataError> plan_post(const Engine& engine, Planning& planning, const EntitySet& set,
                                          std::optional<Return> ret) {
  // The set's refusal comes before the body is looked at, so a set that takes no inserts answers
  // with that even when the body is missing or malformed.
  if (auto ok = refused_by_set(set, WriteKind::Insert, false); !ok) return ok;
  if (!planning.request.body) return std::unexpected(ODataError::invalid_request("a POST needs an entity in its body"));
  auto body = parse_request_body(engine, planning, set);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto ok = check_binds(engine, planning, *body); !ok) return ok;
  // A create returns the entity by default. `ret` is already adjusted by `classify`, which passes
  // `Minimal` for a client that keeps no cache and gave no `return` preference.
  planning.planned.representation = !ret || *ret == Return::Representation;
  return plan_create_linked(engine, planning, set, *body, {});
}

// Picks the planner from the method and the form of the path. The operation binding is checked
// first, so a binding that cannot be honoured ends the request before a planner adds members to
// the group. Nothing is run against a backend by this function itself.
std::expected<void, ODataError> classify(const Engine& engine, Planning& planning, const path::Target& target,
                                         const EntitySet& set, std::optional<Return> ret, bool cache_none,
                                         const std::optional<std::string>& id) {
  const Method method = planning.request.method;
  using BK = velid_webdata_catalog::binding::BindingKind::Kind;
  const bool each = std::holds_alternative<path::FilterEach>(target.form);
  const bool one =
      std::holds_alternative<path::Entity>(target.form) || std::holds_alternative<path::PropertyOf>(target.form);
  // Pairs the write with the binding it falls under. Deleting a property counts as an update of
  // its entity, so `DELETE /Orders(1)/Note` is held to the Update binding and `DELETE /Orders(1)`
  // to the Remove binding. A PUT on `$each` matches no branch here and gets its method-not-allowed
  // answer further down.
  if (method == Method::Post && std::holds_alternative<path::Collection>(target.form)) {
    if (auto ok = no_binding_left_out(engine, set, BK::Add, WriteKind::Insert); !ok) return ok;
  } else if ((method == Method::Patch || (method == Method::Put && !each) ||
              (method == Method::Delete && std::holds_alternative<path::PropertyOf>(target.form))) &&
             (one || each)) {
    if (auto ok = no_binding_left_out(engine, set, BK::Update, WriteKind::Update); !ok) return ok;
  } else if (method == Method::Delete && (one || each)) {
    if (auto ok = no_binding_left_out(engine, set, BK::Remove, WriteKind::Delete); !ok) return ok;
  }
  // A create returns the entity unless the client asked for minimal or keeps no cache.
  const std::optional<Return> create_ret = ret || !cache_none ? ret : std::optional<Return>(Return::Minimal);
  // Each path form compiles its own branch, which is why `form.key` or `form.filter` can be named
  // where the type has it. The final `else` takes every form not listed before it and plans it as
  // an action, so a new path form needs a branch of its own to be treated differently.
  return std::visit(
      [&](const auto& form) -> std::expected<void, ODataError> {
        using T = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<T, path::Collection>) {
          if (method == Method::Post) return plan_post(engine, planning, set, create_ret);
          return std::unexpected(ODataError::update_without_key(
              method_word(method) + " needs the key of one entity of `" + set.name.str() + "`"));
        } else if constexpr (std::is_same_v<T, path::Count>) {
          if (method == Method::Post) {
            return std::unexpected(
                ODataError::invalid_request("POST creates an entity in a collection; address the entity set"));
          }
          return std::unexpected(ODataError::invalid_request("a count cannot be written"));
        } else if constexpr (std::is_same_v<T, path::FilterEach>) {
          if (method == Method::Post) {
            return std::unexpected(
                ODataError::invalid_request("POST creates an entity in a collection; address the entity set"));
          }
          if (method == Method::Put) {
            static constexpr Method kAllowed[] = {Method::Patch, Method::Delete};
            return std::unexpected(ODataError::method_not_allowed(kAllowed, "`$each` is written with PATCH or DELETE"));
          }
          // A set that refuses updates or deletes refuses them for many rows too.
          const WriteKind kind = method == Method::Patch ? WriteKind::Update : WriteKind::Delete;
          if (auto ok = refused_by_set(set, kind, false); !ok) return ok;
          return plan_each(engine, planning, set, form.filter);
        } else if constexpr (std::is_same_v<T, path::Entity> || std::is_same_v<T, path::PropertyOf>) {
          if (method == Method::Post) {
            return std::unexpected(
                ODataError::invalid_request("POST creates an entity in a collection; address the entity set"));
          }
          if constexpr (std::is_same_v<T, path::Entity>) {
            if (method == Method::Delete) return plan_delete(engine, planning, set, form.key);
            // Takes `ret` and not `create_ret`: a client that keeps no cache changes the default
            // answer of creates, not what is passed on for an update.
            return plan_update(engine, planning, set, form.key, ret);
          } else {
            // A property write needs the key of the entity that owns the property. When the owner
            // was reached in another way, such as through a navigation path, there is no key at
            // hand and the request is refused.
            const auto* entity = form.target ? std::get_if<path::Entity>(&form.target->form) : nullptr;
            if (entity == nullptr) {
              return std::unexpected(ODataError::not_implemented(
                  "a property write through a navigation path is not supported; address the entity by its own key"));
            }
            return plan_property_write(engine, planning, set, entity->key, form.property, form.raw_value);
          }
        } else if constexpr (std::is_same_v<T, path::Related>) {
          if (method == Method::Post) {
            if (auto ok = refused_by_set(set, WriteKind::Insert, false); !ok) return ok;
            return plan_related_post(engine, planning, form, create_ret);
          }
          return std::unexpected(ODataError::not_implemented(
              "a write through a navigation path is not supported; address the entity by its own key"));
        } else if constexpr (std::is_same_v<T, path::Ref>) {
          // This is the one planner that receives `$id`; `plan_write_into` has already refused an
          // `$id` given with any other path form.
          return plan_reference(engine, planning, form, id);
        } else {
          return plan_action(engine, planning, set, form);
        }
      },
      target.form);
}

// The read front does not address `$each`; a write takes it after a set.
std::expected<path::Target, ODataError> each_or_path(const Engine& engine, std::string_view path_text) {
  constexpr std::string_view kEach = "/$each";
  if (!path_text.ends_with(kEach)) return path::parse_path(path_text, engine.catalog());
  // "/Orders/$filter(Qty gt 5)/$each" is a path of its own.
  if (auto filtered = path::parse_path(path_text, engine.catalog());
      filtered && std::holds_alternative<path::FilterEach>(filtered->form)) {
    return filtered;
  }
  // For `/Orders/$each`, the 6 characters of the suffix come off the 13 and `/Orders` is parsed.
  // What remains must be a whole collection, so a suffix placed after a single entity is refused.
  auto inner = path::parse_path(path_text.substr(0, path_text.size() - kEach.size()), engine.catalog());
  if (!inner) return inner;
  const auto* set = std::get_if<path::Collection>(&inner->form);
  if (set == nullptr) return std::unexpected(ODataError::invalid_request("`$each` follows an entity set"));
  // An empty filter stands for every entity of the set. Using the same form as a filtered path
  // lets one branch of `classify` serve both.
  return path::Target{path::FilterEach{set->set, {}}};
}

// The path of a request addressing the entity an earlier member of its
// atomicity group inserts, read as the segments that follow that entity.
std::expected<path::Target, ODataError> chained_path(const Engine& engine, const WriteGroup& group,
                                                     std::uint32_t member, std::string_view path_text) {
  // A member number with no entry is reported as a bug, not as a client mistake: callers must pass
  // a member that the chain has recorded as creating an entity. A deleted entity keeps its entry
  // with a mark, which is how the two cases are told apart.
  const auto it = group.chain.entities.find(member);
  if (it == group.chain.entities.end()) {
    return std::unexpected(ODataError::bug("a reference to a member that creates no entity"));
  }
  if (it->second.deleted) {
    return std::unexpected(
        ODataError::not_found("an earlier request of the atomicity group deleted the entity this one refers to"));
  }
  return path::parse_after(path_text, it->second.set.view(), std::string(), engine.catalog());
}

// `$select` of plain property names shapes the returned entity; its key is
// always there.
std::expected<void, ODataError> select_columns(const EntitySet& set, std::string_view select, lower::Shape& shape) {
  // A lone `*` leaves the shape untouched, including its `is_explicit` flag. In a longer list, `*`
  // is looked up like any other name.
  if (trim(select) == "*") return {};
  std::vector<std::string> names;
  // For `Id, Qty` the first pass reads `Id` up to index 2 and the second starts at 3, trims the
  // space and reads `Qty`. `start` then becomes 8, past the size of 7, and the loop ends. After a
  // trailing comma there is one more pass, with an empty name to look up.
  for (std::size_t start = 0; start <= select.size();) {
    const std::size_t comma = std::min(select.find(',', start), select.size());
    const std::string name(trim(select.substr(start, comma - start)));
    if (set.prop(name) == nullptr) {
      return std::unexpected(ODataError::invalid_query("`" + name + "` is not a property of `" + set.name.str() + "`")
                                 .with_target("$select"));
    }
    names.push_back(name);
    start = comma + 1;
  }
  // The names are all checked before the first column changes, so a refused `$select` leaves the
  // shape as it was. Columns are hidden and not removed, and the key stays visible even when it is
  // not named.
  for (auto& col : shape.cols) {
    const std::string_view name = col.prop.name.view();
    col.visible = set.is_key(name) || std::find(names.begin(), names.end(), name) != names.end();
  }
  shape.is_explicit = true;
  return {};
}

}  // namespace

// Refuses a binding whose content this kind of write would have to ignore: criteria on a create,
// or fixed values on a delete. The two tests need different kinds, so at most one holds and the
// message can choose by `criteria` alone. Criteria on an update or a delete, and values on a
// create or an update, pass through.
std::expected<void, ODataError> refuse_unapplied_binding(
    const EntitySet& set, const velid_webdata_catalog::binding::OperationBinding& binding) {
  using Kind = velid_webdata_catalog::binding::BindingKind::Kind;
  const Kind kind = binding.kind.kind;
  const bool criteria = kind == Kind::Add && binding.filter.has_value();
  const bool values = kind == Kind::Remove && !binding.fixed_values.empty();
  if (!criteria && !values) return {};
  const std::string name = binding.name.empty() ? "(no operationId)" : "`" + binding.name.str() + "`";
  return std::unexpected(
      ODataError::not_implemented("the " + std::string(binding.kind.text()) + " operation binding " + name +
                                  " of DataSource `" + set.name.str() + "` has " +
                                  (criteria ? "criteria, which this server does not hold a new entity to"
                                            : "values, which a delete does not write") +
                                  "; the request is refused rather than run without them"));
}

// Returns the binding whose criteria or values the write must apply. A null pointer is a success
// and means there is nothing to apply, so callers must test the `expected` first and then the
// pointer. The caller does not own the binding.
std::expected<const velid_webdata_catalog::binding::OperationBinding*, ODataError> write_binding(
    const Engine& engine, const EntitySet& set, velid_webdata_catalog::binding::BindingKind::Kind kind) {
  const velid_webdata_catalog::binding::BindingKind asked{kind, false};
  const auto* binding = set.default_binding(asked);
  if (binding == nullptr) return nullptr;
  // A binding that is not portable or has clauses is replaced by the engine's applied form, and a
  // failure there fails the write. A portable one with neither filter nor fixed values would
  // change nothing, so it is treated as if there were none.
  if (!binding->portable || !binding->clauses.empty()) {
    auto applied = engine.default_binding(set.name.view(), asked);
    if (!applied) return std::unexpected(std::move(applied.error()));
    binding = *applied;
  } else if (!binding->filter && binding->fixed_values.empty()) {
    binding = nullptr;
  }
  if (binding == nullptr) return nullptr;
  if (auto ok = refuse_unapplied_binding(set, *binding); !ok) return std::unexpected(std::move(ok.error()));
  return binding;
}

// Returns the first `return` preference with a known value. From `respond-async, Return="minimal"`
// it skips the first item, lowers the name, strips the quotes and gives `Minimal`. An unknown
// value is passed over and the search goes on, so a later valid item can still count.
std::optional<Return> prefer_return(const std::optional<std::string>& prefer) {
  if (!prefer) return std::nullopt;
  std::string_view rest = *prefer;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && lower_ascii(trim(item.substr(0, eq))) == "return") {
      std::string_view v = trim(item.substr(eq + 1));
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      const std::string value = lower_ascii(v);
      if (value == "minimal") return Return::Minimal;
      if (value == "representation") return Return::Representation;
    }
    // The comma is tested after the item has been read, so the last item, which has no comma
    // behind it, is still examined.
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

// One report per member this planning added, named by how the write to one
// entity was planned; a keyed write that gives way shows up again, read-first,
// from the next planning.
void explain_members(const Request& request, const path::Target& target, const WriteGroup& group,
                     const PlannedWrite& planned) {
  // Creates are left out, as are collection-wide, reference and action writes, because the keyed
  // or read-first choice is reported just for a write to one entity.
  if (!request.explain || request.method == Method::Post) return;
  if (!std::holds_alternative<path::Entity>(target.form) && !std::holds_alternative<path::PropertyOf>(target.form)) {
    return;
  }
  const char* strategy = planned.keyed ? "keyed" : "read-first";
  // `own_members` is a half-open range, so members that other requests put into a shared group are
  // not reported again.
  for (std::uint32_t i = planned.own_members.first; i < planned.own_members.second; ++i) {
    request.explain->push(velid_webdata_observe::report::ExplainReport::write_member(group.members[i], strategy));
  }
}

}  // namespace

// Appends the members for one request to `group` and returns what is needed to answer it, without
// running the group. On failure the group may already hold members from this call, so a caller
// that goes on using it should cut it back, as `run_locked` does. `chained` names the earlier
// member whose entity the path continues from.
std::expected<PlannedWrite, ODataError> plan_write_into(const Engine& engine, const Request& request, WriteGroup& group,
                                                        bool read_first, std::optional<std::uint32_t> chained) {
  // Taken before any planning, this marks where the request's own members begin. If the group
  // holds 2 members and planning adds 3, `own_members` becomes 2 to 5, with the end excluded.
  const auto first = static_cast<std::uint32_t>(group.members.size());
  std::string_view text = request.target;
  text = text.substr(0, text.find('#'));
  const std::size_t q = text.find('?');
  const std::string_view path_text = text.substr(0, q);
  std::string_view query_text = q == std::string_view::npos ? std::string_view() : text.substr(q + 1);
  std::optional<std::string> id;
  std::string kept;
  if (request.method == Method::Delete) {
    auto taken = take_id(query_text);
    if (!taken) return std::unexpected(std::move(taken.error()));
    id = std::move(taken->id);
    kept = std::move(taken->rest);
    // `query_text` is only a view, so the rebuilt query has to live in `kept`, which is declared
    // outside this block and lasts until the query has been parsed.
    query_text = kept;
  }
  auto parsed = query::parse_query(query_text, engine.config().limits.expand_nesting);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto ok = no_read_options(parsed->query); !ok) return std::unexpected(std::move(ok.error()));
  // Comes after the query is parsed because `$format` takes part in the negotiation.
  auto negotiated = engine.negotiate(request, parsed->query.format);
  if (!negotiated) return std::unexpected(std::move(negotiated.error()));
  auto target = chained ? chained_path(engine, group, *chained, path_text) : each_or_path(engine, path_text);
  if (!target) return std::unexpected(std::move(target.error()));
  // A misplaced `$id` can be judged only once the path is parsed. It is refused, not ignored,
  // because `take_id` has already removed it and the query parser would never see it.
  if (id && !std::holds_alternative<path::Ref>(target->form)) {
    return std::unexpected(
        ODataError::invalid_query("$id applies to a reference (`.../$ref?$id=`)").with_target("$id"));
  }
  if (auto ok = check_content_type(request, *target); !ok) return std::unexpected(std::move(ok.error()));

  const std::optional<Return> ret = prefer_return(request.prefer);
  PlannedWrite planned;
  planned.content_type = engine::json_type(negotiated->ieee754_compatible, negotiated->metadata);
  planned.principal = request.principal;
  const bool cache_none = negotiated->prefs.cache_sync == prefer::CacheSyncStrategy::None;
  planned.preference_applied = applied_preferences(ret, cache_none);
  planned.set = SharedStr(target->set());
  planned.odata_version = std::string(negotiated->version);
  planned.metadata = negotiated->metadata;
  planned.ieee754 = negotiated->ieee754_compatible;
  // True only for an explicit `return=minimal`. A client that merely keeps no cache does not set
  // it, though its creates are planned as minimal too.
  planned.minimal_asked = ret == Return::Minimal;
  planned.method = request.method;

  const EntitySet* set = engine.catalog().set(target->set());
  if (set == nullptr) {
    return std::unexpected(ODataError::not_found("the resource `" + std::string(target->set()) + "` does not exist"));
  }
  // A set that is read-only as a whole is refused here for every method. Refusals of a single kind
  // of write come later, in `classify` and the planners.
  if (auto reason = set->read_only_reason()) {
    return std::unexpected(error::from_refusal(set->refused(*reason, target->is_single())));
  }
  Planning planning{{},      request,    engine::context_of(request), group,
                    planned, read_first, request_instant(request),    chained};
  if (auto ok = classify(engine, planning, *target, *set, ret, cache_none, id); !ok)
    return std::unexpected(std::move(ok.error()));
  planned.own_members = {first, static_cast<std::uint32_t>(group.members.size())};
  explain_members(request, *target, group, planned);
  // Has to follow `classify`, since it is the planning that gives `planned` its shape. A write
  // with no shape returns no columns to choose from, so its `$select` is not examined.
  if (planned.shape && parsed->query.select) {
    if (auto ok = select_columns(*set, *parsed->query.select, *planned.shape); !ok) return std::unexpected(ok.error());
  }
  return planned;
}

namespace {

ir::exec::ExecContext exec_context(const Engine& engine, const Request& request) {
  ir::exec::ExecContext ctx;
  if (request.principal) ctx.principal = *request.principal;
  ctx.limits = engine.limits_until(request.deadline);
  return ctx;
}

}  // namespace

// Uses up the group's members: they are moved into the plan and the list is left empty, so the
// same group cannot be run a second time. The other fields stay in place, and `attempt` still
// reads them to judge and answer the result.
std::expected<ir::group::GroupResult, ODataError> run_group(const Engine& engine, WriteGroup& group,
                                                            const Request& request) {
  auto backend = group.backend();
  if (!backend) return std::unexpected(std::move(backend.error()));
  // This check comes before the members are moved, so a refusal here leaves the group whole and
  // nothing has run.
  if (auto ok = group.untransactional_writes(engine); !ok) return std::unexpected(std::move(ok.error()));
  ir::group::GroupPlan plan;
  plan.members = std::move(group.members);
  group.members.clear();
  plan.backend = *backend;
  plan.options = group_options(group);
  return velid_webdata_exec::batch::execute_group(plan, engine.backends(), exec_context(engine, request));
}

namespace {

// The context's authorising checks, the group's first members; their count.
std::expected<std::uint32_t, ODataError> push_authorising(const Engine& engine, const Request& request,
                                                          WriteGroup& group) {
  auto checks = engine.authorising_checks(request);
  if (!checks) return std::unexpected(std::move(checks.error()));
  for (auto& check : *checks) {
    if (auto pushed = group.push(ir::group::GroupMember{std::move(check), {}, 0, {}}, "", std::nullopt); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
  }
  // The count doubles as an index range: the checks are members 0 up to `count`, which holds only
  // when they are pushed into an empty group. `refused_context` relies on it.
  return static_cast<std::uint32_t>(checks->size());
}

// The answer of the first of the `count` authorising checks that failed, if any.
std::optional<ODataError> refused_context(const ir::group::GroupResult& result, std::uint32_t count) {
  // Bounded by the outcomes as well, because a run may report fewer of them than there are checks.
  for (std::uint32_t i = 0; i < count && i < result.outcomes.size(); ++i) {
    const auto& outcome = result.outcomes[i];
    if (outcome.kind == ir::group::OpOutcome::Kind::Failed && outcome.error) {
      return engine::authorising_error(*outcome.error);
    }
  }
  return std::nullopt;
}

// Why a request is planned once more: its keyed write gave way, or its
// cascade met a concurrent write or a constraint.
enum class Again : std::uint8_t { ReadFirst, Cascade };

// A conflict, or a database refusal that rows changed since planning may explain.
bool conflict_or_constraint(const ir::group::GroupResult& result) {
  const ir::fragment::BackendError* e = result.first_error();
  if (e == nullptr) return false;
  if (e->kind() == ir::fragment::BackendError::Kind::Conflict) return true;
  if (e->kind() != ir::fragment::BackendError::Kind::Db) return false;
  using K = ir::failure::DbFailure::Kind;
  // The kind test above must come first: `std::get` throws when the payload holds another
  // alternative.
  const K kind = std::get<ir::failure::DbFailure>(e->payload()).kind;
  return kind == K::UniqueViolation || kind == K::ForeignKey || kind == K::NotNull || kind == K::Check ||
         kind == K::Integrity;
}

// The request planned again inside a transaction of the backend `failed`
// locks (a read-first write must read its entity under lock), and run
// there: its planned write and user-row check land in the slots.
std::expected<PlannedInTx, ODataError> run_locked(const Engine& engine, const Request& request,
                                                  const WriteGroup& failed, bool read_first,
                                                  std::optional<PlannedWrite>& planned,
                                                  std::optional<std::uint32_t>& user_row, std::uint32_t& checks) {
  // A fresh group is used because the failed one holds members planned outside the transaction.
  // `may_plan_in_tx` is set again, as in `attempt`.
  const GroupFactory factory = [] {
    WriteGroup fresh;
    fresh.may_plan_in_tx = true;
    return fresh;
  };
  const StagePlanner stages = [&](WriteGroup& group, std::uint32_t stage) -> std::expected<bool, ODataError> {
    // The first stage holds the context's authorising checks.
    if (stage == 0) {
      auto pushed = push_authorising(engine, request, group);
      if (!pushed) return std::unexpected(std::move(pushed.error()));
      checks = *pushed;
      return true;
    }
    // Stage 0 returns true to ask for another stage, and stage 1 plans the write and returns false
    // to end. The authorising checks therefore go into the group before the write is planned.
    if (stage > 1) return false;
    const std::size_t count = group.members.size();
    auto write = plan_write_into(engine, request, group, read_first);
    if (!write) {
      // Drops whatever the failed planning added, so the group again holds just the members of the
      // earlier stage.
      group.truncate(count);
      return std::unexpected(std::move(write.error()));
    }
    planned = std::move(*write);
    auto row = push_user_row_check(engine, group, request);
    if (!row) return std::unexpected(std::move(row.error()));
    // The slots are filled from within the planner, so the caller may read them only after
    // `run_in_tx` has returned. The index refers to the group made in the transaction, not to
    // `failed`.
    user_row = *row;
    return false;
  };
  // `failed.lock` is dereferenced without a test: the caller must have seen it set.
  return run_in_tx(engine, *failed.lock, group_options(failed), failed.lock_isolation, factory, stages,
                   exec_context(engine, request));
}

// One planning and run of the request: its answer, or why it is to be planned again.
std::variant<Response, Again> attempt(const Engine& engine, const Request& request, bool read_first,
                                      bool cascade_again) {
  WriteGroup group;
  group.may_plan_in_tx = true;
  std::optional<PlannedWrite> planned;
  std::optional<std::uint32_t> user_row;
  std::optional<ir::group::GroupResult> result;
  // The authorising checks of the request's context values come first.
  auto checks = push_authorising(engine, request, group);
  if (!checks) return engine::error_response(request, checks.error());
  auto first = plan_write_into(engine, request, group, read_first);
  // A failed planning with a lock on the group is not an answer yet but a request to plan again
  // under that lock. Without a lock, the error is final and is returned in the other branch.
  if (!first && group.lock) {
    // A read-first write on a backend with transactions: planned and run
    // again inside one, its entity read under lock.
    auto ran = run_locked(engine, request, group, read_first, planned, user_row, *checks);
    if (!ran) return engine::error_response(request, ran.error());
    if (!planned) return engine::error_response(request, ODataError::bug("a write group without its request"));
    // The group planned in the transaction replaces the first one, because the indexes in
    // `planned` and `user_row` count its members. This has to wait until `run_locked` is done, as
    // it reads the lock and options of the old group.
    group = std::move(ran->group);
    result = std::move(ran->result);
    if (planned->prepared) {
      if (auto refused = refused_context(*result, *checks)) return engine::error_response(request, *refused);
      if (result->committed) return annotated(*planned, group, *result, std::move(*planned->prepared));
      return write_response(engine, request, group, *planned, *result);
    }
  } else {
    if (!first) return engine::error_response(request, first.error());
    planned = std::move(*first);
    if (planned->prepared) {
      // An answer made while planning is given only once the context's
      // checks have passed.
      // With no checks nothing runs, and nothing can fail.
      ir::group::GroupResult passed;
      passed.committed = true;
      if (*checks > 0) {
        // The answer is already prepared, so only the checks need to run. With 2 checks, members 0
        // and 1 stay and anything planned after them is dropped.
        group.truncate(*checks);
        auto ran = run_group(engine, group, request);
        if (!ran) return engine::error_response(request, ran.error());
        if (auto refused = refused_context(*ran, *checks)) return engine::error_response(request, *refused);
        if (!ran->committed) return write_response(engine, request, group, *planned, *ran);
        passed = std::move(*ran);
      }
      return annotated(*planned, group, passed, std::move(*planned->prepared));
    }
    // Pushed after the write, so the check does not shift the indexes already stored in
    // `own_members`.
    auto row = push_user_row_check(engine, group, request);
    if (!row) return engine::error_response(request, row.error());
    user_row = *row;
    auto ran = run_group(engine, group, request);
    if (!ran) return engine::error_response(request, ran.error());
    result = std::move(*ran);
  }
  // Authorising failures are looked at before anything else, so a request whose context is refused
  // is answered with that and is not planned again.
  if (auto refused = refused_context(*result, *checks)) return engine::error_response(request, *refused);
  if (user_row && *user_row < result->outcomes.size()) {
    const auto& outcome = result->outcomes[*user_row];
    if (outcome.kind == ir::group::OpOutcome::Kind::Failed && outcome.error) {
      // A user-row check that finds no row means the caller's user record is no longer as it was
      // when the rights were resolved, and has an answer of its own. Other failures are reported
      // as ordinary write errors.
      const bool gone = outcome.error->kind() == ir::fragment::BackendError::Kind::NoRow;
      return engine::error_response(request,
                                    gone ? user_row_changed() : write_error(*outcome.error, "", engine.rules()));
    }
  }
  // A cascade is planned from rows read earlier, so a conflict or constraint failure may come from
  // rows changed since then. The retry requires that nothing was committed. Once `cascade_again`
  // is false, the same failure falls through and is reported to the client.
  if (cascade_again && group.cascades && !result->committed && conflict_or_constraint(*result)) return Again::Cascade;
  // A keyed write that failed, or found no row, is planned once more
  // read-first, which tells a missing entity from a changed one.
  if (keyed::gave_way(group, *planned, *result)) return Again::ReadFirst;
  return write_response(engine, request, group, *planned, *result);
}

}  // namespace

// The longest course is, for example, a cascade conflict, then a keyed write that gives way, then
// a read-first planning that answers. Both flags keep their values between rounds, so the third
// planning is read-first and can no longer ask for a cascade retry.
Response write_in_context(const Engine& engine, const Request& request) {
  // Each reason to plan again holds once: at most three plannings.
  bool read_first = false;
  bool cascade_again = true;
  for (int planned = 0; planned < 3; ++planned) {
    auto answered = attempt(engine, request, read_first, cascade_again);
    if (auto* r = std::get_if<Response>(&answered)) return std::move(*r);
    if (std::get<Again>(answered) == Again::Cascade) {
      cascade_again = false;
    } else if (read_first) {
      // A planning that was already read-first has no keyed write left to give way, so being asked
      // for the same again is reported as a bug instead of looping.
      break;
    } else {
      read_first = true;
    }
  }
  return engine::error_response(request, ODataError::bug("a read-first write gave way"));
}

// The entry point for requests that write. A GET arriving here is a routing error within the
// server and is answered as a bug.
Response handle_write(const Engine& engine, const Request& request) {
  if (request.method == Method::Get) {
    return engine::error_response(request, ODataError::bug("a read reached the write path"));
  }
  // Resolving is skipped only when all four conditions hold: no configured context, no user
  // source, no context on the request, and no mention of `velid-context` anywhere in the target,
  // path or query.
  const bool no_context = engine.config().context.empty() && !engine.config().user_source && !request.context &&
                          request.target.find("velid-context") == std::string::npos;
  if (no_context) return write_in_context(engine, request);
  // The request's context values and the caller's user record, as a read
  // resolves them: the rights the write is planned under depend on them.
  // Its authorising checks are planned as the first members of the group.
  auto resolved = engine.resolve_context(request);
  if (!resolved) return engine::error_response(request, resolved.error());
  // `resolved` stays alive for the whole call, and the planning uses this request in place of the
  // original, so rights and checks come from the resolved values.
  return write_in_context(engine, *resolved);
}

}  // namespace velid_webdata_odata::write
