#include "host/policy/producer_capability/producer_capability.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tavric_host::producer_capability {
namespace {

// Stream ids far from those chains use, so the process-wide table is shared safely.
constexpr std::uint32_t kFresh = 900'001;
constexpr std::uint32_t kDeclared = 900'002;

TEST(ProducerCapabilityTest, UndeclaredStreamAndRemovedDeclarationAnswerTheDefaults) {
  for (const bool declare_first : {false, true}) {
    SCOPED_TRACE(declare_first);
    if (declare_first) {
      declare(kDeclared, ProducerCapability{
                             .first_codec = true, .second_codec = false, .software = true, .chroma444 = false,
                             .resolution_floor = true});
      ASSERT_TRUE(software(kDeclared));
      declare(kDeclared, std::nullopt);
    }
    const std::uint32_t sid = declare_first ? kDeclared : kFresh;
    EXPECT_EQ(codec_policy(sid), 0);
    EXPECT_FALSE(software(sid));
    EXPECT_TRUE(chroma444(sid));
    EXPECT_FALSE(resolution_floor(sid));
  }
}

TEST(ProducerCapabilityTest, CodecFlagsMapToThePolicyAndTheLatestDeclarationWins) {
  struct Case {
    bool first, second;
    std::uint8_t policy;
  };
  for (const Case c : {Case{true, true, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{false, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.first << c.second);
    declare(kDeclared, ProducerCapability{.first_codec = c.first, .second_codec = c.second, .chroma444 = false});
    EXPECT_EQ(codec_policy(kDeclared), c.policy);
    EXPECT_FALSE(chroma444(kDeclared));
  }
  declare(kDeclared, ProducerCapability{});
  EXPECT_TRUE(chroma444(kDeclared));
  EXPECT_EQ(codec_policy(kDeclared), 0);
  declare(kDeclared, std::nullopt);
}

}  // namespace
}  // namespace tavric_host::producer_capability
