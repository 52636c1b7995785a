// The compact JSON writer: members in the order they are written, no spaces
// or newlines, integers in decimal.
//
// Commas are placed by the writer, so a serialiser only says what comes
// next. Every string is escaped as JSON requires and the output is always
// UTF-8: a byte that starts no well-formed UTF-8 character is written as
// U+FFFD, so the text parses with the strict reader whatever the input held.
// Control characters are escaped (\n, \t, ... or \u00XX, lower-case hex);
// DEL (0x7F) is escaped too unless the caller keeps it as itself, which JSON
// also allows.
//
//   strict_json::write::Writer out;
//   out.begin_object();
//   out.key("user").string("ann");
//   out.key("ids").begin_array().number(3U).number(-1).end_array();
//   out.end_object();
//   out.text();  // {"user":"ann","ids":[3,-1]}
//
// A type of the caller's is written through `value` once it specialises
// Serialize, the counterpart of the reader's Deserialize:
//
//   template <> struct strict_json::write::Serialize<Port> {
//     static void write(Writer& out, const Port& port) { out.number(port.number); }
//   };
//   out.value(std::optional<Port>{});  // null
//
// A writer made with a StringStyle writes its string values in that style,
// for formats whose readers pin how control characters and DEL look.
//
// Opening and closing containers in a matching order is the caller's job.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace strict_json::write {

// Which control characters take a two-character escape; the others are
// written as \u00XX. Writers whose readers already pin their bytes choose the
// set they have always used.
enum class ShortEscapes : std::uint8_t {
  all,           // \b \f \n \r \t
  line_and_tab,  // \n \r \t
  none,
};

struct StringStyle {
  bool escape_delete = true;  // DEL as \u007f; false writes the byte itself
  ShortEscapes short_escapes = ShortEscapes::all;
};

// `value` as a JSON string, quotation marks included, appended to `out`.
void append_string(std::string& out, std::string_view value, StringStyle style = {});

class Writer;

// How a T is written: specialise with `static void write(Writer&, const T&)`.
template <class T>
struct Serialize;

class Writer {
 public:
  Writer() = default;
  // String values in `style` (member names are always the default's).
  explicit Writer(StringStyle style) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next value is this member's.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& number(T value) {
    if constexpr (std::signed_integral<T>) {
      // Modular conversion, so the magnitude of the most negative value is exact.
      if (value < 0) return integer(0 - static_cast<std::uint64_t>(value), true);
    }
    return integer(static_cast<std::uint64_t>(value), false);
  }
  Writer& string(std::string_view value);
  // A JSON text made elsewhere, written as one value.
  Writer& raw(std::string_view json);

  // `v` through its Serialize; an empty optional is null.
  template <class T>
  Writer& value(const T& v) {
    Serialize<T>::write(*this, v);
    return *this;
  }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }

  const std::string& text() const noexcept { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  Writer& integer(std::uint64_t magnitude, bool negative);
  void before_value();

  StringStyle style_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace strict_json::write
