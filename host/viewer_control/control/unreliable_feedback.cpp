#include "host/viewer_control/control/unreliable_feedback.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "host/viewer_control/input/decode.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::control {

namespace {

platform::runtime::Instant runtime_or_steady_now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

}  // namespace

bool read_unreliable_feedback(FeedbackContext& ctx, std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return false;
  const auto traced = native_feedback_diag::observe("dispatch-start", datagram, ctx.diag_owner);
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  auto message = input::decode_client_message(text);
  if (!message) {
    if (traced) native_feedback_diag::record("dispatch-invalid", *traced, ctx.diag_owner, runtime_or_steady_now());
    return false;
  }
  const bool applied = read_feedback_message(ctx, std::move(*message), "unreliable lane");
  if (traced) native_feedback_diag::record("dispatch-end", *traced, ctx.diag_owner, runtime_or_steady_now());
  return applied;
}

namespace {

std::uint64_t host_wallclock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace

FeedbackLaneSink::FeedbackLaneSink(FeedbackLaneParts parts) : parts_(std::move(parts)) {
  if (!parts_.seen_visible) parts_.seen_visible = std::make_shared<std::atomic<bool>>(false);
  if (!parts_.keyframes) parts_.keyframes = std::make_shared<KeyframeRequestGate>();
  ctx_ = FeedbackContext{.book = parts_.book.get(),
                         .seen_visible = parts_.seen_visible.get(),
                         .keyframes = parts_.keyframes.get(),
                         .secondary = parts_.secondary.get(),
                         .native = parts_.native.get(),
                         .primary_key = parts_.primary_key,
                         .now_us = parts_.now_us ? parts_.now_us : std::function<std::uint64_t()>(host_wallclock_us),
                         .diag_owner = parts_.diag_owner};
}

void FeedbackLaneSink::microphone(std::vector<std::uint8_t> packet, std::uint64_t generation) {
  if (parts_.microphone) parts_.microphone(std::move(packet), generation);
}

bool FeedbackLaneSink::feedback(std::span<const std::uint8_t> datagram) {
  return read_unreliable_feedback(ctx_, datagram);
}

}  // namespace tavric_host::control
