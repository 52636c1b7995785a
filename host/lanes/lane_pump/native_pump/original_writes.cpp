#include "host/lanes/lane_pump/native_pump/original_writes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

constexpr std::string_view kTarget = "tavric_host::pump_b3::native_pump";

struct Parsed {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool loopback = false;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<Parsed> parse_address(std::string_view text) {
  Parsed out;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.addr);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    out.len = sizeof(sockaddr_in6);
    out.loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  auto* a = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  out.len = sizeof(sockaddr_in);
  out.loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  return out;
}

}  // namespace

std::optional<std::uint64_t> remaining_after_quote(std::uint64_t remaining, std::uint64_t quote) {
  if (quote == 0 || quote > remaining) return std::nullopt;
  return remaining - quote;
}

bool InterleaveCounter::due_after(std::size_t index, std::size_t count, bool interleave, bool game_mode) {
  since_ = std::min(since_ + 1, kInterleaveSpacing);
  return interleave && !game_mode && index + 1 < count && since_ == kInterleaveSpacing;
}

std::optional<std::uint16_t> RepairFloor::written(std::uint16_t seq, bool eligible, bool key_first) {
  if (eligible && key_first) {
    floor_ = seq;
  } else if (!eligible || (floor_ && seq_before(seq, *floor_))) {
    floor_.reset();
  }
  return floor_;
}

std::unique_ptr<RtpTap> RtpTap::from_text(std::optional<std::string_view> value) {
  if (!value) return nullptr;
  const auto parsed = parse_address(*value);
  if (!parsed) return nullptr;
  if (!parsed->loopback) {
    TAVRIC_WARN(kTarget,
                "RTP tap refused: it mirrors video unencrypted, so only a loopback address may receive it; "
                "set TAVRIC_RTP_TAP to 127.0.0.1:<port> or [::1]:<port>",
                {"address", std::string(*value)});
    return nullptr;
  }
  const int family = parsed->addr.ss_family;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&parsed->addr), parsed->len) != 0) {
    ::close(fd);
    return nullptr;
  }
  TAVRIC_INFO(kTarget, "OI-024 RTP tap active — mirroring native RTP as plain UDP", {"address", std::string(*value)});
  return std::unique_ptr<RtpTap>(new RtpTap(fd, std::string(*value)));
}

std::shared_ptr<const RtpTap> RtpTap::process() { return kRtpTapSwitch.get(); }

namespace {
// Read once, when the first pump is made.
std::shared_ptr<const RtpTap> tap_from(const platform::env::Value& v) { return RtpTap::from_text(v.text()); }
}  // namespace

constinit const platform::env::Switch<std::shared_ptr<const RtpTap>> kRtpTapSwitch("TAVRIC_RTP_TAP", tap_from);

RtpTap::~RtpTap() { ::close(fd_); }

void RtpTap::mirror(const platform::webrtc::rtp::Packet& packet) const {
  const auto wire = packet.marshal();
  if (!wire) return;
  (void)::send(fd_, wire->data(), wire->size(), MSG_DONTWAIT);
}

}  // namespace tavric_host::lane_pump::native_pump
