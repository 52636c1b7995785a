/*
 * Reads and writes the stored override record and the identity section as JSON. Reading parses the
 * whole text into a document, then passes objects through read_keyed, which hands members by key
 * position to a callback that fills the target struct; a failed step travels up as a Status and
 * ends as error text in the public functions. Writing streams the structs out in the order of the
 * key lists. Section values take another path: reading turns them into canonical text, which is
 * written back raw. Key lists, switch indices and variant order depend on each other and must
 * change together.
 */
#include "velid/rpc/node_config/record.h"

#include <array>
#include <initializer_list>
#include <limits>
#include <utility>

#include "strict-json/de.h"
#include "strict-json/error.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"
#include "strict-json/value.h"
#include "strict-json/write.h"

namespace velid::rpc::node_config {
namespace {

using strict_json::BufferedValue;
using strict_json::Error;
using strict_json::Status;
using strict_json::ValueKind;
namespace rec = strict_json::record;

Status fail(Error err) { return std::unexpected(std::move(err)); }

// "unknown field `k`, expected one of `a`, `b`" in the reader's own wording.
Error unknown_field(std::string_view key, std::initializer_list<std::string_view> allowed) {
  std::string text = "unknown field `";
  text.append(key).append("`, ");
  if (allowed.size() == 0) {
    text += "there are no fields";
    return Error::custom(std::move(text));
  }
  // The wording follows the list length: one name gives "expected `a`", two give "expected `a` or
  // `b`", and three give "expected one of `a`, `b`, `c`".
  text += allowed.size() <= 2 ? "expected " : "expected one of ";
  std::size_t i = 0;
  for (auto name : allowed) {
    if (i > 0) text += allowed.size() == 2 ? " or " : ", ";
    text.append("`").append(name).append("`");
    ++i;
  }
  return Error::custom(std::move(text));
}

// Parses one whole JSON text into `doc`; trailing text is refused.
strict_json::Result<BufferedValue> parse(std::string_view bytes, strict_json::Document& doc) {
  strict_json::de::Reader reader(bytes);
  auto root = reader.read_document(doc);
  if (!root) return root;
  // Reading the document ends with its first complete value, so without this check a text such as
  // `{} x` would pass as `{}`.
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return root;
}

bool known(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (rec::same_name(key, name)) return true;
  }
  return false;
}

// An object with a fixed set of keys (unknown and repeated keys refused), or
// the positional array of its values in key order; `seen` marks what was given.
template <typename ReadMember>
Status read_keyed(BufferedValue v, std::string_view expected, std::initializer_list<std::string_view> keys,
                  std::size_t min_elements, ReadMember read_member, std::uint64_t& seen) {
  // In the positional form an element's index is its key index, so `[1,2]` fills keys 0 and 1. A
  // length between min_elements and the key count is valid and leaves the remaining targets
  // untouched.
  if (v.kind() == ValueKind::Array) {
    if (v.size() < min_elements) return fail(rec::short_array(v.size(), expected, keys.size()));
    if (v.size() > keys.size()) return fail(rec::long_array(v.size(), keys.size()));
    std::size_t i = 0;
    for (BufferedValue e : v.elements()) {
      // Bit i stands for key i in both forms, so a caller can test `seen` without knowing which
      // form was read. The 64-bit mask limits a key list to 64 names, since a wider shift is
      // undefined.
      seen |= std::uint64_t{1} << i;
      if (auto st = read_member(i++, e); !st) return st;
    }
    return {};
  }
  if (v.kind() != ValueKind::Object) return fail(rec::type_error(v, expected));
  for (auto m : v.members()) {
    std::size_t index = 0;
    for (auto name : keys) {
      if (rec::same_name(m.key, name)) break;
      ++index;
    }
    // A search without a match leaves index equal to keys.size(). This has to be caught before the
    // shift and the callback, because the callbacks' default branches would take the value for the
    // last key.
    if (index == keys.size()) return fail(unknown_field(m.key, keys));
    // The third key has index 2 and bit 4. When it occurs a second time that bit is already set,
    // and the member is refused before its value is read.
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return fail(Error::duplicate_field(m.key));
    seen |= bit;
    if (auto st = read_member(index, m.value); !st) return st;
  }
  // Absent keys are not an error here, and min_elements does not apply to objects. A caller with
  // required keys has to inspect `seen` afterwards, as read_issuer and read_record_value do.
  return {};
}

// ---- canonical JSON ----------------------------------------------------------

void write_float(std::string& out, double value) { out += strict_json::unexpected::float_text(value); }

// Appends to `out`, so the recursion builds nested values in one string. Array order is kept while
// object keys are sorted at each level: `{"b":1, "a":[true,null]}` becomes
// `{"a":[true,null],"b":1}`. Texts that differ just in spacing or member order thus end up as the
// same bytes.
void canonical(BufferedValue v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null: out += "null"; return;
    case ValueKind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case ValueKind::Unsigned: out += std::to_string(v.as_unsigned()); return;
    case ValueKind::Signed: out += std::to_string(v.as_signed()); return;
    // A whole-valued float keeps its fraction, so 3.0 is written as `3.0` and does not turn into
    // an integer on the next read.
    case ValueKind::Float: write_float(out, v.as_float()); return;
    case ValueKind::String: strict_json::write::append_string(out, v.as_string()); return;
    case ValueKind::Array: {
      out += '[';
      bool first = true;
      for (BufferedValue e : v.elements()) {
        if (!first) out += ',';
        first = false;
        canonical(e, out);
      }
      out += ']';
      return;
    }
    case ValueKind::Object: {
      // Keys compare as byte strings; a repeated key's last value wins.
      std::map<std::string_view, BufferedValue> members;
      // The map holds views of the keys, not copies, so the document behind `v` must stay alive
      // until the object is written.
      for (auto m : v.members()) members.insert_or_assign(m.key, m.value);
      out += '{';
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        strict_json::write::append_string(out, key);
        out += ':';
        canonical(value, out);
      }
      out += '}';
      return;
    }
  }
}

// ---- scalars -------------------------------------------------------------------

Status read_i64(BufferedValue v, std::int64_t& out) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (v.kind() == ValueKind::Signed) {
    out = v.as_signed();
    return {};
  }
  if (v.kind() == ValueKind::Unsigned) {
    // 9223372036854775807 still fits, while 9223372036854775808 is refused instead of wrapping to
    // a negative number in the cast below. A Float value matches neither branch and ends in the
    // type error.
    if (v.as_unsigned() > max) {
      return fail(Error::invalid_value(strict_json::unexpected::unsigned_integer(v.as_unsigned()), "i64"));
    }
    out = static_cast<std::int64_t>(v.as_unsigned());
    return {};
  }
  return fail(rec::type_error(v, "i64"));
}

// ---- trusted issuers -------------------------------------------------------------

const std::initializer_list<std::string_view> kIssuerKeys = {
    "iss", "audiences", "roles_claim", "role_map", "max_token_lifetime_secs", "caller_binding"};

Status read_role_map(BufferedValue v, std::map<std::string, std::string>& out) {
  if (v.kind() != ValueKind::Object) return fail(rec::type_error(v, "a map"));
  for (auto m : v.members()) {
    std::string value;
    if (auto st = rec::read_string(m.value, value); !st) return st;
    out.insert_or_assign(std::string(m.key), std::move(value));
  }
  return {};
}

// This node checks no caller binding, so a binding other than "off" cannot
// be honoured and is refused rather than silently dropped.
Status read_caller_binding(BufferedValue v) {
  std::string binding;
  if (auto st = rec::read_string(v, binding); !st) return st;
  // The value is accepted but not stored in the issuer, so write_issuer has nothing to emit for it
  // and the key is absent when the section is written again.
  if (binding == "off") return {};
  // These two are valid names with a message of their own; another spelling, such as `Off`, is
  // reported as an unknown variant instead.
  if (binding == "accept" || binding == "require") {
    return fail(Error::custom("caller binding `" + binding + "` is not supported by this node"));
  }
  return fail(Error::unknown_variant(binding, {"off", "accept", "require"}));
}

Status read_issuer_member(std::size_t index, BufferedValue v, identity::TrustedIssuer& out) {
  // The indices are positions in kIssuerKeys. Inserting a key in the middle of that list without
  // renumbering here would put values into the wrong fields. The default branch takes index 5, the
  // last that read_keyed can pass for six keys.
  switch (index) {
    case 0: return rec::read_string(v, out.iss);
    case 1: return rec::Read<std::vector<std::string>>::read(v, out.audiences);
    case 2: return rec::Read<std::optional<std::string>>::read(v, out.roles_claim);
    case 3: return read_role_map(v, out.role_map);
    case 4: return rec::Read<std::uint64_t>::read(v, out.max_token_lifetime_secs);
    default: return read_caller_binding(v);
  }
}

Status read_issuer(BufferedValue v, identity::TrustedIssuer& out) {
  std::uint64_t seen = 0;
  auto member = [&out](std::size_t i, BufferedValue e) { return read_issuer_member(i, e, out); };
  if (auto st = read_keyed(v, "struct TrustedIssuer", kIssuerKeys, 1, member, seen); !st) return st;
  // Bit 0 is `iss`. The array form has set it already through its minimum length, so this check
  // matters for the object form, where `{"audiences":["a"]}` would otherwise be taken without an
  // issuer name.
  if ((seen & 1U) == 0) return fail(Error::missing_field("iss"));
  return {};
}

// Emits the keys in kIssuerKeys order. An absent roles_claim and an empty role_map are left out,
// while audiences is written even when it is `[]`.
void write_issuer(strict_json::write::Writer& out, const identity::TrustedIssuer& issuer) {
  out.begin_object().key("iss").string(issuer.iss).key("audiences").begin_array();
  for (const auto& a : issuer.audiences) out.string(a);
  out.end_array();
  if (issuer.roles_claim) out.key("roles_claim").string(*issuer.roles_claim);
  if (!issuer.role_map.empty()) {
    out.key("role_map").begin_object();
    for (const auto& [k, v] : issuer.role_map) out.key(k).string(v);
    out.end_object();
  }
  out.key("max_token_lifetime_secs").number(issuer.max_token_lifetime_secs).end_object();
}

// Compares the same five fields that write_issuer emits, with audiences in order. A field added to
// the issuer has to be added here too, or two issuers that differ in it alone would count as
// equal.
bool same_issuer(const identity::TrustedIssuer& a, const identity::TrustedIssuer& b) {
  return a.iss == b.iss && a.audiences == b.audiences && a.roles_claim == b.roles_claim && a.role_map == b.role_map &&
         a.max_token_lifetime_secs == b.max_token_lifetime_secs;
}

// ---- identity override --------------------------------------------------------------

const std::initializer_list<std::string_view> kIdentityKeys = {"accept_on_behalf_of", "trusted_issuers",
                                                               "edge_token_max_lifetime_secs", "clock_leeway_secs",
                                                               "max_key_set_age_secs"};

Status read_issuers(BufferedValue v, std::optional<std::vector<identity::TrustedIssuer>>& out) {
  // Null and `[]` mean different things. Null leaves the setting absent, so apply keeps the local
  // issuers; an empty array is a present value, and apply replaces the local list with it.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.kind() != ValueKind::Array) return fail(rec::type_error(v, "a sequence"));
  // Collected apart and moved over at the end, so a bad entry leaves `out` as it was.
  std::vector<identity::TrustedIssuer> issuers;
  for (BufferedValue e : v.elements()) {
    identity::TrustedIssuer issuer;
    if (auto st = read_issuer(e, issuer); !st) return st;
    issuers.push_back(std::move(issuer));
  }
  out = std::move(issuers);
  return {};
}

Status read_identity_member(std::size_t index, BufferedValue v, IdentityOverride& out) {
  // The indices are positions in kIdentityKeys. Reading into optionals lets a null member mean
  // "not overridden", just like a member that is left out.
  switch (index) {
    case 0: return rec::Read<std::optional<bool>>::read(v, out.accept_on_behalf_of);
    case 1: return read_issuers(v, out.trusted_issuers);
    case 2: return rec::Read<std::optional<std::uint64_t>>::read(v, out.edge_token_max_lifetime_secs);
    case 3: return rec::Read<std::optional<std::uint64_t>>::read(v, out.clock_leeway_secs);
    default: return rec::Read<std::optional<std::uint64_t>>::read(v, out.max_key_set_age_secs);
  }
}

Status read_identity(BufferedValue v, IdentityOverride& out) {
  std::uint64_t seen = 0;
  auto member = [&out](std::size_t i, BufferedValue e) { return read_identity_member(i, e, out); };
  // The minimum equals the key count, so a positional array must hold exactly five values, with
  // null for settings that are not overridden. An object may leave out keys, even all of them,
  // which is why `seen` is not inspected afterwards.
  return read_keyed(v, "struct IdentityOverride", kIdentityKeys, kIdentityKeys.size(), member, seen);
}

// ---- attribute values -----------------------------------------------------------------

const std::initializer_list<std::string_view> kAttrTags = {"bool", "int", "float", "string"};

// Expects a tag that read_attr_tag has accepted, because the last branch treats whatever is not
// one of the first three as a string. The tag decides the stored type, not the look of the number:
// `3` under `float` becomes the double 3.0, while `1.5` under `int` is an error.
Status read_attr_payload(std::string_view tag, BufferedValue v, AttrValue& out) {
  if (tag == "bool") {
    bool b = false;
    if (auto st = rec::read_bool(v, b); !st) return st;
    out = b;
  } else if (tag == "int") {
    std::int64_t i = 0;
    if (auto st = read_i64(v, i); !st) return st;
    out = i;
  } else if (tag == "float") {
    double d = 0;
    if (auto st = rec::Read<double>::read(v, d); !st) return st;
    out = d;
  } else {
    std::string s;
    if (auto st = rec::read_string(v, s); !st) return st;
    out = std::move(s);
  }
  return {};
}

Status read_attr_tag(BufferedValue v, std::string_view& tag) {
  if (v.kind() != ValueKind::String) return fail(rec::type_error(v, "variant identifier"));
  tag = v.as_string();
  if (!known(tag, kAttrTags)) return fail(Error::unknown_variant(tag, kAttrTags));
  return {};
}

// Takes the object `{"type":"int","value":42}` as well as the pair `["int",42]`; both check the
// tag first and then share read_attr_payload.
Status read_attr(BufferedValue v, AttrValue& out) {
  constexpr std::string_view expected = "adjacently tagged enum AttrValue";
  if (v.kind() == ValueKind::Array) {
    if (v.size() < 2) return fail(rec::short_array(v.size(), "tuple struct AttrValue", 2));
    if (v.size() > 2) return fail(rec::long_array(v.size(), 2));
    auto it = v.elements().begin();
    std::string_view tag;
    if (auto st = read_attr_tag(*it, tag); !st) return st;
    ++it;
    return read_attr_payload(tag, *it, out);
  }
  if (v.kind() != ValueKind::Object) return fail(rec::type_error(v, expected));
  // The payload cannot be read before its type is known, and the two members may come in either
  // order, so both are held until the loop ends. `{"value":true,"type":"bool"}` therefore reads as
  // well.
  std::optional<BufferedValue> tag_value;
  std::optional<BufferedValue> payload;
  for (auto m : v.members()) {
    if (m.key == "type") {
      if (tag_value) return fail(Error::duplicate_field("type"));
      tag_value = m.value;
    } else if (m.key == "value") {
      if (payload) return fail(Error::duplicate_field("value"));
      payload = m.value;
    }
  }
  if (!tag_value) return fail(Error::missing_field("type"));
  std::string_view tag;
  // The tag is checked before the payload's presence, so `{"type":"text"}` reports the unknown
  // variant and not the missing value.
  if (auto st = read_attr_tag(*tag_value, tag); !st) return st;
  if (!payload) return fail(Error::missing_field("value"));
  return read_attr_payload(tag, *payload, out);
}

void write_attr(strict_json::write::Writer& out, std::string& scratch, const AttrValue& value) {
  // The order must match the alternatives of AttrValue, because value.index() picks the name: an
  // int64 has index 1 and gets `int`. Reordering one without the other would write tags that do
  // not fit their values.
  static constexpr std::array<std::string_view, 4> tags = {"bool", "int", "float", "string"};
  out.begin_object().key("type").string(tags[value.index()]).key("value");
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          out.boolean(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.number(v);
        } else if constexpr (std::is_same_v<V, double>) {
          // write_record passes the same buffer for all attributes of a record, so the text of an
          // earlier float has to be removed or it would be written in front of this one.
          scratch.clear();
          write_float(scratch, v);
          out.raw(scratch);
        } else {
          out.string(v);
        }
      },
      value);
  out.end_object();
}

}  // namespace

bool IdentityOverride::operator==(const IdentityOverride& o) const {
  // Presence is compared first so that the next line may dereference both lists. An absent list
  // and an empty one are unequal, in line with their different effect in apply.
  if (trusted_issuers.has_value() != o.trusted_issuers.has_value()) return false;
  if (trusted_issuers && !same_issuers(*trusted_issuers, *o.trusted_issuers)) return false;
  return accept_on_behalf_of == o.accept_on_behalf_of &&
         edge_token_max_lifetime_secs == o.edge_token_max_lifetime_secs && clock_leeway_secs == o.clock_leeway_secs &&
         max_key_set_age_secs == o.max_key_set_age_secs;
}

SectionOverride IdentityOverride::to_section() const {
  // Absent settings are skipped, not written as null. The keys follow the order of kIdentityKeys,
  // so equal overrides give the same section text.
  strict_json::write::Writer out;
  out.begin_object();
  if (accept_on_behalf_of) out.key("accept_on_behalf_of").boolean(*accept_on_behalf_of);
  if (trusted_issuers) {
    out.key("trusted_issuers").begin_array();
    for (const auto& issuer : *trusted_issuers) write_issuer(out, issuer);
    out.end_array();
  }
  if (edge_token_max_lifetime_secs) out.key("edge_token_max_lifetime_secs").number(*edge_token_max_lifetime_secs);
  if (clock_leeway_secs) out.key("clock_leeway_secs").number(*clock_leeway_secs);
  if (max_key_set_age_secs) out.key("max_key_set_age_secs").number(*max_key_set_age_secs);
  out.end_object();
  return SectionOverride{"identity", std::move(out).take()};
}

identity::IdentitySettings IdentityOverride::apply(const identity::IdentitySettings& base) const {
  // The changes go into a copy, so `base` can serve again for a later override. The conditions
  // below test presence and not content: an override holding false or 0 still replaces the base
  // value.
  identity::IdentitySettings next = base;
  if (accept_on_behalf_of) next.accept_on_behalf_of = *accept_on_behalf_of;
  if (trusted_issuers) next.trusted_issuers = *trusted_issuers;
  if (edge_token_max_lifetime_secs) next.edge_token_max_lifetime_secs = *edge_token_max_lifetime_secs;
  if (clock_leeway_secs) next.clock_leeway_secs = *clock_leeway_secs;
  if (max_key_set_age_secs) next.max_key_set_age_secs = *max_key_set_age_secs;
  return next;
}

// Uses the same issuer writer as to_section, so the result matches the `trusted_issuers` value in
// a section for the same list.
std::string issuers_json(const std::vector<identity::TrustedIssuer>& issuers) {
  strict_json::write::Writer out;
  out.begin_array();
  for (const auto& issuer : issuers) write_issuer(out, issuer);
  out.end_array();
  return std::move(out).take();
}

bool same_issuers(const std::vector<identity::TrustedIssuer>& a, const std::vector<identity::TrustedIssuer>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_issuer(a[i], b[i])) return false;
  }
  return true;
}

std::expected<IdentityOverride, std::string> read_identity_override(std::string_view json) {
  // The document is declared before the root value and lives until the return; by then the values
  // have been copied into the override, which owns its strings.
  strict_json::Document doc(json);
  auto root = parse(json, doc);
  if (!root) return std::unexpected(root.error().to_string());
  IdentityOverride out;
  if (auto st = read_identity(*root, out); !st) return std::unexpected(st.error().to_string());
  return out;
}

}  // namespace velid::rpc::node_config

namespace velid::rpc::node_config::service {
namespace {

using strict_json::BufferedValue;
using strict_json::Error;
using strict_json::Status;
using strict_json::ValueKind;
namespace rec = strict_json::record;

Status fail(Error err) { return std::unexpected(std::move(err)); }

// The order matters three times: it numbers the cases in read_record_member, gives the positions
// in the array form, and puts the required keys first.
const std::initializer_list<std::string_view> kRecordKeys = {
    "version", "generation", "change", "changed_by", "changed_at_ms", "name", "tags", "attributes", "sections"};
// Counts the required keys at the front of kRecordKeys and is also the shortest positional array
// allowed. A new optional key therefore belongs behind the first five.
constexpr std::size_t kRequired = 5;
constexpr std::string_view kRecordExpected = "struct StoredRecord";

Status read_change(BufferedValue v, Change& out) {
  std::string_view text;
  if (v.kind() == ValueKind::String) {
    text = v.as_string();
  } else if (v.kind() == ValueKind::Object && v.size() == 1) {
    auto m = *v.members().begin();
    // The variants carry no data, so `{"set":1}` is refused.
    if (!m.value.is_null()) return fail(rec::type_error(m.value, "unit variant"));
    text = m.key;
  } else {
    return fail(rec::type_error(v, "variant identifier"));
  }
  if (text == "set") {
    out = Change::set;
  } else if (text == "clear") {
    out = Change::clear;
  } else {
    return fail(Error::unknown_variant(text, {"set", "clear"}));
  }
  return {};
}

Status read_attributes(BufferedValue v, std::map<std::string, AttrValue>& out) {
  if (v.kind() != ValueKind::Object) return fail(rec::type_error(v, "a map"));
  for (auto m : v.members()) {
    AttrValue value;
    if (auto st = node_config::read_attr(m.value, value); !st) return st;
    out.insert_or_assign(std::string(m.key), std::move(value));
  }
  return {};
}

Status read_sections(BufferedValue v, std::map<std::string, std::string>& out) {
  if (v.kind() != ValueKind::Object) return fail(rec::type_error(v, "a map"));
  for (auto m : v.members()) {
    std::string text;
    // A section is kept as text whatever its JSON type, and its settings are not interpreted at
    // this point. The canonical form makes the default comparison of StoredRecord independent of
    // the spacing and member order in the input.
    node_config::canonical(m.value, text);
    out.insert_or_assign(std::string(m.key), std::move(text));
  }
  return {};
}

Status read_record_member(std::size_t index, BufferedValue v, StoredRecord& out) {
  // The indices are positions in kRecordKeys; the default branch takes index 8, `sections`.
  switch (index) {
    case 0: return rec::Read<std::uint32_t>::read(v, out.version);
    case 1: return rec::Read<std::uint64_t>::read(v, out.generation);
    case 2: return read_change(v, out.change);
    case 3: return rec::read_string(v, out.changed_by);
    case 4: return rec::Read<std::uint64_t>::read(v, out.changed_at_ms);
    case 5: return rec::read_string(v, out.name);
    case 6: return rec::Read<std::vector<std::string>>::read(v, out.tags);
    case 7: return read_attributes(v, out.attributes);
    default: return read_sections(v, out.sections);
  }
}

Status read_record_value(BufferedValue v, StoredRecord& out) {
  std::uint64_t seen = 0;
  auto member = [&out](std::size_t i, BufferedValue e) { return read_record_member(i, e, out); };
  if (auto st = node_config::read_keyed(v, kRecordExpected, kRecordKeys, kRequired, member, seen); !st) return st;
  std::size_t index = 0;
  for (auto name : kRecordKeys) {
    // The loop ends after the required keys and reports the first missing one in list order. With
    // the four others given and `change` missing, `seen` is 27 (bits 0, 1, 3 and 4), so the test
    // of bit 2 yields zero and the error names `change`. The increment inside the shift keeps name
    // and bit in step.
    if (index >= kRequired) break;
    if ((seen & (std::uint64_t{1} << index++)) == 0) return fail(Error::missing_field(name));
  }
  return {};
}

}  // namespace

std::string_view change_text(Change change) { return change == Change::set ? "set" : "clear"; }

std::string write_record(const StoredRecord& record) {
  strict_json::write::Writer out;
  std::string scratch;
  // The bytes do not depend on insertion order for attributes and sections, since std::map
  // iterates by key; tags keep the order they were given in.
  out.begin_object()
      .key("version")
      .number(record.version)
      .key("generation")
      .number(record.generation)
      .key("change")
      .string(change_text(record.change))
      .key("changed_by")
      .string(record.changed_by)
      .key("changed_at_ms")
      .number(record.changed_at_ms)
      .key("name")
      .string(record.name)
      .key("tags")
      .begin_array();
  for (const auto& tag : record.tags) out.string(tag);
  out.end_array().key("attributes").begin_object();
  for (const auto& [key, value] : record.attributes) {
    out.key(key);
    node_config::write_attr(out, scratch, value);
  }
  out.end_object().key("sections").begin_object();
  // The text goes in without quoting or escaping, so it must be exactly one JSON value, as
  // read_sections and canonical_json produce. An empty or cut-off text would make the whole record
  // unreadable, not just its section.
  for (const auto& [key, json] : record.sections) out.key(key).raw(json);
  out.end_object().end_object();
  return std::move(out).take();
}

std::expected<StoredRecord, std::string> read_record(std::string_view bytes) {
  strict_json::Document doc(bytes);
  auto root = node_config::parse(bytes, doc);
  if (!root) return std::unexpected(root.error().to_string());
  StoredRecord out;
  // On a fault the partly filled record is dropped, so the caller gets a complete record or an
  // error text.
  if (auto st = read_record_value(*root, out); !st) return std::unexpected(st.error().to_string());
  return out;
}

// Gives the form that StoredRecord::sections holds, so a section text should pass through here
// before it is stored. For example, `{"b":1, "a":2.50}` becomes `{"a":2.5,"b":1}`; a text that
// does not parse gives the reader's error.
std::expected<std::string, std::string> canonical_json(std::string_view json) {
  strict_json::Document doc(json);
  auto root = node_config::parse(json, doc);
  if (!root) return std::unexpected(root.error().to_string());
  std::string out;
  node_config::canonical(*root, out);
  return out;
}

}  // namespace velid::rpc::node_config::service
