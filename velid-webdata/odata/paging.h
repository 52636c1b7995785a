// Skip tokens: the next-link state of a paged read, bound to the request that
// produced it. A token is unpadded base64url of an ASCII text whose first
// field names its form: "1.skip.top.hash" (offset), "2.position.top.hash"
// (keyset) or "3.top.hash." then "length:text" per cursor value. A top of "-"
// means the client set none; the hash is FNV-1a 64 of the request key, the
// path and the request's query parts other than $skip, $top and $skiptoken.
//
//   const std::string key = paging::request_key("/Items/", {"$filter=A", "$top=25"});  // "Items?$filter=A"
//   const std::string token = paging::encode({15, 10}, key);
//   auto resumed = paging::decode_resume(token, key);   // Offset{skip 10, top 15}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::paging {

using velid_webdata_ir::value::Value;

// The rows the client still wants (none: no $top) and the rows already skipped.
struct TopSkip {
  std::optional<std::uint64_t> top;
  std::uint64_t skip = 0;
};

struct Offset {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> top;
};
struct Cursor {
  std::optional<std::uint64_t> top;
  std::vector<Value> values;
};
using Resume = std::variant<Offset, Cursor>;

struct Keyset {
  std::int64_t position = 0;
  std::optional<std::uint64_t> top;
};

// True for a query part that only pages: its name, percent-decoded (as
// written when it does not decode), ASCII lower-cased and without one
// leading "$", is "skiptoken", "skip" or "top".
bool pages(std::string_view part);
// The path with "/" trimmed from both ends, "?", then the non-paging parts joined by "&".
std::string request_key(std::string_view path, std::span<const std::string> parts);
// FNV-1a 64 of the bytes as 16 lower-case hexadecimal digits.
std::string hash_hex(std::string_view bytes);

std::string base64url_encode(std::string_view bytes);
// Strict: only A-Z a-z 0-9 - _, no padding, no white space; a final group of one character is invalid.
std::optional<std::string> base64url_decode(std::string_view text);

std::string encode(TopSkip state, std::string_view request_key);
std::string encode_keyset(std::int64_t position, std::optional<std::uint64_t> top, std::string_view request_key);
// The cursor token of the values after which the next page starts; none when
// a value has no canonical text.
std::optional<std::string> encode_cursor(std::optional<std::uint64_t> top, std::span<const Value> values,
                                         std::string_view request_key);
std::optional<Keyset> decode_keyset(std::string_view token, std::string_view request_key);
// An offset or cursor token of this request, or 400 "$skiptoken is not valid for this request".
std::expected<Resume, error::ODataError> decode_resume(std::string_view token, std::string_view request_key);

// The refusal of any token that is not one of this request's.
error::ODataError invalid_token();

// The next link of one page: a finished link (offset paging), or a plan that
// takes the cursor values of the page's last row, a cursor token of those
// values or, for a keyset-paged set, a keyset token of its one Int64 column.
struct NextPage {
  std::optional<std::string> finished;
  std::optional<std::uint64_t> top;  // the rows the client still wants after this page
  std::vector<std::size_t> columns;  // the cursor columns' positions in a row
  bool keyset = false;
  std::string request_key;
  std::string prefix;  // the page link with an empty token

  // The link, or an internal error when the last row's cursor is missing or unfit.
  std::expected<std::string, error::ODataError> link(const std::optional<std::vector<Value>>& last) const;
  // The cursor values of a row; none when a position lies outside it.
  static std::optional<std::vector<Value>> cursor_of(std::span<const Value> row, std::span<const std::size_t> columns);
};

}  // namespace velid_webdata_odata::paging
