/*
 * Turns a plan into a 64-bit shape id and a single value into a 64-bit word. shape_id calls
 * plan_fingerprint, which has internal::Walk compute a digest and a value word, and then hashes
 * the digest alone. Numbers are laid out byte by byte before hashing, so results do not depend on
 * the host's byte order.
 */
#include "velid-webdata/fingerprint/fingerprint.h"

#include <array>
#include <string>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "velid-webdata/fingerprint/internal/walk.h"

namespace velid_webdata_fingerprint::fingerprint {

namespace {

// Day 1 is 1 January of year 1; the IR counts days from 1970-01-01.
constexpr std::int64_t kDaysFromYearOne = 719163;

// Writes the low `bytes` bytes of v, lowest first. The caller has to keep at + bytes within N, as
// nothing is checked here.
template <std::size_t N>
void put_le(std::array<std::uint8_t, N>& out, std::size_t at, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint64_t value_word(const ir::value::Value& value) {
  using K = ir::value::Value::Kind;
  switch (value.kind()) {
    case K::Int64: {
      std::array<std::uint8_t, 8> b{};
      put_le(b, 0, static_cast<std::uint64_t>(value.as_int64()), 8);
      return XXH3_64bits(b.data(), b.size());
    }
    case K::String: return XXH3_64bits(value.as_string().view().data(), value.as_string().view().size());
    case K::Binary: return XXH3_64bits(value.as_binary()->data(), value.as_binary()->size());
    case K::Json: return XXH3_64bits(value.as_json().view().data(), value.as_json().view().size());
    case K::Date: {
      // 1970-01-01 has days 0 and becomes 719163, or 0x0AF93B, hashed as 3B F9 0A 00.
      const std::int64_t day = value.as<ir::value::Date>().days + kDaysFromYearOne;
      std::array<std::uint8_t, 4> b{};
      put_le(b, 0, static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(day))), 4);
      return XXH3_64bits(b.data(), b.size());
    }
    case K::DateTimeOffset: {
      const auto& t = value.as<ir::value::DateTimeOffset>();
      std::array<std::uint8_t, 16> b{};
      put_le(b, 0, static_cast<std::uint64_t>(t.utc_secs), 8);
      put_le(b, 8, t.nanos, 4);
      put_le(b, 12, static_cast<std::uint32_t>(t.offset), 4);
      return XXH3_64bits(b.data(), b.size());
    }
    case K::Guid: {
      const auto& g = value.as<ir::value::Guid>();
      return XXH3_64bits(g.bytes.data(), g.bytes.size());
    }
    default: {
      const std::string text = ir::value::to_string(value);
      return XXH3_64bits(text.data(), text.size());
    }
  }
}

std::expected<NodeFingerprint, canon::KeyError> plan_fingerprint(const ir::plan::Plan& plan, ir::id::PlanId root) {
  // The id is checked first, so the walk starts only from a node the plan contains.
  if (!plan.contains(root)) return std::unexpected(canon::KeyError::unknown_plan(root));
  internal::Walk walk(plan);
  return walk.plan_inner(root);
}

std::expected<std::uint64_t, canon::KeyError> shape_id(const ir::plan::Plan& plan, ir::id::PlanId root) {
  const auto f = plan_fingerprint(plan, root);
  if (!f) return std::unexpected(f.error());
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(f->digest >> (8 * i));
  // The fingerprint's word is left out, so literal values do not change the id.
  return XXH3_64bits_withSeed(b.data(), b.size(), 1);
}

}  // namespace velid_webdata_fingerprint::fingerprint
