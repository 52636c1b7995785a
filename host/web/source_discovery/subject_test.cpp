#include "host/web/source_discovery/subject.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/base64.h"

namespace tavric_host::source_discovery {
namespace {

std::string b64(std::string_view text) {
  return platform::crypto::base64url_encode(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(SourceSubjectTest, DecodesUrlSafeBase64OfOneTo512BytesOfUtf8) {
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> want;
  };
  const std::string longest(512, 's');
  const Case cases[] = {
      {"plain", b64("user-1"), "user-1"},
      {"URL-safe alphabet", "Pz4-Pz8_", "?>>???"},
      {"not UTF-8", b64("\xfb\xef\xbe"), std::nullopt},
      {"UTF-8", b64("jos\xc3\xa9"), "jos\xc3\xa9"},
      {"512 bytes", b64(longest), longest},
      {"513 bytes", b64(longest + "s"), std::nullopt},
      {"empty", "", std::nullopt},
      {"padded", b64("user-1") + "==", std::nullopt},
      {"standard alphabet", "a+b/", std::nullopt},
      {"leftover bits", "QR", std::nullopt},  // "Q" alone would be "A" with bits left over
      {"a blank inside", "dXN lci0x", std::nullopt},
      {"a control byte", std::string("dXNl\x01"), std::nullopt},
      {"a high byte", std::string("dXNl\xc3\xa9"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_source_subject(c.header), c.want) << c.name;
}

}  // namespace
}  // namespace tavric_host::source_discovery
