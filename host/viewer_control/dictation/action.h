// The step of a dictation that a viewer drives.
#pragma once

#include <cstdint>

namespace tavric_host::dictation {

enum class Action : std::uint8_t {
  Prepare,  // get native dictation ready
  Start,    // begin listening for one utterance
  Audio,    // one chunk of audio, in the message's "pcm"
  Finish,   // the utterance has ended; produce its text
  Cancel,   // abandon the current attempt
};

}  // namespace tavric_host::dictation
