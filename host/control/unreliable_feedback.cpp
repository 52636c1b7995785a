#include "host/control/unreliable_feedback.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "host/input/decode.h"

namespace tavric_host::control {

bool read_unreliable_feedback(FeedbackContext& ctx, std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  auto message = input::decode_client_message(text);
  if (!message) return false;
  return read_feedback_message(ctx, std::move(*message), "unreliable lane");
}

namespace {

std::uint64_t host_wallclock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

FeedbackLaneSink::FeedbackLaneSink(FeedbackLaneParts parts) : parts_(std::move(parts)) {
  if (!parts_.seen_visible) parts_.seen_visible = std::make_shared<std::atomic<bool>>(false);
  ctx_ = FeedbackContext{.book = parts_.book.get(),
                         .seen_visible = parts_.seen_visible.get(),
                         .keyframes = parts_.keyframes ? parts_.keyframes.get() : &keyframe_requests(),
                         .secondary = parts_.secondary.get(),
                         .native = parts_.native.get(),
                         .now_us = parts_.now_us ? parts_.now_us : std::function<std::uint64_t()>(host_wallclock_us)};
}

void FeedbackLaneSink::microphone(std::vector<std::uint8_t> packet, std::uint64_t generation) {
  if (parts_.microphone) parts_.microphone(std::move(packet), generation);
}

bool FeedbackLaneSink::feedback(std::span<const std::uint8_t> datagram) {
  return read_unreliable_feedback(ctx_, datagram);
}

}  // namespace tavric_host::control
