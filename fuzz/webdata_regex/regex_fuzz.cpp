// Patterns from bytes: the first byte picks the syntax and the case mode, the
// rest is the pattern, then a subject after the first NUL. Translation must
// end with a pattern or an error value, never crash, and a compiled pattern
// answers any subject.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velid-webdata/residual/regex_tr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ir = velid_webdata_ir;
  if (size == 0) return 0;
  const auto syntax = static_cast<ir::expr::RegexSyntax>(data[0] % 3);
  const auto mode = static_cast<ir::collation::CaseMode>((data[0] / 3) % 3);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view pattern = rest.substr(0, nul);
  const std::string_view subject = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
  const auto re = velid_webdata_residual::regex_tr::compile(pattern, syntax, mode);
  if (re) (void)re->is_match(subject);
  return 0;
}
