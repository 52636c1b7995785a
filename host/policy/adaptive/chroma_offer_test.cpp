/*
 * Drives the offer registry directly with hand-made votes, so neither an allocation registry nor
 * the process-wide HEVC switch is involved. The tests follow an offer from ownership through
 * publishing, resizing and withdrawal to retirement, then check the codec choice and its
 * generation. Each test builds its own registry, whose tokens count up from 1, and several steps
 * rely on the state left by the ones before them.
 */
#include "host/policy/adaptive/chroma_offer.h"

#include <gtest/gtest.h>

namespace tavric_host::adaptive {
namespace {

TEST(ChromaOfferRegistry, NoteAnswersOnlyForTheOwnerAndAChange) {
  ChromaOfferRegistry r;
  const std::uint64_t owner = r.begin_owner(1);
  struct Step {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* what;
    std::uint32_t sid;
    std::uint64_t owner;
    std::uint32_t w, h;
    std::optional<std::string> codec;
    bool changed;
  };
  // The steps share one registry and run in order, so each expectation depends on the rows above
  // it. The fourth row is no change because the third already stored the same size and codec, and
  // the last because the codec is already gone.
  const Step steps[] = {
      {"no record for the stream", 2, owner, 640, 360, "hvc1.a", false},
      {"another owner", 1, owner + 100, 640, 360, "hvc1.a", false},
      {"first offer", 1, owner, 640, 360, "hvc1.a", true},
      {"same size and codec", 1, owner, 640, 360, "hvc1.a", false},
      {"new codec label", 1, owner, 640, 360, "hvc1.b", true},
      {"withdrawn", 1, owner, 640, 360, std::nullopt, true},
      {"withdrawn again", 1, owner, 640, 360, std::nullopt, false},
  };
  for (const Step& s : steps) EXPECT_EQ(r.note(s.sid, s.owner, s.w, s.h, s.codec), s.changed) << s.what;
}

TEST(ChromaOfferRegistry, OfferOnlyForItsExactSizeWithAFreshTokenPerChange) {
  ChromaOfferRegistry r;
  const std::uint64_t owner = r.begin_owner(3);
  EXPECT_EQ(r.offer(3, 1280, 720), std::nullopt) << "no codec yet";
  ASSERT_TRUE(r.note(3, owner, 1280, 720, "hvc1.x"));
  const auto first = r.offer(3, 1280, 720);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->codec, "hvc1.x");
  // Here the owner took token 1 and the first offer took token 2.
  EXPECT_NE(first->token, owner) << "owner and offer tokens share one counter";
  EXPECT_EQ(r.offer(3, 1280, 721), std::nullopt);
  EXPECT_EQ(r.snapshot(3), (ChromaHevcOfferSnapshot{"hvc1.x", 1280, 720, first->token}));

  // The codec stays the same, so the new size alone has to count as a change and replace the
  // token.
  ASSERT_TRUE(r.note(3, owner, 640, 360, "hvc1.x"));
  EXPECT_EQ(r.offer(3, 1280, 720), std::nullopt) << "a resized offer no longer answers the old size";
  const auto second = r.offer(3, 640, 360);
  ASSERT_TRUE(second);
  EXPECT_GT(second->token, first->token);
}

TEST(ChromaOfferRegistry, ANewOwnerOrRetirementEndsTheOffer) {
  ChromaOfferRegistry r;
  const std::uint64_t first = r.begin_owner(0);
  ASSERT_TRUE(r.note(0, first, 320, 240, "hvc1.x"));
  const std::uint64_t rev = r.revision();

  // The second owner takes over without a retire in between, and the new empty record is enough to
  // end the first owner's offer.
  const std::uint64_t second = r.begin_owner(0);
  EXPECT_NE(second, first);
  EXPECT_GT(r.revision(), rev);
  EXPECT_EQ(r.offer(0, 320, 240), std::nullopt);
  EXPECT_FALSE(r.note(0, first, 320, 240, "hvc1.y")) << "the old encoder no longer owns the offer";
  EXPECT_EQ(r.owner(0), second);

  r.retire(0);
  EXPECT_EQ(r.owner(0), std::nullopt);
  // Even the latest owner is refused after retirement, since note never creates a record; that
  // takes another begin_owner.
  EXPECT_FALSE(r.note(0, second, 320, 240, "hvc1.y"));
}

TEST(ChromaOfferRegistry, CodecChoiceIsHevcOnlyForAVoteOnTheCurrentOfferAtItsSize) {
  ChromaOfferRegistry r;
  EXPECT_EQ(r.codec_choice(4, 640, 720, true, std::nullopt), (ChromaCodecChoice{false, 0})) << "no record";
  const std::uint64_t owner = r.begin_owner(4);
  ASSERT_TRUE(r.note(4, owner, 640, 720, "hvc1.1.6.L93.B0"));
  // The owner holds token 1 and the offer token 2, so the later case with token - 1 votes with the
  // owner's own number, which must not pass as an offer.
  const std::uint64_t token = r.offer(4, 640, 720)->token;
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, in reading order
    const char* what;
    bool hevc_on;
    std::uint32_t w, h;
    std::optional<ChromaVote> vote;
    bool hevc;
  };
  // Each row after the first breaks one condition. In the fifth the request fits the offer but the
  // vote names 640x360; in the sixth vote and request agree on 640x360 but the offer was made for
  // 640x720.
  const Case cases[] = {
      {"the current offer voted", true, 640, 720, ChromaVote{640, 720, token}, true},
      {"switch off", false, 640, 720, ChromaVote{640, 720, token}, false},
      {"no vote", true, 640, 720, std::nullopt, false},
      {"vote for an older token", true, 640, 720, ChromaVote{640, 720, token - 1}, false},
      {"vote for another size", true, 640, 720, ChromaVote{640, 360, token}, false},
      {"asked for another size", true, 640, 360, ChromaVote{640, 360, token}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.codec_choice(4, c.w, c.h, c.hevc_on, c.vote).hevc, c.hevc) << c.what;
    // HEVC media may be sent exactly when HEVC would be chosen, and only in the offered codec.
    EXPECT_EQ(r.media_allowed(4, c.w, c.h, "hvc1.1.6.L93.B0", c.hevc_on, c.vote), c.hevc) << c.what;
    // The label differs only in its first four characters, yet it is refused even in the row where
    // HEVC is chosen, because the codec is compared as a whole string.
    EXPECT_FALSE(r.media_allowed(4, c.w, c.h, "hev1.1.6.L93.B0", c.hevc_on, c.vote)) << c.what;
  }
  // The vote would pass for stream 4, so the missing record of stream 5 is what decides.
  EXPECT_FALSE(r.media_allowed(5, 640, 720, "hvc1.1.6.L93.B0", true, ChromaVote{640, 720, token})) << "no record";
}

TEST(ChromaOfferRegistry, CodecChoiceGenerationMovesOnlyWithTheAnswerOrSize) {
  ChromaOfferRegistry r;
  const std::uint64_t owner = r.begin_owner(5);
  ASSERT_TRUE(r.note(5, owner, 640, 720, "hvc1.a"));
  const ChromaVote vote{640, 720, r.offer(5, 640, 720)->token};
  // The first answer takes generation 1 although it is false, so a caller can tell it from the 0
  // of a stream without a record.
  const auto h264 = r.codec_choice(5, 640, 720, true, std::nullopt);
  EXPECT_NE(h264.generation, 0U);
  EXPECT_EQ(r.codec_choice(5, 640, 720, true, std::nullopt), h264) << "unchanged inputs";
  // The vote flips the answer at the same size, which moves the generation from 1 to 2; repeating
  // the call keeps 2.
  const auto hevc = r.codec_choice(5, 640, 720, true, vote);
  EXPECT_TRUE(hevc.hevc);
  EXPECT_NE(hevc.generation, h264.generation);
  EXPECT_EQ(r.codec_choice(5, 640, 720, true, vote), hevc);
  // Both the size and the answer differ from the previous call, giving generation 3. The size
  // differs from the first call's as well, so neither earlier value may come back.
  const auto resized = r.codec_choice(5, 320, 360, true, std::nullopt);
  EXPECT_NE(resized.generation, hevc.generation) << "same answer (H.264), new size";
  EXPECT_NE(resized.generation, h264.generation);
  // A new owner starts a fresh record: its first choice takes a new value.
  (void)r.begin_owner(5);
  // Size and answer equal the previous call's, but the record is new. The counter belongs to the
  // registry and not to the record, so it goes on to 4 instead of starting again at 1.
  EXPECT_NE(r.codec_choice(5, 320, 360, true, std::nullopt).generation, resized.generation);
}

}  // namespace
}  // namespace tavric_host::adaptive
