// One viewer "dictation" message as the message loop queues it for the
// session's dictation worker (a channel of 8).
#pragma once

#include <cstdint>
#include <string>

#include "host/viewer_control/dictation/action.h"

namespace tavric_host::dictation {

struct Command {
  std::string pcm;  // "audio": one chunk, standard base64 as received
  std::uint32_t id = 0;
  Action action = Action::Prepare;
};

inline constexpr std::size_t kCommandQueue = 8;

}  // namespace tavric_host::dictation
