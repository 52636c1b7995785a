// NACK lists from a hostile viewer into the native pump's repair service:
// originals around a start number (wrapping past 65535, past the 1,024 the
// history keeps), packetized for either of the pump's packet sizes, with or
// without the playout-delay extension and with or without key tail pads,
// then NACK batches (interleaved or not, with or without a floor), repair
// passes of budget 1 or 32, copies and the passing of time.
//
// A batch may also come as the viewer's RTCP: a generic NACK naming the
// video, the RTX stream or another stream as its media source, with or
// without a picture-loss request, marshalled, parsed and handed to the
// session's RTP controller over a real session, whose NACK inbox the
// service then takes from.
//
// Every repair must be the RTX form of an original the history held: the
// RTX SSRC and payload type, the original's timestamp and marker, no
// padding, CSRC or header extension, and a payload of the original number
// and the original payload, so exactly 14 bytes more than that payload; the
// packetizer fills at most the packet size less the 12-byte header, so no
// repair is longer than the packet size plus the 2 bytes of that number.
// The queue never passes 1,024 numbers in interleaved intake, no pass
// fails, only numbers a NACK of the video named reach the inbox, a
// picture-loss request asks for a key exactly when a second has passed
// since the last, and at the end the controller still takes a well-formed
// NACK and picture-loss request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "fuzz/support/default_flags.h"
#include "host/lanes/lane_pump/native_repair/native_repair_service.h"
#include "host/lanes/native_rtp/native_video.h"
#include "host/platform/native_nack_inbox/nack_inbox.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/sessions/signaling/native_rtp_controller.h"
#include "host/sessions/signaling/native_tx_session.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/rtcp/packet.h"

namespace rt = platform::runtime;
namespace rtp = platform::webrtc::rtp;
namespace rtcp = platform::webrtc::rtcp;
namespace svc = tavric_host::lane_pump::native_repair_service;
namespace inbox = tavric_host::native_nack_inbox;
namespace signaling = tavric_host::signaling;
using namespace std::chrono_literals;

namespace {

// The pump's two packet sizes: with FlexFEC protection, and without.
constexpr std::size_t kFecMtu = 1156, kMtu = 1200;
constexpr std::uint32_t kMediaSsrc = 0x1000, kRtxSsrc = 0x2000, kOtherSsrc = 0x3000, kViewerSsrc = 1;
constexpr std::uint8_t kPlayoutDelayId = 4;
constexpr std::uint8_t kPlayoutDelay[] = {0x00, 0x00, 0x0A};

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

struct Shape {
  std::size_t mtu = kMtu;
  bool playout_delay = false;
  bool tail_pads = false;
};

// The exact RTX form of an original (its header and payload), at most the
// packet size plus its 2-byte number.
bool is_repair_of(const rtp::Packet& r, const rtp::Header& o, rtp::ByteView body, std::size_t mtu) {
  const auto payload = r.payload_view();
  const bool header = r.header.ssrc == kRtxSsrc && r.header.payload_type == 113 && !r.header.padding &&
                      r.padding_size == 0 && r.header.csrcs.empty() && r.header.extensions.empty() &&
                      r.header.extension_profile == 0 && r.header.marker == o.marker &&
                      r.header.timestamp == o.timestamp;
  const bool carried = payload.size() == body.size() + 2 &&
                       payload[0] == static_cast<std::uint8_t>(o.sequence_number >> 8U) &&
                       payload[1] == static_cast<std::uint8_t>(o.sequence_number & 0xFFU) &&
                       std::ranges::equal(payload.subspan(2), body);
  return header && carried && r.marshal_size() == rtp::kFixedHeaderSize + 2 + body.size() &&
         r.marshal_size() <= mtu + 2;
}

// Every payload is bytes of 0x42, so one of each length serves every
// original of that length and every check against it, in every input: made
// once, before the first input (so no input's allocations outlive it), and
// never changed.
const std::vector<std::shared_ptr<const rtp::Bytes>>& payloads() {
  static const std::vector<std::shared_ptr<const rtp::Bytes>> by_length = [] {
    std::vector<std::shared_ptr<const rtp::Bytes>> v(std::max(kFecMtu, kMtu) - rtp::kFixedHeaderSize + 1);
    for (std::size_t n = 1; n < v.size(); ++n) v[n] = rtp::share(rtp::Bytes(n, 0x42));
    return v;
  }();
  return by_length;
}

// The originals of one input, made the same way to write them and to check
// their repairs.
struct Originals {
  Shape shape;
  std::uint16_t start = 0;
  std::size_t count = 0;

  bool pad(std::size_t i) const { return shape.tail_pads && i % 11 == 10; }

  // Without the playout-delay extension, which no repair carries.
  rtp::Header header(std::size_t i) const {
    return rtp::Header{.marker = i % 7 == 6 && !pad(i),
                       .payload_type = 112,
                       .sequence_number = static_cast<std::uint16_t>(start + i),
                       .timestamp = static_cast<std::uint32_t>(i / 7 * 3000),
                       .ssrc = kMediaSsrc};
  }

  // None for a tail pad (the length 0 holds none). The packetizer fills
  // each packet but a unit's last: the first of each is full here.
  const std::shared_ptr<const rtp::Bytes>& payload(std::size_t i) const {
    const std::size_t room = shape.mtu - rtp::kFixedHeaderSize;
    const std::size_t size = pad(i) ? 0 : i % 7 == 0 ? room : (i * 131) % room + 1;
    return payloads()[size];
  }

  rtp::Packet original(std::size_t i) const {
    rtp::Header h = header(i);
    if (shape.playout_delay && !h.set_extension(kPlayoutDelayId, rtp::ByteView(kPlayoutDelay))) std::abort();
    if (pad(i)) {
      auto padded = rtp::padding_only(std::move(h), 4);
      if (!padded) std::abort();
      return *padded;
    }
    return rtp::Packet{.header = std::move(h), .payload = payload(i)};
  }

  // Whether `r` repairs one of these originals exactly.
  bool repaired(const rtp::Packet& r) const {
    if (r.payload_view().size() < 2) return false;
    const auto osn = static_cast<std::uint16_t>((r.payload_view()[0] << 8) | r.payload_view()[1]);
    const std::size_t i = static_cast<std::uint16_t>(osn - start);
    if (i >= count) return false;
    const auto& body = payload(i);
    return is_repair_of(r, header(i), body ? rtp::ByteView(*body) : rtp::ByteView(), shape.mtu);
  }
};

// Checks every repair as it is written.
struct Writer final : platform::webrtc::media::RtpWriter {
  const Originals* originals = nullptr;
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    if (originals == nullptr || !originals->repaired(packet)) std::abort();
    co_return packet.marshal_size();
  }
};

// The real session between the controller and the pump: its NACK inbox,
// its key requests and the RTX binding that names the video.
struct Viewer {
  std::shared_ptr<signaling::NativeTxSession> session;
  inbox::Receiver nacks;
  signaling::NativeRtpController controller;
  std::unordered_set<std::uint16_t> named;  // every number a NACK of the video named
  std::optional<rt::Instant> last_key;

  // One RTCP datagram of a NACK (and a picture-loss request); false when
  // the controller broke a rule.
  bool feedback(const rtcp::Nack& nack, bool pli) {
    std::vector<rtcp::Packet> sent{nack};
    if (pli) sent.emplace_back(rtcp::PictureLossIndication{.sender_ssrc = kViewerSsrc, .media_ssrc = kMediaSsrc});
    auto wire = rtcp::marshal_compound(sent);
    if (!wire) return true;  // more pairs than one datagram holds: nothing is sent
    auto parsed = rtcp::parse_compound(rtcp::ByteView(*wire));
    if (!parsed) return false;
    const rt::Instant now = rt::now();
    const bool due = !last_key || now - *last_key >= 1s;
    const std::uint64_t before = session->keys_requested();
    signaling::RtcpBatch batch;
    batch.packets = std::move(*parsed);
    batch.from_media_reader = true;
    controller.handle(std::move(batch), now);
    if (nack.media_ssrc == kMediaSsrc) {
      for (const std::uint16_t n : nack.lost_sequence_numbers()) named.insert(n);
    }
    const std::uint64_t asked = session->keys_requested() - before;
    if (asked != (pli && due ? 1U : 0U)) return false;
    if (asked > 0) last_key = now;
    return true;
  }

  // What the inbox holds for the service; nullopt when it holds a number
  // no NACK of the video named.
  std::optional<std::vector<inbox::TimedNack>> take() {
    std::vector<inbox::TimedNack> all;
    while (auto taken = nacks.take_timed()) {
      for (const auto& r : *taken) {
        if (!named.contains(r.seq)) return std::nullopt;
        all.push_back(r);
      }
    }
    return all;
  }
};

Viewer viewer(const std::shared_ptr<tavric_host::native_rtp_feedback::RtxSlot>& slot) {
  auto [tx, rx] = inbox::channel();
  auto session = std::make_shared<signaling::NativeTxSession>(
      signaling::NativeTxSessionParts{.stats = std::make_shared<tavric_host::adaptive::NativeTxStats>(),
                                      .nacks = std::move(tx),
                                      .keys = std::make_shared<tavric_host::native_rtp::KeyRequests>(),
                                      .rtx = slot});
  // Built in place: the controller logs what its summaries hold when it ends, so it does not move.
  return Viewer{
      .session = session, .nacks = std::move(rx), .controller = signaling::NativeRtpController(session, {}, rt::now())};
}

rtcp::Nack nack_of(Input& in, std::uint16_t start, std::uint8_t op) {
  static constexpr std::uint32_t kSources[] = {kMediaSsrc, kRtxSsrc, kOtherSsrc};
  rtcp::Nack nack{.sender_ssrc = kViewerSsrc, .media_ssrc = kSources[in.byte() % 3]};
  const std::size_t pairs = ((op >> 2U) & 7U) + 1U;
  for (std::size_t i = 0; i < pairs && !in.rest.empty(); ++i) {
    const auto id = static_cast<std::uint16_t>(start + in.word());
    nack.pairs.push_back({.packet_id = id, .lost_bitmask = in.word()});
  }
  if (nack.pairs.empty()) nack.pairs.push_back({.packet_id = start});
  return nack;
}

rt::Task<void> run(Input in) {
  const std::uint8_t flags = in.byte();
  const Shape shape{
      .mtu = (flags & 1U) != 0 ? kFecMtu : kMtu, .playout_delay = (flags & 2U) != 0, .tail_pads = (flags & 4U) != 0};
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
  Viewer from = viewer(slot);
  const std::uint16_t start = in.word();
  Originals originals{.shape = shape, .start = start, .count = std::size_t{in.byte()} * 5};
  writer->originals = &originals;
  // Fewer originals than numbers: each number names at most one, made again to check its repairs.
  for (std::size_t i = 0; i < originals.count; ++i) {
    service.record_original(originals.original(i), rt::now(), 1);
    history.obligations.accrue_copy_credit(1200);
  }
  while (!in.rest.empty()) {
    const std::uint8_t op = in.byte();
    switch (op & 3U) {
      case 0: {
        std::vector<inbox::TimedNack> batch;
        if ((op & 0x20U) != 0) {
          const rtcp::Nack nack = nack_of(in, start, op);
          if (!from.feedback(nack, (op & 0x10U) != 0)) std::abort();
          auto taken = from.take();
          if (!taken) std::abort();
          batch = std::move(*taken);
        } else {
          const std::size_t n = (op >> 2U) * 4U + 1U;
          for (std::size_t i = 0; i < n && !in.rest.empty(); ++i) {
            batch.push_back({.first_nacked_at = rt::now(),
                             .seq = static_cast<std::uint16_t>(start + in.word()),
                             .last_nacked_at = rt::now()});
          }
        }
        const bool interleaved = (op & 0x40U) != 0;
        const std::optional<std::uint16_t> floor =
            (op & 0x80U) != 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(start + in.word()))
                              : std::nullopt;
        const std::size_t before = service.pending().size();
        service.retain(batch, interleaved, floor);
        if (interleaved && service.pending().size() > std::max(before, inbox::kPendingLimit)) std::abort();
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
  // Whatever came before, the controller still takes a NACK of the video
  // and, a second after the last key, a picture-loss request.
  co_await rt::sleep(1s);
  const auto probe = static_cast<std::uint16_t>(start + 1);
  if (!from.feedback(rtcp::Nack{.sender_ssrc = kViewerSsrc, .media_ssrc = kMediaSsrc, .pairs = {{probe, 0}}}, true)) {
    std::abort();
  }
  auto last = from.take();
  if (!last || std::ranges::none_of(*last, [&](const inbox::TimedNack& r) { return r.seq == probe; })) std::abort();
}

}  // namespace

// Each input covers too many edges for entropic scheduling to pay here
// (fuzz/support/README.md).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  tavric_fuzz::default_flags(argc, argv, {"-entropic=0"});
  (void)payloads();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on(run(Input{std::span(data, size)}));
  return 0;
}
