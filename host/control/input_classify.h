// Splits the viewer's pointer messages into pointer batches for the input
// owner: the messages to inject, in order (each aimed at stream 0: the batch
// carries the stream), the stream they aim at and whether the batch is a
// click. Every other message passes through unchanged.
//
//   auto c = classify_input(std::move(message));
//   if (auto* batch = std::get_if<PointerBatch>(&c)) submit(batch->messages, batch->sid, batch->click);
//
// "pclick" becomes a move then n press/release pairs (n clamped to 1..3,
// button 0 meaning 272, the left button).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "host/input/client_message.h"

namespace tavric_host::control {

inline constexpr std::uint32_t kLeftButton = 272;

struct PointerBatch {
  std::vector<input::ClientMessage> messages;
  std::uint32_t sid = 0;
  bool click = false;
};

using ClassifiedInput = std::variant<input::ClientMessage, PointerBatch>;

ClassifiedInput classify_input(input::ClientMessage message);

}  // namespace tavric_host::control
