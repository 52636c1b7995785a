// Compound RTCP batches through the native RTP controller: the first byte
// sets the session (Game mode, congestion controller attached, AV1 bound,
// read by the media reader, a start-up key NACKed and a current key being
// written as the batches begin), then each batch is a 2-byte length and that many
// bytes of datagram. A datagram that does not parse is the reader's error; a
// parsed one is handled, its unknown kinds ignored. Whatever arrives, a target
// set is within the rungs and the top, and with a congestion controller
// attached no target is set at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "host/sessions/signaling/native_rtp_controller.h"
#include "host/sessions/signaling/testing/fake_native_rtp_session.h"
#include "platform/webrtc/rtcp/packet.h"
#include "platform/webrtc/rtp/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavric_host::signaling;
  if (size < 1) return 0;
  auto session = std::make_shared<testing::FakeSession>();
  const std::uint8_t flags = data[0];
  session->game = (flags & 1) != 0;
  session->googcc = (flags & 2) != 0;
  session->av1 = (flags & 4) != 0;
  session->feedback = (flags & 16) != 0;
  ControllerSwitches switches;
  switches.top_bps = (flags & 64) != 0 ? 6'000'000 : 24'000'000;
  Instant now = Instant(std::chrono::seconds(1'000));
  {
    namespace sr = tavric_host::lane_pump::native_startup_repair;
    std::vector<platform::webrtc::rtp::Packet> key(2);
    key[1].header.sequence_number = 1;
    const sr::KeyIdentity of{.pump_token = 1, .source_generation = 0, .frame_id = 1, .rtp_timestamp = 0, .ssrc = 0};
    const std::lock_guard lock(session->repair->mutex);
    auto& r = session->repair->record;
    if ((flags & 32) != 0) {
      r.register_startup(of.pump_token, of.source_generation, of.frame_id, of.rtp_timestamp, key);
      r.note_key_nack(of.pump_token, of.rtp_timestamp, of.ssrc, 1, now);
    }
    if ((flags & 128) != 0) {
      session->rtx_writer = true;
      r.register_current(of.pump_token, of.source_generation, of.frame_id, of.rtp_timestamp, of.ssrc, key);
      r.original_written(of, 0, now);
      r.original_written(of, 1, now);
    }
  }
  NativeRtpController controller(session, switches, now);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t len = std::min<std::size_t>(size - at - 2, (data[at] << 8) | data[at + 1]);
    at += 2;
    auto parsed = rtcp::parse_compound(platform::webrtc::rtcp::ByteView(data + at, len));
    at += len;
    now += std::chrono::milliseconds(1 + len * 37 % 1'500);
    if (!parsed) continue;  // the reader's error: the task would end here
    RtcpBatch batch;
    batch.packets = std::move(*parsed);
    batch.from_media_reader = (flags & 8) != 0;
    controller.handle(std::move(batch), now);
  }
  for (std::uint32_t t : session->targets_set) {
    if (t < 400'000 || t > 24'000'000) std::abort();
  }
  if (session->googcc && !session->targets_set.empty()) std::abort();
  return 0;
}
