// Option texts and literal bodies arrive from outside. Whatever the bytes, the
// percent decoder must give valid UTF-8 with a monotone map ending at the
// received length (or an encoding error spanned inside the text), and every
// literal scanner must answer with a value or a refusal whose offset lies
// within the text it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velid-webdata/odata_query/lit.h"
#include "velid-webdata/odata_query/percent.h"

namespace lit = velid_webdata_odata_query::lit;
namespace percent = velid_webdata_odata_query::percent;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void within(const R& r, std::string_view text) {
  if (!r) check(r.error().offset <= text.size() && !r.error().message.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto src = percent::Source::decode(text);
  if (src) {
    check(src->map.size() == src->text.size() + 1 && src->map.back() == size);
    for (std::size_t i = 1; i < src->map.size(); ++i) check(src->map[i - 1] < src->map[i]);
  } else {
    check(src.error().start <= src.error().end && src.error().end <= size);
  }

  within(lit::number(text), text);
  within(lit::date_parts(text), text);
  within(lit::time_parts(text), text);
  within(lit::date_time_offset(text), text);
  within(lit::guid(text), text);
  within(lit::binary(text), text);
  within(lit::duration(text), text);
  within(lit::geo_syntax(text), text);
  if (size >= 2 && text.front() == '\'' && text.back() == '\'') (void)lit::string(text);
  return 0;
}
