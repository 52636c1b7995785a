/*
 * Splits a sign-in token into decoded parts, then turns those parts into claims or into the first
 * error met. parse_token works on the text alone, while check picks a key, proves the signature
 * and reads the payload as JSON after that. The helpers report a missing or mistyped member as an
 * empty result, and check gives that result its error kind. The kind matters to the caller: the
 * verifier downloads keys again on NoMatchingKey and on no other kind. Nothing is kept between
 * calls.
 */
#include "host/web/authz_oidc/id_token.h"

#include <algorithm>
#include <limits>
#include <span>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "platform/crypto/base64.h"
#include "platform/crypto/bytes.h"

namespace tavric_host::authz_oidc {
namespace {

using Kind = OidcErrorKind;
using nlohmann::json;

std::unexpected<OidcError> fail(Kind kind, std::string text = {}) {
  return std::unexpected(OidcError{kind, std::move(text)});
}

// Views into the token text given to split, so they are valid no longer than that text.
// parse_token copies what it keeps.
struct Parts {
  std::string_view header, payload, signature, signing_input;
};

// Accepts exactly two dots. "a.b.c" finds them at 1 and 3 and gives "a", "b", "c" with signing
// input "a.b"; "a.b" and "a.b.c.d" give nothing. Empty parts pass here and are left to the
// decoding.
std::optional<Parts> split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
               token.substr(0, second)};
}

// The last argument turns exceptions off, so bad JSON comes back as a discarded value instead of a
// throw. Arrays and bare values are refused too, because the other helpers look members up by
// name.
std::optional<json> decode_object(std::span<const std::uint8_t> bytes) {
  auto doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

// The pointer leads into `object` and lives as long as it does. A member whose value is JSON null
// still counts as present.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& object, const char* name) {
  const json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A time claim in whole seconds; values beyond the 64-bit range saturate.
std::optional<std::int64_t> seconds_of(const json& object, const char* name) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const json* v = member(object, name);
  if (v == nullptr) return std::nullopt;
  // The library stores non-negative integers as unsigned and also reports them as integers, so
  // this test must come first. 18446744073709551615 becomes the 64-bit signed maximum here instead
  // of wrapping to -1.
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), kMax));
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Casting a double outside the target range is undefined, so the limits are cut slightly
    // inside 2^63, about 9.223e18. Between them the fraction is dropped: 1700000000.9 gives
    // 1700000000.
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The key the token names, or why there is none to use.
std::expected<const platform::crypto::RsaPublicKey*, OidcError> select_key(const std::optional<std::string>& kid,
                                                                           const KeySet& keys) {
  const Jwk* found = nullptr;
  for (const Jwk& key : keys) {
    // With a key id, the id alone decides; without one, every RSA key is a candidate. A token
    // without an id therefore works with a set holding one RSA key, but two make it ambiguous.
    if (kid ? key.kid != *kid : key.kty != "RSA") continue;
    if (found != nullptr) return fail(Kind::SignatureInvalid);  // ambiguous
    found = &key;
  }
  // This kind makes OidcVerifier::verify fetch the set again, since the issuer may have added a
  // key. The ambiguous and unusable cases use another kind and cause no download.
  if (found == nullptr) return fail(Kind::NoMatchingKey);
  if (!found->rsa) return fail(Kind::SignatureInvalid);  // not a usable RS256 key
  return &*found->rsa;
}

// Takes a string or a non-empty array in which every entry equals the client id. ["app","app"]
// passes for "app"; ["app","other"] fails.
bool audience_is_only(const json& claims, const std::string& client_id) {
  const json* aud = member(claims, "aud");
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->get<std::string>() == client_id;
  if (!aud->is_array() || aud->empty()) return false;
  for (const auto& one : *aud) {
    if (!one.is_string() || one.get<std::string>() != client_id) return false;
  }
  return true;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string OidcError::debug() const {
  // Indexed by the enum's numeric value, so the order must match OidcErrorKind. A new kind needs
  // its name at the same position.
  static constexpr std::string_view kNames[] = {
      "UnknownProvider", "PolicyUnavailable", "MalformedToken",   "UnsupportedAlg", "SignatureInvalid",
      "NoMatchingKey",   "IssuerMismatch",    "AudienceMismatch", "Expired",        "StaleOrFutureIssuedAt",
      "NonceMissing",    "EmailUnverified",   "AzpUntrusted",     "JwksFetch",      "Other"};
  std::string out(kNames[static_cast<std::size_t>(kind)]);
  if (kind == Kind::JwksFetch || kind == Kind::Other) out += "(\"" + text + "\")";
  return out;
}

std::expected<IdToken, OidcError> parse_token(std::string_view token) {
  auto parts = split(token);
  if (!parts) return fail(Kind::MalformedToken);
  auto header_bytes = platform::crypto::base64url_decode(parts->header);
  auto header = header_bytes ? decode_object(*header_bytes) : std::nullopt;
  auto payload = platform::crypto::base64url_decode(parts->payload);
  auto signature = platform::crypto::base64url_decode(parts->signature);
  if (!header || !payload || !signature) return fail(Kind::MalformedToken);
  // The mere presence of "enc" is enough to refuse the token, whatever its value and even when
  // "alg" is RS256.
  if (member(*header, "enc") != nullptr) return fail(Kind::UnsupportedAlg);
  auto alg = text_of(*header, "alg");
  if (!alg || *alg != "RS256") return fail(Kind::UnsupportedAlg);
  return IdToken{std::string(parts->signing_input), text_of(*header, "kid"), std::move(*payload),
                 std::move(*signature)};
}

std::expected<VerifiedClaims, OidcError> check(Provider provider, const std::string& issuer,
                                               const ProviderPolicy& policy, const IdToken& token, const KeySet& keys,
                                               std::uint64_t now_unix) {
  // A bad issuer setting is reported as a fault of the configuration before the token is judged,
  // not as an issuer mismatch.
  if (auto parsed = boost::urls::parse_absolute_uri(issuer); !parsed) {
    return fail(Kind::Other, "bad configured issuer: " + parsed.error().message());
  }
  auto key = select_key(token.kid, keys);
  if (!key) return std::unexpected(key.error());
  if (!(*key)->verify_rs256(platform::crypto::as_bytes(token.signing_input), token.signature)) {
    return fail(Kind::SignatureInvalid);
  }
  // The payload was base64-decoded in parse_token but is parsed as JSON only now, after the
  // signature held.
  auto claims_doc = decode_object(token.payload);
  if (!claims_doc) return fail(Kind::MalformedToken);
  const json& claims = *claims_doc;

  // An absent or non-text "iss" is an empty optional, which differs from any string, so it fails
  // as a mismatch too.
  if (text_of(claims, "iss") != issuer) return fail(Kind::IssuerMismatch);
  if (!audience_is_only(claims, policy.client_id)) return fail(Kind::AudienceMismatch);
  auto exp = seconds_of(claims, "exp");
  if (!exp) return fail(Kind::Other, "the ID token has no expiry");
  // Clamped so that a clock value above the signed range does not turn negative. With the clamped
  // maximum no expiry can be later, so the token counts as expired.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_unix, INT64_MAX));
  if (*exp <= now) return fail(Kind::Expired);
  auto iat = seconds_of(claims, "iat");
  if (!iat) return fail(Kind::Other, "the ID token has no issue time");
  // `now` is never negative, so only the upper bound can pass the range.
  const std::int64_t latest = now > INT64_MAX - kIatFutureSecs ? INT64_MAX : now + kIatFutureSecs;
  // Both ends are included: with now at 1000, issue times from 400 to 1120 pass, while 399 and
  // 1121 fail.
  if (*iat > latest || *iat < now - kIatPastSecs) return fail(Kind::StaleOrFutureIssuedAt);
  auto subject = text_of(claims, "sub");
  if (!subject) return fail(Kind::Other, "the ID token has no subject");
  const std::optional<std::string> nonce = text_of(claims, "nonce");  // recorded, never compared here

  if (auto azp = text_of(claims, "azp")) {
    if (*azp != policy.client_id && std::ranges::find(policy.trusted_azp, *azp) == policy.trusted_azp.end()) {
      return fail(Kind::AzpUntrusted);
    }
  }
  const json* verified = member(claims, "email_verified");
  auto email = text_of(claims, "email");
  // Requires the JSON boolean true; the string "true" fails. A missing or blank address gives the
  // same error.
  if (verified == nullptr || !verified->is_boolean() || !verified->get<bool>() || !email || blank(*email)) {
    return fail(Kind::EmailUnverified);
  }
  if (!nonce) return fail(Kind::NonceMissing);
  if (*exp < 0) return fail(Kind::Expired);

  // Missing passkey evidence is no error: the field stays empty, and passkey_requirement_met later
  // treats an empty time as not met. All the conditions must hold together, and a negative
  // auth_time is dropped because the later check works with unsigned seconds.
  std::optional<std::int64_t> passkey_at;
  if (provider == Provider::Velid && text_of(claims, "acr") == "phr") {
    const json* velid_auth = member(claims, "velid_auth");
    const json* uv = velid_auth != nullptr && velid_auth->is_object() ? member(*velid_auth, "uv") : nullptr;
    auto auth_time = seconds_of(claims, "auth_time");
    if (uv != nullptr && uv->is_boolean() && uv->get<bool>() && auth_time && *auth_time >= 0) passkey_at = *auth_time;
  }
  return VerifiedClaims{passkey_at, std::string(name_of(provider)), issuer, *subject, *nonce, *email, *exp};
}

}  // namespace tavric_host::authz_oidc
