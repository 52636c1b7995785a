#include "tavric-app/dictation/helper.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/crypto/base64.h"

namespace tavric_app::dictation {

namespace {
using nlohmann::json;

void say(std::ostream& out, const json& line) {
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

int fail(std::ostream& out, const std::string& reason) {
  say(out, json{{"state", "error"}, {"reason", reason}});
  return 1;
}

// The digit a spoken word names, or none.
std::optional<char> digit_of(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kDigits = {"zero", "one", "two",   "three", "four",
                                                               "five", "six", "seven", "eight", "nine"};
  for (std::size_t d = 0; d < kDigits.size(); ++d) {
    if (word == kDigits[d]) return static_cast<char>('0' + d);
  }
  return std::nullopt;
}
}  // namespace

std::string formatted_text(const std::string& heard) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < heard.size();) {
    const std::size_t end = std::min(heard.find(' ', at), heard.size());
    if (end > at) words.emplace_back(std::string_view(heard).substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t run = i;
    while (run < words.size() && digit_of(words[run])) ++run;
    if (!out.empty()) out += ' ';
    if (run - i >= 2) {
      for (; i < run; ++i) out += *digit_of(words[i]);
    } else {
      out += words[i];
      ++i;
    }
  }
  return out;
}

int run_helper(std::istream& in, std::ostream& out, Recognizer& recognizer, bool prepare) {
  std::string why;
  if (!recognizer.load(why)) return fail(out, why.empty() ? "the recogniser could not be loaded" : why);
  if (prepare) {
    say(out, json{{"state", "prepared"}});
    return 0;
  }
  if (!recognizer.begin()) return fail(out, "the recogniser could not start listening");
  say(out, json{{"state", "ready"}});
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxInputLine) return fail(out, "an input line is too long");
    const json request = json::parse(line, nullptr, false);
    if (!request.is_object()) return fail(out, "an input line is not a JSON object");
    if (const auto pcm = request.find("pcm"); pcm != request.end() && pcm->is_string()) {
      auto bytes = platform::crypto::base64_decode(pcm->get_ref<const std::string&>());
      if (!bytes || bytes->size() % 2 != 0) return fail(out, "an audio chunk is not 16-bit PCM in base64");
      std::vector<std::int16_t> samples(bytes->size() / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
      }
      recognizer.feed(samples);
      continue;
    }
    if (request.value("action", std::string()) == "finish") {
      say(out, json{{"state", "result"}, {"text", formatted_text(recognizer.finish())}, {"final", true}});
      say(out, json{{"state", "done"}});
      return 0;
    }
    return fail(out, "an input line is neither audio nor finish");
  }
  return 0;  // the host closed the input: it no longer wants an answer
}

}  // namespace tavric_app::dictation
