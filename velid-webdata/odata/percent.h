// Percent-decoding and -encoding of request text, and the `+` of form-encoded
// query strings read as a space.
//
//   percent::decode("O%27Neil")  // "O'Neil"
//   percent::encode("a b")       // "a%20b"
//   plus_as_space("a+eq+1")      // "a%20eq%201"
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velid_webdata_odata::percent {

struct Malformed {
  friend bool operator==(Malformed, Malformed) = default;
};

// Every `%` needs two hex digits (either case); `+` stays; the result must be
// UTF-8.
std::expected<std::string, Malformed> decode(std::string_view text);

// Unreserved bytes (letters, digits, - . _ ~) as they are, all else as %XX.
std::string encode(std::string_view bytes);

}  // namespace velid_webdata_odata::percent

namespace velid_webdata_odata {

// Every `+` as "%20"; the text unchanged (and not copied) when it has none.
// `storage` holds the replaced text when one was needed.
std::string_view plus_as_space(std::string_view text, std::string& storage);

}  // namespace velid_webdata_odata
