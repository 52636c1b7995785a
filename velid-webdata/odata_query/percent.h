// Percent-decoding of one option text before it is scanned, keeping where each
// decoded byte came from, so every position the parser reports can count the
// bytes the client actually sent.
//
//   auto src = percent::Source::decode("Name eq %27a%27");
//   // src->text == "Name eq 'a'", src->received(8) == 8, src->received(9) == 11
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/odata_query/parse_error.h"

namespace velid_webdata_odata_query::percent {

struct Source {
  std::string text;  // decoded, valid UTF-8
  // One entry per decoded byte: the received offset of that byte, or of the
  // `%` of the triple that produced it; then one entry holding the received
  // length, so the end of the decoded text maps to the end of the received one.
  std::vector<std::uint32_t> map;

  // Received offset of a decoded offset; offsets past the end map to the end.
  std::uint64_t received(std::uint64_t decoded) const;

  // `+` stays `+`. Refusals are `Encoding` errors spanned in received bytes:
  // a text of 4 GiB or more, a `%` not followed by two hex digits, and decoded
  // bytes that are not UTF-8.
  static std::expected<Source, ParseError> decode(std::string_view received);
};

}  // namespace velid_webdata_odata_query::percent
