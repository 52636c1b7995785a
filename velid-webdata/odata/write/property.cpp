// A write of one property: its value typed by the property, then a PATCH of
// the entity that holds it.
#include <string>
#include <utility>

#include "strict-json/de.h"
#include "strict-json/value.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/odata/write/typed.h"

namespace velid_webdata_odata::write {

namespace {

using strict_json::BufferedValue;
using strict_json::ValueKind;

// Strips the four characters JSON treats as whitespace, from both ends. The result is a view into
// the caller's text, so that text must outlive it; a blank input gives an empty view.
std::string_view blank_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The JSON text, or the parser's reason.
template <class F>
auto with_json(std::string_view text, F&& f) -> std::expected<decltype(f(std::declval<BufferedValue>())), std::string> {
  // The callback runs while this document and reader are alive, and both are gone on return.
  // Callers therefore convert to a Value inside the callback and do not hand the BufferedValue
  // out.
  strict_json::Document doc(text);
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  // Both the read and finish must succeed before the callback runs, so it is not called for a text
  // whose beginning alone was readable.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return f(*root);
}

using Typed = std::expected<Value, std::string>;

// A raw `$value`: text for a string property, else a JSON scalar (or the text).
std::expected<Typed, ODataError> raw_value(const Property& prop, const std::optional<std::string>& body) {
  // A request with no body is treated like one with an empty body.
  const std::string text = body.value_or("");
  // A string property takes the body literally, blanks included: the body 12 becomes the text
  // "12", and the body null becomes a four-letter text. Quoting it first lets value_of do the
  // typing here as it does for JSON input.
  if (prop.ty.kind == EdmType::Kind::String) {
    auto typed = with_json(quoted(text), [&](const BufferedValue& v) { return value_of(prop, v); });
    if (!typed) return std::unexpected(ODataError::bug("a quoted text did not parse"));
    return *typed;
  }
  const std::string_view trimmed = blank_trimmed(text);
  std::optional<Typed> scalar;
  auto parsed = with_json(trimmed, [&](const BufferedValue& v) -> bool {
    // Arrays and objects are not scalars; returning false sends them to the quoted attempt below,
    // where they are offered to value_of as plain text.
    if (v.kind() == ValueKind::Array || v.kind() == ValueKind::Object) return false;
    scalar = value_of(prop, v);
    return true;
  });
  // Once the text reads as a scalar, the result of value_of is final, even when it is a type
  // error. Otherwise the text is quoted and tried again: 42 is typed as a number, while 2024-05-01
  // is not one JSON text and reaches value_of as a string.
  if (parsed && *parsed && scalar) return *scalar;
  auto typed = with_json(quoted(std::string(trimmed)), [&](const BufferedValue& v) { return value_of(prop, v); });
  if (!typed) return std::unexpected(ODataError::bug("a quoted text did not parse"));
  return *typed;
}

// `{"value": ...}`, annotations aside, and nothing else.
std::expected<Typed, ODataError> wrapped_value(const Property& prop, const std::optional<std::string>& body) {
  const char* const kShape = "a property is written as `{\"value\": ...}` (JSON format 4.01 section 9)";
  if (!body)
    return std::unexpected(ODataError::invalid_request("a property write needs `{\"value\": ...}` in its body"));
  // The callback can return only a Typed, whose error plan_property_write would report as a type
  // mismatch. A wrong shape is carried out through this variable instead, so that it ends as an
  // invalid request.
  std::optional<ODataError> refused;
  auto typed = with_json(*body, [&](const BufferedValue& root) -> Typed {
    if (root.kind() != ValueKind::Object) {
      refused = ODataError::invalid_request(kShape);
      return std::unexpected(std::string());
    }
    std::optional<Typed> value;
    for (const auto& m : root.members()) {
      if (m.key.starts_with('@')) continue;
      // A second "value" member is refused too, so neither of the two silently wins.
      if (m.key != "value" || value) {
        refused = ODataError::invalid_request(kShape);
        return std::unexpected(std::string());
      }
      value = value_of(prop, m.value);
    }
    if (!value) {
      refused = ODataError::invalid_request(kShape);
      return std::unexpected(std::string());
    }
    return *value;
  });
  if (!typed) return std::unexpected(ODataError::invalid_request("the body is not a JSON object: " + typed.error()));
  // This must be tested before the typed result is used: after a shape failure that result holds
  // just an empty error string.
  if (refused) return std::unexpected(std::move(*refused));
  return *typed;
}

}  // namespace

// Two kinds of failure are kept apart. A malformed body or key ends the planning at once, while a
// value that does not fit the property's type or facets is recorded in planning.details and
// planning goes on with an empty body.
std::expected<void, ODataError> plan_property_write(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const std::string& key_text, const SharedStr& property, bool raw) {
  const Property* prop = set.prop(property.view());
  if (prop == nullptr) return std::unexpected(ODataError::bug("the path named an unknown property"));
  // A chained entity's key comes from the group's chain, not the URL.
  auto key = planning.chained ? ValueList{} : key_values(set, key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  // A DELETE of a property is a write of null: the body is not read, and the null passes through
  // check_facets like a value that was sent.
  std::expected<Typed, ODataError> typed = Typed(Value::null());
  if (planning.request.method != velid_webdata_catalog::refusal::Method::Delete) {
    typed = raw ? raw_value(*prop, planning.request.body) : wrapped_value(*prop, planning.request.body);
  }
  if (!typed) return std::unexpected(std::move(typed.error()));
  body::EntityBody body;
  std::expected<void, std::string> fits;
  // The facets can be checked only on a value that was typed. When typing failed, fits keeps its
  // default of success, so the branch below tests both and takes the message from whichever one
  // failed.
  if (*typed) fits = check_facets(set, *prop, **typed);
  if (!*typed || !fits) {
    planning.details.push_back(ErrorDetail::make("Type", *typed ? fits.error() : typed->error(), prop->name.str())
                                   .param("type", quoted(prop->ty.name())));
  } else {
    body.values.emplace_back(prop->name, **typed);
  }
  // The entity is written minimally: a property write answers no entity.
  if (planning.planned.preference_applied == "return=representation") planning.planned.preference_applied.reset();
  return plan_update_of(engine, planning, set, *key, body, false, Return::Minimal);
}

}  // namespace velid_webdata_odata::write
