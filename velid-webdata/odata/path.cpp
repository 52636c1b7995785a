/*
 * Turns the resource path of a request into a Target: the set, entity, related rows, property,
 * reference, count or operation that the path addresses. parse_path cuts the path at its slashes,
 * looks the first segment up in the catalog and reads a key from parentheses or from the segments
 * after it; parse_after starts from a set and key the caller already has. What remains goes
 * through related, whose Walk carries the current set, and whether one entity or a collection is
 * addressed, from segment to segment. Keys come out as percent-encoded filter text such as
 * Seq%20eq%205, not as parsed values.
 */
#include "velid-webdata/odata/path.h"

#include "velid-webdata/catalog/ops.h"
#include "velid-webdata/odata/ops/call.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/scan.h"

namespace velid_webdata_odata::path {

namespace {

using velid_webdata_catalog::entity_set::EdmType;
using velid_webdata_catalog::entity_set::EntitySet;
using velid_webdata_catalog::entity_set::Navigation;

using Segments = std::vector<std::string_view>;

std::string quoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

// Strips literal ASCII whitespace only, so an escaped %20 at either end stays. The result is a
// view into the argument.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale; bytes outside A to Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `$name` as written or with the dollar sign escaped as %24.
bool is_system(std::string_view seg, std::string_view name) {
  if (seg.starts_with('$')) return seg.substr(1) == name;
  if (seg.starts_with("%24")) return seg.substr(3) == name;
  return false;
}

// The content of "$filter(...)", when the segment has that shape.
std::optional<std::string_view> filter_content(std::string_view seg) {
  // The offsets below are the lengths of the two prefixes, 8 and 10. Only the prefix and the last
  // character are checked, so "$filter()" gives an empty content, which the caller has to refuse.
  std::string_view rest;
  if (seg.starts_with("$filter(")) {
    rest = seg.substr(8);
  } else if (seg.starts_with("%24filter(")) {
    rest = seg.substr(10);
  } else {
    return std::nullopt;
  }
  if (!rest.ends_with(')')) return std::nullopt;
  rest.remove_suffix(1);
  return rest;
}

ODataError bad_request(std::string message) { return ODataError::invalid_request(std::move(message)); }

ODataError unbalanced_path() { return bad_request("the resource path has unbalanced parentheses or quotes"); }

// Names the set as the error's target, so that a bad key predicate is reported against the set it
// was meant for.
ODataError key_error(std::string message, const EntitySet& set) {
  return bad_request(std::move(message)).with_target(set.name.str());
}

ODataError unsupported_segment(std::string_view raw) {
  // A segment shaped like a qualified call is reported as an unknown operation, anything else as a
  // kind of path that is not implemented. A segment that does not decode is tested as empty text,
  // while the message quotes it as written.
  const auto decoded = percent::decode(raw);
  if (split_call(decoded ? std::string_view(*decoded) : std::string_view())) {
    return ODataError::not_found("the entity set has no function or action " + quoted(raw) + " bound to this resource")
        .with_target(std::string(raw));
  }
  return ODataError::not_implemented("the path segment " + quoted(raw) +
                                     " is not supported: navigation, property and $value paths are outside the read "
                                     "slice");
}

// The operation a segment calls: a qualified call resolved against the
// set's operations, or the bare name of a built-in one ("Validate",
// "DeletePreview()", "changeKey") as clients have called them without a
// namespace; a property or navigation of that name is not an operation.
std::optional<Called> resolve_operation(const ServiceCatalog& catalog, const EntitySet& set, std::string_view segment,
                                        bool on_entity) {
  // The qualified form goes first; the rest of the method handles only bare names.
  if (auto resolved = ops::resolve(catalog, set, segment, on_entity)) {
    return Called::of(std::move(resolved->op), std::move(resolved->args));
  }
  // Keeps "DeletePreview" and "DeletePreview()" apart: the first leaves params unset, the second
  // sets them to an empty string (open is 13, the size 15, so the length is 15 - 13 - 2 = 0).
  std::optional<std::string> params;
  std::string_view name = segment;
  if (const std::size_t open = segment.find('('); open != std::string_view::npos) {
    if (!segment.ends_with(')')) return std::nullopt;
    name = segment.substr(0, open);
    params = std::string(segment.substr(open + 1, segment.size() - open - 2));
  }
  // A dotted name was already refused by ops::resolve above and must not match as a bare one.
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  if (set.prop(name) != nullptr || set.nav(name) != nullptr) return std::nullopt;
  using K = velid_webdata_catalog::ops::OpKind::Kind;
  for (auto& op : velid_webdata_catalog::ops::declared(catalog, set)) {
    // Of the file operations, listFiles is left out here, so it is reachable only through
    // ops::resolve.
    const bool builtin = op.kind.kind == K::Validate || op.kind.kind == K::ChangeKey ||
                         op.kind.kind == K::DeletePreview || (op.kind.kind == K::File && op.name != "listFiles");
    // An operation bound to an entity does not match on the collection, nor the other way round,
    // even when the name fits.
    if (builtin && op.name == name && op.entity == on_entity) return Called::of(std::move(op), std::move(params));
  }
  return std::nullopt;
}

std::optional<Called> operation_segment(const ServiceCatalog& catalog, const EntitySet& set, std::string_view raw,
                                        bool on_entity) {
  const auto decoded = percent::decode(raw);
  // A malformed escape means "not an operation" here rather than an error; the callers go on to
  // read the segment as a key, property or navigation, and the error is raised there.
  if (!decoded) return std::nullopt;
  return resolve_operation(catalog, set, *decoded, on_entity);
}

// A segment that is `name(inner)`: the name and the inner text.
struct Parts {
  std::string_view name;
  // Unset when the segment has no parentheses, which callers must tell apart from empty ones.
  std::optional<std::string_view> inner;
};

std::expected<Parts, ODataError> cut_key(std::string_view seg) {
  // The first top-level parenthesis opens the key, and the segment must end with the closing one.
  // For "Items(5)" at is 5, so the name is "Items" and the inner text is the 8 - 5 - 2 = 1
  // character "5". Neither piece is decoded yet.
  const auto open = scan::top_level(seg, '(', true, scan::Mode::Default);
  if (!open) return std::unexpected(unbalanced_path());
  if (open->empty()) return Parts{seg, std::nullopt};
  const std::size_t at = open->front();
  if (!seg.ends_with(')') || at + 1 == seg.size()) return std::unexpected(unbalanced_path());
  return Parts{seg.substr(0, at), seg.substr(at + 1, seg.size() - at - 2)};
}

// Tells Name=value from a lone value that contains an equals sign. In Seq=5 nothing before the
// sign is quoted, so it is named; in 'a=b' a quote, literal or as %27, comes before it, so the
// sign belongs to the string.
bool is_named(std::string_view part, std::size_t eq) {
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view before = part.substr(0, eq);
  return before.find('\'') == std::string_view::npos && before.find("%27") == std::string_view::npos;
}

// Builds the filter text for a key in parentheses. Values are copied as written, still
// percent-encoded and with their own quotes, so only the joining words are added in encoded form:
// A=1,B=2 becomes A%20eq%201%20and%20B%20eq%202, in the order of the request.
std::expected<std::string, ODataError> parenthesised_key(const EntitySet& set, std::string_view inner) {
  const auto parts = scan::split(inner, ',', scan::Mode::Default);
  if (!parts) return std::unexpected(key_error("the key predicate has unbalanced parentheses or quotes", set));
  std::vector<std::pair<std::string, std::string_view>> pairs;
  // A lone unnamed value is the short form, which takes its property name from a key of one
  // property. A lone named pair goes to the other branch, so on a composite key it fails the count
  // check there.
  if (parts->size() == 1 && !is_named(parts->front(), parts->front().find('='))) {
    if (set.key.size() > 1) {
      return std::unexpected(key_error(quoted(set.name.view()) + " has a composite key; name each key property", set));
    }
    const std::string_view value = trim(parts->front());
    if (value.empty()) return std::unexpected(key_error("the key predicate is empty", set));
    pairs.emplace_back(set.key.empty() ? std::string() : set.key.front(), value);
  } else {
    for (const std::string_view part : *parts) {
      // Cuts at the first equals sign, so later ones stay part of the value.
      const std::size_t eq = part.find('=');
      if (!is_named(part, eq)) {
        return std::unexpected(key_error(quoted(part) + ": a composite key predicate names every key property", set));
      }
      auto name = percent::decode(trim(part.substr(0, eq)));
      if (!name) return std::unexpected(key_error("malformed key property name", set));
      bool is_key = false;
      for (const std::string& k : set.key) is_key = is_key || k == *name;
      if (!is_key) {
        return std::unexpected(key_error(quoted(*name) + " is not a key property of " + quoted(set.name.view()), set));
      }
      // The count check below relies on this: with two key properties, A=1,A=2 would otherwise
      // pass as two pairs while B is missing.
      for (const auto& p : pairs) {
        if (p.first == *name)
          return std::unexpected(key_error("key property " + quoted(*name) + " is given twice", set));
      }
      pairs.emplace_back(std::move(*name), trim(part.substr(eq + 1)));
    }
    if (pairs.size() != set.key.size()) {
      return std::unexpected(key_error("the key predicate must give all " + std::to_string(set.key.size()) +
                                           " key properties of " + quoted(set.name.view()),
                                       set));
    }
  }
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text += "%20and%20";
    text += name;
    text += "%20eq%20";
    text += value;
  }
  return text;
}

// Builds the same kind of filter text from bare path segments, pairing them with the key
// properties in order. Unlike a value in parentheses, a segment carries no quotes, so the
// property's type decides whether they are added. Surplus segments are ignored, so callers pass
// just the key's share.
std::expected<std::string, ODataError> segment_key(const EntitySet& set, std::span<const std::string_view> segs) {
  const auto props = set.key_properties();
  std::string text;
  for (std::size_t i = 0; i < segs.size() && i < props.size(); ++i) {
    auto value = percent::decode(segs[i]);
    if (!value) return std::unexpected(bad_request("malformed key segment"));
    std::string term = props[i]->name.str() + " eq ";
    if (props[i]->ty.kind == EdmType::Kind::String) {
      term += '\'';
      for (const char c : *value) {
        // Doubles a quote inside the literal: the segment a'b for a string property P gives P eq
        // 'a''b'.
        if (c == '\'') term += '\'';
        term += c;
      }
      term += '\'';
    } else {
      term += *value;
    }
    if (!text.empty()) text += "%20and%20";
    // The value was decoded above, so the whole term is encoded again here; the separator is
    // already in encoded form.
    text += percent::encode(term);
  }
  return text;
}

Target boxed_property(Target inner, SharedStr property, bool raw_value) {
  Target out;
  auto& p = out.form.emplace<PropertyOf>();
  // The inner target is moved to the heap because a Target can hold a PropertyOf or Ref, which in
  // turn holds a Target.
  p.target = std::make_unique<Target>(std::move(inner));
  p.property = std::move(property);
  p.raw_value = raw_value;
  return out;
}

Target boxed_ref(Target inner) {
  Target out;
  out.form.emplace<Ref>().target = std::make_unique<Target>(std::move(inner));
  return out;
}

// The state of one pass over the segments. It refers to the catalog and to sets in it, so the
// catalog must outlive the walk.
struct Walk {
  Walk(const ServiceCatalog& c, const EntitySet* start) : catalog(c), current(start) {}
  const ServiceCatalog& catalog;
  const EntitySet* current;
  // True while the path addresses one entity. A walk starts from a keyed entity, hence the initial
  // value; only navigation_step clears it, and that step also adds to steps.
  bool single = true;
  std::vector<NavStep> steps;
  bool count = false;
  // Whether the last navigation was single-valued by declaration. An entity picked by key out of a
  // collection leaves this false although single is true.
  bool last_nav_single = false;
  // What the path ended in, if it ended in more than an entity or collection; related wraps its
  // result accordingly.
  enum class Tail : std::uint8_t { None, Property, Ref } tail = Tail::None;
  SharedStr property;
  bool raw_value = false;
};

// One navigation segment while the path addresses one entity.
std::expected<void, ODataError> navigation_step(Walk& w, std::string_view seg) {
  auto parts = cut_key(seg);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto name = percent::decode(parts->name);
  if (!name) return std::unexpected(bad_request("malformed path segment"));
  const Navigation* nav = w.current->nav(*name);
  if (nav == nullptr) {
    // Only a simple unknown name is reported as a missing property. System names, known properties
    // and anything with parentheses go to unsupported_segment, which tells calls from other
    // unsupported forms.
    const bool plain = !name->starts_with('$') && w.current->prop(*name) == nullptr && !split_call(*name) &&
                       seg.find('(') == std::string_view::npos;
    if (plain) {
      return std::unexpected(ODataError::not_found(quoted(w.current->name.view()) +
                                                   " has no property or navigation property " + quoted(*name))
                                 .with_target(std::string(seg)));
    }
    return std::unexpected(unsupported_segment(seg));
  }
  const EntitySet* next = w.catalog.set(nav->target);
  // A navigation that points to a set the catalog lacks is a fault of the catalog, not of the
  // request, so it is reported as a bug.
  if (next == nullptr)
    return std::unexpected(ODataError::bug("navigation `" + nav->name.str() + "` has no target set"));
  std::optional<std::string> key;
  if (parts->inner) {
    if (!nav->many) return std::unexpected(bad_request(quoted(*name) + " is single-valued and takes no key"));
    auto k = parenthesised_key(*next, *parts->inner);
    if (!k) return std::unexpected(std::move(k.error()));
    key = std::move(*k);
  }
  // A collection navigation addresses one entity only with a key. Without one the next segment may
  // still supply it, which walk_segments handles.
  w.single = key.has_value() || !nav->many;
  w.last_nav_single = !nav->many;
  w.steps.push_back(NavStep{std::move(key), nav->name});
  w.current = next;
  return {};
}

// Runs the walk over `segs`; false when the walk ended early (a tail was taken).
std::expected<void, ODataError> walk_segments(Walk& w, const Segments& segs) {
  // Returns success both when the segments run out and when a tail or $count ends the path; the
  // caller tells these apart by w.tail and w.count.
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    const bool last = i + 1 == segs.size();
    if (is_system(seg, "ref")) {
      if (last) {
        w.tail = Walk::Tail::Ref;
        return {};
      }
      return std::unexpected(bad_request("$ref must be the last path segment").with_target(std::string(segs[i + 1])));
    }
    if (w.single) {
      if (is_system(seg, "value")) {
        return std::unexpected(bad_request(quoted(w.current->name.view()) +
                                           " is not a media entity type: $value follows a primitive property")
                                   .with_target("$value"));
      }
      if (seg == "$count") return std::unexpected(bad_request("$count addresses a collection, not a single entity"));
      // Tries the segment as a primitive property before navigation. A navigation of the same name
      // wins, and a segment with parentheses is left to navigation_step.
      if (!seg.starts_with('$') && seg.find('(') == std::string_view::npos) {
        const auto name = percent::decode(seg);
        const auto* prop = name && w.current->nav(*name) == nullptr ? w.current->prop(*name) : nullptr;
        if (prop != nullptr && !name->starts_with('$')) {
          w.tail = Walk::Tail::Property;
          w.property = prop->name;
          if (last) return {};
          // A property may be followed by $value and nothing else, so $value must be exactly the
          // last segment.
          if (i + 2 == segs.size() && is_system(segs[i + 1], "value")) {
            w.raw_value = true;
            return {};
          }
          return std::unexpected(
              bad_request(quoted(segs[i + 1]) + " cannot follow the primitive property " + quoted(prop->name.view()))
                  .with_target(std::string(segs[i + 1])));
        }
      }
    } else {
      if (seg == "$count") {
        if (last) {
          w.count = true;
          return {};
        }
        return std::unexpected(unsupported_segment(segs[i + 1]));
      }
      // Reads the segment after a collection navigation as that navigation's key, for sets with
      // one key property. steps is not empty here, because only a navigation step makes single
      // false.
      if (!w.steps.back().key && w.current->key.size() == 1 && !seg.starts_with('$')) {
        auto name = percent::decode(seg);
        if (!name) return std::unexpected(bad_request("malformed key segment"));
        // A navigation name is not taken for a key value and falls through to the error below, so
        // a key equal to such a name has to be given in parentheses.
        if (w.current->nav(*name) == nullptr) {
          auto key = segment_key(*w.current, std::span<const std::string_view>(&segs[i], 1));
          if (!key) return std::unexpected(std::move(key.error()));
          w.steps.back().key = std::move(*key);
          w.single = true;
          continue;
        }
      }
      if (seg.starts_with('$')) return std::unexpected(unsupported_segment(seg));
      return std::unexpected(
          bad_request(quoted(seg) + " follows a collection; address one entity of it with a key first"));
    }
    auto stepped = navigation_step(w, seg);
    if (!stepped) return stepped;
  }
  return {};
}

std::expected<Target, ODataError> related(const ServiceCatalog& catalog, const EntitySet& start, KeyRef from,
                                          const Segments& segs) {
  Walk w(catalog, &start);
  auto walked = walk_segments(w, segs);
  if (!walked) return std::unexpected(std::move(walked.error()));
  Target target;
  // Without any navigation step a textual key is just an entity of the start set. Other kinds of
  // KeyRef stay Related even with no steps, since they hold no filter text to build an Entity
  // from.
  if (std::holds_alternative<std::string>(from) && w.steps.empty()) {
    target.form = Entity{start.name.str(), std::get<std::string>(std::move(from))};
  } else {
    target.form = Related{std::move(from), start.name.str(), std::move(w.steps),           w.current->name.str(),
                          w.single,        w.count,          w.single && w.last_nav_single};
  }
  // The wrapping comes last, so the property or reference applies to the target the whole walk
  // reached.
  switch (w.tail) {
    case Walk::Tail::Property: return boxed_property(std::move(target), w.property, w.raw_value);
    case Walk::Tail::Ref: return boxed_ref(std::move(target));
    case Walk::Tail::None: break;
  }
  return target;
}

// Handles a set name without parentheses followed by at least one segment. The order of the tests
// matters: system segments and operations are tried before the segments are read as key values.
std::expected<Target, ODataError> after_unkeyed_set(const ServiceCatalog& catalog, const EntitySet& set,
                                                    const Segments& segs) {
  const std::size_t n = segs.size() - 1;
  const std::string_view second = segs[1];
  if (n == 2 && is_system(segs[2], "each")) {
    // The filter text is passed on still encoded. A blank filter does not match here and goes on
    // to the later tests.
    const auto content = filter_content(second);
    if (content && !trim(*content).empty()) return Target{FilterEach{set.name.str(), std::string(*content)}};
  }
  if (n == 1 && second == "$count") return Target{Count{set.name.str()}};
  if (is_system(second, "ref")) {
    if (n == 1) return boxed_ref(Target{Collection{set.name.str()}});
    return std::unexpected(bad_request("$ref must be the last path segment").with_target("$ref"));
  }
  if (is_system(second, "value")) {
    return std::unexpected(bad_request("$value addresses the raw value of one primitive property, not a collection")
                               .with_target("$value"));
  }
  if (n == 1) {
    // Comes before the key reading, so a segment that names a collection operation is not taken
    // for a key value. With no key, the operation is bound to the collection.
    if (auto call = operation_segment(catalog, set, second, false)) {
      return Target{Operation{set.name.str(), *call, std::nullopt}};
    }
  }
  if (second.starts_with('$')) return std::unexpected(unsupported_segment(second));
  const std::size_t k = set.key.size();
  // Also guards the subspan below, which needs k segments after the set name.
  if (n < k) {
    return std::unexpected(bad_request(quoted(set.name.view()) + " has a key of " + std::to_string(k) +
                                       " properties; the path gives " + std::to_string(n)));
  }
  auto key = segment_key(set, std::span<const std::string_view>(segs).subspan(1, k));
  if (!key) return std::unexpected(std::move(key.error()));
  // Segments left after the key. With a two-part key and /Set/1/2/X, n is 3 and k is 2, so r is 1
  // and X, at index 3, is tried as an operation first and then walked.
  const std::size_t r = n - k;
  if (r == 0) return Target{Entity{set.name.str(), std::move(*key)}};
  if (r == 1) {
    if (auto call = operation_segment(catalog, set, segs[1 + k], true)) {
      return Target{Operation{set.name.str(), *call, std::move(*key)}};
    }
  }
  return related(catalog, set, KeyRef{std::move(*key)},
                 Segments(segs.begin() + 1 + static_cast<std::ptrdiff_t>(k), segs.end()));
}

}  // namespace

// File operations share one kind, so their names decide the builtin. One that is not in the table,
// such as listFiles, stays Other.
Called Called::of(velid_webdata_catalog::ops::Op op, std::optional<std::string> params) {
  using K = velid_webdata_catalog::ops::OpKind::Kind;
  Builtin builtin = op.kind.kind == K::Validate        ? Builtin::Validate
                    : op.kind.kind == K::ChangeKey     ? Builtin::ChangeKey
                    : op.kind.kind == K::DeletePreview ? Builtin::DeletePreview
                                                       : Builtin::Other;
  if (op.kind.kind == K::File) {
    static constexpr std::pair<std::string_view, Builtin> kFiles[] = {{"saveFile", Builtin::SaveFile},
                                                                      {"renameFile", Builtin::RenameFile},
                                                                      {"removeFile", Builtin::RemoveFile},
                                                                      {"removeFileVersion", Builtin::RemoveFileVersion},
                                                                      {"listFileVersions", Builtin::ListFileVersions},
                                                                      {"getFileVersion", Builtin::GetFileVersion},
                                                                      {"hasFileVersion", Builtin::HasFileVersion}};
    for (const auto& [name, file_builtin] : kFiles) {
      if (op.name == name) builtin = file_builtin;
    }
  }
  // A copy, because op itself, name included, is moved into the same result.
  std::string name = op.name;
  return Called{builtin, std::move(name), std::move(params), std::move(op)};
}

// Gives the set whose rows the target is about: for a Related target the set at the end of the
// path, not the one it started from, and for a property or reference that of the wrapped target.
std::string_view Target::set() const {
  struct Visit {
    std::string_view operator()(const Collection& t) const { return t.set; }
    std::string_view operator()(const Entity& t) const { return t.set; }
    std::string_view operator()(const Operation& t) const { return t.set; }
    std::string_view operator()(const Count& t) const { return t.set; }
    std::string_view operator()(const FilterEach& t) const { return t.set; }
    std::string_view operator()(const Related& t) const { return t.target_set; }
    std::string_view operator()(const PropertyOf& t) const { return t.target->set(); }
    std::string_view operator()(const Ref& t) const { return t.target->set(); }
  };
  return std::visit(Visit{}, form);
}

// False for a property and for an operation, even one bound to a single entity; a reference
// answers for what it wraps.
bool Target::is_single() const {
  if (const auto* ref = std::get_if<Ref>(&form)) return ref->target->is_single();
  if (std::holds_alternative<Entity>(form)) return true;
  if (const auto* rel = std::get_if<Related>(&form)) return rel->single && !rel->count;
  return false;
}

std::expected<Target, ODataError> parse_path(std::string_view raw, const ServiceCatalog& catalog) {
  std::string_view rest = raw;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // All leading slashes are dropped for this test only, so "/" and "//" both count as the service
  // document. The size is that of "$metadata", which is matched in any letter case.
  if (rest.empty() || (rest.size() == 9 && iequals(rest, "$metadata"))) {
    return std::unexpected(
        ODataError::not_implemented("the service document and $metadata are not part of the read slice"));
  }
  std::string_view body = raw;
  // At most one leading and one trailing slash are forgiven. "/Items/" is read as Items, while
  // "//Items" and "Items//" leave an empty segment and are refused below.
  const bool lead = body.starts_with('/');
  if (lead) body.remove_prefix(1);
  if (body.ends_with('/') && raw.size() > (lead ? 1U : 0U)) body.remove_suffix(1);
  const auto split = scan::split(body, '/', scan::Mode::Path);
  if (!split) return std::unexpected(unbalanced_path());
  const Segments& segs = *split;
  for (const std::string_view s : segs) {
    if (s.empty()) return std::unexpected(ODataError::not_found("the resource path has an empty segment"));
  }

  auto first = cut_key(segs[0]);
  if (!first) return std::unexpected(std::move(first.error()));
  auto name = percent::decode(first->name);
  if (!name) return std::unexpected(bad_request("malformed entity set name"));
  const EntitySet* set = catalog.set(*name);
  // A hidden set gets the same answer as one that does not exist.
  if (set == nullptr || set->hidden) {
    return std::unexpected(
        ODataError::not_found("the resource " + quoted(*name) + " does not exist").with_target(*name));
  }
  const std::size_t n = segs.size() - 1;
  if (first->inner) {
    auto key = parenthesised_key(*set, *first->inner);
    if (!key) return std::unexpected(std::move(key.error()));
    if (n == 0) return Target{Entity{set->name.str(), std::move(*key)}};
    // An operation is recognised only directly after the entity's key. Behind a navigation the
    // walk has no step for it, so a call there ends in an error.
    if (n == 1) {
      if (auto call = operation_segment(catalog, *set, segs[1], true)) {
        return Target{Operation{set->name.str(), *call, std::move(*key)}};
      }
    }
    return related(catalog, *set, KeyRef{std::move(*key)}, Segments(segs.begin() + 1, segs.end()));
  }
  if (n == 0) return Target{Collection{set->name.str()}};
  return after_unkeyed_set(catalog, *set, segs);
}

std::expected<Target, ODataError> parse_after(std::string_view text, std::string_view set_name, KeyRef key,
                                              const ServiceCatalog& catalog) {
  // The set name comes from the caller, not from the path, so an unknown one is an internal error
  // rather than a bad request.
  const EntitySet* set = catalog.set(set_name);
  if (set == nullptr) return std::unexpected(ODataError::bug("referenced set " + quoted(set_name) + " is unknown"));
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  // With nothing after the reference the list stays empty, and related returns the referenced
  // entity itself. Slashes at both ends were dropped however many there were, unlike in
  // parse_path.
  Segments segs;
  if (!text.empty()) {
    auto split = scan::split(text, '/', scan::Mode::Path);
    if (!split) return std::unexpected(unbalanced_path());
    segs = std::move(*split);
  }
  return related(catalog, *set, std::move(key), segs);
}

std::optional<std::tuple<std::string, std::string, std::string>> split_call(std::string_view text) {
  auto call = ops::split_call(text);
  if (!call) return std::nullopt;
  // A call without an argument list and one with an empty list both give an empty third string, so
  // this form cannot tell them apart.
  return std::tuple{std::move(call->ns), std::move(call->name), call->args.value_or(std::string())};
}

}  // namespace velid_webdata_odata::path
