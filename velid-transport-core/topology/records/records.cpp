/*
 * Ties four topology record types to the serialiser through compile-time field tables and decodes
 * their bytes into values or errors. Each record's static hooks forward to shared templates:
 * write_all and read_all walk the table in order, while read_matched follows codes resolved
 * against a remote field list. The decode functions go through decode_record, which uses the one
 * registry that xser builds with all four types registered.
 */
#include "velid-transport-core/topology/records/records.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "platform/serial/convert.h"
#include "velid-transport-core/xlang/xlang.h"

namespace velid_transport_core::topology::records {

namespace {

using ser::tid::binary;
using ser::tid::string;
using ser::tid::varint32;
using ser::tid::varint64;

// One field of a record: its name, id, serialiser kind and where it lives.
// A record's table lists its fields in wire order.
template <typename T>
struct Spec {
  std::string_view name;
  std::int32_t id;
  std::uint32_t kind;
  // The alternative held here picks the read and write code through std::visit, so it has to agree
  // with kind: a std::int32_t member goes with varint32, a byte vector with binary.
  std::variant<std::int32_t T::*, std::int64_t T::*, std::string T::*, std::vector<std::uint8_t> T::*> member;
};

// Left undefined, so using the templates below with a record that has no table fails to compile.
template <typename T>
struct Table;

// The serialiser's order: varint64 fields, then varint32, each by name; then the rest by name.
template <>
struct Table<NetworkPosition> {
  using R = NetworkPosition;
  // Rows stand in wire order, not id order, and moving one changes the bytes. updated_unix_ms
  // comes first as the only 64-bit field, although its id is 6.
  static constexpr std::array<Spec<R>, 6> fields = {{
      {"updated_unix_ms", 6, varint64, &R::updated_unix_ms},
      {"asn", 3, varint32, &R::asn},
      {"home_relay", 4, string, &R::home_relay},
      {"node_id", 1, binary, &R::node_id},
      {"observed_public", 2, string, &R::observed_public},
      {"prefix_hashes", 5, binary, &R::prefix_hashes},
  }};
};
template <>
struct Table<RttEdge> {
  using R = RttEdge;
  // Both varint64 fields precede both varint32 ones and each pair is sorted by name, which puts
  // ids 3 and 4 ahead of 1 and 2.
  static constexpr std::array<Spec<R>, 4> fields = {{
      {"held_since_unix_ms", 3, varint64, &R::held_since_unix_ms},
      {"measured_unix_ms", 4, varint64, &R::measured_unix_ms},
      {"rtt_us", 1, varint32, &R::rtt_us},
      {"samples", 2, varint32, &R::samples},
  }};
};
template <>
struct Table<LanEdge> {
  using R = LanEdge;
  static constexpr std::array<Spec<R>, 1> fields = {{{"verified_unix_ms", 1, varint64, &R::verified_unix_ms}}};
};
template <>
struct Table<LocalityRecord> {
  using R = LocalityRecord;
  // read_matched addresses rows by their position here, so statement is position 1 even though its
  // id is also 1 and updated_unix_ms, at position 0, has id 2.
  static constexpr std::array<Spec<R>, 2> fields = {{
      {"updated_unix_ms", 2, varint64, &R::updated_unix_ms},
      {"statement", 1, string, &R::statement},
  }};
};

template <typename T>
std::vector<ser::FieldInfo> field_infos() {
  // Built from the same table that drives reading and writing, so the announced fields and the
  // bytes cannot drift apart.
  std::vector<ser::FieldInfo> out;
  out.reserve(Table<T>::fields.size());
  for (const auto& f : Table<T>::fields)
    out.push_back({std::string(f.name), f.id, ser::FieldType{f.kind, false, false, {}}});
  return out;
}

ser::Result<void> read_binary(ser::ReadContext& ctx, std::vector<std::uint8_t>& out) {
  auto n = ctx.in().var_u32();
  if (!n) return std::unexpected(n.error());
  // The claimed length is tested before the slice and the copy, so a failure here leaves out
  // untouched.
  if (auto ok = ctx.in().need(*n); !ok) return ok;
  const auto bytes = ctx.in().slice(ctx.in().pos(), ctx.in().pos() + *n);
  out.assign(bytes.begin(), bytes.end());
  // The slice was taken by explicit positions, so the reader still has to be moved past the bytes
  // for the next field.
  return ctx.in().skip(*n);
}

template <typename T>
ser::Result<void> read_direct(ser::ReadContext& ctx, const Spec<T>& f, T& out) {
  // Reads a field encoded just as the local member is. The visitor is compiled once per member
  // type, and a failed integer read leaves the member as it was.
  return std::visit(
      [&](auto member) -> ser::Result<void> {
        using M = std::remove_reference_t<decltype(out.*member)>;
        if constexpr (std::is_same_v<M, std::int32_t>) {
          auto v = ctx.in().var_i32();
          if (!v) return std::unexpected(v.error());
          out.*member = *v;
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
          auto v = ctx.in().var_i64();
          if (!v) return std::unexpected(v.error());
          out.*member = *v;
        } else if constexpr (std::is_same_v<M, std::string>) {
          return ctx.in().text_into(out.*member, ctx.validate_utf8());
        } else {
          return read_binary(ctx, out.*member);
        }
        return {};
      },
      f.member);
}

std::unexpected<ser::Error> cannot_convert(const ser::FieldInfo& remote, std::uint32_t local) {
  // Carries both type ids and the sender's field name, so a schema clash can be traced to one
  // field.
  return ser::fail(ser::ErrorKind::invalid_data,
                   fmt::format("compatible field '{}' cannot convert remote type {} to local type {}", remote.name,
                               remote.type.type_id, local));
}

// A matched field declared otherwise by the sender: integers converted within
// the local range, texts by the serialiser's text conversion; a byte string
// takes only a byte sequence.
template <typename T>
ser::Result<void> read_converted(ser::ReadContext& ctx, const ser::FieldInfo& rf, const Spec<T>& f, T& out) {
  return std::visit(
      [&](auto member) -> ser::Result<void> {
        using M = std::remove_reference_t<decltype(out.*member)>;
        if constexpr (std::is_same_v<M, std::vector<std::uint8_t>>) {
          // read_binary expects a bare length and its bytes, so a remote field marked nullable or
          // tracking is refused along with the other types.
          if (rf.type.type_id != ser::tid::uint8_array || rf.type.nullable || rf.type.tracking) {
            return cannot_convert(rf, f.kind);
          }
          if (auto ok = read_binary(ctx, out.*member); !ok) return ser::wrap_field(rf.name, ok.error());
          return {};
        } else {
          auto v = ser::read_converted_scalar(ctx, rf.type, f.kind);
          if (!v) return ser::wrap_field(rf.name, v.error());
          if constexpr (std::is_same_v<M, std::string>) {
            // std::get relies on the conversion to f.kind having produced a string; another
            // alternative would throw.
            out.*member = std::get<std::string>(std::move(*v));
          } else {
            const auto wide = std::get<std::int64_t>(*v);
            // Integers arrive widened to 64 bits. For a std::int32_t member 3000000000 is refused
            // instead of wrapping to a negative number; for a std::int64_t member the test cannot
            // fail.
            if (wide < std::numeric_limits<M>::min() || wide > std::numeric_limits<M>::max()) {
              return ser::wrap_field(rf.name, {ser::ErrorKind::invalid_data, "integer value is out of range"});
            }
            out.*member = static_cast<M>(wide);
          }
          return {};
        }
      },
      f.member);
}

template <typename T>
ser::Result<void> write_all(const T& v, ser::WriteContext& ctx) {
  // Values go out back to back in table order, with no names or ids between them, which is what
  // read_all depends on.
  for (const auto& f : Table<T>::fields) {
    // Starts as success, and only the text branch assigns it, so the integer and byte branches
    // cannot stop the loop.
    ser::Result<void> ok;
    std::visit(
        [&](auto member) {
          using M = std::remove_cvref_t<decltype(v.*member)>;
          if constexpr (std::is_same_v<M, std::int32_t>) {
            ctx.out().var_i32(v.*member);
          } else if constexpr (std::is_same_v<M, std::int64_t>) {
            ctx.out().var_i64(v.*member);
          } else if constexpr (std::is_same_v<M, std::string>) {
            ok = ctx.out().text(v.*member);
          } else {
            // This count is the prefix that read_binary takes back before the raw bytes.
            ctx.out().var_u32(static_cast<std::uint32_t>((v.*member).size()));
            ctx.out().raw(v.*member);
          }
        },
        f.member);
    if (!ok) return ok;
  }
  return {};
}

template <typename T>
ser::Result<void> read_all(ser::ReadContext& ctx, T& out) {
  // Mirrors write_all and fits only bytes written with the same table. On an error the members
  // read before it keep their new values.
  for (const auto& f : Table<T>::fields) {
    if (auto ok = read_direct(ctx, f, out); !ok) return ok;
  }
  return {};
}

template <typename T>
ser::Result<void> read_matched(ser::ReadContext& ctx, const ser::Resolved& r, T& out) {
  constexpr auto& fields = Table<T>::fields;
  // Walks the fields in the sender's order, with codes[i] telling what to do with remote field i:
  // -1 skips it, an even code 2p reads directly into row p and an odd code 2p+1 converts into it.
  // Code 5 thus converts into fields[2]. A local field that no code names keeps the value it had
  // in out.
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    const auto& rf = r.remote.fields[i];
    const std::int32_t code = r.codes[i];
    if (code == -1) {
      // An unwanted field still has to be consumed, or the next read would start in the middle of
      // it.
      if (auto ok = ctx.skip_field(rf.type); !ok) return ok;
      continue;
    }
    const auto p = static_cast<std::size_t>(code / 2);
    // Tested before any indexing: LanEdge has one row, so apart from -1 it accepts only codes 0
    // and 1.
    if (code < 0 || p >= fields.size()) return ser::bad_code(code, rf.name);
    auto ok = code % 2 == 0 ? read_direct(ctx, fields[p], out) : read_converted(ctx, rf, fields[p], out);
    if (!ok) return ok;
  }
  return {};
}

template <typename T>
void register_or_die(ser::Registry& r, const char* what) {
  // A start-up defect, not something input can cause: the process ends.
  if (!ser::register_struct<T>(r)) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
}

// The registered name at the root of `bytes`, when it is a named struct with
// its definition: what a type mismatch names as the remote type.
std::optional<std::string> root_type_name(std::span<const std::uint8_t> bytes) {
  // A separate reader starts again at the first byte, independent of how far the failed decode
  // got. The reads follow the order of the root's header, and any that fails gives none.
  ser::ByteReader in(bytes);
  auto header = in.u8();
  auto flag = in.u8();
  auto kind = in.var_u32();
  auto marker = in.var_u32();
  // The marker's low bit must be clear for the namespace and name to be read as text from here.
  if (!header || !flag || !kind || !marker || (*marker & 1) != 0) return std::nullopt;
  auto ns = in.text(true);
  if (!ns) return std::nullopt;
  auto name = in.text(true);
  if (!name) return std::nullopt;
  // Namespace "a" and name "B" give "a.B"; an empty namespace gives "B" without a leading dot.
  return ns->empty() ? *name : *ns + "." + *name;
}

template <typename T>
std::expected<T, Error> decode_record(std::span<const std::uint8_t> bytes, std::string_view type) {
  auto v = ser::decode<T>(xser(), bytes);
  if (v) return std::move(*v);
  std::string reason = v.error().message;
  // The name is looked up only for a type error with T itself registered. If it cannot be read or
  // equals T::kName, the serialiser's own message stays.
  if (v.error().kind == ser::ErrorKind::type_error && xser().find(typeid(T)) != nullptr) {
    // Another registered record at the root: said as the mismatch it is.
    if (auto remote = root_type_name(bytes); remote && *remote != T::kName) {
      reason = fmt::format("Type mismatch: local {} vs remote {}", T::kName, *remote);
    }
  }
  return std::unexpected(Error(fmt::format("{} xser decode failed: {}", type, reason)));
}

}  // namespace

// The registry argument goes unused because the tables hold only integers, text and bytes, none of
// which refers to another registered type.
ser::Result<std::vector<ser::FieldInfo>> NetworkPosition::field_list(const ser::Registry&) {
  return field_infos<NetworkPosition>();
}
ser::Result<void> NetworkPosition::write_fields(const NetworkPosition& v, ser::WriteContext& ctx) {
  return write_all(v, ctx);
}
ser::Result<void> NetworkPosition::read_fields(ser::ReadContext& ctx, NetworkPosition& out) {
  return read_all(ctx, out);
}
// Unlike read_fields, this hook receives the resolved codes, so the sender's fields may be
// reordered, added or declared with another type.
ser::Result<void> NetworkPosition::read_compatible(ser::ReadContext& ctx, const ser::Resolved& r,
                                                   NetworkPosition& out) {
  return read_matched(ctx, r, out);
}

ser::Result<std::vector<ser::FieldInfo>> RttEdge::field_list(const ser::Registry&) { return field_infos<RttEdge>(); }
ser::Result<void> RttEdge::write_fields(const RttEdge& v, ser::WriteContext& ctx) { return write_all(v, ctx); }
ser::Result<void> RttEdge::read_fields(ser::ReadContext& ctx, RttEdge& out) { return read_all(ctx, out); }
ser::Result<void> RttEdge::read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, RttEdge& out) {
  return read_matched(ctx, r, out);
}

ser::Result<std::vector<ser::FieldInfo>> LanEdge::field_list(const ser::Registry&) { return field_infos<LanEdge>(); }
ser::Result<void> LanEdge::write_fields(const LanEdge& v, ser::WriteContext& ctx) { return write_all(v, ctx); }
ser::Result<void> LanEdge::read_fields(ser::ReadContext& ctx, LanEdge& out) { return read_all(ctx, out); }
ser::Result<void> LanEdge::read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, LanEdge& out) {
  return read_matched(ctx, r, out);
}

ser::Result<std::vector<ser::FieldInfo>> LocalityRecord::field_list(const ser::Registry&) {
  return field_infos<LocalityRecord>();
}
ser::Result<void> LocalityRecord::write_fields(const LocalityRecord& v, ser::WriteContext& ctx) {
  return write_all(v, ctx);
}
ser::Result<void> LocalityRecord::read_fields(ser::ReadContext& ctx, LocalityRecord& out) { return read_all(ctx, out); }
ser::Result<void> LocalityRecord::read_compatible(ser::ReadContext& ctx, const ser::Resolved& r, LocalityRecord& out) {
  return read_matched(ctx, r, out);
}

const ser::Registry& xser() {
  // A function-local static is built on the first call, and C++ makes concurrent first callers
  // wait for it. The registrations all happen inside the initialiser, so no caller sees a registry
  // holding only some of the records.
  static const ser::Registry instance = [] {
    ser::Registry r = xlang::new_xser();
    register_or_die<NetworkPosition>(r, "register NetworkPosition");
    register_or_die<RttEdge>(r, "register RttEdge");
    register_or_die<LanEdge>(r, "register LanEdge");
    register_or_die<LocalityRecord>(r, "register LocalityRecord");
    return r;
  }();
  return instance;
}

std::expected<NetworkPosition, Error> decode_position(std::span<const std::uint8_t> bytes) {
  auto v = decode_record<NetworkPosition>(bytes, "NetworkPosition");
  // The binary kind carries any length, so the width is checked after decoding: 32 bytes match the
  // 64 hex characters of a node id in a key.
  if (v && v->node_id.size() != 32) return std::unexpected(Error("NetworkPosition node_id must be 32 bytes"));
  return v;
}

std::expected<LocalityRecord, Error> decode_locality(std::span<const std::uint8_t> bytes) {
  // Success says only that the bytes decode; the statement text is handed on without being judged.
  return decode_record<LocalityRecord>(bytes, "LocalityRecord");
}

std::expected<RttEdge, Error> decode_rtt_edge(std::span<const std::uint8_t> bytes) {
  return decode_record<RttEdge>(bytes, "RttEdge");
}

std::expected<LanEdge, Error> decode_lan_edge(std::span<const std::uint8_t> bytes) {
  // The name given here opens the error text, as in "LanEdge xser decode failed: " followed by the
  // reason.
  return decode_record<LanEdge>(bytes, "LanEdge");
}

}  // namespace velid_transport_core::topology::records
