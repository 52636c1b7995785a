// Bulk-lane camera messages (each prefixed by a two-byte length) into one
// camera intake whose platform records what it was asked to build; and every
// message also as a bare avcC and hvcC record. An accepted configuration
// always holds a size in range and a well-formed description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/desktop/virtual_camera/annexb.h"
#include "host/desktop/virtual_camera/cam_core.h"

namespace {

namespace cc = tavric_host::cam_core;

class Platform final : public cc::CameraPlatform {
 public:
  cc::DecodeCaps decode_caps() override { return {.av1 = true, .hevc = true, .h264 = true}; }
  bool configure(const cc::CameraConfig& config) override {
    if (config.w < 1 || config.w > cc::MAX_W || config.h < 1 || config.h > cc::MAX_H) std::abort();
    if (!cc::description_is_well_formed(config.codec, config.description)) std::abort();
    return (config.w & 1U) == 0;
  }
  void decode_frame(std::span<const std::uint8_t> /*payload*/) override {}
  void teardown_decoder() override {}
  void teardown_producer() override {}
  std::uint64_t snapshots() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Platform platform;
  cc::CameraIntake intake(platform);
  intake.enable();
  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  while (at + 2 <= input.size()) {
    const std::size_t len = input[at] | (static_cast<std::size_t>(input[at + 1]) << 8U);
    at += 2;
    const std::size_t take = len < input.size() - at ? len : input.size() - at;
    const auto message = input.subspan(at, take);
    at += take;
    cc::route_camera_message(message, true, intake);
    (void)cc::annexb::avcc_to_annexb(message);
    (void)cc::annexb::hvcc_to_annexb(message);
  }
  intake.end_camera();
  return 0;
}
