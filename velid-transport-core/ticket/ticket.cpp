#include "velid-transport-core/ticket/ticket.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto/base58.h"

namespace velid_transport_core::ticket {
namespace {

using platform::crypto::ByteView;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// A cursor over the body that never reads past it.
class Reader {
 public:
  explicit Reader(ByteView body) : body_(body) {}
  std::size_t left() const { return body_.size() - at_; }
  std::uint8_t byte() { return body_[at_++]; }
  ByteView take(std::size_t n) {
    const ByteView out = body_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  ByteView body_;
  std::size_t at_ = 0;
};

// IPv4: 4 address bytes then the port; IPv6: 16 then the port. The caller
// has checked that 6 or 18 bytes are left.
SocketAddr read_socket(Reader& r, bool v4) {
  SocketAddr out;
  out.ip.v4 = v4;
  const ByteView ip = r.take(v4 ? 4 : 16);
  std::copy(ip.begin(), ip.end(), out.ip.bytes.begin());
  const ByteView port = r.take(2);
  out.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  return out;
}

Result<void> read_relay(Reader& r, std::uint8_t relay_type, std::size_t size, VelidTicket& t) {
  if (relay_type == 3) return fail(fmt::format("reserved relay type {}", relay_type));
  if (relay_type == 1) {
    if (size < 39) return fail("truncated IPv4 relay");
    t.relay = read_socket(r, true);
  } else if (relay_type == 2) {
    if (size < 51) return fail("truncated IPv6 relay");
    t.relay = read_socket(r, false);
  }
  return {};
}

Result<void> read_direct(Reader& r, VelidTicket& t) {
  if (r.left() < 1) return fail("truncated: missing direct addr count");
  const std::size_t n = r.byte() >> 4;
  if (n == 0) return {};
  const std::size_t bitfield_len = (n + 3) / 4;
  if (r.left() < bitfield_len) return fail("truncated type bitfield");
  const ByteView types = r.take(bitfield_len);
  t.direct_addresses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned shift = 6 - 2 * static_cast<unsigned>(i % 4);
    const unsigned type = (types[i / 4] >> shift) & 3U;
    if (type >= 2) return fail(fmt::format("reserved address type {}", type));
    if (type == 0 && r.left() < 6) return fail("truncated IPv4 direct addr");
    if (type == 1 && r.left() < 18) return fail("truncated IPv6 direct addr");
    t.direct_addresses.push_back(read_socket(r, type == 0));
  }
  return {};
}

Result<void> read_credential(Reader& r, VelidTicket& t) {
  if (r.left() == 0) return {};
  if (r.left() < 3) return fail("truncated credential TLV header");
  const std::uint8_t kind = r.byte();
  const std::size_t hi = r.byte();
  const std::size_t len = (hi << 8) | r.byte();
  if (len > kMaxCredentialPayload) return fail("credential payload too large");
  if (r.left() < len) return fail("truncated credential payload");
  const ByteView payload = r.take(len);
  switch (kind) {
    case 0: t.credential.emplace(kind, platform::crypto::Bytes{}); break;
    case 1:
    case 2: t.credential.emplace(kind, platform::crypto::Bytes(payload.begin(), payload.end())); break;
    case Credential::kRegistryRead:
      if (len != 32) return fail("registry_read credential must be 32 bytes");
      t.credential.emplace(kind, platform::crypto::Bytes(payload.begin(), payload.end()));
      break;
    case Credential::kInvite:
      if (len != 32) return fail(fmt::format("invite credential must be {} bytes", 32));
      t.credential.emplace(kind, platform::crypto::Bytes(payload.begin(), payload.end()));
      break;
    default: return fail(fmt::format("unknown credential type 0x{:x}", kind));
  }
  if (r.left() != 0) return fail(fmt::format("trailing bytes after ticket ({} extra)", r.left()));
  return {};
}

}  // namespace

Credential& Credential::operator=(const Credential& other) {
  if (this != &other) {
    wipe();
    kind_ = other.kind_;
    data_ = other.data_;
  }
  return *this;
}

Credential& Credential::operator=(Credential&& other) noexcept {
  if (this != &other) {
    wipe();
    kind_ = other.kind_;
    data_ = std::move(other.data_);
  }
  return *this;
}

Credential::~Credential() { wipe(); }

void Credential::wipe() noexcept {
  // Volatile stores so the clearing of a buffer about to be freed stays.
  volatile std::uint8_t* p = data_.data();
  for (std::size_t i = 0; i < data_.size(); ++i) p[i] = 0;
}

Result<VelidTicket> VelidTicket::from_base58_str(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return fail(fmt::format("ticket must start with '{}'", kPrefix));
  }
  auto body = platform::crypto::base58_decode(text.substr(kPrefix.size()));
  if (!body) return fail(fmt::format("invalid base58: {}", body.error().message));
  auto ticket = decode(*body);
  std::fill(body->begin(), body->end(), std::uint8_t{0});
  return ticket;
}

Result<VelidTicket> VelidTicket::decode(ByteView body) {
  const std::size_t size = body.size();
  if (size > kMaxBody) return fail(fmt::format("ticket too large ({} > {} bytes)", size, kMaxBody));
  if (size < kMinBody) return fail("ticket too short");
  VelidTicket t;
  Reader r(body);
  const ByteView id = r.take(32);
  std::copy(id.begin(), id.end(), t.endpoint_id.begin());
  const std::uint8_t flags = r.byte();
  const unsigned version = flags >> 4;
  if (version != 1) return fail(fmt::format("unsupported ticket version {}", version));
  if (auto ok = read_relay(r, (flags >> 2) & 3U, size, t); !ok) return std::unexpected(ok.error());
  if (auto ok = read_direct(r, t); !ok) return std::unexpected(ok.error());
  if (auto ok = read_credential(r, t); !ok) return std::unexpected(ok.error());
  return t;
}

std::string VelidTicket::debug_string() const {
  std::string out = "VelidTicket { endpoint_id: ";
  for (const std::uint8_t b : endpoint_id) out += fmt::format("{:02x}", b);
  out += ", relay: " + (relay ? relay->to_string() : std::string("none"));
  out += ", direct_addresses: [";
  for (std::size_t i = 0; i < direct_addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += direct_addresses[i].to_string();
  }
  out += "], credential: ";
  out += credential ? fmt::format("kind {}, {} bytes <masked>", credential->kind(), credential->data().size())
                    : std::string("none");
  out += " }";
  return out;
}

std::string socket_to_relay_url(const SocketAddr& addr) { return "https://" + addr.to_string(); }

}  // namespace velid_transport_core::ticket

namespace velid_transport_core {

std::vector<std::string> ticket_peers(const std::vector<EndpointAddr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const EndpointAddr& a : addrs) out.push_back(a.id.to_string());
  return out;
}

}  // namespace velid_transport_core
