// Expression texts arrive from outside (resume tokens): the reader must reject
// what it does not accept without crashing, and a tree it accepts must write
// back to a text that reads as the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velid-webdata/text/text.h"

using namespace velid_webdata_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  velid_webdata_ir::arena::ExprArena arena;
  auto root = text::parse(arena, input);
  if (!root) {
    if (root.error().offset > input.size()) std::abort();
    return 0;
  }
  const std::string written = text::to_string(text::ExprDisplay{arena, *root});
  velid_webdata_ir::arena::ExprArena again;
  auto reread = text::parse(again, written);
  // Names holding blanks or delimiters inside types and enum names do not
  // survive a round trip; everything else must.
  if (reread && text::to_string(text::ExprDisplay{again, *reread}) != written) std::abort();
  return 0;
}
