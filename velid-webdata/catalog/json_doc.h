// One JSON value read whole, as operation parameters and inner responses are
// read: numbers keep the text they were written with (so a decimal keeps
// every digit), strings their decoded text, objects their members sorted by
// name in ascending byte order for lookups. A member name given twice, or a
// value nested deeper than `kMaxNesting`, is refused when reading.
//
//   auto doc = json_doc::parse(R"({"b":1.50,"a":[true,null]})");
//   doc->member("b")->text;            // "1.50"
//   doc->members.front().name;         // "a"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velid_webdata_catalog::json_doc {

// Deep enough for the 128 levels operation values may nest, and shallow
// enough that freeing a tree never exhausts the stack.
inline constexpr std::size_t kMaxNesting = 512;

struct Member;

struct Json {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;             // Number: as written; String: decoded
  std::vector<Json> elements;   // Array
  std::vector<Member> members;  // Object: ascending byte order of names

  // Defined where `Member` is complete.
  Json();
  Json(const Json&);
  Json(Json&&) noexcept;
  Json& operator=(const Json&);
  Json& operator=(Json&&) noexcept;
  ~Json();

  static Json null() { return {}; }
  static Json of_bool(bool b);
  static Json number(std::string text);
  static Json string(std::string text);
  static Json array(std::vector<Json> elements);
  // Members sorted by name; a repeated name keeps its last value.
  static Json object(std::vector<Member> members);

  bool is_null() const { return kind == Kind::Null; }
  // The member of that name (exact), or null.
  const Json* member(std::string_view name) const;
};

struct Member {
  std::string name;
  Json value;
};

// The one JSON text, or why it is refused ("… at byte 7").
std::expected<Json, std::string> parse(std::string_view text);

}  // namespace velid_webdata_catalog::json_doc
