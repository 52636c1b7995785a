#include "host/control/input_classify.h"

#include <algorithm>
#include <utility>

namespace tavric_host::control {

namespace {

using input::ClientMessage;

template <class K>
PointerBatch single(K kind, bool click) {
  const std::uint32_t sid = kind.sid;
  kind.sid = 0;
  PointerBatch batch{{}, sid, click};
  batch.messages.emplace_back(std::move(kind));
  return batch;
}

}  // namespace

ClassifiedInput classify_input(ClientMessage message) {
  if (auto* m = message.get_if<ClientMessage::PointerMove>()) return single(*m, false);
  if (auto* m = message.get_if<ClientMessage::PointerMoveRel>()) return single(*m, false);
  if (auto* m = message.get_if<ClientMessage::PointerButton>()) return single(*m, m->s != 0);
  if (auto* m = message.get_if<ClientMessage::PointerAxis>()) return single(*m, false);
  if (auto* m = message.get_if<ClientMessage::Touch>()) {
    const bool down = std::any_of(m->pts.begin(), m->pts.end(), [](const input::TouchPoint& p) { return p.s == 0; });
    return single(std::move(*m), down);
  }
  if (auto* m = message.get_if<ClientMessage::PointerClick>()) {
    const std::uint32_t button = m->b == 0 ? kLeftButton : m->b;
    const std::uint32_t clicks = std::clamp<std::uint32_t>(m->n, 1, 3);
    PointerBatch batch{{}, m->sid, true};
    batch.messages.reserve(1 + 2 * clicks);
    batch.messages.emplace_back(ClientMessage::PointerMove{m->x, m->y, m->w, m->h, 0});
    for (std::uint32_t i = 0; i < clicks; ++i) {
      batch.messages.emplace_back(ClientMessage::PointerButton{button, 1, 0});
      batch.messages.emplace_back(ClientMessage::PointerButton{button, 0, 0});
    }
    return batch;
  }
  return message;
}

}  // namespace tavric_host::control
