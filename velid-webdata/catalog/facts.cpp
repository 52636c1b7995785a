/*
 * Looks up what a set declares about collations, reads and writes, and produces two derived texts:
 * the message for an oversized file and a hex digest. Declarations are short lists searched in
 * order by exact name, so the first entry for a name wins and an unlisted name gets a neutral
 * answer such as false, null or none. The digest functions stand apart and use no set state.
 */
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

// The list holds the exceptions, so a property is filterable unless named, and an unknown name
// counts as filterable too.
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
  // None means the option is accepted; a value is the refusal to report.
  if (std::find(refused.begin(), refused.end(), option) == refused.end()) return std::nullopt;
  return refusal::refuse_option(set, option);
}

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <typename T>
std::optional<T> lookup(const std::vector<std::pair<std::string, T>>& list, std::string_view name) {
  for (const auto& [n, v] : list) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The search resumes after the inserted text, so a replacement that contains the token is not
// expanded again and the loop ends. The token must not be empty, since an empty one matches at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// A failed digest becomes none. A successful one gives two hex characters per byte, so the 16
// bytes of MD5 become 32 characters.
template <typename Digest>
std::optional<std::string> hex_of(const crypto::Result<Digest>& digest) {
  if (!digest) return std::nullopt;
  return crypto::hex_encode(crypto::ByteView(digest->data(), digest->size()));
}

}  // namespace

bool SetWrites::is_computed(std::string_view p) const { return listed(computed, p); }
bool SetWrites::is_immutable(std::string_view p) const { return listed(immutable, p); }
bool SetWrites::is_non_insertable(std::string_view p) const { return listed(non_insertable, p); }
bool SetWrites::is_empty_as_null(std::string_view p) const { return listed(empty_as_null, p); }
bool SetWrites::is_owned(std::string_view n) const { return listed(owned, n); }
bool SetWrites::cascades(std::string_view n) const { return listed(cascade, n); }

// A property without a default and one whose declared default is null give the same answer.
velid_webdata_ir::value::Value SetWrites::default_of(std::string_view p) const {
  return lookup(defaults, p).value_or(velid_webdata_ir::value::Value::null());
}

std::optional<std::uint32_t> SetWrites::max_length_of(std::string_view p) const { return lookup(max_lengths, p); }
std::optional<std::uint64_t> SetWrites::max_file_size_of(std::string_view p) const { return lookup(max_file_sizes, p); }
std::optional<std::string> SetWrites::hash_of(std::string_view p) const { return lookup(hashes, p); }
std::optional<TemporalFacets> SetWrites::temporal_of(std::string_view p) const { return lookup(temporal, p); }

// With several columns stamped Version, the first in the list is used.
std::optional<std::string> SetWrites::version_column() const {
  for (const auto& [name, stamp] : stamps) {
    if (stamp == Stamp::Version) return name;
  }
  return std::nullopt;
}

std::optional<std::string> SetWrites::error_message_on(std::string_view property,
                                                       std::span<const std::string> rules) const {
  // The caller's rule order decides, not the order of the messages. With rules "a" then "b" and
  // messages declared for "b" then "a", the message for "a" is returned. A message without a rule
  // is the fallback, tried only after every given rule has failed to match.
  for (const std::string& rule : rules) {
    for (const ErrorMessage& m : messages) {
      if (m.property == property && m.rule == rule) return m.message;
    }
  }
  for (const ErrorMessage& m : messages) {
    if (m.property == property && !m.rule) return m.message;
  }
  return std::nullopt;
}

std::string SetWrites::file_too_large_message(std::string_view file, std::uint64_t size, std::uint64_t maximum) const {
  // A declared text may use any of the three placeholders, repeat them or leave them out. With the
  // default, a 12-byte "a.txt" against a limit of 10 reads "Size of 'a.txt' (12) exceeded maximum
  // allowed file size of 10".
  std::string text = file_too_large.value_or(
      "Size of '${uploadedFileName}' (${uploadedFileSize}) exceeded maximum allowed file size of ${maxFileSize}");
  replace_all(text, "${uploadedFileName}", file);
  replace_all(text, "${uploadedFileSize}", std::to_string(size));
  replace_all(text, "${maxFileSize}", std::to_string(maximum));
  return text;
}

// Names match exactly, including case, so "sha-256" gives none. An unknown name and a failed
// digest look the same to the caller.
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
  // Building the span explicitly selects the byte overload, and the text is viewed in place, so it
  // must stay alive during the call.
  return hash_hex(std::span<const std::uint8_t>(view.data(), view.size()), algorithm);
}

}  // namespace velid_webdata_catalog::facts
