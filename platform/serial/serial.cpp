/*
 * Registers struct types, writes and reads their type information, and walks over values nobody
 * wants. A definition is sent in full once per message and by index after that, so WriteContext
 * and ReadContext must count definitions in the same order, those inside skipped values included.
 * A received definition is resolved against the expected local type, by comparing bytes where
 * possible and through match_fields otherwise. hold_after_kind uses the skipping walk to copy a
 * value in pieces cut around its type information, which WriteContext::held writes again with new
 * indexes. Limits from the registry bound definitions, depth, memory and element counts.
 */
#include "platform/serial/serial.h"

#include <algorithm>

namespace platform::serial {

namespace {

// The zero byte keeps the two parts apart: "a.b" with "c" and "a" with "b.c" would be the same key
// if joined by a full stop.
std::string full_key(std::string_view ns, std::string_view name) {
  std::string k(ns);
  k.push_back('\0');
  k.append(name);
  return k;
}

// read_field_type reads this layout back: type id, flags, number of generics, then each generic in
// the same form.
void write_field_type(ByteWriter& w, const FieldType& t) {
  w.var_u32(t.type_id);
  // Two flag bits are in use, so the largest value is 3, and the reader refuses anything above it.
  w.u8(static_cast<uint8_t>((t.nullable ? 1 : 0) | (t.tracking ? 2 : 0)));
  w.var_u32(static_cast<uint32_t>(t.generics.size()));
  for (const auto& g : t.generics) write_field_type(w, g);
}

}  // namespace

std::unexpected<Error> bad_code(int32_t code, std::string_view field) {
  return fail(ErrorKind::invalid_data,
              "invalid compatible matched id " + std::to_string(code) + " for field '" + std::string(field) + "'");
}

// Keeps the inner message but not its kind: the result is invalid_data whatever went wrong inside
// the field.
std::unexpected<Error> wrap_field(std::string_view field, const Error& e) {
  return fail(ErrorKind::invalid_data, "compatible field '" + std::string(field) + "': " + e.message);
}

// Makes all its checks before changing either map, so a refused registration leaves the registry
// as it was.
Result<void> Registry::add(std::type_index type, std::string cpp_name, std::string_view full_name, uint32_t kind,
                           std::vector<FieldInfo> fields) {
  // Splits at the last full stop: "shop.order.Item" has namespace "shop.order" and name "Item".
  // The test below refuses a name with no full stop, or one whose last full stop is its first or
  // last character.
  const auto dot = full_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == full_name.size()) {
    return fail(ErrorKind::type_error,
                "registration name '" + std::string(full_name) + "' must be a namespace, a full stop and a type name");
  }
  const std::string ns(full_name.substr(0, dot));
  const std::string name(full_name.substr(dot + 1));
  if (by_type_.contains(type)) {
    return fail(ErrorKind::type_error, "type " + cpp_name + " is already registered");
  }
  if (by_name_.contains(full_key(ns, name))) {
    return fail(ErrorKind::type_error, "name " + std::string(full_name) + " is already registered");
  }
  Registration reg{type, std::move(cpp_name), ns, name, kind, TypeDef{ns, name, std::move(fields)}, {}, nullptr};
  ByteWriter w;
  // Encoded once here, so that sending a definition is a plain copy and a reader can recognise the
  // same definition by comparing bytes.
  write_def(w, reg.def);
  reg.def_bytes = std::move(w.bytes());
  by_name_.emplace(full_key(ns, name), type);
  // The addresses below must be those of the stored element, not of reg, which has been moved
  // from. They are kept and handed out by find, so by_type_ must not move its elements afterwards.
  auto& stored = by_type_.emplace(type, std::move(reg)).first->second;
  auto self = std::make_shared<Resolved>();
  self->local = &stored;
  self->named = &stored;
  self->remote = stored.def;
  // The codes match_fields would give for a definition matched with itself: an even code 2 * i
  // means local field i with an unchanged type.
  for (std::size_t i = 0; i < stored.def.fields.size(); ++i) self->codes.push_back(static_cast<int32_t>(2 * i));
  // Sends read_struct_body down the straight path, without field codes.
  self->identical = true;
  // The registration owns self, while self points back with plain pointers, so the two don't keep
  // each other alive.
  stored.self = std::move(self);
  return {};
}

const Registration* Registry::find(std::type_index type) const {
  auto it = by_type_.find(type);
  return it == by_type_.end() ? nullptr : &it->second;
}

const Registration* Registry::find(std::string_view ns, std::string_view name) const {
  auto it = by_name_.find(full_key(ns, name));
  return it == by_name_.end() ? nullptr : find(it->second);
}

// read_def must read the same fields in the same order. The tag is written signed because a
// negative one marks a field that is matched by name.
void write_def(ByteWriter& w, const TypeDef& def) {
  (void)w.text(def.ns);
  (void)w.text(def.name);
  w.var_u32(static_cast<uint32_t>(def.fields.size()));
  for (const auto& f : def.fields) {
    (void)w.text(f.name);
    w.var_i32(f.tag_id);
    write_field_type(w, f.type);
  }
}

Result<void> WriteContext::struct_type_info(std::type_index type, std::string_view cpp_name) {
  const Registration* reg = registry_.find(type);
  if (reg == nullptr) {
    return fail(ErrorKind::type_error, "serializer " + std::string(cpp_name) + " is not registered");
  }
  struct_type_info(*reg);
  return {};
}

// Keeps the definitions in sending order, first in sent_first_ up to its size and then in
// sent_rest_. An entry's position across both is the index that goes on the wire.
void WriteContext::add_sent(const Registration* reg) {
  if (sent_count_ < sent_first_.size()) {
    sent_first_[sent_count_] = reg;
  } else {
    sent_rest_.push_back(reg);
  }
  ++sent_count_;
}

// After the kind comes a marker with the index in its upper bits. A clear low bit means that a new
// definition follows, a set one refers to an earlier one: the third definition is sent as 4 with
// its bytes, and later as 5 alone.
void WriteContext::struct_type_info(const Registration& reg) {
  out_.var_u32(reg.kind);
  for (std::size_t i = 0; i < sent_count_; ++i) {
    // Entries taken by held definitions are null and so match no registration.
    if ((i < sent_first_.size() ? sent_first_[i] : sent_rest_[i - sent_first_.size()]) == &reg) {
      out_.var_u32(static_cast<uint32_t>(i << 1) | 1);
      return;
    }
  }
  // Uses the count before add_sent raises it, as that is the new definition's index.
  out_.var_u32(static_cast<uint32_t>(sent_count_ << 1));
  add_sent(&reg);
  out_.raw(reg.def_bytes);
}

// Follows the marker scheme of struct_type_info but recognises a definition by its address. A
// HeldDef must therefore stay alive while this context is writing; two copies with equal bytes are
// sent as two definitions.
void WriteContext::held_type_info(const HeldDef& def) {
  out_.var_u32(def.kind);
  for (const auto& [d, index] : held_sent_) {
    if (d == &def) {
      out_.var_u32((index << 1) | 1);
      return;
    }
  }
  const auto index = static_cast<uint32_t>(sent_count_);
  out_.var_u32(index << 1);
  held_sent_.emplace_back(&def, index);
  add_sent(nullptr);  // the index is taken; no registration owns it
  out_.raw(def.def_bytes);
}

// The pieces leave out the kind, marker and definition at each cut, because the indexes of the
// original message mean nothing here. held_type_info puts them back with indexes of this message.
void WriteContext::held(const Held& h) {
  for (const auto& piece : h.pieces) {
    out_.raw(piece.bytes);
    if (piece.def) held_type_info(*piece.def);
  }
  // Keeps this context's count in step with the references inside the copied bytes.
  refs_ += h.refs;
}

// Returns one code for each remote field, in remote order: twice the local position for the same
// type, one more for a convertible type, -1 for a field to skip. With local fields id, name and
// remote fields name, extra, id, where id needs converting, the codes are 2, -1, 1.
Result<std::vector<int32_t>> match_fields(const TypeDef& remote, const TypeDef& local) {
  std::vector<int32_t> codes;
  codes.reserve(remote.fields.size());
  std::vector<bool> taken(local.fields.size(), false);
  for (const auto& rf : remote.fields) {
    std::optional<std::size_t> p;
    // A tagged remote field matches by tag alone and an untagged one only among untagged local
    // fields; neither falls back to the other way.
    if (rf.tag_id >= 0) {
      for (std::size_t i = 0; i < local.fields.size(); ++i) {
        if (local.fields[i].tag_id == rf.tag_id) p = i;
      }
    } else {
      // Only the remote name is converted. Local names are compared as registered, so they must
      // already have this form.
      const std::string snake = to_snake_case(rf.name);
      for (std::size_t i = 0; i < local.fields.size(); ++i) {
        if (local.fields[i].tag_id < 0 && local.fields[i].name == snake) p = i;
      }
    }
    // A field unknown here is no error; its value is skipped when the body is read.
    if (!p) {
      codes.push_back(-1);
      continue;
    }
    const auto& lf = local.fields[*p];
    // Two remote fields may not land on one local field, where the later value would replace the
    // earlier.
    if (taken[*p]) {
      return fail(ErrorKind::type_error,
                  "Remote field " + rf.name + " duplicates local field " + lf.name + " in compatible metadata");
    }
    taken[*p] = true;
    const auto pos = static_cast<int32_t>(*p);
    if (rf.type == lf.type) {
      codes.push_back(2 * pos);
    } else if (field_convertible(rf.type, lf.type)) {
      codes.push_back(2 * pos + 1);
    } else {
      // A type that can't be converted fails the whole match, not just this field.
      return fail(ErrorKind::type_error, "Cannot read remote field " + rf.name + " as local field " + lf.name +
                                             ": remote and local field schemas are not compatible");
    }
  }
  return codes;
}

// Both budgets start full with each context and are shared by everything read through it.
ReadContext::ReadContext(const Registry& r, std::span<const uint8_t> data)
    : registry_(r),
      in_(data),
      memory_left_(r.limits().max_graph_memory_bytes),
      unbacked_left_(r.limits().max_unbacked_container_items) {}

std::unexpected<Error> ReadContext::too_deep() const {
  return fail(ErrorKind::depth_exceeded,
              "value nesting exceeds the maximum depth " + std::to_string(registry_.limits().max_depth));
}

Result<void> ReadContext::charge_memory(uint64_t count, uint64_t elem_bytes) {
  const uint64_t limit = registry_.limits().max_graph_memory_bytes;
  // A product that would overflow becomes the largest number, so it fails the test below unless
  // the budget is that large too. Testing elem_bytes first avoids a division by zero.
  const uint64_t request = elem_bytes != 0 && count > UINT64_MAX / elem_bytes ? UINT64_MAX : count * elem_bytes;
  if (request > memory_left_) {
    return fail(ErrorKind::invalid_data, "estimated graph memory request " + std::to_string(request) +
                                             " bytes exceeds max_graph_memory_bytes remaining budget " +
                                             std::to_string(memory_left_) + " bytes out of effective limit " +
                                             std::to_string(limit) + " bytes");
  }
  memory_left_ -= request;
  return {};
}

// Limits loops over elements that take no input bytes, which the size of the message can't limit.
Result<void> ReadContext::charge_unbacked(uint64_t items) {
  if (items > unbacked_left_) {
    return fail(ErrorKind::invalid_data, "container read work request " + std::to_string(items) +
                                             " items exceeds max_unbacked_container_items remaining budget " +
                                             std::to_string(unbacked_left_) + " items");
  }
  unbacked_left_ -= items;
  return {};
}

// Recursion starts at depth 0 in read_def and grows by one for each level of generics, so the
// limit also bounds the stack used here.
Result<FieldType> ReadContext::read_field_type(uint32_t depth) {
  if (depth > registry_.limits().max_type_nesting) {
    return fail(ErrorKind::depth_exceeded,
                "field type nesting exceeds the maximum depth " + std::to_string(registry_.limits().max_type_nesting));
  }
  FieldType t;
  auto id = in_.var_u32();
  if (!id) return std::unexpected(id.error());
  auto flags = in_.u8();
  if (!flags) return std::unexpected(flags.error());
  // Bits above the two known flags are refused, not ignored.
  if (*flags > 3) return fail(ErrorKind::invalid_data, "invalid field type flags " + std::to_string(*flags));
  auto n = in_.var_u32();
  if (!n) return std::unexpected(n.error());
  if (*n > registry_.limits().max_generics) {
    return fail(ErrorKind::invalid_data, "field type declares " + std::to_string(*n) + " generic types, more than " +
                                             std::to_string(registry_.limits().max_generics));
  }
  t.type_id = *id;
  t.nullable = (*flags & 1) != 0;
  t.tracking = (*flags & 2) != 0;
  for (uint32_t i = 0; i < *n; ++i) {
    auto g = read_field_type(depth + 1);
    if (!g) return std::unexpected(g.error());
    t.generics.push_back(std::move(*g));
  }
  return t;
}

// Reads what write_def wrote, holding names, fields and generics to the registry's limits. The
// definition joins the received list only once it has been read completely.
Result<TypeDef> ReadContext::read_def() {
  TypeDef def;
  const auto& lim = registry_.limits();
  auto read_name = [&](std::string& out) -> Result<void> {
    auto s = in_.text(true);
    if (!s) return std::unexpected(s.error());
    if (s->size() > lim.max_name_bytes) {
      return fail(ErrorKind::invalid_data, "name of " + std::to_string(s->size()) + " bytes exceeds the limit " +
                                               std::to_string(lim.max_name_bytes));
    }
    out = std::move(*s);
    return {};
  };
  if (auto ok = read_name(def.ns); !ok) return std::unexpected(ok.error());
  if (auto ok = read_name(def.name); !ok) return std::unexpected(ok.error());
  auto n = in_.var_u32();
  if (!n) return std::unexpected(n.error());
  if (*n > lim.max_fields_per_type) {
    return fail(ErrorKind::invalid_data, "type definition declares " + std::to_string(*n) + " fields, more than " +
                                             std::to_string(lim.max_fields_per_type));
  }
  // Each field takes at least four bytes (name header, tag, type id, flags).
  if (auto ok = in_.need(static_cast<std::size_t>(*n) * 4); !ok) return std::unexpected(ok.error());
  // Reserving comes after the check above, so the size depends on input that is really there: with
  // 12 bytes left, at most three fields pass.
  def.fields.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    FieldInfo f;
    if (auto ok = read_name(f.name); !ok) return std::unexpected(ok.error());
    auto tag = in_.var_i32();
    if (!tag) return std::unexpected(tag.error());
    f.tag_id = *tag;
    auto t = read_field_type(0);
    if (!t) return std::unexpected(t.error());
    f.type = std::move(*t);
    def.fields.push_back(std::move(f));
  }
  return def;
}

// `parsed` owns the object `base` points to, except when the definition is a local one: then it is
// null and the registration is the owner. Position and length are kept so that the definition's
// bytes can be sliced from the input again later.
void ReadContext::add_received(const Resolved* base, std::shared_ptr<const Resolved> parsed, uint32_t kind,
                               std::size_t def_pos, std::size_t def_len) {
  // Filled where it is kept: the first entry is fresh, no temporary to move.
  Received& r = received_count_ == 0 ? first_received_ : more_received_.emplace_back();
  r.base = base;
  r.parsed = std::move(parsed);
  r.kind = kind;
  r.def_pos = def_pos;
  r.def_len = def_len;
  ++received_count_;
}

// Stores the bytes from held_from_ up to `at` together with the definition that stood there, and
// goes on at `resume`. What lies between the two positions is left out of the copy. holding_ must
// be set.
void ReadContext::cut_held(std::size_t at, std::size_t resume, std::shared_ptr<const HeldDef> def) {
  const auto bytes = in_.slice(held_from_, at);
  holding_->pieces.push_back(HeldPiece{{bytes.begin(), bytes.end()}, std::move(def)});
  held_from_ = resume;
}

// Looks for a known definition at the start of `ahead`. Counts and lengths inside a definition fix
// where it ends, so a matching prefix is the whole of it. The result is used after the lock is
// released, so entries_ must not move or remove an entry once it is added.
const PeerDefs::Entry* PeerDefs::find(std::span<const uint8_t> ahead) const {
  const std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (ahead.size() >= e.bytes.size() && std::equal(e.bytes.begin(), e.bytes.end(), ahead.begin())) return &e;
  }
  return nullptr;
}

void PeerDefs::add(Entry entry) {
  const std::lock_guard lock(mutex_);
  // When the table is full a new entry is dropped; its definition is then parsed and matched again
  // in each message.
  if (entries_.size() >= kMaxEntries) return;
  for (const auto& e : entries_) {
    // Several contexts may parse the same definition at the same time; the first to arrive is
    // kept.
    if (e.bytes == entry.bytes) return;
  }
  entries_.push_back(std::move(entry));
}

Result<const Resolved*> ReadContext::struct_type_info(const Registration* expected) {
  auto kind = in_.var_u32();
  if (!kind) return std::unexpected(kind.error());
  return struct_type_info_after_kind(*kind, expected);
}

// Reads the marker, finds or adds the definition it names, and resolves that for `expected`. A
// null `expected` asks just for the remote fields, which is enough to skip a value. The kind must
// be the last byte read, as its position is taken from there.
Result<const Resolved*> ReadContext::struct_type_info_after_kind(uint32_t kind, const Registration* expected) {
  if (kind != tid::named_compatible_struct && kind != tid::compatible_struct) {
    const std::string local = expected != nullptr ? kind_name(expected->kind) : kind_name(tid::named_compatible_struct);
    return fail(ErrorKind::type_mismatch, "Type mismatch: local " + local + " vs remote " + kind_name(kind));
  }
  const std::size_t kind_pos = in_.pos() - 1;  // both kinds take one byte
  auto marker = in_.var_u32();
  if (!marker) return std::unexpected(marker.error());
  const uint32_t index = *marker >> 1;
  if ((*marker & 1) == 0) {
    // A new definition has to carry the next free index; otherwise later references would point to
    // different definitions on the two sides.
    if (index != received_count_) {
      return fail(ErrorKind::invalid_data, "type definition index " + std::to_string(index) + " out of order");
    }
    if (received_count_ >= registry_.limits().max_type_defs_per_message) {
      return fail(ErrorKind::invalid_data, "message carries more than " +
                                               std::to_string(registry_.limits().max_type_defs_per_message) +
                                               " type definitions");
    }
    // The sender's definition is most often byte for byte the local one.
    if (expected != nullptr && !expected->def_bytes.empty() && in_.remaining() >= expected->def_bytes.size()) {
      const auto ahead = in_.slice(in_.pos(), in_.pos() + expected->def_bytes.size());
      if (std::equal(ahead.begin(), ahead.end(), expected->def_bytes.begin())) {
        // Nothing is parsed here, so `parsed` stays null. Returning before the part for held
        // values does no harm, because the skipping methods pass a null `expected` and don't come
        // this way.
        add_received(expected->self.get(), nullptr, kind, in_.pos(), ahead.size());
        (void)in_.skip(ahead.size());
        return expected->self.get();
      }
    }
    // Second shortcut: a definition that differs from the local one but was matched to this type
    // in an earlier message. While holding it is not taken, since the cut further down must be
    // made.
    if (expected != nullptr && holding_ == nullptr) {
      if (const auto* known = expected->peers->find(in_.slice(in_.pos(), in_.size()))) {
        add_received(known->base.get(), known->base, kind, in_.pos(), known->bytes.size());
        (void)in_.skip(known->bytes.size());
        // The shared pointer keeps the match alive for as long as this context may return it.
        received(index).by_expected.emplace_back(expected, known->local);
        return received(index).by_expected.back().second.get();
      }
    }
    const std::size_t def_pos = in_.pos();
    auto def = read_def();
    if (!def) return std::unexpected(def.error());
    auto base = std::make_shared<Resolved>();
    base->remote = std::move(*def);
    base->named = registry_.find(base->remote.ns, base->remote.name);
    // Taken beforehand because the call below moves base away.
    const Resolved* parsed = base.get();
    add_received(parsed, std::move(base), kind, def_pos, in_.pos() - def_pos);
  } else if (index >= received_count_) {
    return fail(ErrorKind::invalid_data, "type definition index " + std::to_string(index) + " was never sent");
  }
  auto& entry = received(index);
  if (holding_ != nullptr) {
    // Made once for each received definition and then shared by the pieces that need it.
    // held_type_info compares addresses, so this sharing is what lets a repeated definition be
    // sent by index.
    if (!entry.held) {
      const auto bytes = in_.slice(entry.def_pos, entry.def_pos + entry.def_len);
      entry.held = std::make_shared<const HeldDef>(HeldDef{entry.kind, {bytes.begin(), bytes.end()}});
    }
    // Cuts out everything from the kind to the end of the marker or definition.
    cut_held(kind_pos, in_.pos(), entry.held);
  }
  // The entry already fits when no local type is asked for, or when it is the expected type's own
  // definition.
  if (expected == nullptr || entry.base->local == expected) return entry.base;
  // A definition may be used for many values, and this spares matching it again for each one.
  for (const auto& [reg, resolved] : entry.by_expected) {
    if (reg == expected) return resolved.get();
  }
  const Resolved& base = *entry.base;
  const Registration* named = registry_.find(base.remote.ns, base.remote.name);
  // The sender's name belongs to another registered type, so the fields are not even compared.
  if (named != nullptr && named != expected) {
    return fail(ErrorKind::type_error, "resolved TypeInfo target does not match declared target");
  }
  // A named struct is read only as the type of that name: another payload
  // type must not pass for the expected one because its fields happen to fit.
  if (named == nullptr && entry.kind == tid::named_compatible_struct &&
      expected->kind == tid::named_compatible_struct &&
      (base.remote.ns != expected->ns || base.remote.name != expected->name)) {
    return fail(ErrorKind::type_error, "resolved TypeInfo target does not match declared target: received " +
                                           base.remote.ns + "." + base.remote.name + ", expected " + expected->ns +
                                           "." + expected->name);
  }
  // The byte comparison above is made only when a definition arrives. One that first came with a
  // skipped value has been parsed instead, and its equality with the local type is found here.
  if (base.remote == expected->def) {
    entry.by_expected.emplace_back(expected, expected->self);
    return expected->self.get();
  }
  auto r = std::make_shared<Resolved>();
  r->remote = base.remote;
  r->named = named;
  r->local = expected;
  auto codes = match_fields(r->remote, expected->def);
  if (!codes) return std::unexpected(codes.error());
  r->codes = std::move(*codes);
  // Taken before r is moved into by_expected, which then owns the object.
  const Resolved* out = r.get();
  // Saves the match for later messages, with its own copy of the bytes, as the input belongs to
  // this message. Local definitions have no `parsed` and need no entry.
  if (entry.parsed) {
    const auto bytes = in_.slice(entry.def_pos, entry.def_pos + entry.def_len);
    expected->peers->add(PeerDefs::Entry{{bytes.begin(), bytes.end()}, entry.parsed, r});
  }
  entry.by_expected.emplace_back(expected, std::move(r));
  return out;
}

// Goes by the sender's fields and their order, since those describe the bytes.
Result<void> ReadContext::skip_struct_fields(const Resolved& r) {
  for (const auto& f : r.remote.fields) {
    if (auto ok = skip_field(f.type); !ok) return ok;
  }
  return {};
}

Result<void> ReadContext::skip_field(const FieldType& t) {
  // Without either property a field has no flag byte and its value starts at once.
  if (t.nullable || t.tracking) {
    auto flag = in_.u8();
    if (!flag) return std::unexpected(flag.error());
    const auto f = static_cast<int8_t>(*flag);
    // As signed bytes, -3 is 0xFD, a null with nothing after it; -1 is 0xFF and 0 is 0x00, both
    // followed by a value.
    if (f == -3) return {};
    if (f == -2) return fail(ErrorKind::invalid_reference, "reference tracking is off; no value may refer back");
    if (f != -1 && f != 0) return fail(ErrorKind::invalid_reference, "Unknown ref flag: " + std::to_string(f));
  }
  // Passes the declared type along, because lists and maps may leave their element types to its
  // generics.
  return skip_value(t.type_id, &t);
}

// Struct kinds can't go through skip_value here: it would call skip_struct, which reads the kind
// itself, and the kind is already consumed.
Result<void> ReadContext::skip_after_kind(uint32_t kind) {
  if (is_struct_kind(kind)) {
    auto r = struct_type_info_after_kind(kind, nullptr);
    if (!r) return std::unexpected(r.error());
    return skip_struct_fields(**r);
  }
  return skip_value(kind, nullptr);
}

// Skips one value while cut_held copies it. A struct containing another struct gives an empty
// piece with the outer definition, the bytes up to the inner one with its definition, and the
// remaining bytes with none. `kind_pos` must be where the value's kind began.
Result<Held> ReadContext::hold_after_kind(std::size_t kind_pos, uint32_t kind) {
  Held h;
  holding_ = &h;
  held_from_ = kind_pos;
  // Clears holding_ on every way out. It points to the local h, so leaving it set after an error
  // would have later reads write to an object that is gone.
  struct Stop {
    ReadContext* c;
    ~Stop() { c->holding_ = nullptr; }
  } stop{this};
  if (auto ok = skip_after_kind(kind); !ok) return std::unexpected(ok.error());
  // Whatever follows the last type information, or the whole value when it holds no struct.
  cut_held(in_.pos(), in_.pos(), nullptr);
  // What is kept is a copy of input bytes, charged like any list storage.
  uint64_t bytes = sizeof(Held);
  // A definition shared by several pieces is counted for each of them.
  for (const auto& p : h.pieces) bytes += sizeof(HeldPiece) + p.bytes.size() + (p.def ? p.def->def_bytes.size() : 0);
  if (auto ok = charge_memory(1, bytes); !ok) return std::unexpected(ok.error());
  return h;
}

// A struct value where a field or element declares one: its type information,
// then its fields. A field of unknown type (0) may hold a value of any kind.
Result<void> ReadContext::skip_struct(const FieldType* declared) {
  auto kind = in_.var_u32();
  if (!kind) return std::unexpected(kind.error());
  // The kind just read then decides how to skip the value, and no declared type applies to it.
  if (declared != nullptr && declared->type_id == tid::unknown && !is_struct_kind(*kind)) {
    return skip_value(*kind, nullptr);
  }
  auto r = struct_type_info_after_kind(*kind, nullptr);
  if (!r) return std::unexpected(r.error());
  return skip_struct_fields(**r);
}

// Bit 0x02 gives each element a flag byte, so it takes at least that. Without it a struct whose
// type information was read up front may have no fields, and a none value has no bytes.
bool ReadContext::Elem::may_be_empty() const { return (header & 0x02) == 0 && (def != nullptr || kind == tid::none); }

// Reads the header that describes all elements of a list, or all keys or values of a map. Bit 0x08
// must be set; 0x04 means that the type comes from the declared generic numbered `generic`;
// otherwise the kind is written here once.
Result<ReadContext::Elem> ReadContext::read_elem(const FieldType* declared, std::size_t generic) {
  Elem e;
  auto h = in_.u8();
  if (!h) return std::unexpected(h.error());
  e.header = *h;
  if ((e.header & 0x08) == 0) return fail(ErrorKind::type_error, "Type inconsistent, target type is not polymorphic");
  if ((e.header & 0x04) != 0) {
    if (declared == nullptr || declared->generics.size() <= generic) {
      return fail(ErrorKind::invalid_data,
                  "collection field metadata is missing generic type at index " + std::to_string(generic));
    }
    e.declared = &declared->generics[generic];
    e.kind = e.declared->type_id;
    return e;
  }
  auto k = in_.var_u32();
  if (!k) return std::unexpected(k.error());
  e.kind = *k;
  // The type information of struct elements also comes once, ahead of the first element, and
  // skip_elem uses it for each.
  if (is_struct_kind(e.kind)) {
    auto r = struct_type_info_after_kind(e.kind, nullptr);
    if (!r) return std::unexpected(r.error());
    e.def = *r;
  }
  return e;
}

// Here 0xFE, which skip_field reports as a back reference, is an unknown flag like others.
Result<void> ReadContext::skip_elem(const Elem& e) {
  if ((e.header & 0x02) != 0) {
    auto flag = in_.u8();
    if (!flag) return std::unexpected(flag.error());
    if (*flag == 0xFD) return {};
    if (*flag != 0xFF && *flag != 0x00) {
      return fail(ErrorKind::invalid_reference, "Unknown ref flag: " + std::to_string(static_cast<int8_t>(*flag)));
    }
  }
  if (e.def != nullptr) {
    // Structs with known type information bypass skip_value, where nesting is otherwise counted,
    // so the depth is counted here. leave() has to run after a failure as well.
    if (auto ok = enter(); !ok) return ok;
    auto ok = skip_struct_fields(*e.def);
    leave();
    return ok;
  }
  return skip_value(e.kind, e.declared);
}

// A count of elements that each take a byte at least must be backed by the
// input; elements that may take none are charged to the unbacked budget.
Result<void> ReadContext::check_count(uint64_t count, bool may_be_empty) {
  // With 200 bytes left, a count of 1000 fails at once if each element takes a byte. If elements
  // may be empty, the 800 beyond the input are charged to the budget.
  if (count <= in_.remaining()) return {};
  if (!may_be_empty) return out_of_bounds(in_.pos(), static_cast<std::size_t>(count), in_.size());
  return charge_unbacked(count - in_.remaining());
}

namespace {

// Bytes of one element of a primitive array (43 to 56).
std::size_t array_width(uint32_t kind) {
  switch (kind) {
    case 43:
    case 44:
    case 48:
    case 52: return 1;
    case 45:
    case 49:
    case 53:
    case 54: return 2;
    case 46:
    case 50:
    case 55: return 4;
    // Callers pass only kinds from bool_array to float64_array; those not listed above have
    // eight-byte elements.
    default: return 8;
  }
}

}  // namespace

// Every type the format defines. The forms not fixed elsewhere are this
// serialiser's own (see the README): tagged integers take four bytes when the
// first byte's low bit is clear and a marker byte and eight bytes otherwise;
// enums are their ordinal; binary, extensions and primitive arrays are a byte
// count and the bytes; dates, timestamps and durations are fixed numbers; a
// decimal is its scale and the bytes of its unscaled value; maps and arrays
// are read as lists are.
Result<void> ReadContext::skip_value(uint32_t kind, const FieldType* declared) {
  // Nested values come back through here, so this is where the walk's recursion is bounded. The
  // guard is created after enter() succeeds, so a refused enter() is not matched by a leave().
  if (auto ok = enter(); !ok) return ok;
  struct Leave {
    ReadContext* c;
    ~Leave() { c->leave(); }
  } leave{this};
  // The leading number counts bytes, not elements, so it must be a multiple of the width: 10 bytes
  // of four-byte elements are refused.
  auto skip_sized = [this](std::size_t width) -> Result<void> {
    auto n = in_.var_u32();
    if (!n) return std::unexpected(n.error());
    if (*n % width != 0) {
      return fail(ErrorKind::invalid_data, "array of " + std::to_string(*n) +
                                               " bytes does not hold whole elements of " + std::to_string(width) +
                                               " bytes");
    }
    return in_.skip(*n);
  };
  switch (kind) {
    case tid::none: return {};
    case tid::boolean:
    case tid::int8:
    case tid::uint8:
    case tid::float8: return in_.skip(1);
    case tid::int16:
    case tid::uint16:
    case tid::float16:
    case tid::bfloat16: return in_.skip(2);
    case tid::int32:
    case tid::uint32:
    case tid::float32:
    case tid::date: return in_.skip(4);
    case tid::int64:
    case tid::uint64:
    case tid::float64: return in_.skip(8);
    case tid::timestamp: return in_.skip(12);
    case tid::tagged_int64:
    case tid::tagged_uint64: {
      auto first = in_.u8();
      if (!first) return std::unexpected(first.error());
      // The first byte is already read: three more complete the short form, and eight follow a
      // marker.
      return in_.skip((*first & 1) == 0 ? 3 : 8);
    }
    case tid::varint32:
    case tid::var_uint32:
    case tid::enum_:
    case tid::named_enum: {
      // Read unsigned for signed kinds too, since only the length in bytes matters when the value
      // is dropped.
      auto v = in_.var_u32();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case tid::varint64:
    case tid::var_uint64: {
      auto v = in_.var_u64();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case tid::duration: {
      auto v = in_.var_u64();
      if (!v) return std::unexpected(v.error());
      return in_.skip(4);
    }
    case tid::decimal: {
      auto scale = in_.var_u32();
      if (!scale) return std::unexpected(scale.error());
      return skip_sized(1);
    }
    case tid::string: return in_.skip_text();
    case tid::binary:
    case tid::ext:
    case tid::named_ext: return skip_sized(1);
    case tid::unknown:
    case tid::struct_:
    case tid::compatible_struct:
    case tid::named_struct:
    // These kinds come from a declaration and not from the value, so skip_struct still reads the
    // kind the sender wrote.
    case tid::named_compatible_struct: return skip_struct(declared);
    case tid::list:
    case tid::set:
    case tid::array: {
      auto n = in_.var_u32();
      if (!n) return std::unexpected(n.error());
      // An empty list has no element header after its count.
      if (*n == 0) return {};
      auto e = read_elem(declared, 0);
      if (!e) return std::unexpected(e.error());
      // Comes after the header, which tells whether elements may be empty, and before the loop, so
      // that a huge count is stopped early.
      if (auto ok = check_count(*n, e->may_be_empty()); !ok) return ok;
      for (uint32_t i = 0; i < *n; ++i) {
        if (auto ok = skip_elem(*e); !ok) return ok;
      }
      return {};
    }
    case tid::map: {
      auto n = in_.var_u32();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      // The key header and then the value header come once, ahead of all pairs.
      auto key = read_elem(declared, 0);
      if (!key) return std::unexpected(key.error());
      auto value = read_elem(declared, 1);
      if (!value) return std::unexpected(value.error());
      // A pair can take no bytes only if both of its halves can.
      if (auto ok = check_count(*n, key->may_be_empty() && value->may_be_empty()); !ok) return ok;
      for (uint32_t i = 0; i < *n; ++i) {
        if (auto ok = skip_elem(*key); !ok) return ok;
        if (auto ok = skip_elem(*value); !ok) return ok;
      }
      return {};
    }
    case tid::union_:
    case tid::typed_union:
    case tid::named_union: {
      // A field declared as a typed or named union carries the union's kind first.
      if (declared != nullptr && kind != tid::union_) {
        auto k = in_.var_u32();
        if (!k) return std::unexpected(k.error());
        if (!is_union_kind(*k)) {
          return fail(ErrorKind::type_mismatch,
                      "Type mismatch: local " + kind_name(kind) + " vs remote " + kind_name(*k));
        }
      }
      // The number is not needed for skipping, because the value after it carries its own flag and
      // kind.
      auto c = in_.var_u32();
      if (!c) return std::unexpected(c.error());
      return skip_dynamic();
    }
    default:
      if (kind >= tid::bool_array && kind <= tid::float64_array) return skip_sized(array_width(kind));
      return fail(ErrorKind::unsupported, "cannot skip a value of type " + kind_name(kind));
  }
}

// Skips a value that names its own kind: a flag, the kind, then the content.
Result<void> ReadContext::skip_dynamic() {
  auto flag = in_.u8();
  if (!flag) return std::unexpected(flag.error());
  const auto f = static_cast<int8_t>(*flag);
  if (f == -3) return {};
  if (f == -2) {
    // A held value is written again elsewhere, where its references would point at other values.
    if (holding_ != nullptr) {
      return fail(ErrorKind::invalid_reference, "a value held for passing on cannot refer to another value");
    }
    auto id = in_.var_u32();
    if (!id) return std::unexpected(id.error());
    // A reference is checked even though its target is not wanted: it must name a value that has
    // already been numbered.
    if (*id >= refs_.size()) return fail(ErrorKind::invalid_reference, "invalid reference id " + std::to_string(*id));
    return {};
  }
  if (f != -1 && f != 0) return fail(ErrorKind::invalid_reference, "Unknown ref flag: " + std::to_string(f));
  // Flag 0 marks a value that later ones may refer to, while -1 takes no number. The number is
  // reserved before the content is walked, so the outer value comes ahead of those inside it.
  if (f == 0) reserve_ref();
  auto kind = in_.var_u32();
  if (!kind) return std::unexpected(kind.error());
  return skip_after_kind(*kind);
}

}  // namespace platform::serial
