// The canonical encoding: one byte form per value, so a value's bytes can be
// hashed and compared. Varints are unsigned LEB128; a string is the varint
// (UTF-8 length × 4 + 2) then its bytes; a byte field the varint length then
// the bytes; a list of strings its count, the element header 0x0C, then each
// string (an empty list is 00 0C).
//
//   std::vector<std::uint8_t> out;
//   canonical::write_string(out, "velid.lease.Grantor");
//   std::size_t pos = 0;
//   auto text = canonical::read_string(out, pos);      // advances pos
//
// The readers report "canonical: ..." texts; the strict minimal-form checks
// belong to the envelope decoder that calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velid_transport_core::canonical {

using Input = std::span<const std::uint8_t>;
template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::uint8_t kListElementHeader = 0x0C;

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
void write_signed(std::vector<std::uint8_t>& out, std::int64_t value);
void write_string(std::vector<std::uint8_t>& out, std::string_view text);
void write_bytes_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void write_string_list(std::vector<std::uint8_t>& out, const std::vector<std::string>& items);

std::uint64_t zigzag(std::int64_t v);
std::int64_t unzigzag(std::uint64_t v);

Result<std::uint64_t> read_varint(Input in, std::size_t& pos);
Result<std::string> read_string(Input in, std::size_t& pos);
// The element count; also consumes and checks the 0x0C element header.
Result<std::uint64_t> read_list_header(Input in, std::size_t& pos);

}  // namespace velid_transport_core::canonical
