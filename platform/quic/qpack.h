// QPACK field sections without a dynamic table: this server announces a
// table capacity of 0, so every section it reads refers only to the static
// table (anything else is a decompression failure), and every section it
// writes is literal. Decoding (Huffman included) goes through nghttp3.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::quic::qpack {

using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

enum class DecodeError {
  malformed,  // not a valid static-only section
  too_large,  // decoded fields exceed the limit
};

// Decodes one complete field section. `max_size` bounds the decoded size
// (name + value + 32 per field, as SETTINGS_MAX_FIELD_SECTION_SIZE counts it).
std::expected<Fields, DecodeError> decode(std::span<const std::uint8_t> section, std::size_t max_size);

// Encodes `fields` as a section of literal field lines.
std::string encode(const Fields& fields);

}  // namespace platform::quic::qpack
