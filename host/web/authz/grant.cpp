/*
 * Builds, checks, digests and serialises access grants. GrantRecord::create sets the expiry to the
 * earliest of three limits, and validate repeats the checks that the record alone allows, which
 * matters for grants read from JSON, since reading applies only the field rules. The digest hashes
 * its own byte layout, not the JSON. Field names appear both in grant_to_json and in the Record
 * table, and must agree for a grant to read back.
 */
#include "host/web/authz/grant.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "platform/crypto/hash.h"
#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"
#include "strict-json/write.h"

namespace tavric_host::authz {
namespace {

constexpr std::string_view kGrantIdError = "grant id must be exactly 32 lowercase hex characters";
// Names this digest and its version; used nowhere else.
constexpr std::string_view kDigestLabel = "tavric-grant-digest-v1";
// Pins the label's length, not its spelling; both are hashed, so a change to either alters every
// digest.
static_assert(kDigestLabel.size() == 22);

// Capitals give -1 like other foreign characters, so an id has one accepted spelling.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Big-endian at a fixed width: 258 becomes six zero bytes, then 01 02.
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length in front keeps neighbours apart: "ab" then "c" would otherwise give the same bytes as
// "a" then "bc".
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string_view name_of(AccessMode mode) noexcept { return mode == AccessMode::Control ? "Control" : "View"; }

std::expected<GrantId, std::string> GrantId::from_hex(std::string_view text) {
  // Checked first, because the loop reads two characters per byte without a bounds check of its
  // own.
  if (text.size() != kBytes * 2) return std::unexpected(std::string(kGrantIdError));
  Bytes bytes{};
  for (std::size_t i = 0; i < kBytes; ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(std::string(kGrantIdError));
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return GrantId(bytes);
}

std::expected<GrantRecord, std::string> GrantRecord::create(
    GrantId grant_id, std::string provider, std::string issuer, std::string subject, std::string edge_session_id,
    AccessMode mode_ceiling, bool audio_receive_allowed, bool pop_backed, std::optional<std::string> pop_key_thumbprint,
    std::uint64_t granted_at_unix, std::uint64_t expiry_bound_a, std::uint64_t expiry_bound_b, std::uint64_t version) {
  if (pop_backed != pop_key_thumbprint.has_value()) {
    return std::unexpected(std::string("pop_backed must equal pop_key_thumbprint.is_some()"));
  }
  if (!pop_backed && mode_ceiling == AccessMode::Control) {
    return std::unexpected(std::string("a non-PoP grant is View-only (§5.1)"));
  }
  // Granted at 1000 with bounds 5000 and 4000, the grant ends at 4000, or sooner if its longest
  // lifetime runs out first. That lifetime depends on pop_backed, so the flag is checked above.
  std::uint64_t expiry =
      std::min({expiry_bound_a, expiry_bound_b, saturating_add(granted_at_unix, grant_lifetime_max(pop_backed))});
  // An expiry equal to the grant time is refused too, as it would leave no second in which the
  // grant could be used to mint.
  if (expiry <= granted_at_unix) return std::unexpected(std::string("grant expiry must be in the future"));
  GrantRecord grant;
  grant.grant_id = grant_id;
  grant.provider = std::move(provider);
  grant.issuer = std::move(issuer);
  grant.subject = std::move(subject);
  grant.edge_session_id = std::move(edge_session_id);
  grant.mode_ceiling = mode_ceiling;
  grant.audio_receive_allowed = audio_receive_allowed;
  grant.pop_backed = pop_backed;
  grant.pop_key_thumbprint = std::move(pop_key_thumbprint);
  grant.granted_at_unix = granted_at_unix;
  grant.absolute_expiry_unix = expiry;
  grant.version = version;
  return grant;
}

// Compares the record with itself, not with the clock: a grant past its expiry still passes, and
// CapabilityTable::mint tests that separately. The two bounds given to create are not stored, so
// only the longest lifetime can be checked again.
std::expected<void, std::string> GrantRecord::validate() const {
  auto fail = [&](std::string_view what) {
    return std::unexpected("grant " + grant_id.to_hex() + ": " + std::string(what));
  };
  if (pop_backed != pop_key_thumbprint.has_value()) return fail("pop_backed/thumbprint mismatch");
  if (!pop_backed && mode_ceiling == AccessMode::Control) return fail("non-PoP grant is not View-only");
  if (absolute_expiry_unix > saturating_add(granted_at_unix, grant_lifetime_max(pop_backed))) {
    return fail("expiry exceeds policy max");
  }
  if (absolute_expiry_unix <= granted_at_unix) return fail("non-positive lifetime");
  return {};
}

GrantDigest GrantRecord::security_digest() const {
  std::string bytes;
  bytes.reserve(256);
  put_text(bytes, kDigestLabel);
  put_text(bytes, grant_id.to_hex());
  put_text(bytes, provider);
  put_text(bytes, issuer);
  put_text(bytes, subject);
  put_text(bytes, edge_session_id);
  // Goes in as the enum's number, so renumbering AccessMode would change digests even though the
  // JSON names stay the same.
  bytes.push_back(static_cast<char>(mode_ceiling));
  bytes.push_back(static_cast<char>(audio_receive_allowed ? 1 : 0));
  bytes.push_back(static_cast<char>(pop_backed ? 1 : 0));
  // Tells an absent thumbprint from an empty one; both add a zero length next.
  bytes.push_back(static_cast<char>(pop_key_thumbprint ? 1 : 0));
  put_text(bytes, pop_key_thumbprint ? std::string_view(*pop_key_thumbprint) : std::string_view());
  put_u64(bytes, granted_at_unix);
  put_u64(bytes, absolute_expiry_unix);
  put_u64(bytes, version);
  // Added last and without a flag: the parts before it mark their own ends, so eight extra bytes
  // can only mean that the time is set. A grant without it hashes as if the field did not exist.
  if (passkey_verified_at_unix) put_u64(bytes, *passkey_verified_at_unix);
  auto digest =
      platform::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));  // NOLINT
  // SHA-256 of bytes in memory cannot fail short of a broken OpenSSL.
  if (!digest) std::abort();
  return *digest;
}

std::string grant_to_json(const GrantRecord& grant) {
  strict_json::write::Writer out;
  out.begin_object()
      .key("grant_id")
      .string(grant.grant_id.to_hex())
      .key("provider")
      .string(grant.provider)
      .key("issuer")
      .string(grant.issuer)
      .key("subject")
      .string(grant.subject)
      .key("edge_session_id")
      .string(grant.edge_session_id)
      .key("mode_ceiling")
      .string(name_of(grant.mode_ceiling))
      .key("audio_receive_allowed")
      .boolean(grant.audio_receive_allowed)
      .key("pop_backed")
      .boolean(grant.pop_backed)
      .key("pop_key_thumbprint");
  // An absent thumbprint is written as null, while an absent passkey time leaves its key out
  // altogether.
  if (grant.pop_key_thumbprint) {
    out.string(*grant.pop_key_thumbprint);
  } else {
    out.null();
  }
  out.key("granted_at_unix").number(grant.granted_at_unix);
  if (grant.passkey_verified_at_unix) out.key("passkey_verified_at_unix").number(*grant.passkey_verified_at_unix);
  out.key("absolute_expiry_unix").number(grant.absolute_expiry_unix).key("version").number(grant.version);
  out.end_object();
  return std::move(out).take();
}

}  // namespace tavric_host::authz

namespace strict_json::record {

// These specialisations must come before grant_from_json, whose call to read_record needs them
// declared first. Here out changes only once the id has parsed.
template <>
struct Read<tavric_host::authz::GrantId> {
  static Status read(BufferedValue v, tavric_host::authz::GrantId& out) {
    std::string text;
    if (auto st = read_string(v, text); !st) return st;
    auto id = tavric_host::authz::GrantId::from_hex(text);
    if (!id) return std::unexpected(Error::custom(id.error()));
    out = *id;
    return {};
  }
};

template <>
struct Read<tavric_host::authz::AccessMode> {
  static Status read(BufferedValue v, tavric_host::authz::AccessMode& out) {
    std::string text;
    if (auto st = read_string(v, text); !st) return st;
    // Exact match on the spellings that name_of writes; "view" is an error, not a fallback to
    // View.
    if (text == "View") {
      out = tavric_host::authz::AccessMode::View;
    } else if (text == "Control") {
      out = tavric_host::authz::AccessMode::Control;
    } else {
      return std::unexpected(Error::unknown_variant(text, {"View", "Control"}));
    }
    return {};
  }
};

template <>
struct Record<tavric_host::authz::GrantRecord> {
  using G = tavric_host::authz::GrantRecord;
  static constexpr std::string_view expected = "struct GrantRecord";
  static constexpr bool array_form = false;
  // A new grant field needs an entry here, a line in grant_to_json and, if it bears on access, a
  // place in security_digest.
  static constexpr auto fields = std::make_tuple(
      field<&G::grant_id>("grant_id", Presence::required), field<&G::provider>("provider", Presence::required),
      field<&G::issuer>("issuer", Presence::required), field<&G::subject>("subject", Presence::required),
      field<&G::edge_session_id>("edge_session_id", Presence::required),
      field<&G::mode_ceiling>("mode_ceiling", Presence::required),
      field<&G::audio_receive_allowed>("audio_receive_allowed", Presence::required),
      field<&G::pop_backed>("pop_backed", Presence::required),
      field<&G::pop_key_thumbprint>("pop_key_thumbprint", Presence::optional),
      field<&G::granted_at_unix>("granted_at_unix", Presence::required),
      field<&G::passkey_verified_at_unix>("passkey_verified_at_unix", Presence::optional),
      field<&G::absolute_expiry_unix>("absolute_expiry_unix", Presence::required),
      field<&G::version>("version", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_host::authz {

std::expected<GrantRecord, std::string> grant_from_json(std::string_view text) {
  strict_json::Document doc(text);
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  // Applies the field table alone. A caller that relies on the grant's own rules, such as the
  // lifetime limit, calls validate on the result, as mint does.
  auto grant = strict_json::record::read_record<GrantRecord>(*root);
  if (!grant) return std::unexpected(reader.fix_position(std::move(grant.error())).to_string());
  // Runs after the record is read, so an error in a field is reported ahead of one found here.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return std::move(*grant);
}

}  // namespace tavric_host::authz
