// The compact JSON writer of the journal and the diagnostics dump: the shared
// writer (keys in the order they are written, no spaces or newlines, text that
// is not UTF-8 written as U+FFFD) with the journal's own shapes on top:
// every count and identifier an unsigned decimal number, and the opening of a
// variant that carries a payload.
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
#include <utility>

#include "strict-json/write.h"

namespace tavric_host_control::journal::json {

class Writer {
 public:
  Writer& begin_object() { return then(out_.begin_object()); }
  Writer& end_object() { return then(out_.end_object()); }
  Writer& begin_array() { return then(out_.begin_array()); }
  Writer& end_array() { return then(out_.end_array()); }
  // The next value is this member's.
  Writer& key(std::string_view name) { return then(out_.key(name)); }

  Writer& null() { return then(out_.null()); }
  Writer& boolean(bool value) { return then(out_.boolean(value)); }
  Writer& number(std::uint64_t value) { return then(out_.number(value)); }
  Writer& string(std::string_view value) { return then(out_.string(value)); }
  // A JSON text made elsewhere, written as one value.
  Writer& raw(std::string_view json) { return then(out_.raw(json)); }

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

  const std::string& text() const noexcept { return out_.text(); }
  std::string take() && { return std::move(out_).take(); }

 private:
  // The shared writer's calls chain on itself; these chain on this one.
  Writer& then(strict_json::write::Writer& /*written*/) { return *this; }

  strict_json::write::Writer out_;
};

}  // namespace tavric_host_control::journal::json
