// Regular expressions of the IR (written as EcmaScript, Java or PCRE) run on
// RE2, translated construct by construct. Whatever cannot keep its meaning in
// the source syntax is refused with the reason: look-around, back-references,
// atomic groups, possessive quantifiers, inline flags, POSIX classes, class
// set operations, Java's Unicode word boundaries, case-insensitive matching of
// non-ASCII text. RE2 matches in linear time, whatever the pattern.
//
//   auto re = regex_tr::compile("abc$", RegexSyntax::Pcre, CaseMode::Sensitive);
//   re->is_match("xabc\n");  // true: PCRE's `$` also matches before a final newline
//   regex_tr::compile("(?=a)", ...).error().to_string();
//   // "unsupported: regex construct outside the residual executor's Pcre subset: look-around"
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/residual/error.h"

namespace re2 {
class RE2;
}

namespace velid_webdata_residual::regex_tr {

namespace ir = velid_webdata_ir;

class CompiledRegex {
 public:
  // Whether the pattern matches anywhere in the subject, with the source
  // syntax's meaning of a final `$`.
  bool is_match(std::string_view subject) const;
  // The pattern as RE2 reads it.
  const std::string& engine_text() const;

 private:
  friend std::expected<CompiledRegex, error::ExecError> compile(std::string_view, ir::expr::RegexSyntax,
                                                                ir::collation::CaseMode);
  enum class Dollar : std::uint8_t { None, Java, Pcre };
  std::shared_ptr<const re2::RE2> engine_;
  // The top-level alternatives that end in `$`, searched again in the subject
  // without its final line terminator.
  std::shared_ptr<const re2::RE2> at_end_;
  Dollar dollar_ = Dollar::None;
  bool lower_ = false;
  // For a pattern anchored at the start, no subject below this can match
  // (bytes compared unsigned); empty otherwise.
  std::string lowest_;
};

std::expected<CompiledRegex, error::ExecError> compile(std::string_view pattern, ir::expr::RegexSyntax syntax,
                                                       ir::collation::CaseMode mode);

// "regex construct outside the residual executor's {syntax} subset: {what}".
error::ExecError unsupported(ir::expr::RegexSyntax syntax, std::string_view what);
// "regex pattern does not compile as {syntax}: {what}".
error::ExecError malformed(ir::expr::RegexSyntax syntax, std::string_view what);

}  // namespace velid_webdata_residual::regex_tr

namespace velid_webdata_residual {

// Whether `compile` accepts the pattern.
bool regex_compiles(std::string_view pattern, velid_webdata_ir::expr::RegexSyntax syntax,
                    velid_webdata_ir::collation::CaseMode mode);

}  // namespace velid_webdata_residual
