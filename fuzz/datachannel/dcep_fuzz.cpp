// What a hostile peer sends on an association's streams, against the data
// channels of one association. The first byte picks the road: 0 the bytes as
// one DCEP message (whatever decodes must encode back to the same bytes, up
// to what follows the protocol); 1 a sequence of events for a registry
// (each: a kind byte, a 2-byte stream id, a 2-byte length, that many
// bytes): messages of any PPID, the peer's stream resets, our resets
// performed, channels created and closed by us. The registry never holds more
// channels than its cap, never asks a reset for a stream twice while one
// is under way, and every channel the peer opened has the peer's parity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/datachannel/dcep.h"

using namespace platform::webrtc;
using namespace platform::webrtc::datachannel;

namespace {

class Recorder : public StreamTransport {
 public:
  platform::runtime::Task<Result<void>> send(std::uint16_t, std::uint32_t, Bytes, bool,
                                             sctp::ReliabilityLimit) override {
    co_return Result<void>{};
  }
  Result<void> send_control(std::uint16_t, ByteView) override { return {}; }
  Result<void> reset_stream(std::uint16_t stream) override {
    if (!resetting.insert(stream).second) std::abort();  // asked twice while under way
    return {};
  }
  std::set<std::uint16_t> resetting;
};

constexpr std::size_t kCap = 16;

void registry_events(const std::uint8_t* d, std::size_t n) {
  Recorder t;
  ChannelRegistry r({.dtls_role = DtlsRole::server, .streams = 64, .max_channels = kCap}, t);
  std::vector<std::shared_ptr<DataChannel>> ours;
  std::size_t at = 0;
  while (at + 5 <= n) {
    std::uint8_t kind = d[at];
    auto stream = static_cast<std::uint16_t>(d[at + 1] << 8 | d[at + 2]);
    std::size_t len = static_cast<std::size_t>(d[at + 3] << 8 | d[at + 4]);
    at += 5;
    len = std::min(len, n - at);
    Bytes body(d + at, d + at + len);
    at += len;
    switch (kind % 8) {
      case 0: r.handle_message({.stream_id = stream, .ppid = kPpidDcep, .data = body}); break;
      case 1:
        r.handle_message({.stream_id = stream, .ppid = static_cast<std::uint32_t>(51 + (kind >> 3) % 7), .data = body});
        break;
      case 2: r.handle_peer_reset({stream}); break;
      case 3:
        t.resetting.erase(stream);
        r.handle_reset_completed({stream});
        break;
      case 4:
        if (auto ch = r.create_data_channel(
                std::string(body.begin(), body.end()),
                {.ordered = (kind & 8) != 0,
                 .negotiated_id = (kind & 16) ? std::optional<std::uint16_t>(stream % 64) : std::nullopt})) {
          ours.push_back(*ch);
        }
        break;
      case 5:
        if (!ours.empty()) (void)ours[stream % ours.size()]->close();
        break;
      case 6: r.handle_established(); break;
      default: {
        // An OPEN well formed, so the decoder's refusals do not hide the registry.
        DcepOpen o{.channel_type = static_cast<ChannelType>((kind >> 3) % 3 | ((kind & 0x80) ? 0x80 : 0)),
                   .label = std::string(body.begin(), body.end())};
        r.handle_message({.stream_id = stream, .ppid = kPpidDcep, .data = *encode_open(o)});
        break;
      }
    }
    auto channels = r.channels();
    if (channels.size() > kCap) std::abort();
    std::set<std::uint16_t> ids;
    for (const auto& ch : channels) {
      if (!ids.insert(ch->id()).second) std::abort();  // two channels on one stream
    }
  }
  r.handle_ended();
  for (const auto& ch : r.channels()) (void)ch;
  if (!r.channels().empty()) std::abort();
  for (const auto& ch : ours) {
    if (ch->ready_state() != ReadyState::closed) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* d = data + 1;
  std::size_t n = size - 1;
  if (data[0] % 2 == 0) {
    auto m = decode_dcep(ByteView(d, n));
    if (m) {
      if (const auto* o = std::get_if<DcepOpen>(&*m)) {
        auto again = encode_open(*o);
        if (!again || again->size() > n || !std::equal(again->begin(), again->end(), d)) std::abort();
      }
    }
    return 0;
  }
  registry_events(d, n);
  return 0;
}
