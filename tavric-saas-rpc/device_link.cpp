/*
 * Forms one canonical byte string from a link's fields, and signs or checks exactly that. sign and
 * verifies_for both go through signed_bytes, so a change to its layout or to kStyle can stop
 * existing signatures from verifying. The JSON text is only a carrier: from_json fills the fields
 * and a check builds the bytes afresh from them, so key order and spacing in the JSON have no
 * effect on the signature. from_json itself applies no limits and checks no signature;
 * verifies_for does that.
 */
#include "tavric-saas-rpc/device_link.h"

#include <sodium.h>

#include <array>
#include <charconv>

#include "platform/crypto/hex.h"
#include "strict-json/de.h"
#include "strict-json/record.h"
#include "strict-json/value.h"
#include "strict-json/write.h"

namespace strict_json::record {

// The order of the tuple is also the order of the values in the positional array, so moving an
// entry changes which value lands in which field.
template <>
struct Record<tavric_saas_rpc::device_link::DeviceLink> {
  using L = tavric_saas_rpc::device_link::DeviceLink;
  static constexpr std::string_view expected = "struct DeviceLink";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field<&L::host_public_key>("host_public_key", Presence::required),
      field<&L::issuer>("issuer", Presence::required), field<&L::subject>("subject", Presence::required),
      field<&L::email>("email", Presence::required), field<&L::linked_at_unix>("linked_at_unix", Presence::required),
      field<&L::signature>("signature", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_saas_rpc::device_link {
namespace {

// The JSON writer's escapes, with DEL kept as itself.
constexpr strict_json::write::StringStyle kStyle{.escape_delete = false,
                                                 .short_escapes = strict_json::write::ShortEscapes::all};

// Counts bytes before escaping, not characters: an "é" in UTF-8 takes 2 of the 512.
bool within(std::string_view field) { return !field.empty() && field.size() <= kMaxFieldBytes; }

// Exactly `N` bytes from 2N hexadecimal digits of either case.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_array(std::string_view text) {
  // Settles the length before decoding: a 32-byte key needs 64 digits, a 64-byte signature 128.
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = platform::crypto::hex_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// sodium_init gives 0 on first success, 1 when already initialised and -1 on failure, hence the
// test for >= 0. The static runs it once, and a failure is remembered too.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> signed_bytes(const DeviceLink& link) {
  if (!within(link.issuer) || !within(link.subject) || !within(link.email)) return std::nullopt;
  std::string text(kDomain);
  // kDomain does not include the NUL, so it is appended here to end the domain text.
  text.push_back('\0');
  text.push_back('[');
  for (const std::string* field : {&link.host_public_key, &link.issuer, &link.subject, &link.email}) {
    strict_json::write::append_string(text, *field, kStyle);
    // Each string gets a comma, the e-mail too, which separates it from the number that follows.
    text.push_back(',');
  }
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room.
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), link.linked_at_unix).ptr;
  text.append(digits.data(), end);
  text.push_back(']');
  // Measured after escaping, so fields within their own limits can still be refused here.
  if (text.size() > kMaxSignedBytes) return std::nullopt;
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<DeviceLink> sign(const platform::crypto::Ed25519PrivateKey& key, std::string_view issuer,
                               std::string_view subject, std::string_view email, std::uint64_t linked_at_unix) {
  // The public key text is taken from the signing key itself, so a link cannot name another key
  // than the one that signs it.
  DeviceLink link{.host_public_key = platform::crypto::hex_encode(key.public_key()),
                  .issuer = std::string(issuer),
                  .subject = std::string(subject),
                  .email = std::string(email),
                  .linked_at_unix = linked_at_unix,
                  .signature = {}};
  // The signature is still empty here, which is harmless because signed_bytes does not read it.
  auto bytes = signed_bytes(link);
  if (!bytes) return std::nullopt;
  auto signature = key.sign(*bytes);
  if (!signature) return std::nullopt;
  link.signature = platform::crypto::hex_encode(*signature);
  return link;
}

bool verifies_for(const DeviceLink& link, std::string_view expected_host_key) {
  // Once this passes, the expected key and the link's key are the same text, so decoding either
  // gives the key to check with.
  if (link.host_public_key != expected_host_key) return false;
  const auto key = hex_array<crypto_sign_PUBLICKEYBYTES>(expected_host_key);
  if (!key) return false;
  const auto signature = hex_array<crypto_sign_BYTES>(link.signature);
  if (!signature) return false;
  if (!sodium_ready()) return false;
  // libsodium's verify refuses a key that is not a canonical point, a key or
  // R of small order and a non-canonical s, and checks without the cofactor.
  const auto bytes = signed_bytes(link);
  if (!bytes) return false;
  return crypto_sign_verify_detached(signature->data(), bytes->data(), bytes->size(), key->data()) == 0;
}

std::string to_json(const DeviceLink& link) {
  strict_json::write::Writer out(kStyle);
  out.begin_object();
  out.key("host_public_key").string(link.host_public_key);
  out.key("issuer").string(link.issuer);
  out.key("subject").string(link.subject);
  out.key("email").string(link.email);
  out.key("linked_at_unix").number(link.linked_at_unix);
  out.key("signature").string(link.signature);
  out.end_object();
  return out.text();
}

std::expected<DeviceLink, std::string> from_json(std::string_view text) {
  strict_json::Document doc(text);
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(root.error().to_string());
  auto link = strict_json::record::read_record<DeviceLink>(*root);
  if (!link) return std::unexpected(reader.fix_position(std::move(link.error())).to_string());
  // Runs after the record is read, so a missing or duplicate field is reported ahead of an error
  // found here.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().to_string());
  return std::move(*link);
}

}  // namespace tavric_saas_rpc::device_link
