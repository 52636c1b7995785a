// The four scalar payloads, each one typed `value`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/serial.h"

namespace platform::serial::baseline {

// Written as a zigzag varint, so small numbers of either sign are short: -1 takes one byte, 300
// takes two, and no value takes more than nine.
struct IntValue {
  // The registry splits this at the last dot into a namespace and a type name. Both parts must be
  // non-empty.
  static constexpr std::string_view kName = "velid.IntValue";
  // Appears in the error text when the type is not registered.
  static constexpr std::string_view kCppName = "velid::rpc::baseline::IntValue";
  int64_t value = 0;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const IntValue& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, IntValue& out);
  // For a sender whose definition differs; r pairs each of the sender's fields with a code that
  // says whether to read, convert or skip it.
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, IntValue& out);
  friend bool operator==(const IntValue&, const IntValue&) = default;
};

// Takes eight bytes, lowest first, and keeps the sign of zero.
struct FloatValue {
  static constexpr std::string_view kName = "velid.FloatValue";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::FloatValue";
  double value = 0.0;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const FloatValue& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, FloatValue& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, FloatValue& out);
  // Compares as doubles do: NaN differs from itself, and -0.0 equals 0.0 though their bytes
  // differ.
  friend bool operator==(const FloatValue&, const FloatValue&) = default;
};

// One byte, written as 0 or 1.
struct BoolValue {
  static constexpr std::string_view kName = "velid.BoolValue";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::BoolValue";
  bool value = false;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const BoolValue& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, BoolValue& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, BoolValue& out);
  friend bool operator==(const BoolValue&, const BoolValue&) = default;
};

// A header with byte length and encoding, then the bytes. Writing can fail here, unlike for the
// other three, so the result of the writer is passed on.
struct TextValue {
  static constexpr std::string_view kName = "velid.TextValue";
  static constexpr std::string_view kCppName = "velid::rpc::baseline::TextValue";
  std::string value;

  static Result<std::vector<FieldInfo>> field_list(const Registry&);
  static Result<void> write_fields(const TextValue& v, WriteContext& ctx);
  static Result<void> read_fields(ReadContext& ctx, TextValue& out);
  static Result<void> read_compatible(ReadContext& ctx, const Resolved& r, TextValue& out);
  friend bool operator==(const TextValue&, const TextValue&) = default;
};

// Registers the four with an instance.
Result<void> register_scalars(Registry& r);

}  // namespace platform::serial::baseline
