// String collations: how texts compare (by code point, by a backend's named
// collation, or still to be bound from the catalog) and how letter case counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_ir::collation {

enum class CaseMode : std::uint8_t { Sensitive, AsciiInsensitive, Insensitive };

std::string debug_string(CaseMode m);
// "cs", "ascii-ci", "ci".
std::string_view keyword(CaseMode m);
// Exactly "cs", "ascii-ci" or "ci"; letter case matters.
std::optional<CaseMode> from_keyword(std::string_view text);

struct Collation {
  enum class Kind : std::uint8_t { Codepoint, Named, Unresolved };
  Kind kind = Kind::Codepoint;
  shared_str::SharedStr name;  // Named only
  CaseMode case_mode = CaseMode::Sensitive;

  static Collation codepoint(CaseMode m = CaseMode::Sensitive) { return {Kind::Codepoint, {}, m}; }
  static Collation unresolved(CaseMode m = CaseMode::Sensitive) { return {Kind::Unresolved, {}, m}; }
  friend bool operator==(const Collation& a, const Collation& b) {
    return a.kind == b.kind && a.case_mode == b.case_mode && (a.kind != Kind::Named || a.name == b.name);
  }
};

// A named collation; the name is copied from borrowed text or taken over.
Collation named(std::string_view name, CaseMode m);
Collation named(shared_str::SharedStr name, CaseMode m);
inline Collation named(const char* name, CaseMode m) { return named(std::string_view(name), m); }

// Display: "{codepoint}", "{\"de\" ci}", "{unresolved ascii-ci}".
std::string to_string(const Collation& c);
// A double-quoted identifier with inner double quotes doubled.
std::string write_quoted_ident(std::string_view name);

// The text as a case mode compares it. Borrows the input when folding changes
// nothing, so the common already-folded case allocates nothing.
class FoldedText {
 public:
  explicit FoldedText(std::string_view borrowed) : view_(borrowed) {}
  explicit FoldedText(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
  FoldedText(const FoldedText&) = delete;
  FoldedText& operator=(const FoldedText&) = delete;
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  bool borrowed() const { return !is_owned_; }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

FoldedText fold(CaseMode mode, std::string_view text);

// The order of `fold(mode, text)` against `other`, bytes compared as
// unsigned (code-point order for UTF-8): below 0, 0 or above 0. Folds only as
// far as the first difference and allocates nothing (a capital sigma, whose
// lower case depends on what follows, is folded with the whole text).
int fold_order(CaseMode mode, std::string_view text, std::string_view other);

}  // namespace velid_webdata_ir::collation
