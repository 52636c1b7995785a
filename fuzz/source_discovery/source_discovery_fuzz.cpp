// What a browser and the edge hand a discovery peer: an offer whose
// fingerprint lines are read, and the relayed subject header. Whatever is
// accepted must have the accepted form; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/carriers/webdata_rtc/data_only.h"
#include "host/web/source_discovery/fingerprint.h"
#include "host/web/source_discovery/subject.h"

using namespace tavric_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)webdata_rtc::data_only(text);
  if (auto fp = source_discovery::browser_fingerprint(text)) {
    if (fp->size() != 64 || fp->find_first_not_of("0123456789abcdef") != std::string_view::npos) std::abort();
  }
  if (auto subject = source_discovery::decode_source_subject(text)) {
    if (subject->empty() || subject->size() > source_discovery::kMaxSubjectBytes) std::abort();
  }
  return 0;
}
