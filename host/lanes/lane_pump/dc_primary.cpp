#include "host/lanes/lane_pump/dc_primary.h"

#include <utility>

namespace tavric_host::lane_pump::dc_primary {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoll = 10ms;

bool set(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

Outcome fail(std::string_view why) { return std::unexpected(std::string(why)); }

}  // namespace

rt::Task<Outcome> wait_for_caps_with_bounds(const CapsHandshake& handshake, CapsBounds bounds) {
  const rt::Instant began = rt::now();
  if (set(handshake.control_closed)) co_return fail(kControlClosedBeforeDecision);
  // Until the hello (or the capabilities themselves).
  std::optional<rt::Instant> hello_at;
  while (!hello_at) {
    if (set(handshake.caps_received) || set(handshake.hello_received)) {
      hello_at = rt::now();
      break;
    }
    if (set(handshake.control_closed)) co_return fail(kControlClosedBeforeDecision);
    if (rt::now() - began >= bounds.total) {
      co_return fail(set(handshake.control_open) ? kHelloMissing : kControlNeverOpened);
    }
    co_await rt::sleep(kPoll);
  }
  // After the hello: the capabilities, or the promise's absence.
  for (;;) {
    if (set(handshake.caps_received)) {
      if (set(handshake.control_closed)) co_return fail(kControlClosedBeforeDecision);
      co_return Outcome{};
    }
    if (set(handshake.control_closed)) co_return fail(kControlClosedBeforeCaps);
    const rt::Instant now = rt::now();
    if (now - began >= bounds.total) co_return fail(kCapsMissing);
    if (!set(handshake.caps_promised) && now - *hello_at >= bounds.after_hello) co_return Outcome{};
    co_await rt::sleep(kPoll);
  }
}

rt::Task<Outcome> wait_for_caps(const CapsHandshake& handshake) {
  return wait_for_caps_with_bounds(handshake, CapsBounds{});
}

bool codec_is_hevc(std::optional<std::string_view> codec) noexcept {
  if (!codec || codec->size() <= 3) return false;
  return codec->starts_with("hvc1") || codec->starts_with("hev1");
}

std::string seed_codec(const video_au::BaseAu& key) { return key.codec ? *key.codec : std::string(kDefaultBaseCodec); }

bool seed_usable(const video_au::BaseAu& key, bool want_hevc) noexcept {
  const std::optional<std::string_view> codec = key.codec ? std::optional<std::string_view>(*key.codec) : std::nullopt;
  return codec_is_hevc(codec) == want_hevc;
}

std::optional<std::vector<std::uint8_t>> framed_unit(const video_au::BaseAu& unit) {
  std::vector<std::uint8_t> payload;
  payload.reserve(wire::kMediaHeadBytes + unit.data.size());
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(unit.fid >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(unit.ts_us >> shift));
  const std::span<const std::uint8_t> data = unit.data.span();
  payload.insert(payload.end(), data.begin(), data.end());
  return wire::frame_message(unit.kind, payload);
}

namespace internal {

rt::Task<void> align_codec(const StartupHooks& hooks, rt::Duration wait) {
  if (!hooks.wants_hevc || !hooks.hevc_built) co_return;
  const bool want = hooks.wants_hevc();
  if (want == hooks.hevc_built()) co_return;
  if (hooks.force_key) hooks.force_key(kRenegotiateReason);
  const rt::Instant asked = rt::now();
  while (hooks.hevc_built() != want && rt::now() - asked < wait) co_await rt::sleep(kPoll);
}

std::optional<std::vector<std::uint8_t>> seed_init(const video_au::BaseAu& key, const wire::StreamIdent& lane,
                                                   bool chroma444) {
  const std::string codec = seed_codec(key);
  const wire::StreamInit init{.role = "base",
                              .codec = codec,
                              .coded_width = key.width,
                              .coded_height = key.height,
                              .b3 = true,
                              .chroma444 = chroma444,
                              .sid = lane.sid,
                              .epoch = lane.epoch,
                              .src = lane.source ? &*lane.source : nullptr};
  const std::string json = init.to_json();
  return wire::frame_message(wire::KIND_INIT,
                             std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

std::optional<std::vector<std::uint8_t>> seed_mask(const video_au::BaseAu& key) {
  if (!key.damage_mask) return std::nullopt;
  return wire::frame_message(wire::KIND_MASK, wire::mask_payload(key.fid, *key.damage_mask));
}

}  // namespace internal

}  // namespace tavric_host::lane_pump::dc_primary
