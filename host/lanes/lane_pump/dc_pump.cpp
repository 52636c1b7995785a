#include "host/lanes/lane_pump/dc_pump.h"

#include <chrono>

#include "host/lanes/lane_pump/b3_knobs.h"
#include "host/media/wire/lane_frame.h"
#include "platform/env/env.h"

namespace tavric_host::lane_pump::dc_pump {

namespace rt = platform::runtime;

rt::Duration stream_write_timeout_from(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefaultMs = 10'000;
  constexpr std::uint64_t kFloorMs = 1'000;
  std::uint64_t ms = kDefaultMs;
  if (text) ms = parse_plus_decimal_u64(*text).value_or(kDefaultMs);
  if (ms <= kFloorMs) ms = kFloorMs;
  // More milliseconds than the clock's durations hold: the longest duration.
  constexpr auto kMaxMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rt::Duration::max()).count());
  if (ms > kMaxMs) return rt::Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

rt::Duration stream_write_timeout() {
  return stream_write_timeout_from(platform::env::read("TAVRIC_WRITE_TIMEOUT_MS").text());
}

std::optional<std::vector<std::uint8_t>> reference_base_init_owned(std::string_view codec, std::uint32_t coded_width,
                                                                   std::uint32_t coded_height, bool chroma444,
                                                                   const wire::StreamIdent& lane, bool has_owner,
                                                                   std::uint64_t owner) {
  wire::StreamInit init;
  init.role = "base";
  init.codec = codec;
  init.coded_width = coded_width;
  init.coded_height = coded_height;
  init.b3 = true;
  init.chroma444 = chroma444;
  init.sid = lane.sid;
  init.epoch = lane.epoch;
  init.src = lane.source ? &*lane.source : nullptr;
  std::string json = init.to_json();
  if (has_owner && !json.empty() && json.back() == '}') {
    json.pop_back();
    json += ",\"sourceOwner\":\"" + std::to_string(owner) + "\"}";
  }
  return wire::frame_message(wire::KIND_INIT,
                             std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

void note_reference_retirement(const wire::StreamIdent& lane, std::uint32_t fid, const AbandonReceipt& receipt) {
  TAVRIC_INFO(kDcPumpTarget, "Reference DC handoff retired; awaiting recovery key", {"sid", lane.sid},
              {"epoch", lane.epoch}, {"fid", fid}, {"framed_bytes", receipt.framed_bytes},
              {"admitted_bytes", receipt.admitted_bytes}, {"admitted_init_bytes", receipt.admitted_init_bytes},
              {"uncertain_bytes", receipt.uncertain_bytes});
}

}  // namespace tavric_host::lane_pump::dc_pump
