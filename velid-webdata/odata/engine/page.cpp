// Server-driven paging in the engine: a $skiptoken restored into the query,
// and the next link of a page.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/paging.h"
#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata::engine {

using error::ODataError;

namespace {

// Slashes at both ends go, so that page_link can put exactly one between the root and the path:
// "/Orders/" becomes "Orders".
std::string_view link_path(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "lt" when the $orderby text's last word is "desc" in any case, else "gt".
std::string_view keyset_comparison(const std::optional<std::string>& orderby) {
  if (!orderby) return "gt";
  // Text that does not decode is read as it stands. "Name%20desc" shows its last word only once
  // the %20 is a blank.
  const std::string text = percent::decode(*orderby).value_or(*orderby);
  std::string_view t = text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  const std::size_t blank = t.find_last_of(" \t");
  std::string word(blank == std::string_view::npos ? t : t.substr(blank + 1));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "desc" ? "lt" : "gt";
}

}  // namespace

std::expected<void, ODataError> Engine::resume_page(std::string_view path,
                                                    const velid_webdata_catalog::entity_set::EntitySet& set,
                                                    query::ParsedQuery& parsed) const {
  query::Query& q = parsed.query;
  // The token leaves the query whatever follows, so later steps see the paging it stands for and
  // not the token.
  std::optional<std::string> token = std::exchange(q.skiptoken, std::nullopt);
  if (!token) return {};
  // This must come before the token is applied: q.skip and q.top are overwritten below, and the
  // caller's own values would be lost without a word.
  if (q.skip || q.top) {
    return std::unexpected(
        ODataError::invalid_query("$skiptoken must not be combined with $skip or $top").with_target("$skiptoken"));
  }
  // next_link and next_page derive their key from path and parts with the same function; the token
  // is decoded against it.
  const std::string key = paging::request_key(path, parsed.items);
  if (const auto& keyset = set.reads.keyset) {
    const auto text = paging::base64url_decode(*token);
    if (!text || !text->starts_with("2.")) {
      return std::unexpected(ODataError::invalid_query("this set requires a keyset $skiptoken"));
    }
    auto at = paging::decode_keyset(*token, key);
    if (!at) return std::unexpected(paging::invalid_token());
    std::string clause = *keyset + " " + std::string(keyset_comparison(q.orderby)) + " " + std::to_string(at->position);
    // With keyset Id and position 40, "A eq 1 or B eq 2" becomes "(A eq 1 or B eq 2) and Id gt
    // 40". Without the brackets the `and` would bind to the second half alone.
    q.filter = q.filter ? "(" + *q.filter + ") and " + clause : std::move(clause);
    // The clause already leaves out the rows up to the position, so none remain to be skipped.
    q.skip = 0;
    q.top = at->top;
    return {};
  }
  auto resumed = paging::decode_resume(*token, key);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  if (auto* cursor = std::get_if<paging::Cursor>(&*resumed)) {
    q.resume = std::move(cursor->values);
    q.top = cursor->top;
  } else {
    const auto& offset = std::get<paging::Offset>(*resumed);
    q.skip = offset.skip;
    q.top = offset.top;
  }
  return {};
}

std::string Engine::page_link(std::string_view path, std::span<const std::string> parts, std::string_view token) const {
  std::string out = config_.root + "/" + std::string(link_path(path)) + "?";
  for (const std::string& part : parts) {
    // An old paging part would sit beside the new token, and resume_page refuses a token next to
    // $skip or $top.
    if (paging::pages(part)) continue;
    out += part;
    out += '&';
  }
  out += "$skiptoken=";
  out += token;
  return out;
}

std::string Engine::next_link(std::string_view path, std::span<const std::string> parts, paging::TopSkip state) const {
  return page_link(path, parts, paging::encode(state, paging::request_key(path, parts)));
}

paging::NextPage Engine::next_page(std::string_view path, std::span<const std::string> parts,
                                   const lower::Collection& page, std::uint64_t rows,
                                   std::optional<std::size_t> keyset_column) const {
  paging::NextPage next;
  // A $top of 25 after 10 rows leaves 15. The min stops the unsigned subtraction from wrapping
  // when rows exceed what was asked.
  if (page.top) next.top = *page.top - std::min(*page.top, rows);
  if (!page.cursor_columns && !keyset_column) {
    next.finished = next_link(path, parts, {next.top, page.skip + rows});
    return next;
  }
  // A keyset column takes precedence over the page's own cursor columns.
  if (keyset_column) {
    next.columns = {*keyset_column};
    next.keyset = true;
  } else {
    next.columns = *page.cursor_columns;
  }
  next.request_key = paging::request_key(path, parts);
  // An empty token leaves the link ending in "$skiptoken=", ready for the token to be appended.
  next.prefix = page_link(path, parts, "");
  return next;
}

}  // namespace velid_webdata_odata::engine
