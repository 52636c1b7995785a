// Both sides of the dictation line protocol. The host's checks of a viewer's
// audio chunk and of a helper's output line turned into a frame: a chunk is
// accepted only as even, canonical base64 of 2 to 3,200 bytes, and a frame
// that is sent is a length-prefixed JSON object of at most 16 KiB carrying
// "t" "dictation" and the id. The helper's reading of the host's lines:
// whatever comes, it writes only JSON object lines and stops at the first
// line it cannot use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/dictation/voice.h"
#include "tavric-app/dictation/helper.h"

namespace {

namespace dictation = tavric_host::dictation;

class Null final : public tavric_app::dictation::Recognizer {
 public:
  bool load(std::string& /*why*/) override { return true; }
  bool begin() override { return true; }
  void feed(std::span<const std::int16_t> samples) override { fed += samples.size(); }
  std::string finish() override { return std::to_string(fed); }
  std::size_t fed = 0;
};

void check_host(std::string_view text) {
  if (const auto n = dictation::pcm_bytes(text)) {
    if (*n == 0 || *n % 2 != 0 || *n > dictation::kMaxChunkBytes || text.size() > dictation::kMaxChunkText)
      std::abort();
  }
  std::vector<std::uint8_t> frame;
  const dictation::FrameSender keep = [&](std::vector<std::uint8_t> f) {
    frame = std::move(f);
    return true;
  };
  if (!dictation::report(keep, 42, text).has_value()) return;
  if (frame.size() < 4 || frame.size() - 4 > dictation::kMaxFrameJson) std::abort();
  const std::size_t n =
      (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) | (std::size_t{frame[2]} << 8) | frame[3];
  if (n != frame.size() - 4) std::abort();
  const auto j = nlohmann::json::parse(frame.begin() + 4, frame.end(), nullptr, false);
  if (!j.is_object() || j.value("t", std::string()) != "dictation" || j.value("id", 0U) != 42U) std::abort();
}

void check_helper(std::string_view text) {
  Null r;
  std::istringstream in{std::string(text)};
  std::ostringstream out;
  (void)tavric_app::dictation::run_helper(in, out, r, false);
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    if (!nlohmann::json::parse(line, nullptr, false).is_object()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_host(text);
  check_helper(text);
  return 0;
}
