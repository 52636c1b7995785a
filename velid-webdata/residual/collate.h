// Coll: a text collation as the in-memory evaluator applies it. Every
// collation here is code-point order over text first folded by the
// collation's case mode; a collation's name does not change the order.
//
//   auto c = collate::Coll::resolve(collation);   // fails on an unresolved one
//   if (c->like(text, "a\\%%")) ...
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/residual/error.h"

namespace velid_webdata_residual::collate {

class Coll {
 public:
  explicit constexpr Coll(
      velid_webdata_ir::collation::CaseMode mode = velid_webdata_ir::collation::CaseMode::Sensitive) noexcept
      : mode_(mode) {}

  // Unsupported for a collation typing has not resolved yet.
  static std::expected<Coll, error::ExecError> resolve(const velid_webdata_ir::collation::Collation& c);

  velid_webdata_ir::collation::CaseMode mode() const { return mode_; }

  std::strong_ordering compare(std::string_view left, std::string_view right) const;
  bool starts_with(std::string_view text, std::string_view prefix) const;
  bool ends_with(std::string_view text, std::string_view suffix) const;
  // The first occurrence's position in code points of the folded text.
  std::optional<std::size_t> index_of(std::string_view text, std::string_view part) const;
  // Whether `index_of` finds the part; an ASCII part is found by its bytes.
  bool contains(std::string_view text, std::string_view part) const;
  // The whole text against a pattern of % (any run), _ (one character) and
  // backslash escapes; no other special characters.
  bool like(std::string_view text, std::string_view pattern) const;
  // The text's code points; a byte that is no part of well-formed UTF-8
  // becomes U+DC00 plus its value, so that it still compares as itself.
  static std::vector<std::uint32_t> units(std::string_view text);

  friend bool operator==(Coll, Coll) = default;

 private:
  velid_webdata_ir::collation::CaseMode mode_;
};

}  // namespace velid_webdata_residual::collate
