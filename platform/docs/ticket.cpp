/*
 * Turns a document ticket into one piece of text and back. Writing packs the version, the
 * capability and the addresses into bytes and encodes them behind the prefix. Reading walks the
 * same layout with a single offset and gives either a whole ticket or an error, so a change to the
 * layout has to be made on both sides.
 */
#include "platform/docs/ticket.h"

#include <algorithm>

#include "platform/crypto/base32.h"

namespace platform::docs {

namespace {

constexpr std::string_view kTicketPrefix = "docs";
constexpr std::uint8_t kTicketVersion = 1;

std::unexpected<Error> bad_ticket(std::string_view why) {
  return fail(ErrorCode::invalid_input, "The document ticket is not valid: " + std::string(why) + ".");
}

// Space is refused too. Bytes from 0x80 up fail whether char is signed (they are negative) or not.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::string DocTicket::to_string() const {
  crypto::Bytes out{kTicketVersion, static_cast<std::uint8_t>(capability.kind())};
  const auto key = capability.secret ? capability.secret->to_bytes() : capability.id.bytes;
  out.insert(out.end(), key.begin(), key.end());
  // Addresses past the limit are dropped without an error, which keeps the count within its one
  // byte and within what parse() accepts.
  const std::size_t count = std::min(addresses.size(), kMaxTicketAddresses);
  out.push_back(static_cast<std::uint8_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& a = addresses[i];
    out.push_back(static_cast<std::uint8_t>(a.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(a.size()));
    out.insert(out.end(), a.begin(), a.end());
  }
  return std::string(kTicketPrefix) + crypto::base32_encode(out);
}

Result<DocTicket> DocTicket::parse(std::string_view text) {
  if (!text.starts_with(kTicketPrefix)) return bad_ticket("it does not start with \"docs\"");
  auto bytes = crypto::base32_decode(text.substr(kTicketPrefix.size()));
  if (!bytes) return bad_ticket("it is not base 32");
  const crypto::Bytes& b = *bytes;
  // 35 is 1 version, 1 kind, 32 key and 1 count byte: a ticket without addresses. This check keeps
  // the fixed reads up to b[34] in range.
  if (b.size() < 35) return bad_ticket("it is too short");
  if (b[0] != kTicketVersion) return bad_ticket("its version is unknown");
  if (b[1] > 1) return bad_ticket("its capability kind is unknown");
  DocTicket t;
  if (b[1] == static_cast<std::uint8_t>(CapabilityKind::write)) {
    auto secret = NamespaceSecret::from_bytes(crypto::ByteView(b).subspan(2, 32));
    if (!secret) return std::unexpected(secret.error());
    t.capability = Capability::write(*secret);
  } else {
    NamespaceId id;
    std::copy_n(b.begin() + 2, 32, id.bytes.begin());
    t.capability = Capability::read(id);
  }
  const std::size_t count = b[34];
  if (count > kMaxTicketAddresses) return bad_ticket("it has too many addresses");
  std::size_t at = 35;
  for (std::size_t i = 0; i < count; ++i) {
    // `at` never passes b.size(), so the subtraction cannot wrap.
    if (b.size() - at < 2) return bad_ticket("it is truncated");
    // The high byte comes first: 0x01 0x2c is 300.
    const std::size_t len = (std::size_t{b[at]} << 8) | b[at + 1];
    at += 2;
    if (len == 0 || len > kMaxTicketAddressLen) return bad_ticket("an address has a bad length");
    if (b.size() - at < len) return bad_ticket("it is truncated");
    std::string address(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (!printable(address)) return bad_ticket("an address is not printable");
    t.addresses.push_back(std::move(address));
    at += len;
  }
  if (at != b.size()) return bad_ticket("it has bytes after its end");
  return t;
}

}  // namespace platform::docs
