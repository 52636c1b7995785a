#include "tavric-app/dictation/helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/base64.h"
#include "tavric-app/dictation/pocketsphinx_recognizer.h"

namespace tavric_app::dictation {
namespace {

class Counting final : public Recognizer {
 public:
  bool loads = true;
  std::size_t samples = 0;
  std::int16_t last = 0;
  bool load(std::string& why) override {
    if (!loads) why = "no model";
    return loads;
  }
  bool begin() override { return true; }
  void feed(std::span<const std::int16_t> s) override {
    samples += s.size();
    if (!s.empty()) last = s.back();
  }
  std::string finish() override { return std::to_string(samples) + " samples"; }
};

std::string pcm_line(std::vector<std::uint8_t> bytes) {
  return R"({"pcm":")" + platform::crypto::base64_encode(platform::crypto::Bytes(bytes.begin(), bytes.end())) + "\"}\n";
}

TEST(DictationHelper, ReadyThenResultAndDoneAtFinish) {
  Counting r;
  std::istringstream in(pcm_line({1, 0, 0xff, 0x7f}) + pcm_line({2, 0}) + "{\"action\":\"finish\"}\n");
  std::ostringstream out;
  EXPECT_EQ(run_helper(in, out, r, false), 0);
  EXPECT_EQ(
      out.str(),
      "{\"state\":\"ready\"}\n{\"final\":true,\"state\":\"result\",\"text\":\"3 samples\"}\n{\"state\":\"done\"}\n");
  EXPECT_EQ(r.last, 2);
}

TEST(DictationHelper, PrepareAndWhatItCannotUse) {
  struct Case {
    std::string input;
    bool prepare;
    bool loads;
    std::string out;
  };
  const Case cases[] = {
      {"", true, true, "{\"state\":\"prepared\"}\n"},
      {"", false, false, "{\"reason\":\"no model\",\"state\":\"error\"}\n"},
      {"[1]\n", false, true,
       "{\"state\":\"ready\"}\n{\"reason\":\"an input line is not a JSON object\",\"state\":\"error\"}\n"},
      {"{\"pcm\":\"AAA\"}\n", false, true,
       "{\"state\":\"ready\"}\n{\"reason\":\"an audio chunk is not 16-bit PCM in base64\",\"state\":\"error\"}\n"},
      {"{\"pcm\":\"AA==\"}\n", false, true,
       "{\"state\":\"ready\"}\n{\"reason\":\"an audio chunk is not 16-bit PCM in base64\",\"state\":\"error\"}\n"},
  };
  for (const auto& c : cases) {
    Counting r;
    r.loads = c.loads;
    std::istringstream in(c.input);
    std::ostringstream out;
    (void)run_helper(in, out, r, c.prepare);
    EXPECT_EQ(out.str(), c.out) << c.input;
  }
}

TEST(DictationHelper, SpokenDigitRunsAreWrittenAsNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {"one two three", "123"},
      {"call nine one one now", "call 911 now"},
      {"one more thing", "one more thing"},
      {"two", "two"},
      {"zero  seven", "07"},
      {"", ""},
      {"want to three", "want to three"},
  };
  for (const auto& [heard, shown] : cases) EXPECT_EQ(formatted_text(heard), shown) << heard;
}

// Real speech: espeak-ng says the words, ffmpeg makes them 16 kHz PCM, and
// the recogniser Debian ships hears them. Its general English model hears a
// synthetic "one two" as "want to", so only the clearest word is held to.
TEST(PocketSphinxRecognizer, HearsSpokenDigits) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavric-dictation-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav = (dir / "say.wav").string();
  const auto raw = (dir / "say.raw").string();
  const std::string cmd = "espeak-ng -s 130 -w '" + wav + "' 'one two three' && ffmpeg -loglevel error -y -i '" + wav +
                          "' -ar 16000 -ac 1 -f s16le '" + raw + "'";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test starts no thread of its own before the tools ran
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "espeak-ng or ffmpeg is missing";
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  PocketSphinx engine;
  std::string why;
  ASSERT_TRUE(engine.load(why)) << why;
  ASSERT_TRUE(engine.begin());
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    engine.feed(std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)));
  }
  const std::string heard = engine.finish();
  EXPECT_NE(heard.find("three"), std::string::npos) << heard;
}

}  // namespace
}  // namespace tavric_app::dictation
