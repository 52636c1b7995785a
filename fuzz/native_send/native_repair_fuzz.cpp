// NACK lists from a hostile viewer into the native pump's repair service:
// originals around a start number (wrapping past 65535, past the 1,024 the
// history keeps), then NACK batches (interleaved or not, with or without a
// floor), repair passes of budget 1 or 32, copies and the passing of time.
// Every repair must be an RTX packet of an original the history held, at
// most two bytes longer than it, the queue never passes 1,024 numbers in
// interleaved intake, and no pass fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <unordered_map>
#include <vector>

#include "host/capture/lane_pump/native_repair/native_repair_service.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace rt = platform::runtime;
namespace rtp = platform::webrtc::rtp;
namespace svc = tavric_host::lane_pump::native_repair_service;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMtu = 1200;
constexpr std::uint32_t kMediaSsrc = 0x1000, kRtxSsrc = 0x2000;

struct Writer final : platform::webrtc::media::RtpWriter {
  std::vector<rtp::Packet> written;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    written.push_back(packet);
    co_return packet.marshal_size();
  }
};

struct Input {
  std::span<const std::uint8_t> rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  }
  std::uint16_t word() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
};

rt::Task<void> run(Input in) {
  auto writer = std::make_shared<Writer>();
  auto slot = std::make_shared<tavric_host::native_rtp_feedback::RtxSlot>();
  slot->set({.writer = writer, .ssrc = kRtxSsrc, .media_ssrc = kMediaSsrc, .payload_type = 113});
  tavric_host::lane_pump::native_repair_history::NativeRepairHistory history(true, nullptr, std::nullopt);
  svc::NativeRepairService service(
      {.send_book = std::make_shared<tavric_host::native_rtp_feedback::SendBookCell>(),
       .rtx = slot,
       .overhead = {.media = 12, .third = 16, .fourth = 28},
       .write_media = [](const rtp::Packet& p) -> rt::Task<svc::WriteOutcome> { co_return p.marshal_size(); }},
      history, 1);
  const std::uint16_t start = in.word();
  const std::size_t originals = std::size_t{in.byte()} * 5;
  std::unordered_map<std::uint16_t, std::size_t> sizes;  // the newest original of each number
  for (std::size_t i = 0; i < originals; ++i) {
    rtp::Packet p;
    p.header = {.marker = i % 7 == 6,
                .payload_type = 112,
                .sequence_number = static_cast<std::uint16_t>(start + i),
                .timestamp = static_cast<std::uint32_t>(i / 7 * 3000),
                .ssrc = kMediaSsrc};
    p.payload = rtp::share(rtp::Bytes((i * 131) % (kMtu - rtp::kFixedHeaderSize) + 1, 0x42));
    sizes[p.header.sequence_number] = p.marshal_size();
    service.record_original(std::move(p), rt::now(), 1);
    history.obligations.accrue_copy_credit(1200);
  }
  while (!in.rest.empty()) {
    const std::uint8_t op = in.byte();
    switch (op & 3U) {
      case 0: {
        std::vector<tavric_host::native_nack_inbox::TimedNack> batch;
        const std::size_t n = (op >> 2U) * 4U + 1U;
        for (std::size_t i = 0; i < n && !in.rest.empty(); ++i) {
          batch.push_back({.first_nacked_at = rt::now(),
                           .seq = static_cast<std::uint16_t>(start + in.word()),
                           .last_nacked_at = rt::now()});
        }
        const bool interleaved = (op & 0x40U) != 0;
        const std::optional<std::uint16_t> floor =
            (op & 0x80U) != 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(start + in.word()))
                              : std::nullopt;
        const std::size_t before = service.pending().size();
        service.retain(batch, interleaved, floor);
        if (interleaved && service.pending().size() > std::max(before, tavric_host::native_nack_inbox::kPendingLimit))
          std::abort();
        break;
      }
      case 1: co_await rt::sleep(std::chrono::milliseconds((op >> 2U) * 10U)); break;
      case 2: {
        auto served = co_await service.serve(svc::kRepairTurn, (op & 4U) != 0 ? 1 : svc::kRepairBurst, nullptr);
        if (!served || !*served) std::abort();
        break;
      }
      default: {
        if (!co_await service.serve_copy(true)) std::abort();
        break;
      }
    }
  }
  for (const auto& r : writer->written) {
    if (r.header.ssrc != kRtxSsrc || r.header.payload_type != 113 || r.payload_view().size() < 2) std::abort();
    const auto osn = static_cast<std::uint16_t>((r.payload_view()[0] << 8) | r.payload_view()[1]);
    const auto original = sizes.find(osn);
    if (original == sizes.end() || r.marshal_size() > original->second + 2) std::abort();
    if (r.marshal_size() > kMtu + 2) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on(run(Input{std::span(data, size)}));
  return 0;
}
