// Key codecs: a property its source stores as an integer while clients see
// text. The external form is canonical decimal, fixed-width zero-filled
// digits, or a global id (unpadded base64url of the set's tag and the key's
// eight big-endian bytes, so an id of one set is no id of another).
//
//   Codec c = Codec::padded(Stored::Int64, 6);
//   c.alias();                         // "Int64Padded6"
//   c.decode("-000042");               // Value::int64(-42)
//   c.encode(Value::int64(1234567));   // "1234567": wider values are written whole
//
// Pure and inline: no heap data (the tag included), copied freely.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/ir/value.h"

namespace velid_webdata_catalog::codec {

enum class Stored : std::uint8_t { Int64, UInt128 };

// An entity set's name, at most 32 bytes, held inline.
class Tag {
 public:
  // None for a name longer than 32 bytes.
  static std::optional<Tag> of(std::string_view name);
  // The bytes as UTF-8 text; empty when they are not UTF-8.
  std::string_view text() const;
  std::string_view bytes() const { return {bytes_.data(), len_}; }
  friend bool operator==(const Tag& a, const Tag& b) { return a.bytes() == b.bytes(); }

 private:
  std::array<char, 32> bytes_{};
  std::uint8_t len_ = 0;
};

struct Form {
  enum class Kind : std::uint8_t { Decimal, Padded, GlobalId };
  Kind kind = Kind::Decimal;
  std::uint8_t digits = 0;  // Padded
  Tag tag;                  // GlobalId
  friend bool operator==(const Form&, const Form&) = default;
};

struct CodecError {
  enum class Kind : std::uint8_t { Invalid, WrongSet, Mismatch };
  Kind kind = Kind::Invalid;
  std::string text;  // the message; for WrongSet the expected set's tag
  std::string to_string() const;
};

struct Codec {
  Stored stored = Stored::Int64;
  Form form;

  static Codec decimal(Stored stored) { return {stored, Form{}}; }
  static Codec padded(Stored stored, std::uint8_t digits) { return {stored, Form{Form::Kind::Padded, digits, {}}}; }
  // Global ids carry 64-bit keys only: over UInt128 storage the two
  // directions would not be inverse, so that combination is not offered.
  static Codec global_id(Tag tag) { return {Stored::Int64, Form{Form::Kind::GlobalId, 0, tag}}; }

  // "Int64Text", "UInt128Padded10", "GlobalId_Orders".
  std::string alias() const;
  // The log form: "Codec { stored: Int64, form: Padded(6) }", "... form: GlobalId(\"Orders\") }".
  std::string debug() const;
  // The text is used exactly as given, without trimming.
  std::expected<velid_webdata_ir::value::Value, CodecError> decode(std::string_view text) const;
  std::expected<std::string, CodecError> encode(const velid_webdata_ir::value::Value& value) const;
  friend bool operator==(const Codec&, const Codec&) = default;
};

// `decode`, with a failure as one message naming the property:
// "`Code` (Int64Padded6): `42` is not exactly 6 digits", or "Int64Text value: ..." without a name.
std::expected<velid_webdata_ir::value::Value, std::string> decode_for(std::optional<std::string_view> property,
                                                                      const Codec& codec, std::string_view text);

}  // namespace velid_webdata_catalog::codec
