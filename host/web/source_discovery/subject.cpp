#include "host/web/source_discovery/subject.h"

#include "platform/crypto/base64.h"
#include "strict-json/read.h"

namespace tavric_host::source_discovery {

std::optional<std::string> decode_source_subject(std::string_view header) {
  for (char c : header) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  // The strict reader refuses "=" padding, stray characters and non-zero leftover bits.
  auto bytes = platform::crypto::base64url_decode(header);
  if (!bytes || bytes->empty() || bytes->size() > kMaxSubjectBytes) return std::nullopt;
  std::string subject(bytes->begin(), bytes->end());
  if (!strict_json::read::is_utf8(subject)) return std::nullopt;
  return subject;
}

}  // namespace tavric_host::source_discovery
