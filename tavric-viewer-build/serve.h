// Entity tags of the viewer pages and hashed assets, and If-None-Match.
//
//   std::string tag = serve::etag_of(page, "-br");          // "\"0123456789abcdef-br\""
//   if (serve::none_match_hits(req.header("if-none-match"), tag)) { res.set_status(304); }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavric_viewer_build::serve {

// A quote, the first 8 bytes of SHA-256(content) in lowercase hex, the suffix, a quote.
std::string etag_of(std::string_view content, std::string_view suffix);
// A quote, the identity hash, "-br" when compressed, a quote.
std::string asset_etag(std::string_view identity_hash, bool compressed);
// Whether a comma-separated If-None-Match value lists `etag` exactly or "*".
bool none_match_hits(std::optional<std::string_view> if_none_match, std::string_view etag);

}  // namespace tavric_viewer_build::serve
