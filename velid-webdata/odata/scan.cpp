/*
 * Walks the text once, tracking parenthesis depth and an in-string flag, to find top-level
 * characters; split cuts at the positions that top_level returns. The pieces are views into the
 * caller's text, which must outlive them.
 */
#include "velid-webdata/odata/scan.h"

namespace velid_webdata_odata::scan {

namespace {

bool is_escaped_quote(std::string_view text, std::size_t i) {
  // The length test comes before the look ahead, so a text ending in `%2` is not read past its
  // end.
  return text[i] == '%' && i + 2 < text.size() && text[i + 1] == '2' && text[i + 2] == '7';
}

}  // namespace

std::expected<std::vector<std::size_t>, Unbalanced> top_level(std::string_view text, char ch, bool first_only,
                                                              Mode mode) {
  std::vector<std::size_t> found;
  std::size_t depth = 0;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool quotes_count = mode == Mode::Default || depth > 0;
    if (quotes_count && (c == '\'' || is_escaped_quote(text, i))) {
      // Toggling also handles a doubled quote: in `'it''s,x'` the string closes and reopens at
      // once, so the comma stays inside.
      quoted = !quoted;
      i += c == '\'' ? 1 : 3;
      continue;
    }
    if (!quoted) {
      // Matching before the depth changes lets `(` itself be searched for.
      if (depth == 0 && c == ch) {
        found.push_back(i);
        // Returning here leaves the rest of the text unchecked for balance.
        if (first_only) return found;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) return std::unexpected(Unbalanced{});
        --depth;
      }
    }
    ++i;
  }
  if (depth != 0 || quoted) return std::unexpected(Unbalanced{});
  return found;
}

std::expected<std::vector<std::string_view>, Unbalanced> split(std::string_view text, char sep, Mode mode) {
  auto at = top_level(text, sep, false, mode);
  if (!at) return std::unexpected(at.error());
  std::vector<std::string_view> pieces;
  pieces.reserve(at->size() + 1);
  std::size_t start = 0;
  for (const std::size_t p : *at) {
    pieces.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace velid_webdata_odata::scan
