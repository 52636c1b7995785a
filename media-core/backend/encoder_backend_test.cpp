/*
 * Checks name parsing against a table of spellings, then pins one enumerator's number and one
 * debug name.
 */
#include "media-core/backend/encoder_backend.h"

#include <gtest/gtest.h>

namespace media_core::backend {
namespace {

TEST(EncoderBackend, Parse) {
  struct Case {
    std::string_view name;
    std::optional<EncoderBackend> kind;
  };
  // Some rejected names sit close to accepted ones: a space on either side of vt, or an underscore
  // in place of the hyphen in quick-sync, is enough to miss.
  const Case cases[] = {
      {"VideoToolbox", EncoderBackend::VideoToolbox},
      {"VT", EncoderBackend::VideoToolbox},
      {"apple", EncoderBackend::VideoToolbox},
      {"libX265", EncoderBackend::Software},
      {"CUDA", EncoderBackend::Nvenc},
      {"Quick-Sync", EncoderBackend::QuickSync},
      {"vcn", EncoderBackend::Amf},
      {"Media-Foundation", EncoderBackend::MediaFoundation},
      {" vt", std::nullopt},
      {"vt ", std::nullopt},
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"quick_sync", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.name), c.kind) << "'" << c.name << "'";
  }
  EXPECT_EQ(static_cast<int>(EncoderBackend::VideoToolbox), 5);
  EXPECT_EQ(debug_name(EncoderBackend::QuickSync), "QuickSync");
}

}  // namespace
}  // namespace media_core::backend
