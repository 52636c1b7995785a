/*
 * Turns JSON text into a manifest or a single manifest method, or into an error message. The
 * Record tables say which JSON member fills which struct field, and whether it must be present.
 * Both entry points share read_record_text, which picks the object or the array form by the first
 * character and hands values to the table-driven record functions. Numeric fields pass through
 * small reader types that check the range or accept null. The first failure ends the read, and its
 * position is fixed up before it becomes text.
 */
#include "velid-transport-core/contract/internal/manifest_reader.h"

#include <cstdint>
#include <limits>
#include <tuple>

#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"

namespace velid_transport_core::contract::internal {
// Declared ahead because the field tables name them as template arguments, while their definitions
// follow the tables. The Record specialisations have to be declared before anything instantiates
// them.
struct ReadI32;
struct ReadI64;
struct ReadTimeout;
}  // namespace velid_transport_core::contract::internal

namespace strict_json::record {

using velid_transport_core::contract::ContractManifest;
using velid_transport_core::contract::ManifestMethod;
using velid_transport_core::contract::internal::ReadI32;
using velid_transport_core::contract::internal::ReadI64;
using velid_transport_core::contract::internal::ReadTimeout;

// Only the timeout may be left out; the other five members are required.
template <>
struct Record<ManifestMethod> {
  static constexpr std::string_view expected = "struct ManifestMethod";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ManifestMethod::name>("name", Presence::required),
                      field<&ManifestMethod::pattern>("pattern", Presence::required),
                      field<&ManifestMethod::request_type>("request_type", Presence::required),
                      field<&ManifestMethod::response_type>("response_type", Presence::required),
                      field<&ManifestMethod::idempotent>("idempotent", Presence::required),
                      field<&ManifestMethod::timeout, ReadTimeout>("timeout", Presence::defaulted));
};

// No member is required, so the object {} is accepted, and an absent member keeps the value that T
// out{} gave it in read_record_text.
template <>
struct Record<ContractManifest> {
  static constexpr std::string_view expected = "struct ContractManifest";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field<&ContractManifest::v, ReadI32>("v", Presence::defaulted),
      field<&ContractManifest::service>("service", Presence::defaulted),
      field<&ContractManifest::version, ReadI32>("version", Presence::defaulted),
      field<&ContractManifest::contract_id>("contract_id", Presence::defaulted),
      field<&ContractManifest::canonical_encoding>("canonical_encoding", Presence::defaulted),
      field<&ContractManifest::type_count, ReadI32>("type_count", Presence::defaulted),
      field<&ContractManifest::type_hashes>("type_hashes", Presence::defaulted),
      field<&ContractManifest::method_count, ReadI32>("method_count", Presence::defaulted),
      field<&ContractManifest::methods>("methods", Presence::defaulted),
      field<&ContractManifest::serialization_modes>("serialization_modes", Presence::defaulted),
      field<&ContractManifest::producer_language>("producer_language", Presence::defaulted),
      field<&ContractManifest::scoped>("scoped", Presence::defaulted),
      field<&ContractManifest::description>("description", Presence::defaulted),
      field<&ContractManifest::tags>("tags", Presence::defaulted),
      field<&ContractManifest::deprecated>("deprecated", Presence::defaulted),
      field<&ContractManifest::semver>("semver", Presence::defaulted),
      field<&ContractManifest::vcs_revision>("vcs_revision", Presence::defaulted),
      field<&ContractManifest::vcs_tag>("vcs_tag", Presence::defaulted),
      field<&ContractManifest::vcs_url>("vcs_url", Presence::defaulted),
      field<&ContractManifest::changelog>("changelog", Presence::defaulted),
      field<&ContractManifest::published_by>("published_by", Presence::defaulted),
      field<&ContractManifest::published_at_epoch_ms, ReadI64>("published_at_epoch_ms", Presence::defaulted));
};

}  // namespace strict_json::record

namespace velid_transport_core::contract::internal {

namespace sj = strict_json;

// A non-negative number can arrive as Unsigned, so it is compared with the maximum as an unsigned
// value before the cast; casting first could wrap it into range. For i32, 2147483647 is stored,
// while 2147483648 matches neither branch and ends in the type error, as does a value of another
// kind. On error, out is left untouched.
template <typename T>
sj::Status read_signed(sj::BufferedValue v, std::string_view name, T& out) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (v.kind() == sj::ValueKind::Unsigned && v.as_unsigned() <= static_cast<std::uint64_t>(hi)) {
    out = static_cast<T>(v.as_unsigned());
    return {};
  }
  if (v.kind() == sj::ValueKind::Signed && v.as_signed() >= lo && v.as_signed() <= hi) {
    out = static_cast<T>(v.as_signed());
    return {};
  }
  return std::unexpected(sj::record::type_error(v, name));
}

struct ReadI32 {
  static sj::Status read(sj::BufferedValue v, std::int32_t& out) { return read_signed(v, "i32", out); }
};
struct ReadI64 {
  static sj::Status read(sj::BufferedValue v, std::int64_t& out) { return read_signed(v, "i64", out); }
};
// A method's timeout: any number, or null for none.
struct ReadTimeout {
  static sj::Status read(sj::BufferedValue v, double& out) {
    // Null is stored as 0.0, so after reading it cannot be told from an explicit 0.
    if (v.is_null()) {
      out = 0.0;
      return {};
    }
    return sj::record::Read<double>::read(v, out);
  }
};

namespace {

// Expects the opening brace to be consumed already. Members may come in any order: seen carries
// what read_member has met to check_required, which runs only once the object has no more keys.
template <typename T>
sj::Status read_object_body(sj::de::Reader& reader, sj::Document& doc, T& out) {
  sj::de::ObjectCursor cursor;
  std::uint64_t seen = 0;
  std::string key;
  for (;;) {
    auto more = reader.has_next_key(cursor);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return sj::record::check_required<T>(seen);
    reader.input().discard();  // the key's quotation mark
    reader.scratch().clear();
    auto parsed = reader.input().parse_str(reader.scratch());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The key is copied into its own string because the same reader goes on to read the value
    // before read_member uses the key.
    key.assign(reader.input().text(*parsed, reader.scratch()));
    if (auto st = reader.expect_colon(); !st) return st;
    auto node = reader.read_buffered(doc);
    if (!node) return std::unexpected(std::move(node.error()));
    if (auto st = sj::record::read_member(key, doc.at(*node), out, seen); !st) return st;
  }
}

template <typename T>
std::expected<T, std::string> read_record_text(std::string_view text) {
  sj::de::Reader reader(text);
  sj::Document doc(text);
  T out{};
  auto fail = [&](sj::Error e) { return std::unexpected(reader.fix_position(std::move(e)).to_string()); };
  const int c = reader.skip_whitespace();
  if (c == '{') {
    if (auto st = reader.enter(); !st) return fail(std::move(st.error()));
    reader.input().discard();
    auto body = read_object_body(reader, doc, out);
    // Runs before the body's result is tested, so that enter() is matched by leave() when the body
    // fails too.
    reader.leave();
    if (!body) return fail(std::move(body.error()));
    if (auto st = reader.end_map(); !st) return fail(std::move(st.error()));
  } else if (c == '[') {
    // The whole array, closing bracket included, is buffered first and its elements are then read
    // by position, so this branch needs no end_map().
    auto node = reader.read_buffered(doc);
    if (!node) return fail(std::move(node.error()));
    const auto array = doc.at(*node);
    if (auto st = sj::record::read_positional(array.elements().begin(), array.size(), out); !st) {
      return fail(std::move(st.error()));
    }
  } else if (c == -1) {
    // Empty text, or text of nothing but whitespace, ends up here.
    return fail(reader.peek_error(sj::error::ErrorCode::EndInValue));
  } else {
    return fail(reader.peek_invalid_type(sj::record::Record<T>::expected));
  }
  // The record is returned only if finish() succeeds after the closing bracket; on every failure
  // the caller gets just the message, never a partly filled record.
  if (auto st = reader.finish(); !st) return fail(std::move(st.error()));
  return out;
}

}  // namespace

std::expected<ContractManifest, std::string> read_manifest(std::string_view text) {
  return read_record_text<ContractManifest>(text);
}

// Unlike read_manifest, this refuses {}, because the method table has required members.
std::expected<ManifestMethod, std::string> read_manifest_method(std::string_view text) {
  return read_record_text<ManifestMethod>(text);
}

}  // namespace velid_transport_core::contract::internal
