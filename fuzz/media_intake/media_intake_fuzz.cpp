// What a keyed but hostile viewer sends after SRTP: packets it protected
// properly, whose plaintext is anything. Each input is a run of records
// (kind byte: even RTP, odd RTCP; length byte; that many bytes), protected
// under the viewer's key, unprotected and read the way the connection reads
// them, into the default stages with a remote stream bound (transport-wide
// extension at id 3), with reports and feedback taken between packets.
// Refused or malformed packets are counted and go no further; nothing
// crashes, and what the stages hand back stays bounded.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/srtp/session.h"

using namespace platform::webrtc;
namespace rt = platform::runtime;

namespace {

std::unique_ptr<srtp::SrtpSession> make(DtlsRole role) {
  SrtpKeyingMaterial m{.profile = SrtpProfile::aead_aes_128_gcm,
                       .client_write_key = Bytes(16, 0x11),
                       .server_write_key = Bytes(16, 0x22),
                       .client_write_salt = Bytes(12, 0x33),
                       .server_write_salt = Bytes(12, 0x44)};
  auto keys = srtp::keys_for(m, role);
  if (!keys) std::abort();
  auto s = srtp::SrtpSession::create(*keys);
  if (!s) std::abort();
  return std::move(*s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto viewer = make(DtlsRole::client);
  auto host = make(DtlsRole::server);
  media::StageRegistry registry;
  auto stages = media::register_default_stages(registry, 0x0A0B0C0D);
  media::StreamInfo remote{.mime_type = "video/H264",
                           .ssrc = 0x01020304,
                           .payload_type = 102,
                           .clock_rate = 90000,
                           .extensions = {{.id = 3, .uri = std::string(media::kTransportWideCcUri)}}};
  registry.bind_remote_stream(remote);
  media::MediaSettings settings;
  std::size_t observed = 0;
  settings.rtcp_observer = [&observed](ByteView, rt::Instant) { ++observed; };
  std::atomic<std::uint64_t> malformed{0};
  rt::Instant at{};
  std::size_t records = 0;
  for (std::size_t i = 0; i + 2 <= size;) {
    const std::uint8_t kind = data[i];
    const bool rtcp = kind & 1;
    const std::size_t len = data[i + 1];
    i += 2;
    if (len > size - i) break;
    Bytes buffer(data + i, data + i + len);
    i += len;
    ++records;
    buffer.resize(len + srtp::kMaxTrailer);
    auto n = rtcp ? viewer->protect_rtcp(buffer, len) : viewer->protect_rtp(buffer, len);
    if (!n) continue;  // libsrtp2 refuses some headers outright
    buffer.resize(*n);
    at += std::chrono::milliseconds(kind >> 1);
    if (rtcp) {
      (void)media::receive_rtcp(*host, settings, registry, buffer, at, &malformed);
    } else if (auto plain = host->unprotect_rtp(buffer)) {
      if (auto p = rtp::Packet::unmarshal(ByteView(buffer.data(), *plain))) registry.on_remote_rtp(*p, at);
    }
    // What goes back to the viewer: bounded by what arrived.
    for (const auto& fb : stages.feedback->take())
      if (auto wire = rtcp::marshal_compound(std::vector<rtcp::Packet>{fb}); !wire) std::abort();
    if (stages.receiver_reports->reports(at).size() > 1) std::abort();  // one remote stream
  }
  auto c = host->counters();
  if (c.rtp_refused + c.rtcp_refused > records) std::abort();
  if (observed > records) std::abort();
  registry.unbind_remote_stream(remote);
  return 0;
}
