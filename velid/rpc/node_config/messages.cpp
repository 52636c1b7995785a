/*
 * Reads, writes and registers the messages of the node-configuration service and describes them
 * for the service contract. For a message, field_list fixes the order of the fields on the wire,
 * write_fields and read_fields follow that order without naming fields, and read_compatible
 * handles a sender whose field list differs by matching its fields to local positions. These must
 * change together, as a field moved in one of them alone is read into the wrong place. A type that
 * holds other messages needs those registered first, which the registration helpers see to. The
 * shapes list the same fields for the contract in an order of their own.
 */
#include "velid/rpc/node_config/messages.h"

#include <array>

#include "platform/serial/baseline/fields.h"
#include "platform/serial/baseline/value.h"
#include "platform/serial/message.h"
#include "velid/rpc/baseline.h"

namespace velid::rpc::node_config {

namespace f = platform::serial::baseline::fields;
namespace sb = platform::serial::baseline;
using contract::PayloadType;
using contract::shape_field;
using contract::ShapeLeaf;
using contract::TypeShape;
using serial::FieldInfo;
using serial::ReadContext;
using serial::Resolved;
using serial::Result;
using serial::WriteContext;

namespace {

// Passed as the last argument of shape_field for a list of the given leaf; 0 there means a single
// value. kOptional goes in the argument before it.
constexpr std::uint32_t kList = 1;
constexpr std::uint8_t kOptional = 1;

ShapeLeaf text() { return ShapeLeaf::primitive_leaf("string"); }
ShapeLeaf varint64() { return ShapeLeaf::primitive_leaf("varint64"); }

FieldInfo varint64_field(const char* name) { return FieldInfo{name, -1, f::scalar_type(serial::tid::varint64)}; }
FieldInfo text_field(const char* name) { return FieldInfo{name, -1, f::text_type()}; }

// Registers T unless the registry already holds it. Several payload types share contained types,
// for example SectionItem in both the set request and the view, so the same registration can be
// asked for repeatedly on one registry.
template <typename T>
Result<void> register_once(serial::Registry& r) {
  if (r.find(typeid(T)) != nullptr) return {};
  return serial::register_struct<T>(r);
}

Result<void> register_section(serial::Registry& r) { return register_once<SectionItem>(r); }
Result<void> register_outstanding(serial::Registry& r) { return register_once<NodeConfigOutstanding>(r); }
// Both element types of the set request's lists. The view needs the same two, so its registration
// reuses this.
Result<void> register_set_contents(serial::Registry& r) {
  if (auto ok = sb::register_attr(r); !ok) return ok;
  return register_section(r);
}

// T after the types its field list looks up.
template <typename T>
Result<void> register_after(serial::Registry& r, std::initializer_list<Result<void> (*)(serial::Registry&)> contained) {
  // If T is present there is nothing left to do, because its contained types went in before it.
  if (r.find(typeid(T)) != nullptr) return {};
  for (auto* fn : contained) {
    // Stops at the first failure, before T is registered. Contained types registered up to then
    // stay in the registry.
    if (auto ok = fn(r); !ok) return ok;
  }
  return serial::register_struct<T>(r);
}

Result<void> register_setting(serial::Registry& r) {
  return register_after<EffectiveSetting>(r, {&sb::register_value});
}

// Adapts a plain registration function to the payload type's callback. The callback's name
// argument is dropped, since `fn` already fixes which type is registered.
PayloadType::RegisterFn registration(Result<void> (*fn)(serial::Registry&)) {
  return [fn](serial::Registry& r, const std::string& /*name*/) { return fn(r); };
}

// Moves a successful result into `out`, or passes the error on and leaves `out` as it was.
template <typename T>
Result<void> assign(Result<T> v, T& out) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// A list field matched by code 2p (as declared) or 2p+1 (converted).
template <typename T, typename Read>
Result<void> read_list_field(ReadContext& ctx, const Resolved& r, std::size_t i, std::size_t p, bool converted,
                             Read read, std::vector<T>& out) {
  const auto& rf = r.remote.fields[i];
  // A converted list needs both types, the sender's from `rf` and the local one at position p,
  // while a list that matches as declared is read by `read` alone. `read` is also handed to the
  // converting reader.
  return assign(converted ? f::read_converted_list(ctx, rf, r.local->def.fields[p].type, read) : read(ctx), out);
}

// Walks the sender's fields: an unmatched one is skipped by its own type, a
// match past the local fields is refused, the rest go to `read(i, remote,
// local position, converted)`.
template <typename Read>
Result<void> each_matched(ReadContext& ctx, const Resolved& r, std::size_t local_fields, Read read) {
  // Goes in the sender's order, since that is how the bytes lie in the input. A local field the
  // sender does not have is not visited and keeps the value it had in `out`.
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const std::int32_t code = r.codes[i];
    if (code == -1) {
      // The field's bytes must still be consumed, or the next field would be read from the middle
      // of this one. Only the sender's type tells how many there are.
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    // With 5 local fields the accepted codes are 0 to 9: code 7 means position 3 with conversion,
    // and 10 is refused. Negative codes other than -1 are refused too, before the cast to an
    // unsigned position.
    if (code < 0 || code >= static_cast<std::int32_t>(2 * local_fields)) return serial::bad_code(code, rf.name);
    if (auto ok = read(i, rf, static_cast<std::size_t>(code / 2), (code % 2) != 0); !ok) return ok;
  }
  return {};
}

}  // namespace

// ---- SectionOverride -----------------------------------------------------------------

Result<std::vector<FieldInfo>> SectionWire::field_list(const serial::Registry&) {
  // The slots in the three functions below are in this order; they hold no names, so a swap of two
  // strings would go unnoticed by the compiler.
  return std::vector<FieldInfo>{text_field("section"), text_field("settings_json")};
}
Result<void> SectionWire::write_fields(const SectionOverride& v, WriteContext& ctx) {
  const std::array<f::ConstSlot, 2> s{&v.section, &v.settings_json};
  return f::write_flat(ctx, s);
}
Result<void> SectionWire::read_fields(ReadContext& ctx, SectionOverride& out) {
  const std::array<f::Slot, 2> s{&out.section, &out.settings_json};
  return f::read_flat(ctx, s);
}
Result<void> SectionWire::read_compatible(ReadContext& ctx, const Resolved& r, SectionOverride& out) {
  const std::array<f::Slot, 2> s{&out.section, &out.settings_json};
  return f::read_flat_compatible(ctx, r, s);
}

// ---- NodeConfigSetRequest --------------------------------------------------------------

Result<std::vector<FieldInfo>> NodeConfigSetRequest::field_list(const serial::Registry& r) {
  // Looks up the registered Attr type and fails if it is missing, as the next lookup does for
  // SectionItem. This is why register_set_contents has to run before this type is registered.
  auto attrs = f::struct_list_type<sb::Attr>(r);
  if (!attrs) return std::unexpected(attrs.error());
  auto sections = f::struct_list_type<SectionItem>(r);
  if (!sections) return std::unexpected(sections.error());
  // The positions here are the ones the switch in read_compatible uses: expected_generation 0,
  // attributes 1, name 2, sections 3, tags 4.
  return std::vector<FieldInfo>{varint64_field("expected_generation"),
                                {"attributes", -1, std::move(*attrs)},
                                text_field("name"),
                                {"sections", -1, std::move(*sections)},
                                {"tags", -1, f::text_list_type()}};
}

// Writes field by field because lists and plain values alternate, which a single flat write does
// not cover. The order is that of field_list, and the first error ends the write with the earlier
// fields already in the output.
Result<void> NodeConfigSetRequest::write_fields(const NodeConfigSetRequest& v, WriteContext& ctx) {
  ctx.out().var_i64(v.expected_generation);
  if (auto ok = f::write_struct_list(v.attributes, ctx); !ok) return ok;
  if (auto ok = ctx.out().text(v.name); !ok) return ok;
  if (auto ok = f::write_struct_list(v.sections, ctx); !ok) return ok;
  // write_text_list reports through this argument and not through its return value. It starts out
  // as success, so it is also the result for a list written without error.
  Result<void> status;
  f::write_text_list(v.tags, ctx, status);
  return status;
}

// The counterpart of write_fields, in the same order. On an error the fields read so far remain in
// `out`, so a caller must not use it after a failure.
Result<void> NodeConfigSetRequest::read_fields(ReadContext& ctx, NodeConfigSetRequest& out) {
  const std::array<f::Slot, 1> g{&out.expected_generation};
  if (auto ok = f::read_flat(ctx, g); !ok) return ok;
  if (auto ok = assign(f::read_struct_list<sb::Attr>(ctx), out.attributes); !ok) return ok;
  if (auto ok = f::read_text(ctx, out.name); !ok) return ok;
  if (auto ok = assign(f::read_struct_list<SectionItem>(ctx), out.sections); !ok) return ok;
  return assign(f::read_text_list(ctx), out.tags);
}

Result<void> NodeConfigSetRequest::read_compatible(ReadContext& ctx, const Resolved& r, NodeConfigSetRequest& out) {
  // The 5 is the number of entries in field_list and must grow with it, otherwise a match on a new
  // field is refused as a bad code. As an example, code 3 gives position 1 with conversion, so the
  // attributes go through the converting list reader.
  return each_matched(ctx, r, 5, [&](std::size_t i, const FieldInfo& rf, std::size_t p, bool converted) {
    switch (p) {
      case 0: return f::read_slot(ctx, rf, &out.expected_generation, converted);
      case 1: return read_list_field(ctx, r, i, p, converted, f::read_struct_list<sb::Attr>, out.attributes);
      case 2: return f::read_slot(ctx, rf, &out.name, converted);
      case 3: return read_list_field(ctx, r, i, p, converted, f::read_struct_list<SectionItem>, out.sections);
      // Reached only for position 4, because each_matched has already refused anything past the
      // five fields.
      default: return read_list_field(ctx, r, i, p, converted, f::read_text_list, out.tags);
    }
  });
}

// ---- clear and ack requests ---------------------------------------------------------------

Result<std::vector<FieldInfo>> NodeConfigClearRequest::field_list(const serial::Registry&) {
  return std::vector<FieldInfo>{varint64_field("expected_generation")};
}
Result<void> NodeConfigClearRequest::write_fields(const NodeConfigClearRequest& v, WriteContext& ctx) {
  // A single field, yet still written through the flat helpers, so that the reader and the
  // compatible reader take the same slot list.
  const std::array<f::ConstSlot, 1> s{&v.expected_generation};
  return f::write_flat(ctx, s);
}
Result<void> NodeConfigClearRequest::read_fields(ReadContext& ctx, NodeConfigClearRequest& out) {
  const std::array<f::Slot, 1> s{&out.expected_generation};
  return f::read_flat(ctx, s);
}
Result<void> NodeConfigClearRequest::read_compatible(ReadContext& ctx, const Resolved& r, NodeConfigClearRequest& out) {
  const std::array<f::Slot, 1> s{&out.expected_generation};
  return f::read_flat_compatible(ctx, r, s);
}

Result<std::vector<FieldInfo>> NodeConfigAckRequest::field_list(const serial::Registry&) {
  // Both are varints, so swapped slots would still decode, with the generation taken for the
  // timeout.
  return std::vector<FieldInfo>{varint64_field("generation"), varint64_field("timeout_ms")};
}
Result<void> NodeConfigAckRequest::write_fields(const NodeConfigAckRequest& v, WriteContext& ctx) {
  const std::array<f::ConstSlot, 2> s{&v.generation, &v.timeout_ms};
  return f::write_flat(ctx, s);
}
Result<void> NodeConfigAckRequest::read_fields(ReadContext& ctx, NodeConfigAckRequest& out) {
  const std::array<f::Slot, 2> s{&out.generation, &out.timeout_ms};
  return f::read_flat(ctx, s);
}
Result<void> NodeConfigAckRequest::read_compatible(ReadContext& ctx, const Resolved& r, NodeConfigAckRequest& out) {
  const std::array<f::Slot, 2> s{&out.generation, &out.timeout_ms};
  return f::read_flat_compatible(ctx, r, s);
}

// ---- acknowledgement ----------------------------------------------------------------------

Result<std::vector<FieldInfo>> NodeConfigOutstanding::field_list(const serial::Registry&) {
  // The wire order is detail, part, state, while outstanding_shape lists part, state, detail. The
  // slots below must follow this one.
  return std::vector<FieldInfo>{text_field("detail"), text_field("part"), text_field("state")};
}
Result<void> NodeConfigOutstanding::write_fields(const NodeConfigOutstanding& v, WriteContext& ctx) {
  const std::array<f::ConstSlot, 3> s{&v.detail, &v.part, &v.state};
  return f::write_flat(ctx, s);
}
Result<void> NodeConfigOutstanding::read_fields(ReadContext& ctx, NodeConfigOutstanding& out) {
  const std::array<f::Slot, 3> s{&out.detail, &out.part, &out.state};
  return f::read_flat(ctx, s);
}
Result<void> NodeConfigOutstanding::read_compatible(ReadContext& ctx, const Resolved& r, NodeConfigOutstanding& out) {
  const std::array<f::Slot, 3> s{&out.detail, &out.part, &out.state};
  return f::read_flat_compatible(ctx, r, s);
}

Result<std::vector<FieldInfo>> NodeConfigAck::field_list(const serial::Registry& r) {
  // Fails unless NodeConfigOutstanding is registered, which ack_type arranges by registering it
  // first.
  auto list = f::struct_list_type<NodeConfigOutstanding>(r);
  if (!list) return std::unexpected(list.error());
  return std::vector<FieldInfo>{{"complete", -1, f::scalar_type(serial::tid::boolean)},
                                varint64_field("applied_generation"),
                                varint64_field("generation"),
                                {"outstanding", -1, std::move(*list)}};
}

Result<void> NodeConfigAck::write_fields(const NodeConfigAck& v, WriteContext& ctx) {
  // The three plain fields go out in one flat write and the list follows, matching its last place
  // in field_list.
  const std::array<f::ConstSlot, 3> s{&v.complete, &v.applied_generation, &v.generation};
  if (auto ok = f::write_flat(ctx, s); !ok) return ok;
  return f::write_struct_list(v.outstanding, ctx);
}

Result<void> NodeConfigAck::read_fields(ReadContext& ctx, NodeConfigAck& out) {
  const std::array<f::Slot, 3> s{&out.complete, &out.applied_generation, &out.generation};
  if (auto ok = f::read_flat(ctx, s); !ok) return ok;
  return assign(f::read_struct_list<NodeConfigOutstanding>(ctx), out.outstanding);
}

Result<void> NodeConfigAck::read_compatible(ReadContext& ctx, const Resolved& r, NodeConfigAck& out) {
  const std::array<f::Slot, 3> s{&out.complete, &out.applied_generation, &out.generation};
  return each_matched(ctx, r, 4, [&](std::size_t i, const FieldInfo& rf, std::size_t p, bool converted) {
    // Positions 0 to 2 index the slots directly, and position 3, the only other one the limit of 4
    // lets through, is the outstanding list.
    return p < 3
               ? f::read_slot(ctx, rf, s[p], converted)
               : read_list_field(ctx, r, i, p, converted, f::read_struct_list<NodeConfigOutstanding>, out.outstanding);
  });
}

// ---- effective setting ------------------------------------------------------------------------

Result<std::vector<FieldInfo>> EffectiveSetting::field_list(const serial::Registry&) {
  // The value is a union and is not looked up in the registry here, unlike the list types of the
  // other messages.
  return std::vector<FieldInfo>{
      text_field("key"), text_field("source"), {"value", -1, serial::FieldType{serial::tid::union_, true, false, {}}}};
}

Result<void> EffectiveSetting::write_fields(const EffectiveSetting& v, WriteContext& ctx) {
  const std::array<f::ConstSlot, 2> s{&v.key, &v.source};
  if (auto ok = f::write_flat(ctx, s); !ok) return ok;
  // The value is preceded by a flag byte. An absent value is 0xFD and nothing more; a present one
  // is 0xFF followed by the value itself. The byte is written in both cases, because the reader
  // expects one for this field.
  if (!v.value) {
    ctx.out().u8(0xFD);
    return {};
  }
  ctx.out().u8(0xFF);
  return sb::Value::write_fields(*v.value, ctx);
}

Result<void> EffectiveSetting::read_fields(ReadContext& ctx, EffectiveSetting& out) {
  const std::array<f::Slot, 2> s{&out.key, &out.source};
  if (auto ok = f::read_flat(ctx, s); !ok) return ok;
  // Takes the flag byte and, if there is one, the value, so an absent value is a normal result
  // here and not an error.
  return assign(sb::read_optional_value(ctx), out.value);
}

Result<void> EffectiveSetting::read_compatible(ReadContext& ctx, const Resolved& r, EffectiveSetting& out) {
  const std::array<f::Slot, 2> s{&out.key, &out.source};
  return each_matched(ctx, r, 3, [&](std::size_t /*i*/, const FieldInfo& rf, std::size_t p, bool converted) {
    if (p < 2) return f::read_slot(ctx, rf, s[p], converted);
    // Position 2, the value. When the sender declared it differently it is read by the sender's
    // type and turned into the local one; otherwise the flag byte and value are read as in
    // read_fields.
    return assign(converted ? sb::read_union_field(ctx, rf, r.local->def.fields[2].type) : sb::read_optional_value(ctx),
                  out.value);
  });
}

// ---- contract shapes and payload types -------------------------------------------------------

TypeShape section_shape() {
  return contract::message_shape("velid", "NodeConfigSection",
                                 {shape_field("section", text(), 0, 0), shape_field("settings_json", text(), 0, 0)});
}

// The order here is not the byte order: name and tags stand before attributes, which field_list
// puts at position 1. Nested messages are given as shape functions, not as finished shapes.
TypeShape set_request_shape() {
  return contract::message_shape("velid", "NodeConfigSetRequest",
                                 {shape_field("expected_generation", varint64(), 0, 0),
                                  shape_field("name", text(), 0, 0), shape_field("tags", text(), 0, kList),
                                  shape_field("attributes", ShapeLeaf::reference(&baseline::attr_shape), 0, kList),
                                  shape_field("sections", ShapeLeaf::reference(&section_shape), 0, kList)});
}

TypeShape clear_request_shape() {
  return contract::message_shape("velid", "NodeConfigClearRequest",
                                 {shape_field("expected_generation", varint64(), 0, 0)});
}

TypeShape ack_request_shape() {
  return contract::message_shape(
      "velid", "NodeConfigAckRequest",
      {shape_field("generation", varint64(), 0, 0), shape_field("timeout_ms", varint64(), 0, 0)});
}

TypeShape outstanding_shape() {
  return contract::message_shape(
      "velid", "NodeConfigOutstanding",
      {shape_field("part", text(), 0, 0), shape_field("state", text(), 0, 0), shape_field("detail", text(), 0, 0)});
}

TypeShape ack_shape() {
  return contract::message_shape(
      "velid", "NodeConfigAck",
      {shape_field("complete", ShapeLeaf::primitive_leaf("bool"), 0, 0), shape_field("generation", varint64(), 0, 0),
       shape_field("applied_generation", varint64(), 0, 0),
       shape_field("outstanding", ShapeLeaf::reference(&outstanding_shape), 0, kList)});
}

// The value is the one optional field in these shapes, in line with the 0xFD flag that
// write_fields puts out for an absent value.
TypeShape setting_shape() {
  return contract::message_shape("velid", "NodeConfigSetting",
                                 {shape_field("key", text(), 0, 0),
                                  shape_field("value", ShapeLeaf::reference(&baseline::value_shape), kOptional, 0),
                                  shape_field("source", text(), 0, 0)});
}

// The static is built on the first call and lives until the program ends, so the reference stays
// valid and other payload types can keep a pointer to it. The last member lists the payload types
// contained directly in this one, and calling their functions here builds them first, whatever the
// order of the definitions. The payload types below follow the same pattern.
const PayloadType& setting_type() {
  static const PayloadType t{std::string(EffectiveSetting::kCppName),
                             24,
                             false,
                             &setting_shape,
                             registration(&register_setting),
                             {&baseline::value()}};
  return t;
}

TypeShape view_shape() {
  // Shorthand for a repeated nested message; the text lists below spell out their leaf instead.
  const auto list_of = [](const char* name, TypeShape (*shape)()) {
    return shape_field(name, ShapeLeaf::reference(shape), 0, kList);
  };
  return contract::message_shape(
      "velid", "NodeConfigView",
      {shape_field("node_id", text(), 0, 0), shape_field("generation", varint64(), 0, 0),
       shape_field("applied_generation", varint64(), 0, 0), shape_field("change", text(), 0, 0),
       shape_field("changed_by", text(), 0, 0), shape_field("changed_at_ms", varint64(), 0, 0),
       shape_field("name", text(), 0, 0), shape_field("tags", text(), 0, kList),
       list_of("attributes", &baseline::attr_shape), list_of("sections", &section_shape),
       shape_field("ignored_sections", text(), 0, kList), list_of("settings", &setting_shape),
       shape_field("overridable_sections", text(), 0, kList), shape_field("locked_sections", text(), 0, kList)});
}

const PayloadType& view_type() {
  static const PayloadType t{std::string(NodeConfigView::kCppName),
                             25,
                             false,
                             &view_shape,
                             registration([](serial::Registry& r) {
                               // Attr and SectionItem go in first, then the setting, which in turn
                               // brings in its value type, and the view itself last. The lambda
                               // captures nothing, so it converts to the plain function pointer
                               // that registration takes.
                               return register_after<NodeConfigView>(r, {&register_set_contents, &register_setting});
                             }),
                             {&baseline::attr(), &section_type(), &setting_type()}};
  return t;
}

const PayloadType& section_type() {
  static const PayloadType t{std::string(SectionItem::kCppName), 18, false, &section_shape,
                             registration(&register_section),    {}};
  return t;
}

const PayloadType& set_request_type() {
  static const PayloadType t{std::string(NodeConfigSetRequest::kCppName),
                             19,
                             false,
                             &set_request_shape,
                             registration([](serial::Registry& r) {
                               // Wrapped in a lambda because register_after takes the contained
                               // registrations as a second argument, while registration accepts
                               // only a function of the registry.
                               return register_after<NodeConfigSetRequest>(r, {&register_set_contents});
                             }),
                             {&baseline::attr(), &section_type()}};
  return t;
}

const PayloadType& clear_request_type() {
  // The request holds one number and no other message, so register_once is enough and the list of
  // contained types is empty.
  static const PayloadType t{std::string(NodeConfigClearRequest::kCppName),        20, false, &clear_request_shape,
                             registration(&register_once<NodeConfigClearRequest>), {}};
  return t;
}

const PayloadType& ack_request_type() {
  static const PayloadType t{std::string(NodeConfigAckRequest::kCppName),        21, false, &ack_request_shape,
                             registration(&register_once<NodeConfigAckRequest>), {}};
  return t;
}

// A payload type of its own although it occurs inside an acknowledgement, because ack_type refers
// to it as a contained type.
const PayloadType& outstanding_type() {
  static const PayloadType t{std::string(NodeConfigOutstanding::kCppName), 22, false, &outstanding_shape,
                             registration(&register_outstanding),          {}};
  return t;
}

// Registers the outstanding item before the acknowledgement, as the latter's field_list looks it
// up, and names it as the only contained type.
const PayloadType& ack_type() {
  static const PayloadType t{
      std::string(NodeConfigAck::kCppName),
      23,
      false,
      &ack_shape,
      registration([](serial::Registry& r) { return register_after<NodeConfigAck>(r, {&register_outstanding}); }),
      {&outstanding_type()}};
  return t;
}

}  // namespace velid::rpc::node_config
