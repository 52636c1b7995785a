#include "velid-webdata/catalog/facts.h"

#include <algorithm>

#include "platform/crypto/bytes.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"

namespace velid_webdata_catalog::facts {

namespace crypto = platform::crypto;

const CatalogCollation* SetCollations::of(std::string_view property) const {
  for (const auto& [p, c] : entries) {
    if (p == property) return &c;
  }
  return nullptr;
}

bool SetReads::is_filterable(std::string_view property) const {
  return std::find(not_filterable.begin(), not_filterable.end(), property) == not_filterable.end();
}

Joiners SetReads::joiners_of(std::string_view path) const {
  for (const auto& [p, j] : joiners) {
    if (p == path) return j;
  }
  return {};
}

std::optional<refusal::Option> SetReads::check(std::string_view set, QueryOption option) const {
  if (std::find(refused.begin(), refused.end(), option) == refused.end()) return std::nullopt;
  return refusal::refuse_option(set, option);
}

namespace {

template <typename Digest>
std::optional<std::string> hex_of(const crypto::Result<Digest>& digest) {
  if (!digest) return std::nullopt;
  return crypto::hex_encode(crypto::ByteView(digest->data(), digest->size()));
}

}  // namespace

std::optional<std::string> hash_hex(std::span<const std::uint8_t> bytes, std::string_view algorithm) {
  const crypto::ByteView data(bytes.data(), bytes.size());
  if (algorithm == "MD5") return hex_of(crypto::md5(data));
  if (algorithm == "SHA" || algorithm == "SHA1" || algorithm == "SHA-1") return hex_of(crypto::sha1(data));
  if (algorithm == "SHA-256") return hex_of(crypto::sha256(data));
  if (algorithm == "SHA-512") return hex_of(crypto::sha512(data));
  return std::nullopt;
}

std::optional<std::string> hash_hex(std::string_view bytes, std::string_view algorithm) {
  const auto view = crypto::as_bytes(bytes);
  return hash_hex(std::span<const std::uint8_t>(view.data(), view.size()), algorithm);
}

}  // namespace velid_webdata_catalog::facts
