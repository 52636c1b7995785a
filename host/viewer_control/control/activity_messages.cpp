#include "host/viewer_control/control/activity_messages.h"

#include <string>
#include <string_view>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/task.h"

namespace tavric_host::control {

namespace {
constexpr std::string_view kTarget = "tavric_host::control";

// The first `chars` characters of UTF-8 text (a byte that starts no
// character counts as one).
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// Gives the control task's other branches, the dictation worker among
// them, a turn before the loop reads on.
platform::runtime::Task<authority::ControlResult> let_the_worker_take_it() {
  co_await platform::runtime::yield_now();
  co_return authority::ControlResult{};
}

void raise_to(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t seen = slot.load(std::memory_order_relaxed);
  while (seen < value && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}
}  // namespace

Flow ActivityMessages::input(input::ClientMessage& message) {
  if (ctx_.input == nullptr || ctx_.input->sink == nullptr) return Flow::handled();
  if (forward_input(*ctx_.input, std::move(message)) == EnqueueOutcome::Queued && ctx_.last_input_us != nullptr &&
      ctx_.now_us) {
    raise_to(*ctx_.last_input_us, ctx_.now_us());
  }
  return Flow::handled();
}

Flow ActivityMessages::dictation(input::ClientMessage& message) {
  auto* d = message.get_if<input::ClientMessage::Dictation>();
  if (d == nullptr) return Flow::handled();
  if (!ctx_.dictation ||
      !ctx_.dictation->try_send(dictation::Command{std::move(d->pcm), d->id, d->action}).has_value()) {
    return Flow::end("dictation queue full");
  }
  // Frames that arrived together are read without a pause, and the worker
  // runs in the same task as the loop: without a turn between commands it
  // would never take one, and a burst of nine would fill the queue however
  // ready the worker is.
  return Flow::wait(let_the_worker_take_it());
}

Flow ActivityMessages::xr_log(const input::ClientMessage& message) {
  const auto* line = message.get_if<input::ClientMessage::XrLog>();
  if (line == nullptr) return Flow::handled();
  const auto now = ctx_.clock();
  if (!xr_window_ || now - *xr_window_ >= std::chrono::seconds(1)) {
    xr_window_ = now;
    xr_count_ = 1;
  } else if (++xr_count_ > kXrLogPerWindow) {
    return Flow::handled();
  }
  TAVRIC_INFO(kTarget, "xrlog", {"cid", ctx_.cid}, {"k", std::string(first_chars(line->k, kXrLogKindChars))},
              {"d", std::string(first_chars(line->d, kXrLogTextChars))});
  return Flow::handled();
}

}  // namespace tavric_host::control
