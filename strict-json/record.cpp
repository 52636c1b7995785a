/*
 * Checks the kind and range of a buffered value for the scalar record members and builds the error
 * texts for values that do not fit. Each reader either stores the value and returns an empty
 * Status, or returns an error and leaves out untouched. A wrong kind goes through type_error,
 * which quotes the offending value. The length errors here serve the positional form of a record.
 */
#include "strict-json/record.h"

namespace strict_json::record {

Error type_error(BufferedValue v, std::string_view expected) {
  return Error::invalid_type(unexpected::describe(v), expected);
}

Status read_bool(BufferedValue v, bool& out) {
  if (v.kind() != ValueKind::Bool) return std::unexpected(type_error(v, "a boolean"));
  out = v.as_bool();
  return {};
}

// An integer outside the range is an invalid value, any other kind an invalid type. The inline
// reader in the header takes the fitting case itself, so its calls here end in an error.
Status read_unsigned(BufferedValue v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  switch (v.kind()) {
    case ValueKind::Unsigned:
      if (v.as_unsigned() > max) {
        return std::unexpected(Error::invalid_value(unexpected::unsigned_integer(v.as_unsigned()), expected));
      }
      out = v.as_unsigned();
      return {};
    case ValueKind::Signed:  // always negative
      return std::unexpected(Error::invalid_value(unexpected::signed_integer(v.as_signed()), expected));
    default: return std::unexpected(type_error(v, expected));
  }
}

Status read_i16(BufferedValue v, std::int16_t& out) {
  constexpr std::string_view expected = "i16";
  switch (v.kind()) {
    case ValueKind::Unsigned:
      if (v.as_unsigned() > 32767) {
        return std::unexpected(Error::invalid_value(unexpected::unsigned_integer(v.as_unsigned()), expected));
      }
      out = static_cast<std::int16_t>(v.as_unsigned());
      return {};
    // Negative integers only, so the lower bound is enough: 32768 arrives as Unsigned and fails
    // above, -32769 fails here.
    case ValueKind::Signed:
      if (v.as_signed() < -32768) {
        return std::unexpected(Error::invalid_value(unexpected::signed_integer(v.as_signed()), expected));
      }
      out = static_cast<std::int16_t>(v.as_signed());
      return {};
    default: return std::unexpected(type_error(v, expected));
  }
}

Status read_f64(BufferedValue v, double& out) {
  switch (v.kind()) {
    case ValueKind::Float: out = v.as_float(); return {};
    case ValueKind::Unsigned: out = static_cast<double>(v.as_unsigned()); return {};
    case ValueKind::Signed: out = static_cast<double>(v.as_signed()); return {};
    default: return std::unexpected(type_error(v, "f64"));
  }
}

Status read_string(BufferedValue v, std::string& out) {
  if (v.kind() != ValueKind::String) return std::unexpected(type_error(v, "a string"));
  out.assign(v.as_string());
  return {};
}

std::string positional_text(std::string_view expected, std::size_t members) {
  std::string text(expected);
  text.append(" with ").append(std::to_string(members)).append(members == 1 ? " element" : " elements");
  return text;
}

// index is the position of the field that lacks its element: two elements for five fields, the
// third not defaulted, give length 2.
Error short_array(std::size_t index, std::string_view expected, std::size_t members) {
  return Error::invalid_length(index, positional_text(expected, members));
}

Error long_array(std::size_t count, std::size_t read) {
  std::string text = std::to_string(read);
  text.append(read == 1 ? " element in sequence" : " elements in sequence");
  return Error::invalid_length(count, text);
}

}  // namespace strict_json::record
