// A compact JSON writer for the journal and the diagnostics dump: keys in the
// order they are written, no spaces or newlines, every count and identifier
// an unsigned decimal number.
//
// Commas are placed by the writer, so a serialiser only says what comes
// next. Text is escaped as JSON requires; a byte sequence that is not UTF-8
// is written as U+FFFD, so the document always parses.
//
//   Writer out;
//   out.begin_object();
//   out.key("Micros").number(250);
//   out.end_object();
//   out.text();  // {"Micros":250}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_host_control::journal::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next value is this member's.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& number(std::uint64_t value);
  Writer& string(std::string_view value);
  // A JSON text made elsewhere, written as one value.
  Writer& raw(std::string_view json);

  // An identifier as its number.
  template <typename Id>
  Writer& id(const Id& value) {
    return number(static_cast<std::uint64_t>(value.value()));
  }
  template <typename Id>
  Writer& id(const std::optional<Id>& value) {
    return value ? id(*value) : null();
  }

  // {"name": ...}: the opening of a variant with a payload; close it with end_object.
  Writer& begin_variant(std::string_view name) { return begin_object().key(name); }

  const std::string& text() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// `value` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view value);

}  // namespace tavric_host_control::journal::json
