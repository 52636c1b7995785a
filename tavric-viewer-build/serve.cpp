/*
 * Builds quoted entity tags and matches them against an If-None-Match value. etag_of hashes the
 * content itself, while asset_etag wraps a hash the caller already has. none_match_hits compares
 * whole items, quotes included, so it must be given a tag in the form these two return.
 */
#include "tavric-viewer-build/serve.h"

#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/runtime/panic.h"

namespace tavric_viewer_build::serve {

std::string etag_of(std::string_view content, std::string_view suffix) {
  auto d = platform::crypto::sha256(platform::crypto::as_bytes(content));
  platform::runtime::assert_that(d.has_value(), "SHA-256 failed");
  // Eight digest bytes give 16 hex digits; the suffix sits inside the closing quote.
  return "\"" + platform::crypto::hex_encode(platform::crypto::ByteView(d->data(), 8)) + std::string(suffix) + "\"";
}

std::string asset_etag(std::string_view identity_hash, bool compressed) {
  return "\"" + std::string(identity_hash) + (compressed ? "-br" : "") + "\"";
}

bool none_match_hits(std::optional<std::string_view> if_none_match, std::string_view etag) {
  if (!if_none_match) return false;
  std::string_view rest = *if_none_match;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // The match is byte for byte, so an item with a W/ prefix misses.
    if (item == etag || item == "*") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace tavric_viewer_build::serve
