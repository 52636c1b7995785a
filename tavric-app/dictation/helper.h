// The dictation helper's side of its line protocol with the host: one
// utterance per run. Without arguments it says {"state":"ready"} once its
// recogniser is loaded, takes {"pcm":"<base64>"} lines (16-bit little-endian
// PCM, 16 kHz, mono) until {"action":"finish"}, then writes the final
// {"state":"result","text":…,"final":true} and {"state":"done"}. With
// "--prepare" it loads the recogniser and says {"state":"prepared"}.
// Anything it cannot use ends the run with {"state":"error","reason":…}.
//
//   PocketSphinx engine;                                      // or a test's recogniser
//   return tavric_app::dictation::run_helper(std::cin, std::cout, engine, prepare);
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <string>

namespace tavric_app::dictation {

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Loads what recognition needs; false with `why` set when it cannot.
  virtual bool load(std::string& why) = 0;
  virtual bool begin() = 0;
  virtual void feed(std::span<const std::int16_t> samples) = 0;
  // The text of everything fed since `begin`.
  virtual std::string finish() = 0;
};

// The text as a dictation shows it: a run of two or more spoken digits
// ("one two three") is written as the number they make ("123"), as the
// system's own dictation writes them; a lone number word stays a word.
std::string formatted_text(const std::string& heard);

// Longest input line the helper reads (the host's chunks are far shorter).
inline constexpr std::size_t kMaxInputLine = 16384;

int run_helper(std::istream& in, std::ostream& out, Recognizer& recognizer, bool prepare);

}  // namespace tavric_app::dictation
