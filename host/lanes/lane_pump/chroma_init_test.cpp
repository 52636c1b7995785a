// The chroma INIT message, its recovery token, and how a change of the
// stream's HEVC offer rewrites the lane's current INIT.
#include "host/lanes/lane_pump/chroma_init.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavric_host::lane_pump::chroma_lane {
namespace {

const wire::StreamIdent kIdent{.sid = 2, .epoch = 5};

TEST(ChromaInit, WithoutALeaseTheInitKeepsItsOwnOrder) {
  EXPECT_EQ(chroma_init_json(kIdent, "avc1.64002a", 1920, 2160, 2160, std::nullopt, nullptr),
            R"({"role":"chroma","codec":"avc1.64002a","codedWidth":1920,"codedHeight":2160,"srcWidth":1920,)"
            R"("srcHeight":2160,"sid":2,"epoch":5})");
  const std::string offered = chroma_init_json(kIdent, "avc1.64002a", 1920, 2160, 2160,
                                               wire::ChromaHevcOffer{.codec = "hvc1.1.6.L153.B0", .token = 7}, nullptr);
  EXPECT_TRUE(offered.ends_with(R"("hevcOfferCodec":"hvc1.1.6.L153.B0","hevcOfferToken":7})")) << offered;
}

TEST(ChromaInit, ALeaseAddsItsTokenAsADecimalStringAndSortsTheMembers) {
  const auto book = chroma_resume::BrowserRecoveryBook::create();
  auto lease = book->register_lane(2, 5);
  const wire::StreamIdent with_source{.sid = 2, .epoch = 5, .source = wire::SourceIdent{.id = 4, .label = "Main"}};
  const std::string text = chroma_init_json(with_source, "avc1.64002a", 1920, 1080, 1080,
                                            wire::ChromaHevcOffer{.codec = "hev1.1", .token = 9}, &lease);
  const std::string token = std::to_string(lease.token());
  EXPECT_TRUE(text.starts_with(R"({"chromaRecovery":")" + token + R"(","codec":"avc1.64002a","codedHeight":1080,)"))
      << text;
  const nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_TRUE(parsed["chromaRecovery"].is_string());
  EXPECT_EQ(parsed["hevcOfferToken"], 9);
  // Nested objects are sorted too.
  EXPECT_NE(text.find(R"("src":{"id":4,"kind":"display","label":"Main"})"), std::string::npos) << text;
  // The viewer echoes the token; the lane's booking then waits for it.
  EXPECT_TRUE(book->request(2, 5, std::stoull(parsed["chromaRecovery"].get<std::string>()), 1));
  EXPECT_TRUE(lease.take());
}

TEST(ChromaInit, OfferChangesRewriteForgetOrKeepTheInit) {
  const ChromaInitRecord avc0{.codec = "avc1.64002a", .width = 1920, .height = 2160, .offer_token = 0};
  const ChromaInitRecord avc7{.codec = "avc1.64002a", .width = 1920, .height = 2160, .offer_token = 7};
  const HevcOfferSnapshot offer7{.codec = "hvc1.1.6", .width = 1920, .height = 2160, .token = 7};
  const HevcOfferSnapshot other_size{.codec = "hvc1.1.6", .width = 1280, .height = 720, .token = 8};
  struct Case {
    const char* what;
    std::optional<ChromaInitRecord> current;
    std::optional<HevcOfferSnapshot> snapshot;
    InitUpdate expected;
  };
  const Case cases[] = {
      {"an offer for the AVC INIT's size keeps AVC", avc0, offer7,
       InitRewrite{
           .codec = "avc1.64002a", .offer = wire::ChromaHevcOffer{"hvc1.1.6", 7}, .width = 1920, .height = 2160}},
      {"the same offer again", avc7, offer7, InitUnchanged{}},
      {"no INIT yet", std::nullopt, offer7,
       InitRewrite{.codec = "hvc1.1.6", .offer = wire::ChromaHevcOffer{"hvc1.1.6", 7}, .width = 1920, .height = 2160}},
      {"an offer of another size", avc7, other_size,
       InitRewrite{.codec = "hvc1.1.6", .offer = wire::ChromaHevcOffer{"hvc1.1.6", 8}, .width = 1280, .height = 720}},
      {"the offer withdrawn from an AVC INIT", avc7, std::nullopt,
       InitRewrite{.codec = "avc1.64002a", .offer = std::nullopt, .width = 1920, .height = 2160}},
      {"an HEVC INIT without an offer", ChromaInitRecord{.codec = "hev1.1.6", .width = 1, .height = 1}, std::nullopt,
       InitForget{}},
      {"an AVC INIT that offered nothing", avc0, std::nullopt, InitUnchanged{}},
      {"no INIT, no offer", std::nullopt, std::nullopt, InitUnchanged{}},
      {"a three-character codec is neither", ChromaInitRecord{.codec = "hev", .offer_token = 3}, std::nullopt,
       InitUnchanged{}},
      {"a three-character AVC-like codec", ChromaInitRecord{.codec = "avc", .offer_token = 3}, std::nullopt,
       InitUnchanged{}},
  };
  for (const Case& c : cases) EXPECT_EQ(chroma_offer_init_update(c.current, c.snapshot), c.expected) << c.what;
}

}  // namespace
}  // namespace tavric_host::lane_pump::chroma_lane
