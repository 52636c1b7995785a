// Microphone uplink datagrams, as many as the input holds (each prefixed by a
// two-byte length), pushed into one capture with pulls in between: the
// queue never passes its cap and the pull side never reads past its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/desktop/virtual_mic/mic_core.h"

namespace {

class Output final : public tavric_host::mic_core::MicOutput {
 public:
  void acquire() override {}
  void release() override {}
  bool live() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mc = tavric_host::mic_core;
  Output out;
  mc::MicCore core("fuzz");
  const mc::Capture capture = core.begin_capture(out);
  mc::PullResampler resampler(44'100.0);
  std::vector<std::int16_t> scratch = mc::make_scratch();
  std::vector<float> rendered(std::size_t{2} * 441);
  const std::span<const std::uint8_t> input(data, size);
  std::size_t at = 0;
  while (at + 2 <= input.size()) {
    const std::size_t len = input[at] | (static_cast<std::size_t>(input[at + 1]) << 8U);
    at += 2;
    const std::size_t take = len < input.size() - at ? len : input.size() - at;
    core.push_packet(input.subspan(at, take), capture.generation, capture.capture, out);
    at += take;
    if (core.queued() > mc::QUEUE_CAP) std::abort();
    if ((len & 1U) != 0) resampler.render(rendered, 2, scratch, core);
  }
  core.end_capture(out, capture.capture);
  if (core.queued() != 0) std::abort();
  return 0;
}
