#include "host/policy/producer_capability/producer_capability.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tavric_host::producer_capability {
namespace {

constexpr std::uint32_t kFresh = 1;
constexpr std::uint32_t kDeclared = 2;

TEST(ProducerCapabilityTest, UndeclaredStreamAndRemovedDeclarationAnswerTheDefaults) {
  ProducerCapabilities t;
  for (const bool declare_first : {false, true}) {
    SCOPED_TRACE(declare_first);
    if (declare_first) {
      t.declare(kDeclared, ProducerCapability{.first_codec = true,
                                              .second_codec = false,
                                              .software = true,
                                              .chroma444 = false,
                                              .resolution_floor = true});
      ASSERT_TRUE(t.software(kDeclared));
      t.declare(kDeclared, std::nullopt);
    }
    const std::uint32_t sid = declare_first ? kDeclared : kFresh;
    EXPECT_EQ(t.codec_policy(sid), 0);
    EXPECT_FALSE(t.software(sid));
    EXPECT_TRUE(t.chroma444(sid));
    EXPECT_FALSE(t.resolution_floor(sid));
  }
}

TEST(ProducerCapabilityTest, CodecFlagsMapToThePolicyAndTheLatestDeclarationWins) {
  ProducerCapabilities t;
  struct Case {
    bool first, second;
    std::uint8_t policy;
  };
  for (const Case c : {Case{true, true, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{false, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.first << c.second);
    t.declare(kDeclared, ProducerCapability{.first_codec = c.first, .second_codec = c.second, .chroma444 = false});
    EXPECT_EQ(t.codec_policy(kDeclared), c.policy);
    EXPECT_FALSE(t.chroma444(kDeclared));
  }
  t.declare(kDeclared, ProducerCapability{});
  EXPECT_TRUE(t.chroma444(kDeclared));
  EXPECT_EQ(t.codec_policy(kDeclared), 0);
  t.declare(kDeclared, std::nullopt);
}

}  // namespace
}  // namespace tavric_host::producer_capability
