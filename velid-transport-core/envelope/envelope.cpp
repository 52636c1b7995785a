/*
 * Turns StreamHeader and RpcStatus into bytes and back, using the canonical primitives. An encoder
 * checks that keys and values pair up, then writes the tag, the version and the fields in a fixed
 * order. A decoder reads in that same order through one shared position, then requires the input
 * to be used up and the pairs to match. The field readers enforce the single byte form by
 * re-encoding what they read and comparing it with the input. Adding or moving a field means
 * changing encoder and decoder together.
 */
#include "velid-transport-core/envelope/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "velid-transport-core/envelope/canonical.h"

namespace velid_transport_core::envelope {
namespace {

std::unexpected<EnvelopeError> err(std::string text) { return std::unexpected(EnvelopeError{std::move(text)}); }

// The length test comes first, so std::equal never runs past the end of the range.
bool same(std::span<const std::uint8_t> in, std::size_t from, std::size_t to, const std::vector<std::uint8_t>& want) {
  return to - from == want.size() && std::equal(want.begin(), want.end(), in.begin() + static_cast<long>(from));
}

// Indexed by the numeric status code, so the order must follow the enum from 0 to 16.
constexpr std::array<std::string_view, 17> kNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// Held as 64-bit values so read_int can compare before anything is narrowed.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

// ContractViolation is 101, far outside the table, so it is answered first. at() throws
// std::out_of_range for a value that is neither this nor 0 to 16.
std::string_view to_string(StatusCode code) {
  if (code == StatusCode::ContractViolation) return "ContractViolation";
  return kNames.at(static_cast<std::size_t>(code));
}

// A code of 101 also maps to Unknown; the raw number stays readable in `code`.
StatusCode RpcStatus::status_code() const {
  if (code < 0 || code > 16) return StatusCode::Unknown;
  return static_cast<StatusCode>(code);
}

RpcStatus RpcStatus::not_dispatched(std::int32_t code, std::string message) {
  return RpcStatus{code, std::move(message), {"velid.not_dispatched"}, {"true"}};
}

RpcStatus RpcStatus::error(std::int32_t code, std::string message) {
  return RpcStatus{code, std::move(message), {}, {}};
}

// Keys and values travel as two parallel lists, matched by index. Encoders call this before
// writing, decoders after the whole input is read.
Result<void> check_pairs(std::size_t keys, std::size_t values, std::string_view label) {
  if (keys != values) return err(fmt::format("{}: {} keys but {} values", label, keys, values));
  return {};
}

// Returns 2, the offset of the first field after tag and version. Emptiness is tested first
// because the next message prints in[0].
Result<std::size_t> expect_prefix(std::span<const std::uint8_t> in, std::uint8_t tag, std::string_view label) {
  if (in.empty()) return err(fmt::format("{}: empty input", label));
  if (in.size() < 2 || in[0] != tag) return err(fmt::format("{}: wrong tag {:#04x} (want {:#04x})", label, in[0], tag));
  if (in[1] != kEnvelopeVersion) return err(fmt::format("{}: unsupported version {:#04x}", label, in[1]));
  return 2;
}

// Reads a zigzag varint, checks its range, then its minimal form; a value failing both is reported
// as out of range. The bytes 80 80 04 hold 65536, which unzigzags to 32768 and is refused for a
// deadline.
Result<std::int64_t> read_int(std::span<const std::uint8_t> in, std::size_t& pos, std::int64_t min, std::int64_t max,
                              std::string_view label) {
  const std::size_t start = pos;
  auto raw = canonical::read_varint(in, pos);
  if (!raw) return err(fmt::format("{}: {}", label, raw.error()));
  const std::int64_t v = canonical::unzigzag(*raw);
  if (v < min || v > max) return err(fmt::format("{}: {} out of range", label, v));
  std::vector<std::uint8_t> minimal;
  // Writing the value again gives its shortest form. For the input 80 00 that is the single byte
  // 00, so the lengths differ and the input is refused.
  canonical::write_varint(minimal, *raw);
  if (!same(in, start, pos, minimal)) return err(fmt::format("{}: non-minimal varint", label));
  return v;
}

Result<std::string> read_str(std::span<const std::uint8_t> in, std::size_t& pos, std::string_view label) {
  const std::size_t start = pos;
  auto s = canonical::read_string(in, pos);
  if (!s) return err(fmt::format("{}: {}", label, s.error()));
  // Only the header can differ: the bytes after it are the text itself.
  std::vector<std::uint8_t> header;
  canonical::write_varint(header, static_cast<std::uint64_t>(s->size()) * 4 + 2);
  // pos is now past the text, so subtracting its size gives the end of the header. The header 82
  // 00 means an empty string, whose proper header is 02, and is refused.
  if (!same(in, start, pos - s->size(), header)) return err(fmt::format("{}: non-canonical string header", label));
  return std::move(*s);
}

Result<std::vector<std::string>> read_list(std::span<const std::uint8_t> in, std::size_t& pos, std::string_view label) {
  const std::size_t start = pos;
  auto count = canonical::read_list_header(in, pos);
  if (!count) return err(fmt::format("{}: {}", label, count.error()));
  std::vector<std::uint8_t> header;
  canonical::write_varint(header, *count);
  header.push_back(canonical::kListElementHeader);
  // start to pos covers the count and the element header, so both are compared at once.
  if (!same(in, start, pos, header)) return err(fmt::format("{}: non-canonical list header", label));
  // Every element takes at least one byte: a count beyond the input is a
  // forgery, refused before anything is allocated for it.
  if (*count > in.size() - pos) return err(fmt::format("{}: list count {} exceeds input", label, *count));
  std::vector<std::string> out;
  // The check above bounds this reservation by the number of input bytes left.
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Elements share the list's label, so an error names the field but not the index.
    auto s = read_str(in, pos, label);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Run after the last field: bytes left over would give the same value a second encoding.
Result<void> finish(std::size_t length, std::size_t pos, std::string_view label) {
  if (pos != length) return err(fmt::format("{}: {} trailing bytes", label, length - pos));
  return {};
}

// Unpaired metadata is refused before any byte is written, so a returned buffer is complete.
Result<std::vector<std::uint8_t>> encode_stream_header(const StreamHeader& h) {
  if (auto ok = check_pairs(h.metadata_keys.size(), h.metadata_values.size(), "StreamHeader.metadata"); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<std::uint8_t> out{kStreamHeaderTag, kEnvelopeVersion};
  canonical::write_string(out, h.service);
  canonical::write_string(out, h.method);
  // Integers of every width go through the same signed form; widths matter again only in the
  // decoder's range checks.
  canonical::write_signed(out, h.version);
  canonical::write_signed(out, h.call_id);
  canonical::write_signed(out, h.deadline);
  canonical::write_signed(out, h.serialization_mode);
  canonical::write_string_list(out, h.metadata_keys);
  canonical::write_string_list(out, h.metadata_values);
  canonical::write_signed(out, h.session_id);
  return out;
}

Result<std::vector<std::uint8_t>> encode_rpc_status(const RpcStatus& s) {
  if (auto ok = check_pairs(s.detail_keys.size(), s.detail_values.size(), "RpcStatus.details"); !ok) {
    return std::unexpected(ok.error());
  }
  std::vector<std::uint8_t> out{kRpcStatusTag, kEnvelopeVersion};
  canonical::write_signed(out, s.code);
  canonical::write_string(out, s.message);
  canonical::write_string_list(out, s.detail_keys);
  canonical::write_string_list(out, s.detail_values);
  return out;
}

// Each step returns early with the first fault; nothing partial escapes.
// NOLINTBEGIN(bugprone-macro-parentheses): `var` names the variable declared
#define VTC_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(var.error())
// NOLINTEND(bugprone-macro-parentheses)

Result<StreamHeader> decode_stream_header(std::span<const std::uint8_t> in) {
  // VTC_TRY declares its first argument in this scope and returns on failure, so the later lines
  // can dereference it unchecked. It expands to several statements and cannot be the body of an
  // unbraced if.
  VTC_TRY(start, expect_prefix(in, kStreamHeaderTag, "StreamHeader"));
  std::size_t pos = *start;
  StreamHeader h;
  VTC_TRY(service, read_str(in, pos, "service"));
  VTC_TRY(method, read_str(in, pos, "method"));
  VTC_TRY(version, read_int(in, pos, kI32Min, kI32Max, "version"));
  VTC_TRY(call_id, read_int(in, pos, kI32Min, kI32Max, "call_id"));
  // These bounds are those of int16_t, and the next line's those of int8_t, which keeps the
  // narrowing casts below lossless.
  VTC_TRY(deadline, read_int(in, pos, -32768, 32767, "deadline"));
  VTC_TRY(mode, read_int(in, pos, -128, 127, "serialization_mode"));
  VTC_TRY(keys, read_list(in, pos, "metadata_keys"));
  VTC_TRY(values, read_list(in, pos, "metadata_values"));
  VTC_TRY(session, read_int(in, pos, kI32Min, kI32Max, "session_id"));
  // Leftover bytes are reported before unpaired lists, since this runs first.
  VTC_TRY(done, finish(in.size(), pos, "StreamHeader"));
  VTC_TRY(paired, check_pairs(keys->size(), values->size(), "StreamHeader.metadata"));
  h.service = std::move(*service);
  h.method = std::move(*method);
  h.version = static_cast<std::int32_t>(*version);
  h.call_id = static_cast<std::int32_t>(*call_id);
  h.deadline = static_cast<std::int16_t>(*deadline);
  h.serialization_mode = static_cast<std::int8_t>(*mode);
  h.metadata_keys = std::move(*keys);
  h.metadata_values = std::move(*values);
  h.session_id = static_cast<std::int32_t>(*session);
  return h;
}

Result<RpcStatus> decode_rpc_status(std::span<const std::uint8_t> in) {
  VTC_TRY(start, expect_prefix(in, kRpcStatusTag, "RpcStatus"));
  std::size_t pos = *start;
  // Any 32-bit code is accepted and kept; mapping unknown ones is left to status_code().
  VTC_TRY(code, read_int(in, pos, kI32Min, kI32Max, "code"));
  VTC_TRY(message, read_str(in, pos, "message"));
  VTC_TRY(keys, read_list(in, pos, "detail_keys"));
  VTC_TRY(values, read_list(in, pos, "detail_values"));
  VTC_TRY(done, finish(in.size(), pos, "RpcStatus"));
  VTC_TRY(paired, check_pairs(keys->size(), values->size(), "RpcStatus.details"));
  // Aggregate initialization goes by position, so this order must match the members of RpcStatus.
  return RpcStatus{static_cast<std::int32_t>(*code), std::move(*message), std::move(*keys), std::move(*values)};
}

#undef VTC_TRY

}  // namespace velid_transport_core::envelope
