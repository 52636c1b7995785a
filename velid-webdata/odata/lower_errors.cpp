// Parser and typing failures as the client's errors, the two smallest
// expression builders, and the typing catalog of a lowered row.
#include <string>
#include <utility>

#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace oq = velid_webdata_odata_query;
namespace typing = velid_webdata_typing::typing;
using error::ODataError;

namespace {

// In UTF-8, continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 only inside
// a character. For the two bytes C3 A9, offsets 0 and 2 are boundaries and offset 1 is not. The
// end of the text counts as one.
bool on_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U);
}

// The decoded text an error's span covers, else the label.
std::string target_of(std::string_view label, std::string_view text, const typing::TypeError& e) {
  const ir::expr::Origin& o = e.origin;
  // The range checks come first, so the boundary tests and `substr` below work on valid offsets. A
  // span that cuts a character in half would put broken UTF-8 into the error, so the label is used
  // instead.
  if (o.kind != ir::expr::Origin::Kind::Span || o.start > o.end || o.end > text.size() || !on_boundary(text, o.start) ||
      !on_boundary(text, o.end)) {
    return std::string(label);
  }
  auto decoded = percent::decode(text.substr(o.start, o.end - o.start));
  return decoded ? std::move(*decoded) : std::string(label);
}

}  // namespace

ir::types::ScalarType scalar_of(const EdmType& ty) { return ty.column_type().scalar; }
ir::types::Type type_of(const EdmType& ty) { return ty.column_type(); }

// Exceeding a depth or size limit is still a 400 but has its own code, so clients can tell it from
// a syntax error. Unsupported syntax becomes a not-implemented error. The target is always the
// label, and the position appears only in the message.
ODataError parse_error(std::string_view label, const oq::ParseError& e) {
  std::string message = std::string(label) + ": " + e.message + " (at position " + std::to_string(e.start) + ")";
  using K = oq::ParseErrorKind;
  ODataError out = e.kind == K::TooDeep || e.kind == K::TooLarge
                       ? ODataError::make(400, "QueryTooExpensive", std::move(message))
                   : e.kind == K::Unsupported ? ODataError::not_implemented(std::move(message))
                                              : ODataError::invalid_query(std::move(message));
  return std::move(out).with_target(std::string(label));
}

// The first pass looks for an unknown field that is really a navigation property and answers with
// that error alone, as it can suggest what to write. Failing that, every error becomes a detail
// and the first one also supplies the message and target.
ODataError type_errors(std::string_view label, std::string_view text, const EntitySet& set,
                       const std::vector<typing::TypeError>& errors) {
  const std::string l(label);
  for (const typing::TypeError& e : errors) {
    if (e.kind.kind != typing::TypeErrorKind::Kind::NoSuchField) continue;
    const std::string& path = e.kind.text;
    // Without a slash, `find` returns npos and `substr` keeps the whole string, so both
    // `Items/Name` and `Items` give `Items`.
    const std::string first = path.substr(0, path.find('/'));
    const auto* nav = set.nav(first);
    if (nav == nullptr) continue;
    std::string message = l;
    if (nav->many) {
      message += ": `";
      message += first;
      message += "` is collection-valued: use `";
      message += first;
      message += "/any(...)`, `";
      message += first;
      message += "/all(...)` or `";
      message += first;
      message += "/$count`";
      return ODataError::invalid_query(std::move(message)).with_target(target_of(label, text, e));
    }
    // The checker names the segment it stopped at; the span holds the whole path.
    const std::string spanned = target_of(label, text, e);
    message += ": `";
    // The span is trusted only if it starts with the navigation and a slash. If the checker
    // stopped at `Parent` and the span reads `Parent/Name`, the message shows the latter; if
    // `target_of` fell back to the label, it shows the checker's path.
    message += spanned.starts_with(first + "/") ? spanned : path;
    message += "` goes through the navigation property `";
    message += first;
    message +=
        "`, which is collection-valued or not a path of single-valued navigations; only single-valued paths "
        "are supported";
    return ODataError::not_implemented(std::move(message)).with_target(target_of(label, text, e));
  }
  // Guards the `errors.front()` calls below, which are undefined on an empty vector.
  if (errors.empty()) return ODataError::bug("a typing failure without errors");
  std::vector<error::ErrorDetail> details;
  details.reserve(errors.size());
  for (const typing::TypeError& e : errors) {
    details.push_back(error::ErrorDetail::make("InvalidQuery", typing::to_string(e), target_of(label, text, e)));
  }
  return ODataError::invalid_query(l + ": " + typing::to_string(errors.front()))
      .with_target(target_of(label, text, errors.front()))
      .with_details(std::move(details));
}

Result<ExprId> lit(ir::plan::Plan& plan, ir::value::Value v) {
  auto id = plan.expr(ir::expr::Literal{std::move(v)});
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

Result<ExprId> field(ir::plan::Plan& plan, std::string_view name) { return shared_field(plan, SharedStr(name)); }

// Builds a one-segment path without a variable, the same shape that `encoded_field` recognises.
Result<ExprId> shared_field(ir::plan::Plan& plan, SharedStr name) {
  auto id = plan.expr(ir::expr::Field{std::nullopt, {std::move(name)}});
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

// Only unqualified names are resolved, against the set's properties. A name with an owner, or one
// the set does not have, gives nullopt, which leaves the member without a type.
std::optional<typing::Member> RowTyping::member_type(std::optional<std::string_view> owner,
                                                     std::string_view name) const {
  if (owner) return std::nullopt;
  const Property* p = set_.prop(name);
  if (p == nullptr) return std::nullopt;
  return typing::Member{type_of(p->ty), p->nullable};
}

// Only sub-plans listed in `subplans_` have a type, and it is a non-null Int64 for each, so a plan
// yielding anything else must not be added to that list.
std::optional<typing::Member> RowTyping::subplan_type(PlanId plan) const {
  for (const PlanId p : subplans_) {
    if (p == plan) return typing::Member{ir::types::Type::of(ir::types::ScalarType::Kind::Int64), false};
  }
  return std::nullopt;
}

std::optional<ir::collation::Collation> RowTyping::member_collation(std::optional<std::string_view> owner,
                                                                    std::string_view name) const {
  if (owner) return std::nullopt;
  // The set supplies only the collation's name. Case mode is fixed to Sensitive here, and a
  // property without an entry has no collation.
  const auto* c = set_.collations.of(name);
  if (c == nullptr) return std::nullopt;
  return ir::collation::named(std::string_view(c->name), ir::collation::CaseMode::Sensitive);
}

}  // namespace velid_webdata_odata::lower
