// Document tickets: a capability (write secret or read id) and the addresses
// of a peer that holds the document, as one text to paste or send.
//
// The text is "docs" followed by the lower-case base-32 form (either case is
// read) of
//   version u8 (1) | kind u8 (0 read, 1 write) | 32 bytes (the id, or the secret) |
//   address count u8 | each: length u16 (big-endian) | printable ASCII
// An address is a relay URL or a socket address, as the endpoint writes them.
// A write ticket carries the namespace secret: hand it only to whom may write.
//
//   DocTicket t{Capability::read(id), {"203.0.113.7:4433"}};
//   std::string text = t.to_string();
//   auto back = DocTicket::parse(text);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/docs/error.h"
#include "platform/docs/keys.h"

namespace platform::docs {

inline constexpr std::size_t kMaxTicketAddresses = 32;
inline constexpr std::size_t kMaxTicketAddressLen = 512;

struct DocTicket {
  Capability capability;
  std::vector<std::string> addresses;

  std::string to_string() const;
  // Strict: the prefix, canonical base 32, version 1, a known kind, at most
  // kMaxTicketAddresses addresses of 1 to kMaxTicketAddressLen printable
  // characters each, no trailing bytes.
  static Result<DocTicket> parse(std::string_view text);
};

}  // namespace platform::docs
