// Optimistic concurrency of read-first writes: the request's entity-tag
// conditions held against the stored entity, and the precondition the
// write carries so that a row changed after it was read is not overwritten.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/etag.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace expr = ir::expr;
namespace policy = velid_webdata_rewrite::policy;

// Returns a view into the same characters, so the result lives only as long as the text passed in.
std::string_view blanks_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Adds one node to the plan and turns a build failure into an ODataError. The id belongs to this
// plan, so nodes that refer to each other must be added to the same one, operands first.
std::expected<ir::id::ExprId, ODataError> cas_expr(ir::plan::Plan& plan, expr::Expr e) {
  auto id = plan.expr(std::move(e));
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

// A column the set does not declare counts as not text, and its comparison then carries no
// collation.
bool is_text_column(const EntitySet& set, std::string_view column) {
  const auto* p = set.prop(column);
  return p != nullptr && p->ty.kind == EdmType::Kind::String;
}

// The lookup keeps two cases apart: a column `stored` does not hold gives none, while a column
// that holds null gives a null Value.
std::optional<std::string> stored_etag(const EntitySet& set, const Stored& stored) {
  return etag::compute(set, [&](std::string_view column) -> std::optional<Value> {
    if (const Value* v = stored.value(column)) return *v;
    return std::nullopt;
  });
}

// The tags from `parse_condition` are bare, so `current` is stripped in the same way before
// comparing. A current W/"a1" therefore matches a listed "a1": weak and strong tags compare alike.
bool tag_listed(const std::vector<std::string>& tags, const std::string& current) {
  const std::string_view opaque = opaque_tag(current);
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return t == opaque; });
}

}  // namespace

// The weak marker must go first, since it stands before the opening quote: W/"a1" becomes "a1" and
// then a1. The result is a view into the argument, which has to outlive it.
std::string_view opaque_tag(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return etag;
}

// Reads the value of an If-Match or If-None-Match header: `*` gives AnyTag, and W/"a", "b" gives
// the list a, b. None means malformed, not absent; callers check first whether the header was
// sent. `*` counts only when it stands alone.
std::optional<TagCondition> parse_condition(std::string_view header) {
  const std::string_view text = blanks_trimmed(header);
  if (text == "*") return TagCondition{AnyTag{}};
  std::vector<std::string> tags;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (text.substr(i).starts_with("W/")) i += 2;
    // Also refuses an empty header and a trailing comma: in both cases the position is already at
    // the end when a tag has to start.
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    // The tag runs to the next quote, so a comma inside it belongs to the tag and does not split
    // the list.
    const std::size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = text.substr(i + 1, close - i - 1);
    // etagc: visible characters other than the quote.
    if (std::any_of(tag.begin(), tag.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x21U || c == 0x7F; })) {
      return std::nullopt;
    }
    tags.emplace_back(tag);
    i = close + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    if (text[i] != ',') return std::nullopt;
    ++i;
  }
  return TagCondition{std::move(tags)};
}

// Gives true only when If-Match listed the entity's current tag. False means the write may go on
// without such a match, because the set does not require the header or the caller sent `*`.
// If-None-Match is judged first, and for sets without an ETag as well.
std::expected<bool, ODataError> check_conditions(const EntitySet& set, const Stored& stored, const Request& request) {
  const std::optional<std::string> current = stored_etag(set, stored);
  if (request.if_none_match) {
    const auto cond = parse_condition(*request.if_none_match);
    if (!cond) {
      return std::unexpected(ODataError::invalid_request("malformed If-None-Match").with_target("If-None-Match"));
    }
    // A null pointer here means the header was `*`. The entity has been read and so exists, which
    // makes `*` fail even when no tag could be computed.
    const auto* tags = std::get_if<std::vector<std::string>>(&*cond);
    if (tags == nullptr || (current && tag_listed(*tags, *current))) {
      return std::unexpected(ODataError::precondition_failed("If-None-Match: the entity exists", current));
    }
  }
  if (!set.requires_if_match()) return false;
  if (!request.if_match) {
    return std::unexpected(
        ODataError::make(428, "PreconditionRequired",
                         "`" + set.name.str() + "` has an ETag: send If-Match with the entity's ETag (or `*`)")
            .with_target("If-Match"));
  }
  const auto cond = parse_condition(*request.if_match);
  if (!cond) return std::unexpected(ODataError::invalid_request("malformed If-Match").with_target("If-Match"));
  // Reached only for sets that require If-Match, where a missing tag is an internal fault and not
  // the caller's; it is reported even when the caller sent `*`.
  if (!current) return std::unexpected(ODataError::bug("a set with an ETag computed none"));
  const auto* tags = std::get_if<std::vector<std::string>>(&*cond);
  if (tags == nullptr) return false;
  if (tag_listed(*tags, *current)) return true;
  return std::unexpected(
      ODataError::precondition_failed("If-Match: the entity has changed since its ETag was read", current));
}

// Decides whether a write may go on for a caller who may not read the set. A caller who may read
// it passes at once, and the headers are not looked at.
std::expected<void, ODataError> check_without_read(const Engine& engine, const EntitySet& set, const Planning& planning,
                                                   std::string_view verb) {
  auto decision = policy::decide_read(engine.catalog(), set.source_ref(), planning.context, engine.catalog());
  if (decision) return {};
  // Only a refusal leads on to the rules for unreadable entities; any other policy failure is
  // returned as its own error.
  if (decision.error().kind != policy::PolicyError::Kind::Refused) {
    return std::unexpected(engine::policy_error(decision.error()));
  }
  // A set may take such writes when it says so, and then only under
  // `If-Match: *`: the caller knows no ETag, and says it writes blind.
  const bool taken = verb == "delete" ? set.writes.unreadable_deletes : set.writes.unreadable_updates;
  if (taken) {
    // Keeps a missing header apart from a malformed one: the malformed one is 400, while no header
    // or a list of tags is 428, since only `*` will do here.
    const auto cond = planning.request.if_match ? parse_condition(*planning.request.if_match) : std::nullopt;
    if (planning.request.if_match && !cond) {
      return std::unexpected(ODataError::invalid_request("malformed If-Match").with_target("If-Match"));
    }
    if (cond && std::holds_alternative<AnyTag>(*cond)) return {};
    return std::unexpected(ODataError::make(428, "PreconditionRequired",
                                            "the caller may not read `" + set.name.str() + "`: a " + std::string(verb) +
                                                " sends `If-Match: *`")
                               .with_target("If-Match"));
  }
  return std::unexpected(ODataError::make(403, "Forbidden",
                                          "the caller may not read `" + set.name.str() +
                                              "`, and the set does not accept " + std::string(verb) +
                                              "s of entities the caller cannot read"));
}

namespace cas {

// Builds the test that a row still holds these values, one clause for each joined by And. For A =
// 1 and B = null that is And(A = 1, IsNull(B)).
std::expected<ir::id::ExprId, ODataError> same_values(ir::plan::Plan& plan, const EntitySet& set,
                                                      const ValueList& values, bool collated) {
  std::vector<ir::id::ExprId> clauses;
  for (const auto& [name, v] : values) {
    auto field = cas_expr(plan, expr::Field{std::nullopt, {name}});
    if (!field) return field;
    if (v.is_null()) {
      auto c = cas_expr(plan, expr::IsNull{*field});
      if (!c) return c;
      clauses.push_back(*c);
      continue;
    }
    auto lit = cas_expr(plan, expr::Literal{v});
    if (!lit) return lit;
    // Stays empty for columns that are not text. Without `collated`, text is compared by code
    // point, so "abc" and "ABC" are different values even if the set's own collation treats them
    // as equal.
    std::optional<ir::collation::Collation> exact;
    if (is_text_column(set, name.view())) {
      exact = collated ? set.text_collation(name.view(), ir::collation::Collation::codepoint())
                       : ir::collation::Collation::codepoint();
    }
    auto c = cas_expr(plan, expr::Compare{expr::CompareOp::Eq, std::move(exact), *field, *lit});
    if (!c) return c;
    clauses.push_back(*c);
  }
  // No values give a condition that is true for every row, so a caller that wants a guard must see
  // to it that the list is not empty, as `precondition` does.
  if (clauses.empty()) return cas_expr(plan, expr::Literal{Value::boolean(true)});
  if (clauses.size() == 1) return clauses.front();
  return cas_expr(plan, expr::And{std::move(clauses)});
}

// Keeps the order of `key` and adds each value to the plan as a literal. Text columns use the
// set's own collation here, so that a key is matched the way the set compares it.
std::expected<std::vector<ir::plan::KeyValue>, ODataError> key_values(ir::plan::Plan& plan, const EntitySet& set,
                                                                      const ValueList& key) {
  std::vector<ir::plan::KeyValue> out;
  for (const auto& [name, v] : key) {
    auto lit = cas_expr(plan, expr::Literal{v});
    if (!lit) return std::unexpected(std::move(lit.error()));
    ir::plan::KeyValue k{name, *lit, std::nullopt};
    if (is_text_column(set, name.view()))
      k.collation = set.text_collation(name.view(), ir::collation::Collation::codepoint());
    out.push_back(std::move(k));
  }
  return out;
}

// Chooses the columns that must be unchanged when the write runs: the token columns if the set has
// them and either `strict` or compare-and-set asks for it, otherwise, under compare-and-set, the
// stored properties. No result means the write carries no condition from here.
std::expected<std::optional<ir::plan::Precondition>, ODataError> precondition(ir::plan::Plan& plan,
                                                                              const EntitySet& set,
                                                                              const Stored& stored, bool strict) {
  // With `stored.locked` set, no condition is added, whatever the other settings say.
  if (stored.locked) return std::nullopt;
  std::vector<std::string> guarded;
  const auto tokens = set.token_columns();
  if (strict || (set.writes.compare_and_set && tokens)) {
    if (tokens) guarded = *tokens;
  } else if (set.writes.compare_and_set) {
    const auto& aux = set.writes.aux_properties;
    for (const auto& p : set.properties) {
      // Auxiliary properties do not count as a change of the entity. The next line also passes
      // over properties that `stored` does not hold, since there is no earlier value to compare
      // with.
      if (std::find(aux.begin(), aux.end(), p.name.view()) != aux.end()) continue;
      if (stored.value(p.name.view()) != nullptr) guarded.push_back(p.name.str());
    }
  }
  // Ends here so that `same_values` is not asked for a guard over no columns, which would hold for
  // every row.
  if (guarded.empty()) return std::nullopt;
  auto guard = same_values(plan, set, stored.key(guarded));
  if (!guard) return std::unexpected(std::move(guard.error()));
  ir::plan::Precondition out;
  out.kind = ir::plan::Precondition::Kind::If;
  out.expr = *guard;
  return out;
}

// Falls back to the version column when `precondition` gives no guard but the new version is a
// fixed number. Two writers that both read version 4 would both write 5; with the guard "version
// is still 4" the second one no longer matches.
std::expected<std::optional<ir::plan::Precondition>, ODataError> write_guard(ir::plan::Plan& plan, const EntitySet& set,
                                                                             const Stored& stored, bool strict,
                                                                             const std::optional<VersionBump>& bump) {
  auto guard = precondition(plan, set, stored, strict);
  // Passes on an error, a guard already made, or none. A bump without `next` needs no guard,
  // because the backend then increments whatever value it finds.
  if (!guard || *guard || stored.locked || !bump || !bump->next) return guard;
  const Value* was = stored.value(bump->column);
  // A version that was not stored is treated as null and gives an IsNull test, so the first
  // numbering of a row is guarded too.
  auto same = same_values(plan, set, {{SharedStr(bump->column), was != nullptr ? *was : Value::null()}});
  if (!same) return std::unexpected(std::move(same.error()));
  ir::plan::Precondition out;
  out.kind = ir::plan::Precondition::Kind::If;
  out.expr = *same;
  return out;
}

// A version that is missing, null or not an Int64 starts at 1; otherwise 4 becomes 5.
std::expected<Value, ODataError> next_version(const Stored& stored, const std::string& column) {
  const Value* was = stored.value(column);
  if (was == nullptr || was->kind() != Value::Kind::Int64) return Value::int64(1);
  const std::int64_t n = was->as_int64();
  // Checked before adding, since overflow of a signed integer is undefined behaviour in C++.
  if (n == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(ODataError::internal("the version `" + column + "` cannot advance"));
  }
  return Value::int64(n + 1);
}

// Answers false when the backend is not found, reports no capabilities or has no mutation support,
// which makes `version_bump` use a computed number instead.
bool atomic_increments(const Engine& engine, const EntitySet& set) {
  const ir::fragment::Backend* backend = engine.backends().backend(set.backend);
  if (backend == nullptr) return false;
  const auto caps = backend->capabilities();
  return caps && caps->mutation && caps->mutation->atomic_increment;
}

// Has three results: none when the set has no version column, a bump without `next` when the
// backend is to increment, and a bump with the number to write. `write_guard` relies on that
// difference.
std::expected<std::optional<VersionBump>, ODataError> version_bump(const Engine& engine, const EntitySet& set,
                                                                   const Stored& stored) {
  auto column = set.writes.version_column();
  if (!column) return std::nullopt;
  const Value* was = stored.value(*column);
  // An increment leaves a null alone, so a counter not yet started is set.
  if (was != nullptr && was->kind() == Value::Kind::Int64 && atomic_increments(engine, set)) {
    return VersionBump{std::move(*column), std::nullopt};
  }
  // Reached on incrementing backends as well when the stored version is missing, null or not an
  // Int64; the result is then 1.
  auto next = next_version(stored, *column);
  if (!next) return std::unexpected(std::move(next.error()));
  return VersionBump{std::move(*column), std::move(*next)};
}

}  // namespace cas

}  // namespace velid_webdata_odata::write
